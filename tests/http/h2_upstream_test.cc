// The HTTP outbound speaking HTTP/2 to its upstream: nghttpx as an HTTP/2
// forward proxy over TLS, with tinyproxy behind it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "http/env.h"
#include "listen/support.h"
#include "support/tls_fixtures.h"
#include "tunnel/peers.h"

namespace ze::testing {
namespace {

std::string PemLines(const std::string& pem) {
  std::string out = "[";
  std::size_t start = 0;
  while (start < pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + line + "\"";
  }
  return out + "]";
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nghttpx in forward-proxy mode on a free port, TLS with ALPN "h2".
struct Nghttpx {
  Child child;
  std::uint16_t port = 0;
  std::string log;

  Nghttpx(const TempDir& dir, const tls::Cert& leaf, std::uint16_t backend) {
    auto cert = tls::WriteFile(dir.path(), "nghttpx.pem", leaf.cert_pem);
    auto key = tls::WriteFile(dir.path(), "nghttpx.key", leaf.key_pem);
    log = (dir.path() / "access.log").string();
    port = FreeTcpPort();
    child = Child({*FindTool("nghttpx"), "--http2-proxy", "--frontend=127.0.0.1," + std::to_string(port),
                   "--backend=127.0.0.1," + std::to_string(backend), "--workers=1", "--no-ocsp",
                   "--accesslog-file=" + log, "--accesslog-format=$remote_port $method $status",
                   "--errorlog-file=" + (dir.path() / "error.log").string(), key, cert});
  }
};

// Sends `text` through the tunnel inbound on `port` and reads the echo.
std::string Through(std::uint16_t port, const std::string& text) {
  LoopbackClient c(port);
  if (!c.connected()) return "not connected";
  if (!c.Send(text)) return "send failed";
  return c.Receive(text.size());
}

TEST(HTTPOutbound, HTTP2UpstreamCarriesTunnelsOnOneConnection) {
  if (!FindTool("nghttpx")) GTEST_SKIP() << "nghttp2-proxy is not installed";
  if (!Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  TempDir dir;
  Tinyproxy tiny("", "");
  ASSERT_TRUE(tiny.ready);
  auto root = tls::MakeCert({.common_name = "H2 Root", .is_ca = true});
  auto leaf = tls::MakeCert({.common_name = "proxy.example.com", .dns_names = {"proxy.example.com"}}, &root);
  Nghttpx proxy(dir, leaf, tiny.port);
  ASSERT_TRUE(WaitListening(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), proxy.port)));
  ThreadedTcpEcho echo;
  const std::uint16_t in_port = FreePort();
  Engine engine(R"({"log": {"loglevel": "warning"},
    "inbounds": [{"tag": "in", "listen": "127.0.0.1", "port": )" +
                std::to_string(in_port) + R"(, "protocol": "tunnel",
      "settings": {"address": "127.0.0.1", "port": )" +
                std::to_string(echo.port()) + R"(}}],
    "outbounds": [{"tag": "up", "protocol": "http", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
                std::to_string(proxy.port) + R"(}]},
      "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "proxy.example.com",
        "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificate": )" +
                PemLines(root.cert_pem) + R"(}]}}}]})");
  ASSERT_TRUE(engine.ok()) << engine.error();

  // A second tunnel while the first is open, then one more after both
  // ended. (Tunnels that start at the very same moment may each dial.)
  LoopbackClient a(in_port);
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(a.Send("first tunnel"));
  EXPECT_EQ(a.Receive(12), "first tunnel");
  LoopbackClient b(in_port);
  ASSERT_TRUE(b.connected());
  ASSERT_TRUE(b.Send("second tunnel"));
  EXPECT_EQ(b.Receive(13), "second tunnel");
  std::string big(300000, 'h');
  ASSERT_TRUE(a.Send(big));
  EXPECT_EQ(a.Receive(big.size()), big);
  a.Close();
  b.Close();
  EXPECT_EQ(Through(in_port, "third"), "third");

  // Every CONNECT came over one connection: one client port in the log.
  std::set<std::string> ports;
  int connects = 0;
  ASSERT_TRUE(WaitFor([&] {
    ports.clear();
    connects = 0;
    std::istringstream lines(FileText(proxy.log));
    std::string port, method, status;
    while (lines >> port >> method >> status) {
      if (method != "CONNECT") continue;
      ++connects;
      ports.insert(port);
      EXPECT_EQ(status, "200");
    }
    return connects >= 3;
  })) << FileText(proxy.log);
  EXPECT_EQ(ports.size(), 1u) << FileText(proxy.log);
}

TEST(HTTPOutbound, HTTP2UpstreamRefusalEndsOnlyThatTunnel) {
  if (!FindTool("nghttpx")) GTEST_SKIP() << "nghttp2-proxy is not installed";
  if (!Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  TempDir dir;
  // tinyproxy asks for credentials the outbound does not have.
  Tinyproxy tiny("zuser", "zsecret");
  ASSERT_TRUE(tiny.ready);
  auto root = tls::MakeCert({.common_name = "H2 Root", .is_ca = true});
  auto leaf = tls::MakeCert({.common_name = "proxy.example.com", .dns_names = {"proxy.example.com"}}, &root);
  Nghttpx proxy(dir, leaf, tiny.port);
  ASSERT_TRUE(WaitListening(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), proxy.port)));
  ThreadedTcpEcho echo;
  const std::uint16_t in_port = FreePort();
  const std::string outbound = R"({"tag": "up", "protocol": "http", "settings": {"servers": [{"address": "127.0.0.1",
      "port": )" + std::to_string(proxy.port) +
                               R"(, "users": [{"user": "zuser", "pass": "PASS"}]}]},
      "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "proxy.example.com",
        "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificate": )" +
                               PemLines(root.cert_pem) + R"(}]}}})";
  std::string wrong = outbound;
  wrong.replace(wrong.find("PASS"), 4, "wrong");
  wrong.replace(wrong.find("\"up\""), 4, "\"bad\"");
  std::string right = outbound;
  right.replace(right.find("PASS"), 4, "zsecret");
  const std::uint16_t bad_port = FreePort();
  Engine engine(R"({"log": {"loglevel": "warning"},
    "inbounds": [{"tag": "in", "listen": "127.0.0.1", "port": )" +
                std::to_string(in_port) + R"(, "protocol": "tunnel",
      "settings": {"address": "127.0.0.1", "port": )" +
                std::to_string(echo.port()) + R"(}},
      {"tag": "in-bad", "listen": "127.0.0.1", "port": )" +
                std::to_string(bad_port) + R"(, "protocol": "tunnel",
      "settings": {"address": "127.0.0.1", "port": )" +
                std::to_string(echo.port()) + R"(}}],
    "outbounds": [)" + right + "," + wrong + R"(],
    "routing": {"rules": [{"inboundTag": ["in-bad"], "outboundTag": "bad"}]}})");
  ASSERT_TRUE(engine.ok()) << engine.error();

  LoopbackClient a(in_port);
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(a.Send("still open"));
  EXPECT_EQ(a.Receive(10), "still open");
  // The refused tunnel ends; the other one goes on.
  LoopbackClient refused(bad_port);
  ASSERT_TRUE(refused.connected());
  (void)refused.Send("x");
  EXPECT_TRUE(refused.PeerClosed());
  ASSERT_TRUE(a.Send("and on"));
  EXPECT_EQ(a.Receive(6), "and on");
}

}  // namespace
}  // namespace ze::testing
