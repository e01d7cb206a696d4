// Our TLS client and server against independent implementations: the
// openssl and gnutls command-line tools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "support/temp_dir.h"
#include "tls/support.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/context.h"

namespace ze::testing::tls {
namespace {

namespace asio = boost::asio;
using internet::tls::Conn;
using internet::tls::FindConn;

std::string Openssl() {
  auto p = FindTool("openssl");
  return p ? *p : "";
}

// `openssl s_server` on a free loopback port, answering each line with
// the line reversed.
struct OpensslServer {
  Child child;
  std::uint16_t port = 0;

  OpensslServer(const TempDir& dir, const std::string& cert_pem, const std::string& key_pem,
                std::vector<std::string> extra, const std::string& chain_pem = "") {
    auto cert = WriteFile(dir.path(), "server.pem", cert_pem);
    auto key = WriteFile(dir.path(), "server.key", key_pem);
    port = FreeTcpPort();
    std::vector<std::string> argv = {Openssl(), "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", cert, "-key", key, "-quiet"};
    if (!chain_pem.empty()) {
      argv.push_back("-cert_chain");
      argv.push_back(WriteFile(dir.path(), "chain.pem", chain_pem));
    }
    for (auto& e : extra) argv.push_back(std::move(e));
    child = Child(argv);
    auto ep = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    EXPECT_TRUE(WaitListening(ep));
  }
  net::Destination Dest() const { return net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port)); }
};

struct Reply {
  std::string error;
  std::string data;
  std::uint16_t version = 0;
  std::string alpn;
};

// Dials, sends one request and reads until `want` bytes or the end.
asio::awaitable<Reply> Ask(net::Destination dest, internet::StreamSettings settings, std::string request,
                           std::size_t want) {
  Reply out;
  auto r = co_await internet::Dial(Context(), dest, settings);
  if (!r) {
    out.error = r.error().String();
    co_return out;
  }
  ConnPtr c = *r;
  if (Conn* t = FindConn(c.get())) {
    out.version = t->Version();
    out.alpn = t->NegotiatedProtocol();
  }
  if (!request.empty()) (void)co_await WriteText(c, request);
  out.data = co_await ReadAtLeast(c, want);
  (void)c->Close();
  co_return out;
}

std::string ClientJSON(const std::string& root_pem, const std::string& extra) {
  std::string roots;
  if (!root_pem.empty()) {
    roots = R"(, "disableSystemRoot": true, "certificates": [)" + CertObject(root_pem, "", R"("usage": "verify")") + "]";
  }
  return R"({"security": "tls", "tlsSettings": {"serverName": "a.example.com")" + roots + extra + "}}";
}

TEST(TLSPeers, OurClientAgainstOpensslServer) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  struct Row {
    const char* name;
    std::vector<std::string> server;
    std::string client;
    std::uint16_t version;
    std::string alpn;
  } rows[] = {
      {"defaults", {"-alpn", "h2,http/1.1"}, "", 0x0304, "h2"},
      {"server speaks TLS 1.2 only", {"-tls1_2"}, "", 0x0303, ""},
      {"client caps at TLS 1.2", {}, R"(, "maxVersion": "1.2")", 0x0303, ""},
      {"server prefers http/1.1", {"-alpn", "http/1.1"}, "", 0x0304, "http/1.1"},
      {"client asks for its own list", {"-alpn", "h2,http/1.1"}, R"(, "alpn": ["http/1.1"])", 0x0304, "http/1.1"},
      // The client's first key share is X25519: a server that only takes
      // P-384 asks again (HelloRetryRequest).
      {"hello retry for another group", {"-groups", "P-384"}, "", 0x0304, ""},
      {"TLS 1.2 suite by its registered name", {"-tls1_2"},
       R"(, "cipherSuites": "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256")", 0x0303, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> extra = row.server;
    extra.push_back("-rev");
    OpensslServer server(dir, leaf.cert_pem, leaf.key_pem, extra);
    auto r = RunOnWorker(Ask(server.Dest(), StreamFromJSON(ClientJSON(root.cert_pem, row.client)), "hello\n", 6));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "");
    EXPECT_EQ(r->data, "olleh\n");
    EXPECT_EQ(r->version, row.version);
    EXPECT_EQ(r->alpn, row.alpn);
  }
}

