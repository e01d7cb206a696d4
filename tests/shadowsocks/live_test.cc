// Our Shadowsocks outbound against our inbound for every cipher, TCP and
// UDP; the server's UDP session keeping to the user of its first datagram;
// and a connection whose client says nothing before the server does.
#include <gtest/gtest.h>

#include <random>

#include "common/crypto/hash.h"
#include "common/serial/typed_message.h"
#include "listen/support.h"
#include "proxy/shadowsocks/shadowsocks.h"
#include "support/client_socket.h"
#include "tunnel/peers.h"

namespace ze::testing {
namespace {

std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A server on `port` for TCP and UDP going out directly; `users` is the
// settings' user part.
std::string ServerDoc(std::uint16_t port, const std::string& users) {
  return R"({"log": {"loglevel": "error"}, "inbounds": [{"tag": "ss-in", "listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "shadowsocks", "settings": {)" + users +
         R"(, "network": "tcp,udp"}}], "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
}

// Tunnel inbounds (TCP on tcp_port, UDP on udp_port when set) into a
// Shadowsocks outbound to 127.0.0.1:server.
std::string ClientDoc(std::uint16_t tcp_port, std::uint16_t tcp_target, std::uint16_t udp_port,
                      std::uint16_t udp_target, std::uint16_t server, const std::string& method,
                      const std::string& password) {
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
         std::to_string(server) + R"(, "method": ")" + method + R"(", "password": ")" + password + R"("}}]})";
}

// Speaks first and waits for the client to close.
class Greeter {
 public:
  Greeter() : fd_(ListenLoopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        const std::string hello = "hello from the server";
        (void)::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
        char b[64];
        while (::recv(c, b, sizeof(b), 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

class ShadowsocksLive : public ::testing::TestWithParam<const char*> {};

TEST_P(ShadowsocksLive, TcpAndUdpArriveIntact) {
  const std::string method = GetParam();
  ThreadedTcpEcho tcp_echo;
  ThreadedUdpEcho udp_echo;
  Greeter greeter;
  const std::uint16_t server_port = FreeTcpAndUdpPort();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  const std::uint16_t udp_port = FreeTcpAndUdpPort();
  const std::uint16_t greet_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port, R"("method": ")" + method + R"(", "password": "live password")"));
  ASSERT_TRUE(server.ok()) << server.error();
  Engine client(
      ClientDoc(tcp_port, tcp_echo.port(), udp_port, udp_echo.port(), server_port, method, "live password"));
  ASSERT_TRUE(client.ok()) << client.error();
  Engine greet(ClientDoc(greet_port, greeter.port(), 0, 0, server_port, method, "live password"));
  ASSERT_TRUE(greet.ok()) << greet.error();

  for (int round = 0; round < 2; ++round) {
    LoopbackClient c(tcp_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("hello"));
    EXPECT_EQ(c.Receive(5), "hello");
    const std::string big = RandomText(1 << 20, 7 + round);
    std::thread sender([&] { c.Send(big); });
    EXPECT_EQ(c.Receive(big.size()), big);
    sender.join();
  }
  {
    ClientSocket u(AF_INET, SOCK_DGRAM);
    const std::string grams[] = {"a", std::string(1400, 'b'), std::string(8000, 'c'), "dd"};
    for (const auto& g : grams) {
      ASSERT_TRUE(u.SendTo(g, udp_port));
      EXPECT_EQ(u.Recv(), g);
    }
  }
  {
    // Nothing to say first: the header leaves alone and the greeting
    // comes back.
    LoopbackClient c(greet_port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.Receive(21), "hello from the server");
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksLive,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305", "none"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

std::shared_ptr<const protocol::MemoryUser> SsUser(const std::string& password) {
  shadowsocks::pb::Account a;
  a.set_password(password);
  a.set_cipher_type(shadowsocks::pb::AES_256_GCM);
  auto u = std::make_shared<protocol::MemoryUser>();
  u->account = *shadowsocks::Account::FromProto(a);
  return u;
}

std::string Packet(const protocol::MemoryUser& user, std::uint16_t port, const std::string& payload) {
  auto p = shadowsocks::EncodeUDPPacket(*shadowsocks::AccountOf(user),
                                        net::UDPDestination(net::LocalHostIP(), net::Port(port)),
                                        crypto::AsBytes(payload));
  return std::string(p->begin(), p->end());
}

std::string Open(std::shared_ptr<const protocol::MemoryUser> user, const std::string& packet) {
  auto got = shadowsocks::DecodeUDPPacketFor(
      std::move(user), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(packet.data()),
                                                      packet.size()));
  if (!got) return "undecodable: " + got.error().String();
  return std::string(got->payload.begin(), got->payload.end());
}

// Two users on one port: connections of either are served; a UDP flow
// belongs to the user of its first datagram, and a datagram of the other
// user inside it is dropped.
TEST(ShadowsocksUsersLive, SecondUserAndFixedUdpSessionUser) {
  ThreadedTcpEcho tcp_echo;
  ThreadedUdpEcho udp_echo;
  const std::uint16_t server_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port, R"("clients": [
      {"method": "aes-256-gcm", "password": "first", "email": "one@example.com"},
      {"method": "aes-256-gcm", "password": "second", "email": "two@example.com"}])"));
  ASSERT_TRUE(server.ok()) << server.error();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  Engine client(ClientDoc(tcp_port, tcp_echo.port(), 0, 0, server_port, "aes-256-gcm", "second"));
  ASSERT_TRUE(client.ok()) << client.error();
  {
    LoopbackClient c(tcp_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("for the second user"));
    EXPECT_EQ(c.Receive(19), "for the second user");
  }

  auto one = SsUser("first");
  auto two = SsUser("second");
  ClientSocket u(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(u.SendTo(Packet(*two, udp_echo.port(), "from two"), server_port));
  EXPECT_EQ(Open(two, u.Recv()), "from two");
  // The first user's datagram in the second user's flow is dropped; the
  // next datagram of the second user is answered.
  ASSERT_TRUE(u.SendTo(Packet(*one, udp_echo.port(), "from one"), server_port));
  ASSERT_TRUE(u.SendTo(Packet(*two, udp_echo.port(), "two again"), server_port));
  EXPECT_EQ(Open(two, u.Recv()), "two again");
  // Garbage and a truncated salt are dropped too, and the flow goes on.
  ASSERT_TRUE(u.SendTo(std::string(100, 'x'), server_port));
  ASSERT_TRUE(u.SendTo(Packet(*two, udp_echo.port(), "x").substr(0, 20), server_port));
  ASSERT_TRUE(u.SendTo(Packet(*two, udp_echo.port(), "still here"), server_port));
  EXPECT_EQ(Open(two, u.Recv()), "still here");

  // Another flow may belong to the first user.
  ClientSocket w(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(w.SendTo(Packet(*one, udp_echo.port(), "one's flow"), server_port));
  EXPECT_EQ(Open(one, w.Recv()), "one's flow");
}

// Hostile bytes on TCP end only their own connection.
TEST(ShadowsocksUsersLive, HostileConnectionsEndAlone) {
  ThreadedTcpEcho tcp_echo;
  const std::uint16_t server_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port, R"("method": "aes-128-gcm", "password": "p")"));
  ASSERT_TRUE(server.ok()) << server.error();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  Engine client(ClientDoc(tcp_port, tcp_echo.port(), 0, 0, server_port, "aes-128-gcm", "p"));
  ASSERT_TRUE(client.ok()) << client.error();
  LoopbackClient good(tcp_port);
  ASSERT_TRUE(good.connected());
  ASSERT_TRUE(good.Send("before"));
  EXPECT_EQ(good.Receive(6), "before");
  for (const std::string& bad : {RandomText(4000, 1), RandomText(10, 2), std::string(16, 'a')}) {
    LoopbackClient c(server_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(bad));
    c.ShutdownWrite();
    EXPECT_TRUE(c.PeerClosed());
  }
  ASSERT_TRUE(good.Send("after"));
  EXPECT_EQ(good.Receive(5), "after");
}

}  // namespace
}  // namespace ze::testing
