// Other gRPC and HTTP/2 implementations on the other end: grpcio's server
// and client with the tunnel service and messages, and nghttpx as an
// HTTP/2 front end between our client and our server.
#include <gtest/gtest.h>

#include "grpc/support.h"
#include "support/tls_fixtures.h"

namespace ze::testing::grpc {
namespace {

// A grpcio echo server for the given method paths; its log names the user
// agent of each call.
struct PyServer {
  // Runs the gRPC transport against outside implementations: a Python grpcio server against our
  // client, a grpcio client against our server, and nghttpx relaying HTTP/2 between our client and
  // our server. PyServer starts the grpcio echo server through a shell with its output sent to a
  // log file, retrying on fresh ports. The tests read that log both to know the server is ready
  // and to see the user agent each call carried. Each dialed case round-trips patterned data of
  // several sizes before closing, and tests skip when grpcio or nghttpx is missing.
  Child child;
  std::uint16_t port = 0;
  std::string log;
  bool listening = false;

  // paths is a comma-separated list of the method paths to serve; tls_args, when set, holds the
  // certificate and key file paths.
  PyServer(const Peers& peers, const std::string& paths, const std::string& tls_args = "") {
    // The extra free port number only makes the log file name distinct for each server.
    log = (peers.dir() / ("server." + std::to_string(FreeTcpPort()) + ".log")).string();
    // Up to five ports are tried, since a port reported free can be taken before the server binds
    // it.
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
      port = FreeTcpPort();
      // exec replaces the shell, so Child follows the server itself.
      child = Child({"/bin/sh", "-c",
                     "exec " + peers.Command("server " + std::to_string(port) + " " + paths + " " + tls_args) + " >" +
                         log + " 2>&1"});
      bool exited = false;
      // Waits until READY appears in the log or the child exits; an exit counts as failure even if
      // READY was written.
      listening = WaitFor([&] {
        if (child.Exited()) exited = true;
        return exited || tls::ReadAllText(log).find("READY") != std::string::npos;
      }) && !exited;
    }
  }
  tls::Listening Target() const {
    tls::Listening l;
    l.port = port;
    return l;
  }
};

TEST(GrpcPeers, OurClientAgainstGrpcioServer) {
  if (!Peers::HaveGrpc()) GTEST_SKIP() << "python3-grpcio missing";
  Peers peers;
  Pki pki;
  // One plain server serves both the default paths and the custom ones used by the cases.
  PyServer plain(peers, "/abc/Tun,/abc/TunMulti,/my/sub/T1,/my/sub/M1");
  ASSERT_TRUE(plain.listening) << tls::ReadAllText(plain.log);
  auto cert = tls::WriteFile(peers.dir(), "server.pem", pki.leaf.cert_pem);
  auto key = tls::WriteFile(peers.dir(), "server.key", pki.leaf.key_pem);
  PyServer secure(peers, "/abc/Tun,/abc/TunMulti", cert + " " + key);
  ASSERT_TRUE(secure.listening) << tls::ReadAllText(secure.log);

  struct Case {
    const char* name;
    const PyServer* server;
    std::string grpc, security;
  } cases[] = {
      {"tun", &plain, R"({"serviceName": "abc"})", ""},
      {"multi", &plain, R"({"serviceName": "abc", "multiMode": true})", ""},
      {"custom paths, tun", &plain, R"({"serviceName": "/my/sub/T1|M1"})", ""},
      {"custom paths, multi", &plain, R"({"serviceName": "/my/sub/T1|M1", "multiMode": true})", ""},
      {"TLS, authority and user agent", &secure,
       R"({"serviceName": "abc", "authority": "g.example.com", "user_agent": "firefox"})", pki.Client()},
      {"TLS, multi", &secure, R"({"serviceName": "abc", "multiMode": true})", pki.Client()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = c.server->Target();
    Dialed d = DialNow(target, Settings(c.grpc, c.security));
    ASSERT_TRUE(d.conn) << d.error;
    // Sizes 1, 20000 and 1 << 20 = 1048576 bytes; the pattern is seeded with the size, so each
    // round trip sends different data.
    for (std::size_t size : {1u, 20000u, 1u << 20}) {
      std::string data = Pattern(size, static_cast<int>(size));
      EXPECT_TRUE(RoundTrip(d.conn, data) == data) << size;
    }
    (void)d.conn->Close();
  }
  const std::string plain_log = tls::ReadAllText(plain.log);
  // With no user_agent set, the client sends its default browser-like user agent; the TLS server's
  // log must show the one that "user_agent" selects.
  EXPECT_NE(plain_log.find("META Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit"), std::string::npos) << plain_log;
  const std::string secure_log = tls::ReadAllText(secure.log);
  EXPECT_NE(secure_log.find("Firefox/140.0"), std::string::npos) << secure_log;
}

TEST(GrpcPeers, GrpcioClientAgainstOurServer) {
  if (!Peers::HaveGrpc()) GTEST_SKIP() << "python3-grpcio missing";
  Peers peers;
  tls::Listening l;
  // Each accepted connection pushes its remote endpoint, or "none" when there is none, so the test
  // can check who the server thinks called.
  auto remotes = std::make_shared<Inbox<std::string>>();
  ASSERT_TRUE(tls::ListenOn(l, Context(), Settings(R"({"serviceName": "/my/sub/T1|M1"})"), [remotes](ConnPtr c) {
    auto r = c->RemoteEndpoint();
    remotes->Push(r ? r->address().to_string() + ":" + std::to_string(r->port()) : "none");
    SpawnEcho(c);
  }));
  const std::string port = std::to_string(l.port);
  for (const char* path : {"/my/sub/T1", "/my/sub/M1"}) {
    SCOPED_TRACE(path);
    // The argument after the path is handed to the grpcio client as it is; OK in its output marks
    // that the calls succeeded.
    auto out = RunShell(peers.Command("client " + port + " " + path + " 1,1000,70000,1048576,5"));
    EXPECT_NE(out.output.find("OK"), std::string::npos) << out.output;
    auto remote = remotes->Pop();
    ASSERT_TRUE(remote);
    // Without forwarding metadata, the remote is the loopback address the client called from.
    EXPECT_TRUE(remote->starts_with("127.0.0.1:")) << *remote;
  }
  // A forwarded address in the metadata stands for the client.
  auto out = RunShell(peers.Command("client " + port + " /my/sub/T1 10 x-real-ip=203.0.113.5"));
  EXPECT_NE(out.output.find("OK"), std::string::npos) << out.output;
  auto remote = remotes->Pop();
  ASSERT_TRUE(remote);
  // The metadata gives no port, so the endpoint reports port 0.
  EXPECT_EQ(*remote, "203.0.113.5:0");
  // Another service's method is not found.
  auto wrong = RunShell(peers.Command("client " + port + " /abc/Tun 10"));
  // A path from a service this server was not configured with must get the UNIMPLEMENTED status.
  EXPECT_NE(wrong.output.find("RPCERROR UNIMPLEMENTED"), std::string::npos) << wrong.output;
}

TEST(GrpcPeers, NghttpxInFrontOfOurServer) {
  auto nghttpx = FindTool("nghttpx");
  if (!nghttpx) GTEST_SKIP() << "nghttpx missing";
  TempDir dir;
  tls::Listening l;
  auto grpc = R"({"serviceName": "front"})";
  ASSERT_TRUE(tls::ListenOn(l, Context(), Settings(grpc), SpawnEcho));
  Child child;
  std::uint16_t port = 0;
  bool listening = false;
  for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
    port = FreeTcpPort();
    // nghttpx listens without TLS and forwards over HTTP/2 to our server; --conf=/dev/null keeps
    // any system config file out.
    child = Child({*nghttpx, "--conf=/dev/null", "--frontend=127.0.0.1," + std::to_string(port) + ";no-tls",
                   "--backend=127.0.0.1," + std::to_string(l.port) + ";;proto=h2", "--workers=1",
                   "--errorlog-file=" + (dir.path() / "error.log").string(), "--accesslog-file=/dev/null"});
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    bool exited = false;
    listening = WaitFor([&] {
      if (child.Exited()) exited = true;
      // The front end counts as ready once a TCP connect to its port succeeds, unless the process
      // has already exited.
      return exited || static_cast<bool>(TcpConnect(ep));
    }) && !exited;
  }
  ASSERT_TRUE(listening) << tls::ReadAllText((dir.path() / "error.log").string());
  tls::Listening front;
  front.port = port;
  // Tun and multi mode both have to work through the front end.
  for (const char* settings : {R"({"serviceName": "front"})", R"({"serviceName": "front", "multiMode": true})"}) {
    SCOPED_TRACE(settings);
    Dialed d = DialNow(front, Settings(settings));
    ASSERT_TRUE(d.conn) << d.error;
    for (std::size_t size : {10u, 1u << 20}) {
      std::string data = Pattern(size, 3);
      EXPECT_TRUE(RoundTrip(d.conn, data) == data) << size;
    }
    // The end of the stream, and with it the trailers, pass the front end.
    auto r = RunWithin(d.conn->get_executor(), [](ConnPtr c) -> asio::awaitable<std::string> {
      (void)c->CloseWrite();
      std::string b(64, '\0');
      auto [ec, n] = co_await c->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      // Returns "eof", or otherwise the error message and the byte count, so a failure shows what
      // arrived.
      co_return ec == asio::error::eof ? std::string("eof") : ec.message() + " " + std::to_string(n);
    }(d.conn));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "eof");
  }
}

}  // namespace
}  // namespace ze::testing::grpc