TEST(TLSPeers, CertificateVerificationWithPinsAndNames) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert intermediate = MakeCert({.common_name = "Test Intermediate", .is_ca = true}, &root);
  Cert for_example = MakeCert({.common_name = "example.com", .dns_names = {"example.com"}}, &intermediate);
  Cert for_other = MakeCert({.common_name = "other.com", .dns_names = {"other.com"}}, &intermediate);
  Cert expired_self = MakeCert({.common_name = "expired.test", .dns_names = {"expired.test"},
                                .not_before = -std::chrono::hours(48), .not_after = -std::chrono::hours(24)});
  auto pin = [](const Cert& c) { return R"(, "pinnedPeerCertSha256": ")" + c.Sha256Hex() + "\""; };
  struct Row {
    const char* name;
    const Cert* served;
    const Cert* chain;
    std::string client;  // tlsSettings keys after "serverName"
    std::string error;   // "" accepts
  } rows[] = {
      {"pinned leaf: expired and self-signed yet accepted", &expired_self, nullptr, pin(expired_self), ""},
      {"pinned intermediate and a matching name", &for_example, &intermediate,
       pin(intermediate) + R"(, "verifyPeerCertByName": "example.com")", ""},
      {"pinned intermediate and another name", &for_other, &intermediate,
       pin(intermediate) + R"(, "verifyPeerCertByName": "example.com")",
       "peer cert is invalid (against pinned CA and verifyPeerCertByName)"},
      {"unknown pin", &for_example, &intermediate, pin(root), "peer cert is unrecognized (against pinnedPeerCertSha256)"},
      {"no pins: the configured root and the server name", &for_example, &intermediate,
       R"(, "serverName": "example.com", "disableSystemRoot": true, "certificates": [)" +
           CertObject(root.cert_pem, "", R"("usage": "verify")") + "]",
       ""},
      {"no pins: the system roots do not know the test root", &for_example, &intermediate,
       R"(, "serverName": "example.com")", "tls: failed to verify certificate"},
      {"pinned intermediate, no names: the server name is checked", &for_other, &intermediate,
       pin(intermediate) + R"(, "serverName": "example.com")", "peer cert is invalid (against pinned CA and serverName)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OpensslServer server(dir, row.served->cert_pem, row.served->key_pem, {"-rev"},
                         row.chain ? row.chain->cert_pem : "");
    auto json = R"({"security": "tls", "tlsSettings": {"serverName": "a.example.com")" + row.client + "}}";
    auto r = RunOnWorker(Ask(server.Dest(), StreamFromJSON(json), "ping\n", 5));
    ASSERT_TRUE(r);
    if (row.error.empty()) {
      EXPECT_EQ(r->error, "");
      EXPECT_EQ(r->data, "gnip\n");
    } else {
      EXPECT_NE(r->error.find(row.error), std::string::npos) << r->error;
    }
  }
}

TEST(TLSPeers, SessionsResumeOnlyWhenEnabled) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  OpensslServer server(dir, leaf.cert_pem, leaf.key_pem, {"-www"});
  auto page = [&](const std::string& extra) {
    auto r = RunOnWorker(Ask(server.Dest(), StreamFromJSON(ClientJSON(root.cert_pem, extra)),
                             "GET / HTTP/1.0\r\n\r\n", 1 << 20));
    EXPECT_TRUE(r);
    EXPECT_EQ(r ? r->error : "", "");
    return r ? r->data : "";
  };
  // Each settings object has its own context; the cache is keyed by the
  // verification settings and the name, so both dials of a kind share.
  auto resuming = StreamFromJSON(ClientJSON(root.cert_pem, R"(, "enableSessionResumption": true)"));
  auto ask = [&](const internet::StreamSettings& s) {
    auto r = RunOnWorker(Ask(server.Dest(), s, "GET / HTTP/1.0\r\n\r\n", 1 << 20));
    EXPECT_TRUE(r);
    return r ? r->data : "";
  };
  std::string first = ask(resuming);
  EXPECT_NE(first.find("New, TLSv1.3"), std::string::npos) << first.substr(0, 400);
  std::string second = ask(resuming);
  EXPECT_NE(second.find("Reused, TLSv1.3"), std::string::npos) << second.substr(0, 400);
  EXPECT_LE(internet::tls::ClientSessionCacheSize(), 128u);

  // Without resumption no ticket is kept or offered.
  EXPECT_NE(page("").find("New, TLSv1.3"), std::string::npos);
  EXPECT_NE(page("").find("New, TLSv1.3"), std::string::npos);

  // A looser configuration (another pin set) never resumes a session made
  // under stricter settings.
  std::string looser = page(R"(, "enableSessionResumption": true, "pinnedPeerCertSha256": ")" + leaf.Sha256Hex() + "\"");
  EXPECT_NE(looser.find("New, TLSv1.3"), std::string::npos);
}

