// Our 2022 outbound against our 2022 inbounds: every method over TCP and
// UDP, UDP over TCP (both versions), a multi-user server telling users
// apart by their identity headers, a relay in front of it (TCP and UDP),
// and user management; the direct outbound serving UDP over TCP for any
// inbound.
#include <gtest/gtest.h>

#include <random>

#include "listen/support.h"
#include "proxy/shadowsocks_2022/ss2022.h"
#include "support/client_socket.h"
#include "tunnel/peers.h"

namespace ze::testing {
namespace {

// Keys 00..0f, 00..1f, 64..73 and 28..37 (28..47), in Base64.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
// The Base64 keys decode to the byte runs named in the comment above; the 16-byte ones suit the
// AES-128 method, and kKey32 the 32-byte ones.
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kServerKey16 = "ZGVmZ2hpamtsbW5vcHFycw==";
constexpr const char* kOtherKey16 = "KCkqKywtLi8wMTIzNDU2Nw==";
constexpr const char* kRelayKey16 = "yMnKy8zNzs/Q0dLT1NXW1w==";

// The same seed always gives the same text; each char takes the low byte of one mt19937 output.
std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The settings text is spliced in as raw JSON, so it must be a complete object; responses leave
// through a freedom outbound.
std::string ServerDoc(std::uint16_t port, const std::string& settings) {
  return R"({"log": {"loglevel": "error"}, "inbounds": [{"tag": "ss-in", "listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "shadowsocks", "settings": )" + settings +
         R"(}], "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
}

// A TCP tunnel always leads to tcp_target through the Shadowsocks outbound, and a UDP tunnel is
// added only when udp_port is nonzero. `extra` is pasted after the password inside the outbound's
// settings, so it must start with a comma.
std::string ClientDoc(std::uint16_t tcp_port, std::uint16_t tcp_target, std::uint16_t udp_port,
                      std::uint16_t udp_target, std::uint16_t server, const std::string& method,
                      const std::string& password, const std::string& extra = "") {
  std::string inbounds = R"({"tag": "t", "listen": "127.0.0.1", "port": )" + std::to_string(tcp_port) +
                         R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                         std::to_string(tcp_target) + "}}";
  if (udp_port != 0) {
    inbounds += R"(, {"tag": "u", "listen": "127.0.0.1", "port": )" + std::to_string(udp_port) +
                R"(, "protocol": "tunnel", "settings": {"network": "udp", "address": "127.0.0.1", "port": )" +
                std::to_string(udp_target) + "}}";
  }
  return R"({"log": {"loglevel": "error"}, "inbounds": [)" + inbounds +
         R"(], "outbounds": [{"protocol": "shadowsocks", "settings": {"address": "127.0.0.1", "port": )" +
         std::to_string(server) + R"(, "method": ")" + method + R"(", "password": ")" + password + "\"" + extra +
         "}}]}";
}

void ExpectEcho(std::uint16_t tcp_port, std::uint16_t udp_port, std::size_t big_size) {
  {
    // A short round trip first confirms the path works before the bulk transfer.
    LoopbackClient c(tcp_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("hello"));
    EXPECT_EQ(c.Receive(5), "hello");
    const std::string big = RandomText(big_size, 5);
    // Sending from another thread while this one receives stops both directions from stalling on
    // full socket buffers, which a single thread writing a megabyte before reading could cause.
    std::thread sender([&] { c.Send(big); });
    // EXPECT_TRUE on == prints no contents on failure, whereas EXPECT_EQ would print both large
    // strings.
    EXPECT_TRUE(c.Receive(big.size()) == big);
    sender.join();
  }
  if (udp_port != 0) {
    ClientSocket u(AF_INET, SOCK_DGRAM);
    // Datagrams of 1, 1400, 8000 and 2 bytes, each sent and awaited in turn.
    const std::string grams[] = {"a", std::string(1400, 'b'), std::string(8000, 'c'), "dd"};
    for (const auto& g : grams) {
      ASSERT_TRUE(u.SendTo(g, udp_port));
      EXPECT_EQ(u.Recv(), g);
    }
  }
}

struct Case {
  const char* name;
  const char* method;
  const char* key;
  // Text appended to the client's outbound settings; when not empty it begins with a comma.
  const char* extra;  // client settings
};
// gtest prints the parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Shadowsocks2022Live : public ::testing::TestWithParam<Case> {};

TEST_P(Shadowsocks2022Live, TcpAndUdpArriveIntact) {
  const Case& k = GetParam();
  ThreadedTcpEcho tcp_echo;
  ThreadedUdpEcho udp_echo;
  const std::uint16_t server_port = FreeTcpAndUdpPort();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  const std::uint16_t udp_port = FreeTcpAndUdpPort();
  // A single-user server whose method and key match the case's client.
  Engine server(ServerDoc(server_port, std::string(R"({"method": ")") + k.method + R"(", "password": ")" + k.key +
                                           R"(", "email": "single@example.com"})"));
  ASSERT_TRUE(server.ok()) << server.error();
  Engine client(ClientDoc(tcp_port, tcp_echo.port(), udp_port, udp_echo.port(), server_port, k.method, k.key, k.extra));
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectEcho(tcp_port, udp_port, 1 << 20);
}

