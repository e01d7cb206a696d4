// Our own TLS engine's client against independent servers (openssl
// s_server, gnutls-serv) and against hostile ones written here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "support/temp_dir.h"
#include "tls/support.h"
#include "transport/internet/tls/context.h"
#include "transport/internet/tls/engine/conn.h"

namespace ze::testing::tls {
namespace {

namespace asio = boost::asio;
using internet::tls::engine::EngineConn;
using internet::tls::engine::FindEngineConn;

// The engine dials only when switched on; these tests are about it.
const bool kEngineOn = (internet::tls::SetEngineForFingerprints(true), true);

// An empty path means openssl was not found; each test that needs it then skips.
std::string Openssl() {
  auto p = FindTool("openssl");
  return p ? *p : "";
}

// `openssl s_server` on a free loopback port; with a command FIFO its
// standard input is that FIFO and its output goes to a file.
struct OpensslServer {
  Child child;
  std::uint16_t port = 0;
  std::string output;

  // Certificate and key are written to fixed file names in dir before the child starts.
  OpensslServer(const TempDir& dir, const Cert& cert, std::vector<std::string> extra, const std::string& chain_pem = "",
                const std::string& fifo = "") {
    auto cert_file = WriteFile(dir.path(), "server.pem", cert.cert_pem);
    auto key_file = WriteFile(dir.path(), "server.key", cert.key_pem);
    port = FreeTcpPort();
    std::vector<std::string> argv = {Openssl(), "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", cert_file, "-key", key_file};
    // Without a FIFO, -quiet silences s_server's output. With one, the output is kept in full,
    // because the test reads status lines from it.
    if (fifo.empty()) argv.push_back("-quiet");
    if (!chain_pem.empty()) {
      argv.push_back("-cert_chain");
      argv.push_back(WriteFile(dir.path(), "chain.pem", chain_pem));
    }
    for (auto& e : extra) argv.push_back(std::move(e));
    // The shell opens the FIFO as standard input for reading, which blocks until a writer opens
    // it.
    if (!fifo.empty()) {
      output = (dir.path() / "server.out").string();
      // Unbuffered: the test watches the output as it grows.
      std::string cmd = "exec stdbuf -o0";
      for (const auto& a : argv) cmd += " '" + a + "'";
      cmd += " < '" + fifo + "' > '" + output + "' 2>&1";
      child = Child({"/bin/sh", "-c", cmd});
    } else {
      child = Child(argv);
    }
  }
  bool Ready() { return WaitListening(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  net::Destination Dest() const { return net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port)); }
};

// The fields after error keep their defaults when the dial fails. suite, group and retried are
// filled only when the connection is an EngineConn, which engine marks.
struct Reply {
  std::string error;
  std::string data;
  std::uint16_t version = 0;
  std::string alpn;
  bool engine = false;
  std::uint16_t suite = 0;
  std::uint16_t group = 0;
  bool retried = false;
};

// Dials with the given stream settings and records what the TLS layer and the engine negotiated.
// It then sends request if it is non-empty and reads until want bytes arrive, the stream ends or
// an error occurs. A failed dial fills only error.
asio::awaitable<Reply> Ask(net::Destination dest, internet::StreamSettings settings, std::string request,
                           std::size_t want) {
  Reply out;
  auto r = co_await internet::Dial(Context(), dest, settings);
  if (!r) {
    out.error = r.error().String();
    co_return out;
  }
  ConnPtr c = *r;
  if (auto* t = internet::tls::FindConn(c.get())) {
    out.version = t->Version();
    out.alpn = t->NegotiatedProtocol();
  }
  if (EngineConn* e = FindEngineConn(c.get())) {
    out.engine = true;
    out.suite = e->session().cipher_suite();
    out.group = e->session().group();
    out.retried = e->session().hello_retried();
  }
  // The write's result is ignored; a failed write shows up as missing data.
  if (!request.empty()) (void)co_await WriteText(c, request);
  out.data = co_await ReadAtLeast(c, want);
  (void)c->Close();
  co_return out;
}

// With a root PEM, the system roots are turned off and that root becomes the only verify
// certificate; with none, the client's default roots apply. extra is spliced in as further
// tlsSettings members, so it must start with a comma.
std::string ClientJSON(const std::string& root_pem, const std::string& extra, const std::string& fingerprint = "chrome") {
  std::string roots;
  if (!root_pem.empty()) {
    roots = R"(, "disableSystemRoot": true, "certificates": [)" + CertObject(root_pem, "", R"("usage": "verify")") + "]";
  }
  return R"({"security": "tls", "tlsSettings": {"serverName": "a.example.com", "fingerprint": ")" + fingerprint +
         "\"" + roots + extra + "}}";
}

TEST(TLSEngine, AgainstOpensslServer) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert ec = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  Cert rsa = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}, .key = CertSpec::Key::Rsa2048}, &root);
  // suite and group are the values the engine's session must report. retried is expected true
  // where the server's groups include neither of the shares the hello carries.
  struct Row {
    const char* name;
    const Cert* cert;
    std::vector<std::string> server;
    std::string client;
    std::uint16_t suite;
    std::uint16_t group;
    bool retried;
    std::string alpn;
  } rows[] = {
      {"AES-128-GCM, ECDSA, h2", &ec, {"-ciphersuites", "TLS_AES_128_GCM_SHA256", "-alpn", "h2,http/1.1"}, "", 0x1301, 29, false, "h2"},
      {"AES-256-GCM, RSA-PSS", &rsa, {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "", 0x1302, 29, false, ""},
      {"ChaCha20-Poly1305", &ec, {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "", 0x1303, 29, false, ""},
      // The hello's shares are X25519MLKEM768 and X25519: a server that
      // takes only a NIST curve asks again.
      {"retry for P-256", &ec, {"-groups", "P-256"}, "", 0x1301, 23, true, ""},
      {"retry for P-384 with SHA-384", &ec, {"-groups", "P-384", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "", 0x1302, 24, true, ""},
      {"curve preferences replace the shares", &ec, {"-groups", "P-384"}, R"(, "curvePreferences": ["CurveP384"])", 0x1301, 24, false, ""},
      {"WebSocket ALPN", &ec, {"-alpn", "h2,http/1.1"}, R"(, "alpn": ["http/1.1"])", 0x1301, 29, false, "http/1.1"},
  };
  // Each row gets its own server. -rev makes s_server answer each line reversed, so "hello\n"
  // comes back as "olleh\n", 6 bytes.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> extra = row.server;
    extra.push_back("-rev");
    OpensslServer server(dir, *row.cert, extra);
    ASSERT_TRUE(server.Ready());
    auto r = RunOnWorker(Ask(server.Dest(), StreamFromJSON(ClientJSON(root.cert_pem, row.client)), "hello\n", 6));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "");
    EXPECT_TRUE(r->engine);
    EXPECT_EQ(r->data, "olleh\n");
    EXPECT_EQ(r->version, 0x0304);
    EXPECT_EQ(r->suite, row.suite);
    EXPECT_EQ(r->group, row.group);
    EXPECT_EQ(r->retried, row.retried);
    EXPECT_EQ(r->alpn, row.alpn);
  }
  // A server that speaks TLS 1.2 only fails the dial with a clear reason.
  OpensslServer old(dir, ec, {"-tls1_2", "-rev"});
  ASSERT_TRUE(old.Ready());
  auto r = RunOnWorker(Ask(old.Dest(), StreamFromJSON(ClientJSON(root.cert_pem, "")), "hello\n", 6));
  ASSERT_TRUE(r);
  EXPECT_NE(r->error.find("version before TLS 1.3"), std::string::npos) << r->error;
}