// `openssl s_client` against our server: its report, and the bytes it got.
std::string OpensslClient(std::uint16_t port, const std::string& args) {
  return Shell("printf 'hi' | timeout 10 " + Openssl() + " s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -ign_eof " + args);
}

// Answers "hi" with the server name the client asked for, then closes.
asio::awaitable<void> Greet(ConnPtr c) {
  std::string hi = co_await ReadAtLeast(c, 2);
  Conn* t = FindConn(c.get());
  std::string name = t != nullptr ? t->ServerName() : std::string("?");
  std::string greeting = "hello " + name + "\n";
  (void)co_await WriteText(c, greeting);
  (void)c->Close();
}

void ServeGreetings(Listening& l, const std::string& tls_settings) {
  auto json = R"({"security": "tls", "tlsSettings": )" + tls_settings + "}";
  auto r = ListenOn(l, Context(), StreamFromJSON(json),
                    [](ConnPtr c) { task::Spawn(c->get_executor(), Greet(c), "greet"); });
  ASSERT_TRUE(r) << r.error().String();
}

TEST(TLSPeers, OurServerAgainstOpensslClient) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  std::string certs = R"("certificates": [)" + CertObject(leaf.cert_pem, leaf.key_pem) + "]";
  struct Row {
    const char* name;
    std::string server;  // tlsSettings keys after "certificates"
    std::string client;  // s_client options
    std::vector<std::string> expect;
  } rows[] = {
      {"defaults", "", "-servername a.example.com -alpn h2,http/1.1",
       {"New, TLSv1.3, Cipher is", "ALPN protocol: h2", "hello a.example.com"}},
      {"our order of preference decides", "", "-alpn http/1.1,h2", {"ALPN protocol: h2"}},
      {"nothing in common: no protocol, no failure", R"(, "alpn": ["h2"])", "-alpn foo", {"No ALPN negotiated", "hello"}},
      {"TLS 1.2 client", "", "-tls1_2", {"New, TLSv1.2, Cipher is"}},
      {"server caps at 1.2", R"(, "maxVersion": "1.2")", "", {"New, TLSv1.2, Cipher is"}},
      {"TLS 1.3 suite by name", R"(, "cipherSuites": "TLS_CHACHA20_POLY1305_SHA256")", "",
       {"Cipher is TLS_CHACHA20_POLY1305_SHA256"}},
      {"TLS 1.2 suite by name", R"(, "cipherSuites": "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384")", "-tls1_2",
       {"Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"}},
      {"curves: P-384 only", R"(, "curvePreferences": ["CurveP384", "bogus"])", "", {"Server Temp Key: ECDH, secp384r1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Listening l;
    ServeGreetings(l, "{" + certs + row.server + "}");
    std::string out = OpensslClient(l.port, row.client);
    for (const auto& e : row.expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
  }
}

TEST(TLSPeers, ServerNameSelectsTheCertificate) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert a = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  Cert wild = MakeCert({.common_name = "wildcard", .dns_names = {"*.example.com"}}, &root);
  std::string certs = R"("certificates": [)" + CertObject(a.cert_pem, a.key_pem) + "," +
                      CertObject(wild.cert_pem, wild.key_pem) + "]";
  struct Row {
    const char* sni;
    bool reject;
    std::string expect;  // subject, or "" for a refused handshake
  } rows[] = {
      {"a.example.com", true, "CN = a.example.com"},
      {"A.Example.COM", true, "CN = a.example.com"},
      {"b.example.com", true, "CN = wildcard"},
      {"example.com", true, ""},
      {"example.com", false, "CN = a.example.com"},
      {"b.example.com", false, "CN = wildcard"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.sni) + (row.reject ? " rejecting" : ""));
    Listening l;
    ServeGreetings(l, "{" + certs + (row.reject ? R"(, "rejectUnknownSni": true)" : "") + "}");
    std::string out = OpensslClient(l.port, std::string("-servername ") + row.sni);
    if (row.expect.empty()) {
      EXPECT_NE(out.find("unrecognized name"), std::string::npos) << out;
      EXPECT_EQ(out.find("hello"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("subject=" + row.expect), std::string::npos) << out;
      EXPECT_NE(out.find(std::string("hello ") + row.sni), std::string::npos) << out;
    }
  }
  // With one certificate and no rejection every name gets it.
  Listening single;
  ServeGreetings(single, R"({"certificates": [)" + CertObject(a.cert_pem, a.key_pem) + "]}");
  EXPECT_NE(OpensslClient(single.port, "-servername nothing.test").find("subject=CN = a.example.com"),
            std::string::npos);
}

std::string PeerCertificate(const std::string& s_client_output) {
  auto begin = s_client_output.find("-----BEGIN CERTIFICATE-----");
  auto end = s_client_output.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) return "";
  return s_client_output.substr(begin, end - begin);
}