// The name generator makes each instance's test name the Case's name.
INSTANTIATE_TEST_SUITE_P(
    Methods, Shadowsocks2022Live,
    ::testing::Values(Case{"Aes128", "2022-blake3-aes-128-gcm", kKey16, ""},
                      Case{"Aes256", "2022-blake3-aes-256-gcm", kKey32, ""},
                      Case{"ChaCha20", "2022-blake3-chacha20-poly1305", kKey32, ""},
                      Case{"Aes128UdpOverTcpV2", "2022-blake3-aes-128-gcm", kKey16, R"(, "uot": true, "uotVersion": 2)"},
                      Case{"ChaChaUdpOverTcpV1", "2022-blake3-chacha20-poly1305", kKey32, R"(, "uot": true, "uotVersion": 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// One port, two users with their own keys; a relay in front picks the
// server by the key the client names.
TEST(Shadowsocks2022MultiUser, IdentityHeadersAndRelay) {
  ThreadedTcpEcho tcp_echo;
  ThreadedUdpEcho udp_echo;
  const std::uint16_t server_port = FreeTcpAndUdpPort();
  // The top-level password is the server's identity key; each client entry adds a user key, and
  // the email identifies which user was matched.
  Engine server(ServerDoc(server_port, std::string(R"({"method": "2022-blake3-aes-128-gcm", "password": ")") +
                                           kServerKey16 + R"(", "network": "tcp,udp", "clients": [
      {"password": ")" + kKey16 + R"(", "email": "one@example.com"},
      {"password": ")" + kOtherKey16 + R"(", "email": "two@example.com"}]})"));
  ASSERT_TRUE(server.ok()) << server.error();
  for (const char* user_key : {kKey16, kOtherKey16}) {
    const std::uint16_t tcp_port = FreeTcpAndUdpPort();
    const std::uint16_t udp_port = FreeTcpAndUdpPort();
    Engine client(ClientDoc(tcp_port, tcp_echo.port(), udp_port, udp_echo.port(), server_port,
                            "2022-blake3-aes-128-gcm", std::string(kServerKey16) + ":" + user_key));
    ASSERT_TRUE(client.ok()) << client.error();
    ExpectEcho(tcp_port, udp_port, 100000);
  }
  {
    // A key the server does not know: the connection ends, nothing echoes.
    const std::uint16_t tcp_port = FreeTcpAndUdpPort();
    // kRelayKey16 is not a user of this server, so the user lookup fails.
    Engine client(ClientDoc(tcp_port, tcp_echo.port(), 0, 0, server_port, "2022-blake3-aes-128-gcm",
                            std::string(kServerKey16) + ":" + kRelayKey16));
    ASSERT_TRUE(client.ok()) << client.error();
    LoopbackClient c(tcp_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("hello"));
    // An empty result means the connection closed with no echo.
    EXPECT_EQ(c.Receive(5), "");
  }

  // The relay: its own key first, then the server's identity key, then the
  // user's key.
  const std::uint16_t relay_port = FreeTcpAndUdpPort();
  // The relay's one client entry uses the server's key as its password and points at server_port,
  // so traffic naming that key is forwarded there.
  Engine relay(ServerDoc(relay_port, std::string(R"({"method": "2022-blake3-aes-128-gcm", "password": ")") +
                                         kRelayKey16 + R"(", "clients": [{"password": ")" + kServerKey16 +
                                         R"(", "address": "127.0.0.1", "port": )" + std::to_string(server_port) + "}]}"));
  ASSERT_TRUE(relay.ok()) << relay.error();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  const std::uint16_t udp_port = FreeTcpAndUdpPort();
  // Three keys, outermost first: the relay, then the server, then the user.
  Engine client(ClientDoc(tcp_port, tcp_echo.port(), udp_port, udp_echo.port(), relay_port, "2022-blake3-aes-128-gcm",
                          std::string(kRelayKey16) + ":" + kServerKey16 + ":" + kOtherKey16));
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectEcho(tcp_port, udp_port, 300000);
}

// Any inbound's request for a UDP-over-TCP marker reaches the direct
// outbound, whose handler serves it from a local UDP socket: version 2 in
// connect mode (length-framed datagrams to one target) and version 1
// (every datagram with its address, answers with their sources).
TEST(UdpOverTcpServer, DirectOutboundServesBothVersions) {
  // The tunnel inbounds below target the marker domains, so requests reach the freedom outbound's
  // UDP-over-TCP handling instead of a real host.
  ThreadedUdpEcho echo;
  // Two bytes, big-endian: 1400 gives 0x05 0x78.
  auto be16 = [](std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; };
  const std::string echo_addr = std::string("\x01\x7f\x00\x00\x01", 5) + be16(echo.port());
  for (const char* marker : {"sp.v2.udp-over-tcp.arpa", "sp.udp-over-tcp.arpa"}) {
    SCOPED_TRACE(marker);
    const bool v2 = std::string_view(marker).starts_with("sp.v2");
    const std::uint16_t port = FreeTcpAndUdpPort();
    Engine engine(R"({"log": {"loglevel": "error"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                  std::to_string(port) + R"(, "protocol": "tunnel", "settings": {"address": ")" + marker +
                  R"(", "port": 1}}], "outbounds": [{"protocol": "freedom"}]})");
    ASSERT_TRUE(engine.ok()) << engine.error();
    LoopbackClient c(port);
    ASSERT_TRUE(c.connected());
    const std::string grams[] = {"a", std::string(1400, 'b'), std::string(9000, 'c')};
    // Version 2 starts with a 0x01 byte and the address once, then length-prefixed datagrams;
    // version 1 puts the address before every datagram's length and payload.
    std::string out = v2 ? "\x01" + echo_addr : "";
    for (const auto& g : grams) out += (v2 ? "" : echo_addr) + be16(g.size()) + g;
    ASSERT_TRUE(c.Send(out));
    for (const auto& g : grams) {
      // Version 1 answers begin with their source, here the echo server's address.
      if (!v2) EXPECT_EQ(c.Receive(echo_addr.size()), echo_addr);
      EXPECT_EQ(c.Receive(2), be16(g.size()));
      EXPECT_TRUE(c.Receive(g.size()) == g) << g.size();
    }
  }
  {
    // A version 2 request that breaks off ends only its own stream.
    const std::uint16_t port = FreeTcpAndUdpPort();
    // A fresh engine for the version 2 stream that is cut off, followed by a good stream on the
    // same engine.
    Engine engine(R"({"log": {"loglevel": "error"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                  std::to_string(port) +
                  R"(, "protocol": "tunnel", "settings": {"address": "sp.v2.udp-over-tcp.arpa", "port": 1}}],
                  "outbounds": [{"protocol": "freedom"}]})");
    ASSERT_TRUE(engine.ok()) << engine.error();
    LoopbackClient bad(port);
    // The 0x01 byte followed by only two more bytes, too few for an address; the stream must close
    // with nothing sent back.
    ASSERT_TRUE(bad.Send(std::string("\x01\x07\x00", 3)));
    EXPECT_EQ(bad.ReceiveAll(), "");
    EXPECT_TRUE(bad.ended());
    // A new connection on the same engine still echoes, so the broken stream ended only itself.
    LoopbackClient good(port);
    ASSERT_TRUE(good.Send("\x01" + echo_addr + be16(2) + "ok"));
    EXPECT_EQ(good.Receive(4), be16(2) + "ok");
  }
}