TEST(TLSEngine, CertificateFailuresReadAsWithOpenssl) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert other_root = MakeCert({.common_name = "Other Root", .is_ca = true});
  Cert expired = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"},
                           .not_before = -std::chrono::hours(48), .not_after = -std::chrono::hours(24)}, &root);
  Cert wrong_name = MakeCert({.common_name = "b.example.com", .dns_names = {"b.example.com"}}, &root);
  Cert unknown_ca = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &other_root);
  Cert good = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  // pin(c) builds the pinnedPeerCertSha256 member from c's SHA-256 hex digest.
  auto pin = [](const Cert& c) { return R"(, "pinnedPeerCertSha256": ")" + c.Sha256Hex() + "\""; };
  struct Row {
    const char* name;
    const Cert* served;
    std::string client;
    std::string error;
  } rows[] = {
      {"expired", &expired, "", "tls: failed to verify certificate: certificate has expired"},
      {"wrong name", &wrong_name, "", "tls: failed to verify certificate: hostname mismatch"},
      {"unknown CA", &unknown_ca, "", "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"unknown pin", &good, pin(root), "peer cert is unrecognized (against pinnedPeerCertSha256)"},
      {"names", &wrong_name, R"(, "verifyPeerCertByName": "c.example.com")",
       "peer cert is invalid (against root CAs and verifyPeerCertByName)"},
      {"pinned leaf: expired yet accepted", &expired, pin(expired), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OpensslServer server(dir, *row.served, {"-rev"});
    ASSERT_TRUE(server.Ready());
    // ours dials with the chrome fingerprint and theirs with an empty one. On a failing row the
    // two error strings must match exactly.
    auto ours = RunOnWorker(Ask(server.Dest(), StreamFromJSON(ClientJSON(root.cert_pem, row.client)), "ping\n", 5));
    auto theirs = RunOnWorker(Ask(server.Dest(), StreamFromJSON(ClientJSON(root.cert_pem, row.client, "")), "ping\n", 5));
    ASSERT_TRUE(ours && theirs);
    // A row with no error expects a working reversed echo: "ping\n" comes back as "gnip\n".
    if (row.error.empty()) {
      EXPECT_EQ(ours->error, "");
      EXPECT_EQ(ours->data, "gnip\n");
      continue;
    }
    EXPECT_NE(ours->error.find(row.error), std::string::npos) << ours->error;
    // Word for word what the OpenSSL client says.
    EXPECT_EQ(ours->error, theirs->error);
  }
}

// Writes to a FIFO the server reads its commands from.
struct Fifo {
  std::string path;
  int fd = -1;
  explicit Fifo(const TempDir& dir) : path((dir.path() / "commands").string()) { ::mkfifo(path.c_str(), 0600); }
  ~Fifo() {
    if (fd >= 0) ::close(fd);
  }
  // Blocks until the reader has opened it.
  void Open() { fd = ::open(path.c_str(), O_WRONLY); }
  // Each write must go through in full; a short or failed write is a non-fatal test failure.
  void Write(const std::string& s) { EXPECT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

TEST(TLSEngine, KeyUpdatesBothWays) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  Fifo fifo(dir);
  OpensslServer server(dir, leaf, {}, "", fifo.path);
  // This must come before Ready. The server's shell blocks opening the FIFO until this writer
  // opens it, so s_server would not start listening otherwise.
  fifo.Open();
  ASSERT_TRUE(server.Ready());
  auto output = [&] { return ReadAllText(server.output); };
  auto settings = StreamFromJSON(ClientJSON(root.cert_pem, ""));
  // The dial runs as a coroutine on the worker, and the connection is then kept across the later
  // RunOnWorker calls.
  auto dialed = RunOnWorker([](net::Destination d, internet::StreamSettings s) -> asio::awaitable<Result<ConnPtr>> {
    co_return co_await internet::Dial(Context(), d, s);
  }(server.Dest(), settings));
  ASSERT_TRUE(dialed && *dialed) << (dialed && !*dialed ? dialed->error().String() : "");
  ConnPtr c = **dialed;
  EngineConn* e = FindEngineConn(c.get());
  ASSERT_NE(e, nullptr);
  // send and recv turn a worker failure into false or an empty string, so the assertions below
  // fail instead of throwing.
  auto send = [&](std::string s) { return RunOnWorker(WriteText(c, s)).value_or(false); };
  auto recv = [&](std::size_t n) { return RunOnWorker(ReadAtLeast(c, n)).value_or(""); };

  ASSERT_TRUE(send("one\n"));
  // Waiting for "one" in the server's output makes sure the handshake is done and data flows
  // before the key update command.
  ASSERT_TRUE(WaitFor([&] { return output().find("one") != std::string::npos; }));
  // The server updates its keys and asks us to update ours.
  fifo.Write("K\n");
  // The server's output reports the handshake call's result after the key update; only then is the
  // next line written.
  ASSERT_TRUE(WaitFor([&] { return output().find("SSL_do_handshake -> 1") != std::string::npos; })) << output();
  fifo.Write("two\n");
  // Reading "two" makes the client process the server's KeyUpdate first and answer with its own
  // update: one update each way.
  EXPECT_EQ(recv(4), "two\n");
  EXPECT_EQ(e->session().peer_key_updates(), 1);
  EXPECT_EQ(e->session().own_key_updates(), 1);
  // Our answer took effect on the server's side.
  ASSERT_TRUE(send("three\n"));
  EXPECT_TRUE(WaitFor([&] { return output().find("three") != std::string::npos; })) << output();
  // Now we start one and ask the server to follow.
  RunOnWorker([](EngineConn* conn) -> asio::awaitable<bool> {
    conn->UpdateKeys(true);
    co_return true;
  }(e));
  ASSERT_TRUE(send("four\n"));
  EXPECT_TRUE(WaitFor([&] { return output().find("four") != std::string::npos; })) << output();
  fifo.Write("five\n");
  EXPECT_EQ(recv(5), "five\n");
  // Both counters reach 2: ours from UpdateKeys, and the peer's from the server following the
  // request, seen once "five" has been read.
  EXPECT_EQ(e->session().own_key_updates(), 2);
  EXPECT_EQ(e->session().peer_key_updates(), 2);
  (void)c->Close();
}

TEST(TLSEngine, AgainstGnutlsServer) {
  auto gnutls = FindTool("gnutls-serv");
  if (!gnutls) GTEST_SKIP() << "gnutls-serv missing";
  TempDir dir;
  Cert root = MakeCert({.common_name = "Test Root", .is_ca = true});
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}}, &root);
  auto cert = WriteFile(dir.path(), "server.pem", leaf.cert_pem);
  auto key = WriteFile(dir.path(), "server.key", leaf.key_pem);
  // The first priority string allows only TLS 1.3. The second also limits groups to SECP384R1, for
  // which the hello carries no share.
  for (const char* priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP384R1"}) {
    SCOPED_TRACE(priority);
    std::uint16_t port = FreeTcpPort();
    // --echo sends back what it receives, so "echo me\n" (8 bytes) returns unchanged; ALPN h2 must
    // be negotiated in both runs.
    Child child({*gnutls, "--echo", "-p", std::to_string(port), "--x509certfile", cert, "--x509keyfile", key,
                 "--priority", priority, "--alpn", "h2", "-q"});
    ASSERT_TRUE(WaitListening(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)));
    auto dest = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port));
    auto r = RunOnWorker(Ask(dest, StreamFromJSON(ClientJSON(root.cert_pem, "")), "echo me\n", 8));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "");
    EXPECT_EQ(r->data, "echo me\n");
    EXPECT_EQ(r->version, 0x0304);
    EXPECT_EQ(r->alpn, "h2");
  }
}