std::chrono::system_clock::time_point g_now;

TEST(TLSPeers, IssuingAuthorityMintsPerNameAndReplacesNearExpiry) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert ca = MakeCert({.common_name = "Issuing CA", .is_ca = true});
  auto ca_file = WriteFile(dir.path(), "ca.pem", ca.cert_pem);
  Listening l;
  ServeGreetings(l, R"({"certificates": [)" + CertObject(ca.cert_pem, ca.key_pem, R"("usage": "issue")") + "]}");
  g_now = std::chrono::system_clock::now();
  conf::SetTLSClockForTest([] { return g_now; });
  auto ask = [&](const std::string& sni) {
    return OpensslClient(l.port, "-servername " + sni + " -verify_return_error -CAfile " + ca_file +
                                     " -verify_hostname " + sni);
  };
  std::string x1 = ask("x.example.test");
  EXPECT_NE(x1.find("subject=CN = x.example.test"), std::string::npos) << x1;
  EXPECT_NE(x1.find("Verify return code: 0 (ok)"), std::string::npos) << x1;
  std::string y = ask("y.example.test");
  EXPECT_NE(y.find("subject=CN = y.example.test"), std::string::npos) << y;
  // The same name gets the same certificate while it is fresh...
  std::string x2 = ask("x.example.test");
  EXPECT_EQ(PeerCertificate(x1), PeerCertificate(x2));
  EXPECT_FALSE(PeerCertificate(x1).empty());
  // ...and a new one once it is within two minutes of its end.
  g_now += std::chrono::minutes(59);
  std::string x3 = ask("x.example.test");
  EXPECT_NE(PeerCertificate(x1), PeerCertificate(x3));
  EXPECT_NE(x3.find("subject=CN = x.example.test"), std::string::npos) << x3;
  conf::SetTLSClockForTest(nullptr);
  // A name that is no host name gets nothing.
  std::string bad = ask("bad_name..test");
  EXPECT_EQ(bad.find("hello"), std::string::npos) << bad;
}

}  // namespace
}  // namespace ze::testing::tls