TEST(Shadowsocks2022MultiUser, UserManagement) {
  ss2022::pb::MultiUserServerConfig config;
  config.set_method("2022-blake3-aes-128-gcm");
  config.set_key(kServerKey16);
  auto in = ss2022::Inbound::NewMulti(Context(), config);
  ASSERT_TRUE(in) << in.error().String();
  // A user whose account carries only a key.
  auto user = [](const char* email, const char* key) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->email = email;
    u->account = std::make_shared<ss2022::Account>(key);
    return u;
  };
  ASSERT_TRUE((*in)->AddUser(user("a@x", kKey16)));
  // Emails are compared without regard to case, so "A@x" collides with "a@x".
  auto dup = (*in)->AddUser(user("A@x", kOtherKey16));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().String().find("User A@x already exists."), std::string::npos);
  // Two users on one key cannot be told apart: refused, list unchanged.
  EXPECT_FALSE((*in)->AddUser(user("b@x", kKey16)));
  // "short" is not a usable key for the method, so this user is refused too.
  EXPECT_FALSE((*in)->AddUser(user("c@x", "short")));
  EXPECT_EQ((*in)->GetUsersCount(), 1u);
  ASSERT_TRUE((*in)->AddUser(user("b@x", kOtherKey16)));
  // Lookup ignores case and returns the email as it was stored.
  EXPECT_EQ((*in)->GetUser("B@X")->email, "b@x");
  // An empty email and an unknown one are both refused.
  EXPECT_FALSE((*in)->RemoveUser(""));
  EXPECT_FALSE((*in)->RemoveUser("nobody"));
  EXPECT_TRUE((*in)->RemoveUser("a@x"));
  EXPECT_EQ((*in)->GetUsersCount(), 1u);

  // Each configuration below lacks one required field or names a method outside the 2022 family,
  // and construction must fail with the matching error.
  ss2022::pb::MultiUserServerConfig no_key;
  no_key.set_method("2022-blake3-aes-128-gcm");
  auto missing = ss2022::Inbound::NewMulti(Context(), no_key);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().String().find("missing key"), std::string::npos);
  ss2022::pb::ServerConfig bad_method;
  bad_method.set_method("aes-128-gcm");
  bad_method.set_key(kKey16);
  auto refused = ss2022::Inbound::NewSingle(Context(), bad_method);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().String().find("unsupported method aes-128-gcm"), std::string::npos);
  ss2022::pb::ClientConfig no_psk;
  no_psk.set_method("2022-blake3-aes-128-gcm");
  auto client = ss2022::Outbound::New(Context(), no_psk);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().String().find("missing psk"), std::string::npos);
}

}  // namespace
}  // namespace ze::testing
