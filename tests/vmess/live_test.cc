// Our VMess outbound against our VMess inbound, for every security and
// option set, TCP and UDP, with transfers from one byte to 64 MiB; and what
// hostile bytes at the inbound do (nothing beyond their own connection).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "proxy/vmess/vmess.h"
#include "support/client_socket.h"
#include "tunnel/peers.h"

namespace ze::testing {
namespace {

// Runs two engines in one process. The server's VMess inbound accepts kId and sends traffic out
// through freedom. The client's tunnel inbounds forward local echo traffic through a VMess
// outbound to that server. The parameterised test repeats TCP and UDP round trips for each
// security and experiments pair. The transfer test moves 64 MiB while reading at the same time.
// The hostile test writes non-VMess bytes straight to the server port, then checks that the tunnel
// still echoes. Both configs are JSON text that embed kId, so the client's user matches the
// server's.
constexpr const char* kId = "27848739-7e62-4138-9fd3-098a63964b6b";

// A fixed seed makes each payload reproducible; each character is the low byte of one mt19937
// output.
std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One client, kId. The freedom outbound connects to each request's actual target, which is the
// echo server behind the client's tunnel.
std::string ServerDoc(std::uint16_t port) {
  return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + kId +
         R"(", "email": "user@example.com"}]}}], "outbounds": [{"protocol": "freedom"}]})";
}

// Tunnel inbounds (TCP, and UDP when udp_port is set) into a VMess
// outbound with the given security and experiments.
std::string ClientDoc(std::uint16_t tcp_port, std::uint16_t tcp_target, std::uint16_t udp_port,
                      std::uint16_t udp_target, std::uint16_t server, const std::string& security,
                      const std::string& experiments) {
  std::string inbounds = R"({"listen": "127.0.0.1", "port": )" + std::to_string(tcp_port) +
                         R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                         std::to_string(tcp_target) + "}}";
  // A udp_port of 0 leaves out the UDP tunnel.
  if (udp_port != 0) {
    inbounds += R"(, {"listen": "127.0.0.1", "port": )" + std::to_string(udp_port) +
                R"(, "protocol": "tunnel", "settings": {"network": "udp", "address": "127.0.0.1", "port": )" +
                std::to_string(udp_target) + "}}";
  }
  // security and experiments are pasted verbatim into the JSON, so they must not contain quotes.
  return R"({"log": {"loglevel": "warning"}, "inbounds": [)" + inbounds +
         R"(], "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
         std::to_string(server) + R"(, "users": [{"id": ")" + kId + R"(", "security": ")" + security +
         R"(", "experiments": ")" + experiments + R"("}]}]}}]})";
}

// What our client sends first: the sealed header for kId and a chunk.
std::string FirstFlight() {
  // DrawClientRandom gives fresh key material on each call, so each flight differs; 40 filler
  // bytes follow where a body chunk would start.
  vmess::pb::Account a;
  a.set_id(kId);
  a.mutable_security_settings()->set_type(protocol::pb::AES128_GCM);
  auto user = std::make_shared<protocol::MemoryUser>();
  user->account = *vmess::Account::FromProto(a);
  const auto target = net::TCPDestination(net::DomainAddress("example.com"), net::Port(80));
  vmess::ClientSession session(vmess::DrawClientRandom(), 1);
  const auto request = vmess::ClientRequest(target, user, false);
  return *session.EncodeRequestHeader(request) + std::string(40, 'p');
}

struct Case {
  const char* name;
  const char* security;
  const char* experiments;
};
// gtest uses this to print a parameter as its name in failure output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VMessInterop : public ::testing::TestWithParam<Case> {};

