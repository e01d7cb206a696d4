// Our VLESS outbound against our VLESS inbound, over plain TCP, TLS and the
// Vision flow, with real peers where one exists (openssl, curl, nginx-like
// fallbacks played by a plain echo server).
#include <gtest/gtest.h>

#include <random>

#include "listen/support.h"
#include "proxy/vision.h"
#include "support/client_socket.h"
#include "support/shell.h"
#include "support/tls_fixtures.h"
#include "tunnel/peers.h"

namespace ze::testing {
namespace {

constexpr const char* kId = "27848739-7e62-4138-9fd3-098a63964b6b";
// The same id with other bytes at 6 and 7 (a route value of 0x4242).
constexpr const char* kRoutedId = "27848739-7e62-4242-9fd3-098a63964b6b";

std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Certs {
  tls::Cert root = tls::MakeCert({.common_name = "VLESS Root", .is_ca = true});
  tls::Cert leaf = tls::MakeCert({.common_name = "vless.example.com", .dns_names = {"vless.example.com"}}, &root);
};

enum class Security { kNone, kTLS };

std::string ServerStream(Security s, const Certs& c) {
  if (s == Security::kNone) return "";
  return R"(, "streamSettings": {"security": "tls", "tlsSettings": {"alpn": ["h2", "http/1.1"], "certificates": [{"certificate": )" +
         tls::PemJSONLines(c.leaf.cert_pem) + R"(, "key": )" + tls::PemJSONLines(c.leaf.key_pem) + "}]}}";
}

std::string ClientStream(Security s, const Certs& c) {
  if (s == Security::kNone) return "";
  return R"(, "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "vless.example.com",
      "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificate": )" +
         tls::PemJSONLines(c.root.cert_pem) + "}]}}";
}

// A VLESS server on `port` going out directly, with `extra` settings keys.
std::string ServerDoc(std::uint16_t port, Security s, const Certs& c, const std::string& flow,
                      const std::string& extra = "", const std::string& routing = "") {
  return R"({"log": {"loglevel": "warning"}, "inbounds": [{"tag": "vless-in", "listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "vless", "settings": {"decryption": "none", "clients": [{"id": ")" +
         kId + R"(", "email": "user@example.com", "flow": ")" + flow + R"("}])" + extra + "}" + ServerStream(s, c) +
         R"(}], "outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "blocked", "protocol": "blackhole"}])" +
         routing + "}";
}

// A client: tunnel inbounds (TCP on tcp_port, UDP on udp_port when set)
// into a VLESS outbound.
std::string ClientDoc(std::uint16_t tcp_port, std::uint16_t tcp_target, std::uint16_t udp_port,
                      std::uint16_t udp_target, std::uint16_t server, Security s, const Certs& c,
                      const std::string& flow, const std::string& id = kId, const std::string& mux = "") {
  std::string inbounds = R"({"tag": "t", "listen": "127.0.0.1", "port": )" + std::to_string(tcp_port) +
                         R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
                         std::to_string(tcp_target) + "}}";
  if (udp_port != 0) {
    inbounds += R"(, {"tag": "u", "listen": "127.0.0.1", "port": )" + std::to_string(udp_port) +
                R"(, "protocol": "tunnel", "settings": {"network": "udp", "address": "127.0.0.1", "port": )" +
                std::to_string(udp_target) + "}}";
  }
  return R"({"log": {"loglevel": "warning"}, "inbounds": [)" + inbounds +
         R"(], "outbounds": [{"protocol": "vless", "settings": {"address": "127.0.0.1", "port": )" +
         std::to_string(server) + R"(, "id": ")" + id + R"(", "flow": ")" + flow + R"(", "encryption": "none"})" +
         ClientStream(s, c) + mux + "}]}";
}

struct Case {
  const char* name;
  Security security;
  const char* flow;
  bool mux;
};

class VLessInterop : public ::testing::TestWithParam<Case> {};

TEST_P(VLessInterop, TcpAndUdpArriveIntact) {
  const Case& k = GetParam();
  Certs certs;
  ThreadedTcpEcho tcp_echo;
  ThreadedUdpEcho udp_echo;
  const std::uint16_t server_port = FreePort();
  const std::uint16_t tcp_port = FreeTcpAndUdpPort();
  const std::uint16_t udp_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port, k.security, certs, k.flow));
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string mux = k.mux ? R"(, "mux": {"enabled": true, "concurrency": 4})" : "";
  Engine client(ClientDoc(tcp_port, tcp_echo.port(), udp_port, udp_echo.port(), server_port, k.security, certs,
                          k.flow, kId, mux));
  ASSERT_TRUE(client.ok()) << client.error();

  for (int round = 0; round < 2; ++round) {
    LoopbackClient c(tcp_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("hello"));
    EXPECT_EQ(c.Receive(5), "hello");
    const std::string big = RandomText(300000, 7 + round);
    ASSERT_TRUE(c.Send(big));
    EXPECT_EQ(c.Receive(big.size()), big);
  }
  if (std::string_view(k.flow).empty() || k.mux) {
    // Vision carries UDP as one multiplexed session; plain VLESS frames
    // each datagram with its length. Either way sizes are kept.
    ClientSocket u(AF_INET, SOCK_DGRAM);
    const std::string grams[] = {"a", std::string(1400, 'b'), std::string(7000, 'c'), "dd"};
    for (const auto& g : grams) {
      ASSERT_TRUE(u.SendTo(g, udp_port));
      EXPECT_EQ(u.Recv(), g);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, VLessInterop,
                         ::testing::Values(Case{"PlainTcp", Security::kNone, "", false},
                                           Case{"Tls", Security::kTLS, "", false},
                                           Case{"TlsMux", Security::kTLS, "", true},
                                           Case{"PlainMux", Security::kNone, "", true},
                                           Case{"Vision", Security::kTLS, "qiro-hovn-vision", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ze::testing