namespace ze::testing::tls {
namespace {

bool WaitForText(const std::string& path, const std::string& needle) {
  return WaitFor([&] { return ReadAllText(path).find(needle) != std::string::npos; });
}

asio::awaitable<ConnPtr> DialOnly(net::Destination dest, internet::StreamSettings settings) {
  auto r = co_await internet::Dial(Context(), dest, settings);
  co_return r ? *r : nullptr;
}

asio::awaitable<std::string> Say(ConnPtr c, std::string text, std::size_t want_back) {
  bool ok = co_await WriteText(c, text);
  if (!ok || want_back == 0) co_return std::string();
  co_return co_await ReadAtLeast(c, want_back);
}

TEST(TLSPeers, KeyUpdatesBothWaysWithOpensslServer) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  auto cert = WriteFile(dir.path(), "c.pem", leaf.cert_pem);
  auto key = WriteFile(dir.path(), "k.pem", leaf.key_pem);
  auto out = (dir.path() / "server.out").string();
  std::uint16_t port = FreeTcpPort();
  // The server reads commands from its input: "K" sends a key update and
  // asks the client for one; other lines go to the client.
  // One connection only, so that it ends with ours: it reads its input only
  // while a connection is open, and would not see a request to quit.
  FILE* server = ::popen(("stdbuf -o0 " + Openssl() + " s_server -naccept 1 -accept 127.0.0.1:" +
                          std::to_string(port) + " -cert " + cert + " -key " + key + " > " + out + " 2>&1")
                             .c_str(),
                         "w");
  ASSERT_NE(server, nullptr);
  // Not probed with a connection: that would be its one.
  ASSERT_TRUE(WaitForText(out, "ACCEPT")) << ReadAllText(out);
  auto dest = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port));
  auto conn = RunOnWorker(DialOnly(dest, StreamFromJSON(ClientJSON(root.cert_pem, ""))));
  ASSERT_TRUE(conn && *conn);
  ConnPtr c = *conn;
  ASSERT_TRUE(RunOnWorker(Say(c, "one\n", 0)));
  ASSERT_TRUE(WaitForText(out, "one")) << ReadAllText(out);
  std::fputs("K\n", server);
  std::fflush(server);
  ASSERT_TRUE(WaitForText(out, "SSL_do_handshake -> 1")) << ReadAllText(out);
  std::fputs("two\n", server);
  std::fflush(server);
  auto two = RunOnWorker([](ConnPtr c) -> asio::awaitable<std::string> { co_return co_await ReadAtLeast(c, 4); }(c));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "two\n");
  // Our answer to the update went out first: the server reads what
  // follows under the client's new keys.
  ASSERT_TRUE(RunOnWorker(Say(c, "three\n", 0)));
  EXPECT_TRUE(WaitForText(out, "three")) << ReadAllText(out);
  (void)c->Close();
  ::pclose(server);
}

TEST(TLSPeers, GnutlsBothWays) {
  auto serv = FindTool("gnutls-serv");
  auto cli = FindTool("gnutls-cli");
  if (!serv || !cli) GTEST_SKIP() << "gnutls-bin missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  auto cert = WriteFile(dir.path(), "c.pem", leaf.cert_pem);
  auto key = WriteFile(dir.path(), "k.pem", leaf.key_pem);
  auto ca = WriteFile(dir.path(), "ca.pem", root.cert_pem);

  // Our client against gnutls-serv, which echoes.
  std::uint16_t port = FreeTcpPort();
  Child echo({*serv, "--echo", "--x509certfile=" + cert, "--x509keyfile=" + key, "--alpn=http/1.1", "-p",
              std::to_string(port), "-q"});
  ASSERT_TRUE(WaitListening(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)));
  auto dest = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port));
  auto r = RunOnWorker(Ask(dest, StreamFromJSON(ClientJSON(root.cert_pem, "")), "echo me\n", 8));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(r->data, "echo me\n");
  EXPECT_EQ(r->version, 0x0304);
  EXPECT_EQ(r->alpn, "http/1.1");

  // gnutls-cli against our server.
  Listening l;
  ServeGreetings(l, R"({"certificates": [)" + CertObject(leaf.cert_pem, leaf.key_pem) + "]}");
  std::string out = Shell("printf 'hi' | timeout 10 " + *cli + " -p " + std::to_string(l.port) +
                          " 127.0.0.1 --sni-hostname=a.example.com --verify-hostname=a.example.com --x509cafile=" +
                          ca + " --alpn=h2");
  EXPECT_NE(out.find("hello a.example.com"), std::string::npos) << out;
  EXPECT_NE(out.find("(TLS1.3"), std::string::npos) << out;
}

// The leaf's serial and end, as the OCSP responder's index wants them.
std::string IndexLine(const std::string& cert_file) {
  std::string serial = Shell(Openssl() + " x509 -noout -serial -in " + cert_file);
  serial = serial.substr(serial.find('=') + 1);
  serial.erase(serial.find_last_not_of("\r\n") + 1);
  return "V\t301231235959Z\t\t" + serial + "\tunknown\t/CN=a.example.com\n";
}

