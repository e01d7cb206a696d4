// Our VLESS outbound against our VLESS inbound, over plain TCP, TLS and the
// Vision flow, with real peers where one exists (openssl, curl, nginx-like
// fallbacks played by a plain echo server).
#include <gtest/gtest.h>

#include <random>
#include <sstream>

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
                      const std::string& flow, const std::string& id = kId, const std::string& mux = "",
                      const std::string& settings = "") {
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
         std::to_string(server) + R"(, "id": ")" + id + R"(", "flow": ")" + flow + R"(", "encryption": "none")" + settings + "}" +
         ClientStream(s, c) + mux + "}]}";
}

struct Case {
  const char* name;
  Security security;
  const char* flow;
  bool mux;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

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
  {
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

// Whatever is not VLESS reaches the fallback whole; with no fallback an
// unknown id ends the connection and nothing else happens.
TEST(VLessFallback, NonVlessBytesReachTheFallbackWhole) {
  Certs certs;
  ThreadedTcpEcho fallback;
  const std::uint16_t with_port = FreePort();
  const std::uint16_t without_port = FreePort();
  Engine with(ServerDoc(with_port, Security::kNone, certs, "",
                        R"(, "fallbacks": [{"dest": )" + std::to_string(fallback.port()) + "}]"));
  ASSERT_TRUE(with.ok()) << with.error();
  Engine without(ServerDoc(without_port, Security::kNone, certs, ""));
  ASSERT_TRUE(without.ok()) << without.error();

  const std::string requests[] = {
      "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "short",  // fewer than 18 bytes: no decoding at all
      std::string(1, '\0') + std::string(16, 'k') + std::string(40, 'x'),  // a wrong id
  };
  for (const auto& text : requests) {
    LoopbackClient c(with_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(text));
    EXPECT_EQ(c.Receive(text.size()), text);
  }
  LoopbackClient refused(without_port);
  ASSERT_TRUE(refused.connected());
  ASSERT_TRUE(refused.Send(requests[2]));
  EXPECT_TRUE(refused.PeerClosed());
}

// Real TLS clients that are not VLESS land on the fallback of their ALPN:
// curl on an HTTP server, openssl s_client asking for h2 on an echo server
// that shows the PROXY header the fallback put in front.
TEST(VLessFallback, TlsClientsReachTheFallbackOfTheirAlpn) {
  Certs certs;
  TempDir dir;
  tls::WriteFile(dir.path(), "index.html", "fallback page\n");
  const std::uint16_t http_port = FreeTcpPort();
  Child http({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(),
              std::to_string(http_port)});
  ASSERT_TRUE(WaitListening(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), http_port)));
  ThreadedTcpEcho echo;
  const std::uint16_t port = FreePort();
  Engine server(ServerDoc(port, Security::kTLS, certs, "",
                          R"(, "fallbacks": [{"alpn": "h2", "dest": )" + std::to_string(echo.port()) +
                              R"(, "xver": 1}, {"dest": )" + std::to_string(http_port) + "}]"));
  ASSERT_TRUE(server.ok()) << server.error();

  auto page = RunShell("curl -sk --max-time 10 --http1.1 https://127.0.0.1:" + std::to_string(port) + "/index.html");
  EXPECT_EQ(page.output, "fallback page\n");
  // Its own messages (verification notes) go to the standard error, kept
  // out of the output here.
  auto h2 = RunShell("((echo hello; sleep 1) | timeout 2 openssl s_client -quiet -alpn h2 -connect 127.0.0.1:" +
                     std::to_string(port) + " 2>/dev/null)");
  EXPECT_EQ(h2.output.rfind("PROXY TCP4 127.0.0.1 127.0.0.1 ", 0), 0u) << h2.output;
  EXPECT_NE(h2.output.find("\r\nhello\n"), std::string::npos) << h2.output;
}

// Bytes 6 and 7 of the id a client sends authenticate as the configured
// id and become the route value rules match.
TEST(VLessRoute, AlteredIdBytesAuthenticateAndRoute) {
  Certs certs;
  ThreadedTcpEcho echo;
  const std::uint16_t server_port = FreePort();
  const std::uint16_t plain_port = FreeTcpAndUdpPort();
  const std::uint16_t routed_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port, Security::kNone, certs, "", "",
                          R"(, "routing": {"rules": [{"vlessRoute": "16962", "outboundTag": "blocked"}]})"));
  ASSERT_TRUE(server.ok()) << server.error();
  Engine plain(ClientDoc(plain_port, echo.port(), 0, 0, server_port, Security::kNone, certs, ""));
  ASSERT_TRUE(plain.ok()) << plain.error();
  Engine routed(ClientDoc(routed_port, echo.port(), 0, 0, server_port, Security::kNone, certs, "", kRoutedId));
  ASSERT_TRUE(routed.ok()) << routed.error();

  LoopbackClient a(plain_port);
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(a.Send("through"));
  EXPECT_EQ(a.Receive(7), "through");
  LoopbackClient b(routed_port);
  ASSERT_TRUE(b.connected());
  (void)b.Send("blocked");
  EXPECT_TRUE(b.PeerClosed());
  EXPECT_EQ(echo.accepted(), 1);
}

