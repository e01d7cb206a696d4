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

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nghttpx in forward-proxy mode on a free port, TLS with ALPN "h2". A port
// found free can be taken by a test running beside this one before nghttpx
// binds it; nghttpx then exits, and it is started again on another port.
struct Nghttpx {
  Child child;
  std::uint16_t port = 0;
  std::string log;
  std::string error_log;
  bool listening = false;

  Nghttpx(const TempDir& dir, const tls::Cert& leaf, std::uint16_t backend) {
    auto cert = tls::WriteFile(dir.path(), "nghttpx.pem", leaf.cert_pem);
    auto key = tls::WriteFile(dir.path(), "nghttpx.key", leaf.key_pem);
    log = (dir.path() / "access.log").string();
    error_log = (dir.path() / "error.log").string();
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
      port = FreeTcpPort();
      // Not the system's configuration file: Debian's opens a frontend on
      // port 3000, which a second nghttpx (a test running beside this one)
      // cannot bind, and so exits.
      child = Child({*FindTool("nghttpx"), "--conf=/dev/null", "--http2-proxy", "--frontend=127.0.0.1," + std::to_string(port),
                     "--backend=127.0.0.1," + std::to_string(backend), "--workers=1", "--no-ocsp",
                     "--accesslog-file=" + log, "--accesslog-format=$remote_port $method $status",
                     "--errorlog-file=" + error_log, key, cert});
      const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
      bool exited = false;
      listening = WaitFor([&] {
        if (child.Exited()) exited = true;
        return exited || static_cast<bool>(TcpConnect(ep));
      }) && !exited;
    }
  }
};
// Sends `text` through the tunnel inbound on `port` and reads the echo.
std::string Through(std::uint16_t port, const std::string& text) {
  LoopbackClient c(port);
  if (!c.connected()) return "not connected";
  if (!c.Send(text)) return "send failed";
  return c.Receive(text.size());
}

// tinyproxy behind nghttpx, a TLS certificate for the proxy, and the
// outbound's settings for it.
struct UpstreamStack {
  TempDir dir;
  Tinyproxy tiny;
  tls::Cert root = tls::MakeCert({.common_name = "H2 Root", .is_ca = true});
  tls::Cert leaf = tls::MakeCert({.common_name = "proxy.example.com", .dns_names = {"proxy.example.com"}}, &root);
  Nghttpx proxy{dir, leaf, tiny.port};
  ThreadedTcpEcho echo;

  UpstreamStack(const std::string& user, const std::string& pass) : tiny(user, pass) {}
  bool Ready() const { return tiny.ready && proxy.listening; }
  // An HTTP outbound to the proxy; `users` is the servers' "users" list.
  std::string Outbound(const std::string& tag, const std::string& users = "[]") const {
    return R"({"tag": ")" + tag + R"(", "protocol": "http", "settings": {"servers": [{"address": "127.0.0.1",
        "port": )" + std::to_string(proxy.port) + R"(, "users": )" + users + R"(}]},
        "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "proxy.example.com",
          "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificate": )" +
           tls::PemJSONLines(root.cert_pem) + R"(}]}}})";
  }
  // A tunnel inbound to the echo server.
  std::string Inbound(const std::string& tag, std::uint16_t port) const {
    return R"({"tag": ")" + tag + R"(", "listen": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "protocol": "tunnel", "settings": {"address": "127.0.0.1", "port": )" +
           std::to_string(echo.port()) + "}}";
  }
};

bool HaveUpstreamPeers() { return FindTool("nghttpx") && Tinyproxy::Available(); }

TEST(HTTPOutbound, HTTP2UpstreamCarriesTunnelsOnOneConnection) {
  if (!HaveUpstreamPeers()) GTEST_SKIP() << "nghttp2-proxy or tinyproxy is not installed";
  UpstreamStack up("", "");
  ASSERT_TRUE(up.Ready()) << FileText(up.proxy.error_log);
  const std::uint16_t in_port = FreePort();
  Engine engine(R"({"log": {"loglevel": "warning"}, "inbounds": [)" + up.Inbound("in", in_port) +
                R"(], "outbounds": [)" + up.Outbound("up") + "]}");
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
    std::istringstream lines(FileText(up.proxy.log));
    std::string port, method, status;
    while (lines >> port >> method >> status) {
      if (method != "CONNECT") continue;
      ++connects;
      ports.insert(port);
      EXPECT_EQ(status, "200");
    }
    return connects >= 3;
  })) << FileText(up.proxy.log);
  EXPECT_EQ(ports.size(), 1u) << FileText(up.proxy.log);
}

TEST(HTTPOutbound, HTTP2UpstreamRefusalEndsOnlyThatTunnel) {
  if (!HaveUpstreamPeers()) GTEST_SKIP() << "nghttp2-proxy or tinyproxy is not installed";
  // tinyproxy asks for credentials; one outbound has them, one does not.
  UpstreamStack up("zuser", "zsecret");
  ASSERT_TRUE(up.Ready()) << FileText(up.proxy.error_log);
  const std::uint16_t in_port = FreePort();
  const std::uint16_t bad_port = FreePort();
  Engine engine(R"({"log": {"loglevel": "warning"}, "inbounds": [)" + up.Inbound("in", in_port) + "," +
                up.Inbound("in-bad", bad_port) + R"(], "outbounds": [)" +
                up.Outbound("up", R"([{"user": "zuser", "pass": "zsecret"}])") + "," +
                up.Outbound("bad", R"([{"user": "zuser", "pass": "wrong"}])") + R"(],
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
