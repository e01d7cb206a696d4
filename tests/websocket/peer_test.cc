// Our WebSocket and HTTP-upgrade ends against independent peers: Python's
// websockets library as client and server, and nginx as the reverse proxy
// an ordinary deployment puts in front of the server.
#include <gtest/gtest.h>

#include <thread>

#include "websocket/support.h"

namespace ze::testing::ws {
namespace {

namespace asio = boost::asio;

// A Python client sends 1 MiB of random bytes through our server, which echoes them back with
// SpawnEcho. The client prints "ok" only when every byte matches. The same settings are then
// served on a Unix socket. Finally a wrong path is tried, and the refusal must show a 404.
TEST(WebSocketPeers, PythonClientThroughOurServer) {
  // The test is skipped rather than failed when the Python websockets module cannot be imported.
  if (!HasWebsocketsModule()) GTEST_SKIP() << "python3-websockets missing";
  TempDir dir;
  const std::string peer = WritePeer(dir);
  auto settings = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/tunnel"}})");
  tls::Listening l;
  // ListenOn fills in l.port, which the client's URI then uses.
  ASSERT_TRUE(tls::ListenOn(l, Context(), settings, SpawnEcho));
  auto out = RunShell(std::string(kPython) + " " + peer + " client ws://127.0.0.1:" + std::to_string(l.port) +
                      "/tunnel 1048576");
  EXPECT_EQ(out.output, "ok\n");

  // The same over a Unix socket.
  const std::string sock = dir.File("ws.sock");
  auto ul = internet::ListenUnix(Context(), net::DomainAddress(sock), settings, SpawnEcho);
  ASSERT_TRUE(ul) << ul.error().String();
  // The URI's host only shapes the handshake, because the connection goes to the socket path given
  // after "unix:".
  auto uout = RunShell(std::string(kPython) + " " + peer + " client ws://localhost/tunnel 300000 unix:" + sock);
  EXPECT_EQ(uout.output, "ok\n");
  (void)(*ul)->Close();

  // A wrong path is refused before any WebSocket starts.
  auto wrong = RunShell(std::string(kPython) + " " + peer + " client ws://127.0.0.1:" + std::to_string(l.port) +
                        "/other 10");
  // The client script prints its exception text, which includes the server's status code.
  EXPECT_NE(wrong.output.find("404"), std::string::npos) << wrong.output;
}

// Makes two writes on one dial and returns what comes back, or the error text. With early data the
// first write travels in the handshake request, and a server that ignores it never echoes it, so
// reading 6 bytes yields "second".
asio::awaitable<std::string> WriteTwiceReadSecond(net::Destination dest, internet::StreamSettings settings) {
  auto conn = co_await internet::Dial(Context(), dest, settings);
  if (!conn) co_return conn.error().String();
  if (!co_await tls::WriteText(*conn, "first")) co_return "write failed";
  if (!co_await tls::WriteText(*conn, "second")) co_return "write failed";
  // 6 is the length of "second".
  std::string got = co_await tls::ReadAtLeast(*conn, 6);
  (void)(*conn)->Close();
  co_return got;
}

// Our client dials a Python echo server that appends each request's headers and path to a file.
// The first dial sends "first" and 200000 bytes and checks both echoes. The second dial uses an ed
// path, and the headers file then shows the host header, the browser headers, the early data in
// the protocol header and the path without its query.
TEST(WebSocketPeers, OurClientThroughPythonServer) {
  if (!HasWebsocketsModule()) GTEST_SKIP() << "python3-websockets missing";
  TempDir dir;
  const std::string peer = WritePeer(dir);
  const std::uint16_t port = FreeTcpPort();
  const std::string headers = dir.File("headers.txt");
  Child server({kPython, peer, "server", std::to_string(port), headers});
  // The dial must not start before the Python server accepts connections on the port.
  ASSERT_TRUE(WaitListening({asio::ip::address_v4::loopback(), port}));
  const std::string big(200000, 'q');
  const auto dest = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(port));
  auto plain = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/a", "host": "front.example"}})");
  auto r = RunOnWorker(DialAndEcho(dest, plain, {"first", big}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "");
  ASSERT_EQ(r->replies.size(), 2u);
  EXPECT_EQ(r->replies[0], "first");
  // The comparison goes through EXPECT_TRUE so that a failure does not print two 200000-byte
  // strings.
  EXPECT_TRUE(r->replies[1] == big);

  // Early data goes in the request, where a server that does not expect it
  // never sees it as a message; what follows is echoed as usual.
  auto early = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/b?ed=2048"}})");
  auto e = RunOnWorker(WriteTwiceReadSecond(dest, early));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "second");
  // The file holds the headers of both dials, because the Python server opens it for appending.
  const std::string seen = tls::ReadAllText(headers);
  EXPECT_NE(seen.find("Host: front.example\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Sec-Fetch-Mode: websocket\n"), std::string::npos) << seen;
  // The early data ("first") in the request of the second dial.
  EXPECT_NE(seen.find("Sec-WebSocket-Protocol: Zmlyc3Q\n"), std::string::npos) << seen;
  // The ed query is stripped from the request path before it is sent.
  EXPECT_NE(seen.find("PATH: /b\n"), std::string::npos) << seen;
}