// Pre-made connections carry requests; against a server that fails every
// handshake the workers back off instead of dialling in a tight loop.
TEST(VLessPreConnect, CarriesRequestsAndBacksOffFromADeadServer) {
  Certs certs;
  ThreadedTcpEcho echo;
  const std::uint16_t server_port = FreePort();
  const std::uint16_t tunnel_port = FreeTcpAndUdpPort();
  Engine server(ServerDoc(server_port, Security::kTLS, certs, ""));
  ASSERT_TRUE(server.ok()) << server.error();
  Engine client(ClientDoc(tunnel_port, echo.port(), 0, 0, server_port, Security::kTLS, certs, "", kId, "",
                          R"(, "testpre": 2)"));
  ASSERT_TRUE(client.ok()) << client.error();
  for (int i = 0; i < 3; ++i) {
    LoopbackClient c(tunnel_port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("pre-made"));
    EXPECT_EQ(c.Receive(8), "pre-made");
  }

  // An echo server answers the client hello with itself: every handshake
  // fails at once. Two workers that retried at once would make hundreds
  // of attempts in a second; backing off, they make a handful.
  ThreadedTcpEcho dead;
  const std::uint16_t dead_tunnel = FreeTcpAndUdpPort();
  Engine stuck(ClientDoc(dead_tunnel, echo.port(), 0, 0, dead.port(), Security::kTLS, certs, "", kId, "",
                         R"(, "testpre": 2)"));
  ASSERT_TRUE(stuck.ok()) << stuck.error();
  LoopbackClient c(dead_tunnel);
  ASSERT_TRUE(c.connected());
  (void)c.Send("x");
  EXPECT_TRUE(c.PeerClosed());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_GE(dead.accepted(), 2);
  EXPECT_LE(dead.accepted(), 12);
}

// --- Vision with real inner TLS ------------------------------------------------------

struct SwitchCounts {
  std::uint64_t reads;
  std::uint64_t writes;
};
SwitchCounts Switches() {
  auto& c = proxy::VisionDirectCopy();
  return {c.reader_switches.load(), c.writer_switches.load()};
}

// A client engine whose tunnel leads through Vision to `target`, and the
// server it uses.
struct VisionPath {
  Certs certs;
  std::uint16_t server_port = FreePort();
  std::uint16_t tunnel_port = FreeTcpAndUdpPort();
  Engine server;
  Engine client;
  explicit VisionPath(std::uint16_t target)
      : server(ServerDoc(server_port, Security::kTLS, certs, "qiro-hovn-vision")),
        client(ClientDoc(tunnel_port, target, 0, 0, server_port, Security::kTLS, certs, "qiro-hovn-vision")) {}
  bool ok() const { return server.ok() && client.ok(); }
  std::string error() const { return server.error() + client.error(); }
};

struct InnerCase {
  const char* name;
  const char* server_args;
  const char* curl_args;
  // Both ends drop to the raw socket in both directions.
  bool switches;
};

void PrintTo(const InnerCase& c, std::ostream* os) { *os << c.name; }

class VisionInnerTls : public ::testing::TestWithParam<InnerCase> {};