// A server that answers the first ClientHello with the bytes a case makes
// from it, then ends its side and waits for the client to go.
struct HostileServer {
  asio::io_context io;
  // Bound to port 0 so the system picks a free port, which Dest reads back.
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::string hello;

  // The thread serves one connection. It reads a whole first record, keeps it in hello and writes
  // the answer's bytes. It then shuts down its sending side and reads until the client closes or
  // an error occurs.
  explicit HostileServer(std::function<std::string(const std::string& hello)> answer) {
    thread = std::thread([this, answer] {
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      std::string in;
      char buf[4096];
      // Loops until the 5-byte record header is in, then until header plus body are in. With
      // length bytes 0x02 0x00 it waits for 5 + 512 = 517 bytes. A ClientHello spread over several
      // records is cut at the first.
      while (in.size() < 5 || in.size() < 5 + ((std::size_t{std::uint8_t(in[3])} << 8) | std::uint8_t(in[4]))) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        in.append(buf, n);
      }
      hello = in;
      asio::write(s, asio::buffer(answer(in)), ec);
      // Nothing more comes: a client still waiting for bytes sees the end.
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      ec = {};
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
  }
  // join returns once the serving thread has seen the client go, or once its accept or a read
  // failed.
  ~HostileServer() {
    acceptor.close();
    thread.join();
  }
  net::Destination Dest() {
    return net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(acceptor.local_endpoint().port()));
  }
};