// Our server, behind nginx, serves both transports, and the handler records each connection's
// remote address before echoing. Each case dials through nginx and round-trips 1 MiB. The recorded
// address must equal the fixed X-Forwarded-For that nginx sets, so the server takes the forwarded
// address over the TCP peer.
TEST(WebSocketPeers, OurClientThroughNginxToOurServer) {
  if (!FindTool("nginx")) GTEST_SKIP() << "nginx missing";
  TempDir dir;
  auto ws_server = StreamFromJSON(R"({"network": "ws", "wsSettings": {"path": "/ws"}})");
  auto up_server = StreamFromJSON(R"({"network": "httpupgrade", "httpupgradeSettings": {"path": "/up"}})");
  auto remotes = std::make_shared<Inbox<std::string>>();
  // One address is pushed for each accepted connection, and the loop below pops one address per
  // case, in case order.
  auto handler = [remotes](ConnPtr c) {
    auto remote = c->RemoteEndpoint();
    remotes->Push(remote ? remote->address().to_string() : "");
    SpawnEcho(std::move(c));
  };
  tls::Listening wl, ul;
  ASSERT_TRUE(tls::ListenOn(wl, Context(), ws_server, handler));
  ASSERT_TRUE(tls::ListenOn(ul, Context(), up_server, handler));
  Nginx nginx(dir, {{"/ws", wl.port}, {"/up", ul.port}});
  // When nginx is not ready, its error log is printed to show why.
  ASSERT_TRUE(nginx.ready()) << tls::ReadAllText(dir.File("nginx-error.log"));
  const auto front = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(nginx.port()));
  const std::string big(1 << 20, 'n');
  struct Case {
    std::string name;
    std::string json;
  } cases[] = {
      {"websocket", R"({"network": "ws", "wsSettings": {"path": "/ws"}})"},
      {"websocket early data", R"({"network": "ws", "wsSettings": {"path": "/ws?ed=2048"}})"},
      {"httpupgrade", R"({"network": "httpupgrade", "httpupgradeSettings": {"path": "/up"}})"},
      {"httpupgrade early data", R"({"network": "httpupgrade", "httpupgradeSettings": {"path": "/up?ed=1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunOnWorker(DialAndEcho(front, StreamFromJSON(c.json), {"through nginx", big}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "");
    ASSERT_EQ(r->replies.size(), 2u);
    EXPECT_EQ(r->replies[0], "through nginx");
    EXPECT_TRUE(r->replies[1] == big);
    auto remote = remotes->Pop();
    ASSERT_TRUE(remote);
    // This is the forwarded value written into the Nginx helper's config, not the loopback peer.
    EXPECT_EQ(*remote, "203.0.113.7");
  }
}

}  // namespace
}  // namespace ze::testing::ws