// Only TLS 1.3 with a suite other than CCM-8 may leave the outer layer;
// TLS 1.2 and CCM-8 stay framed for the whole connection.
TEST_P(VisionInnerTls, SwitchesOnlyForTls13) {
  const InnerCase& k = GetParam();
  TempDir dir;
  tls::Cert inner = tls::MakeCert({.common_name = "inner.example.com", .dns_names = {"inner.example.com"}});
  const std::string cert = tls::WriteFile(dir.path(), "inner.pem", inner.cert_pem);
  const std::string key = tls::WriteFile(dir.path(), "inner.key", inner.key_pem);
  const std::uint16_t origin = FreeTcpPort();
  std::vector<std::string> argv = {*FindTool("openssl"), "s_server", "-quiet", "-www", "-accept",
                                   std::to_string(origin), "-cert", cert, "-key", key};
  std::istringstream extra(k.server_args);
  for (std::string a; extra >> a;) argv.push_back(a);
  Child s_server(argv);
  ASSERT_TRUE(WaitListening(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), origin)));
  VisionPath path(origin);
  ASSERT_TRUE(path.ok()) << path.error();

  const SwitchCounts before = Switches();
  auto r = RunShell("curl -sk --max-time 20 " + std::string(k.curl_args) + " https://127.0.0.1:" +
                    std::to_string(path.tunnel_port) + "/ 2>&1");
  EXPECT_NE(r.output.find("s_server"), std::string::npos) << r.output;
  const SwitchCounts after = Switches();
  if (k.switches) {
    // Each switch is a writer at one end and the reader at the other.
    // Usually both directions switch; the client decides only from the
    // first piece of the server hello it reads, so when the outer records
    // cut that hello short (a loaded machine) its own direction stays in
    // frames, correctly.
    EXPECT_GE(after.reads - before.reads, 1u);
    EXPECT_EQ(after.reads - before.reads, after.writes - before.writes);
  } else {
    EXPECT_EQ(after.reads, before.reads);
    EXPECT_EQ(after.writes, before.writes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisionInnerTls,
    ::testing::Values(InnerCase{"Tls13", "-tls1_3", "", true}, InnerCase{"Tls12", "-tls1_2", "", false},
                      InnerCase{"Tls13Ccm8", "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256",
                                "--tls13-ciphers TLS_AES_128_CCM_8_SHA256", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A TLS 1.3 echo server and a client that sends `mib` MiB of random bytes
// while reading them back, checking a digest of each direction.
constexpr const char* kTlsEcho = R"(
import hashlib, os, socket, ssl, sys, threading
mode, port = sys.argv[1], int(sys.argv[2])
if mode == "server":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port)); ls.listen(8)
    while True:
        c, _ = ls.accept()
        def serve(c):
            try:
                s = ctx.wrap_socket(c, server_side=True)
                while True:
                    d = s.recv(1 << 16)
                    if not d: break
                    s.sendall(d)
                s.close()
            except Exception:
                pass
        threading.Thread(target=serve, args=(c,), daemon=True).start()
else:
    total = int(sys.argv[3]) << 20
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    sent, got = hashlib.sha256(), hashlib.sha256()
    def send():
        left = total
        while left > 0:
            d = os.urandom(min(left, 1 << 16)); sent.update(d); s.sendall(d); left -= len(d)
    t = threading.Thread(target=send); t.start()
    n = 0
    while n < total:
        d = s.recv(1 << 16)
        if not d: break
        got.update(d); n += len(d)
    t.join()
    print("ok" if n == total and sent.digest() == got.digest() else "mismatch %d of %d" % (n, total))
)";

// The bulk of a connection crosses the raw sockets under the outer TLS,
// intact both ways. ZIRN_VISION_BULK_MIB makes it larger by hand.
TEST(VisionBulk, BothWaysIntactOverTheRawSocket) {
  TempDir dir;
  tls::Cert inner = tls::MakeCert({.common_name = "inner.example.com", .dns_names = {"inner.example.com"}});
  const std::string cert = tls::WriteFile(dir.path(), "inner.pem", inner.cert_pem);
  const std::string key = tls::WriteFile(dir.path(), "inner.key", inner.key_pem);
  const std::string script = tls::WriteFile(dir.path(), "echo.py", kTlsEcho);
  const std::uint16_t origin = FreeTcpPort();
  Child echo({"/usr/bin/python3", script, "server", std::to_string(origin), cert, key});
  ASSERT_TRUE(WaitListening(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), origin)));
  VisionPath path(origin);
  ASSERT_TRUE(path.ok()) << path.error();

  const char* mib = std::getenv("ZIRN_VISION_BULK_MIB");
  const std::string size = mib != nullptr ? mib : "16";
  const SwitchCounts before = Switches();
  auto r = RunShell("/usr/bin/python3 " + script + " client " + std::to_string(path.tunnel_port) + " " + size + " 2>&1");
  EXPECT_EQ(r.output, "ok\n");
  // The ends left the outer TLS (see above for why one direction may
  // stay framed); the bytes after that are mostly spliced by the kernel.
  const SwitchCounts after = Switches();
  EXPECT_GE(after.reads - before.reads, 1u);
  EXPECT_EQ(after.reads - before.reads, after.writes - before.writes);
}

}  // namespace
}  // namespace ze::testing