TEST_P(VMessInterop, TcpAndUdpArriveIntact) {
  const Case& k = GetParam();
  ThreadedTcpEcho tcp_echo;
  ThreadedUdpEcho udp_echo;
  // Tunnel ports take both TCP and UDP, while the server port is TCP only.
  const std::uint16_t server_port = FreePort();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  const std::uint16_t udp_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port));
  ASSERT_TRUE(server.ok()) << server.error();
  Engine client(
      ClientDoc(tcp_port, tcp_echo.port(), udp_port, udp_echo.port(), server_port, k.security, k.experiments));
  ASSERT_TRUE(client.ok()) << client.error();

  // Each round opens a new connection, sends one byte, then a 300,000-byte payload with a
  // different seed, so the payload spans many chunks.
  for (int round = 0; round < 2; ++round) {
    LoopbackClient c(tcp_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("h"));
    EXPECT_EQ(c.Receive(1), "h");
    const std::string big = RandomText(300000, 7 + round);
    ASSERT_TRUE(c.Send(big));
    EXPECT_EQ(c.Receive(big.size()), big);
  }
  ClientSocket u(AF_INET, SOCK_DGRAM);
  // Datagrams of 1, 1400, 7000 and 2 bytes are each sent and echoed one at a time.
  const std::string grams[] = {"a", std::string(1400, 'b'), std::string(7000, 'c'), "dd"};
  for (const auto& g : grams) {
    ASSERT_TRUE(u.SendTo(g, udp_port));
    EXPECT_EQ(u.Recv(), g);
  }
}

// Each case's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Matrix, VMessInterop,
    ::testing::Values(Case{"Aes128Gcm", "aes-128-gcm", ""},
                      Case{"Aes128GcmAuthenticatedLength", "aes-128-gcm", "AuthenticatedLength"},
                      Case{"ChaCha20Poly1305", "chacha20-poly1305", ""},
                      Case{"ChaCha20Poly1305AuthenticatedLength", "chacha20-poly1305", "AuthenticatedLength"},
                      Case{"None", "none", ""}, Case{"Zero", "zero", ""}, Case{"Auto", "auto", ""},
                      Case{"NoTerminationSignal", "aes-128-gcm", "NoTerminationSignal|AuthenticatedLength"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VMessTransfer, SixtyFourMebibytesBothWays) {
  ThreadedTcpEcho echo;
  const std::uint16_t server_port = FreePort();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port));
  ASSERT_TRUE(server.ok()) << server.error();
  Engine client(ClientDoc(tcp_port, echo.port(), 0, 0, server_port, "chacha20-poly1305", "AuthenticatedLength"));
  ASSERT_TRUE(client.ok()) << client.error();
  LoopbackClient c(tcp_port);
  ASSERT_TRUE(c.connected());
  const std::string big = RandomText(64 << 20, 11);
  // Sending 64 MiB without reading would fill the buffers in both directions and stall, so the
  // send runs on its own thread while this thread receives.
  std::thread sender([&] { EXPECT_TRUE(c.Send(big)); });
  const std::string back = c.Receive(big.size());
  sender.join();
  EXPECT_EQ(back.size(), big.size());
  // EXPECT_TRUE on the comparison avoids printing 64 MiB when it fails.
  EXPECT_TRUE(back == big);
}

// Bytes that are not a VMess request, cut anywhere, end their own
// connection; the inbound serves the next client as before.
TEST(VMessHostile, BrokenHeadersEndOnlyTheirConnection) {
  ThreadedTcpEcho echo;
  const std::uint16_t server_port = FreePort();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port));
  ASSERT_TRUE(server.ok()) << server.error();
  Engine client(ClientDoc(tcp_port, echo.port(), 0, 0, server_port, "aes-128-gcm", ""));
  ASSERT_TRUE(client.ok()) << client.error();

  // A real first flight for this server's user, cut at every byte.
  const std::string flight = FirstFlight();
  // Random lengths, all-zero bytes, and every proper prefix of a real flight; the full flight is
  // not included.
  std::vector<std::string> inputs = {RandomText(57, 1), RandomText(5000, 2), std::string(16, '\0')};
  for (std::size_t n = 1; n < flight.size(); ++n) inputs.push_back(flight.substr(0, n));
  for (const auto& in : inputs) {
    LoopbackClient raw(server_port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.Send(in));
    // Closing the write side gives the server EOF, so even a short prefix must end in the server
    // closing.
    raw.ShutdownWrite();
    EXPECT_TRUE(raw.PeerClosed());
  }
  // After all the broken connections, a normal one through the tunnel must still echo.
  LoopbackClient good(tcp_port);
  ASSERT_TRUE(good.connected());
  ASSERT_TRUE(good.Send("still here"));
  EXPECT_EQ(good.Receive(10), "still here");
}

}  // namespace
}  // namespace ze::testing