// Record header: the type, version 3,3 and the body size as two bytes, high byte first. A 300-byte
// body gives 0x01 0x2c.
std::string Record(std::uint8_t type, const std::string& body) {
  std::string r = {static_cast<char>(type), 3, 3, static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  return r + body;
}

// Handshake header: the type and a 24-bit length, high byte first.
std::string Handshake(std::uint8_t type, const std::string& body) {
  std::string m = {static_cast<char>(type), static_cast<char>(body.size() >> 16), static_cast<char>(body.size() >> 8),
                   static_cast<char>(body.size())};
  return m + body;
}

// A ServerHello for TLS 1.3 echoing the hello's session ID, with an X25519
// share of `share_len` bytes.
std::string ServerHello(const std::string& client_hello, std::size_t share_len) {
  // The session ID sits after the 5-byte record header, the 4-byte handshake header, the 2-byte
  // version, the 32-byte random and the 1-byte length, at offset 44. 32 bytes are taken as they
  // stand.
  std::string sid = client_hello.substr(5 + 4 + 2 + 32 + 1, 32);
  // Body: version 3,3, a random of 32 'r' bytes, session ID length 32 and the ID, suite 0x1301 and
  // compression 0.
  std::string b = "\x03\x03" + std::string(32, 'r') + "\x20" + sid + std::string("\x13\x01\x00", 3);
  std::string share(share_len, 'k');
  std::string ks = std::string("\x00\x1d", 2) + char(share_len >> 8) + char(share_len) + share;
  // Two extensions follow: supported_versions carrying 0x0304, and key_share holding one entry
  // made of the group, a 2-byte length and share_len bytes.
  std::string exts = std::string("\x00\x2b\x00\x02\x03\x04", 6) + std::string("\x00\x33", 2) + char(ks.size() >> 8) + char(ks.size()) + ks;
  b += char(exts.size() >> 8);
  b += char(exts.size());
  b += exts;
  return Handshake(2, b);
}

TEST(TLSEngine, HostileServersFailTheDial) {
  // Each answer is built from the client's first record. error is a substring the dial error must
  // contain besides "TLS handshake failed". Worked values: the oversized row's length 0x5000 is
  // 20480, the alert is level 2 with description 0x28 = 40, and plain text starts with 'H', byte
  // 72.
  struct Row {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string error;
  } rows[] = {
      {"truncated ServerHello", [](const std::string&) { return Record(22, Handshake(2, std::string("\x03\x03", 2) + std::string(10, 'r'))); },
       "tls: truncated ServerHello"},
      {"ServerHello cut off by the close",
       [](const std::string& h) { return Record(22, ServerHello(h, 32)).substr(0, 40); }, "connection closed by peer"},
      {"wrong key-share length", [](const std::string& h) { return Record(22, ServerHello(h, 31)); },
       "tls: invalid key share length 31 for X25519"},
      {"oversized record", [](const std::string&) { return std::string("\x16\x03\x03\x50\x00", 5) + std::string(100, 0); },
       "tls: oversized record (20480 bytes)"},
      {"a 10 MiB handshake message", [](const std::string&) {
         // The 24-bit length 0xa00000 is 10485760, 10 MiB, but only 100 body bytes follow, so the
         // size alone must be refused.
         return Record(22, std::string("\x0b\xa0\x00\x00", 4) + std::string(100, 0));
       }, "tls: handshake message too large (10485760 bytes)"},
      {"alert in the middle of the handshake", [](const std::string&) { return Record(21, std::string("\x02\x28", 2)); },
       "tls: remote error: handshake failure (alert 40)"},
      {"plain text instead of TLS", [](const std::string&) { return std::string("HTTP/1.1 400 Bad Request\r\n\r\n"); },
       "tls: unexpected record type 72"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    HostileServer server(row.answer);
    // No roots, no request, want 1: every answer ends the handshake early, so the dial itself
    // fails.
    auto r = RunOnWorker(Ask(server.Dest(), StreamFromJSON(ClientJSON("", "")), "", 1));
    ASSERT_TRUE(r);
    EXPECT_NE(r->error.find(row.error), std::string::npos) << r->error;
    EXPECT_NE(r->error.find("TLS handshake failed"), std::string::npos) << r->error;
  }
}

TEST(TLSEngine, HooksSeeAndPatchTheHello) {
  if (Openssl().empty()) GTEST_SKIP() << "openssl missing";
  TempDir dir;
  // An Ed25519 certificate, which the Chrome-like hello does not offer to
  // verify: a template of our own that adds it (templates are data).
  Cert leaf = MakeCert({.common_name = "a.example.com", .dns_names = {"a.example.com"}, .key = CertSpec::Key::Ed25519});
  // Limiting the server to P-256 forces a retry, so the hooks see two hellos.
  OpensslServer server(dir, leaf, {"-rev", "-groups", "P-256"});
  // Static, so the template that s.hello points to outlives the connection.
  static const internet::tls::engine::HelloTemplate with_ed25519 = [] {
    auto t = internet::tls::engine::ChromeTemplate();
    t.signature_algorithms.push_back(0x0807);
    return t;
  }();
  ASSERT_TRUE(server.Ready());
  struct Seen {
    int hellos = 0;
    std::vector<std::string> raw_hellos;
    bool had_x25519_key = false;
    std::vector<std::string> certs;
    std::string client_hello, server_hello;
  };
  // Shared so the hooks, copied into the client settings, write into the same record the test
  // reads after the run.
  auto seen = std::make_shared<Seen>();
  auto run = [](net::Destination dest, std::shared_ptr<Seen> seen) -> asio::awaitable<std::string> {
    auto raw = co_await internet::Dial(Context(), dest, nullptr);
    if (!raw) co_return raw.error().String();
    internet::tls::engine::ClientSettings s;
    s.hello = &with_ed25519;
    s.server_name = "a.example.com";
    s.alpn = {"http/1.1"};
    // patch_hello runs on each hello before it enters the transcript. Writing through session_id()
    // changes the message itself, so raw_hellos holds the patched bytes 0..31.
    s.hooks.patch_hello = [seen](internet::tls::engine::HelloView& v) -> Status {
      ++seen->hellos;
      for (const auto& share : v.shares) {
        if (share.curve_key() != nullptr && share.group == 4588) seen->had_x25519_key = true;
      }
      auto sid = v.session_id();
      for (std::size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<std::uint8_t>(i);
      seen->raw_hellos.push_back(v.message);
      return {};
    };
    // verify_peer copies the certificates and both hellos as the handshake used them.
    s.hooks.verify_peer = [seen](const internet::tls::engine::PeerView& p) -> Status {
      seen->certs = p.certificates;
      seen->client_hello = std::string(p.client_hello);
      seen->server_hello = std::string(p.server_hello);
      return {};
    };
    auto conn = internet::tls::engine::NewClientConn(Context(), *raw, std::move(s), nullptr);
    ConnPtr c = conn;
    (void)co_await WriteText(c, "abc\n");
    std::string got = co_await ReadAtLeast(c, 4);
    (void)c->Close();
    co_return got;
  };
  auto got = RunOnWorker(run(server.Dest(), seen));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "cba\n");
  // Two hellos (the server asked again for P-256), each patched before it
  // entered the transcript: the handshake would fail otherwise.
  EXPECT_EQ(seen->hellos, 2);
  EXPECT_TRUE(seen->had_x25519_key);
  ASSERT_EQ(seen->raw_hellos.size(), 2u);
  // Offset 39 is the 4-byte handshake header + the 2-byte version + the 32-byte random + the
  // 1-byte length, which is where the session ID starts. The hello verify_peer saw is the second,
  // patched one.
  EXPECT_EQ(seen->client_hello.substr(39, 32), seen->raw_hellos[1].substr(39, 32));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(std::uint8_t(seen->client_hello[39 + i]), i);
  ASSERT_EQ(seen->certs.size(), 1u);
  // Only the leaf is sent, compared in DER form.
  EXPECT_EQ(seen->certs[0], leaf.der);
  // The server hello starts with its handshake type, 2.
  EXPECT_EQ(seen->server_hello[0], 2);
}

}  // namespace
}  // namespace ze::testing::tls