TEST(TLSPeers, IssuingAuthorityFilesAreReloaded) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert first = MakeCert({.common_name = "Issuing CA One", .is_ca = true});
  auto cert_file = WriteFile(dir.path(), "ca.pem", first.cert_pem);
  auto key_file = WriteFile(dir.path(), "ca.key", first.key_pem);
  Listening l;
  ServeGreetings(l, R"({"certificates": [{"certificateFile": ")" + cert_file + R"(", "keyFile": ")" + key_file +
                        R"(", "usage": "issue", "ocspStapling": 1}]})");
  EXPECT_NE(OpensslClient(l.port, "-servername a.example.test").find("issuer=CN = Issuing CA One"),
            std::string::npos);
  Cert second = MakeCert({.common_name = "Issuing CA Two", .is_ca = true});
  WriteFile(dir.path(), "ca.key", second.key_pem);
  WriteFile(dir.path(), "ca.pem", second.cert_pem);
  // Names not issued yet get certificates from the new files.
  int n = 0;
  std::string out;
  EXPECT_TRUE(WaitFor([&] {
    out = OpensslClient(l.port, "-servername n" + std::to_string(++n) + ".example.test");
    return out.find("issuer=CN = Issuing CA Two") != std::string::npos;
  })) << out;
}

TEST(TLSPeers, StaplesTheResponderAnswerAndReloadsChangedFiles) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert ca = MakeCert({.common_name = "OCSP Test CA", .is_ca = true});
  std::uint16_t responder_port = FreeTcpPort();
  std::string url = "http://127.0.0.1:" + std::to_string(responder_port) + "/";
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}, .ocsp_url = url}, &ca);
  auto ca_file = WriteFile(dir.path(), "ca.pem", ca.cert_pem);
  auto ca_key = WriteFile(dir.path(), "ca.key", ca.key_pem);
  auto cert_file = WriteFile(dir.path(), "server.pem", leaf.cert_pem + ca.cert_pem);
  auto key_file = WriteFile(dir.path(), "server.key", leaf.key_pem);
  auto index = WriteFile(dir.path(), "index.txt", IndexLine(cert_file));
  // The responder serves one connection at a time and hangs on a probe
  // that sends nothing: wait for its word instead of connecting.
  auto responder_log = (dir.path() / "responder.log").string();
  Child responder({"/bin/sh", "-c",
                   "exec " + Openssl() + " ocsp -index " + index + " -port " + std::to_string(responder_port) +
                       " -rsigner " + ca_file + " -rkey " + ca_key + " -CA " + ca_file + " > " + responder_log +
                       " 2>&1"});
  ASSERT_TRUE(WaitForText(responder_log, "waiting for OCSP client connections"));

  Listening l;
  ServeGreetings(l, R"({"certificates": [{"certificateFile": ")" + cert_file + R"(", "keyFile": ")" + key_file +
                        R"(", "ocspStapling": 1}]})");
  std::string out;
  EXPECT_TRUE(WaitFor([&] {
    out = OpensslClient(l.port, "-servername a.example.com -status");
    return out.find("OCSP Response Status: successful") != std::string::npos;
  })) << out;
  EXPECT_NE(out.find("Cert Status: good"), std::string::npos) << out;

  // New files: the next round serves them.
  Cert next = MakeCert({.common_name = "b.example.com", .dns_names = {"b.example.com"}}, &ca);
  WriteFile(dir.path(), "server.key", next.key_pem);
  WriteFile(dir.path(), "server.pem", next.cert_pem + ca.cert_pem);
  EXPECT_TRUE(WaitFor([&] {
    out = OpensslClient(l.port, "-servername b.example.com");
    return out.find("subject=CN = b.example.com") != std::string::npos;
  })) << out;
}

TEST(TLSPeers, KeyLogIsPrivateToItsOwner) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  auto keylog = (dir.path() / "keys.log").string();
  Listening l;
  ServeGreetings(l, R"({"masterKeyLog": ")" + keylog + R"(", "certificates": [)" +
                        CertObject(leaf.cert_pem, leaf.key_pem) + "]}");
  std::string out = OpensslClient(l.port, "-servername a.example.com");
  EXPECT_NE(out.find("hello"), std::string::npos) << out;
  EXPECT_TRUE(WaitForText(keylog, "CLIENT_HANDSHAKE_TRAFFIC_SECRET"));
  struct stat st {};
  ASSERT_EQ(::stat(keylog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace ze::testing::tls
