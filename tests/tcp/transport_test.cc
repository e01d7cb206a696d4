/*
 * Runs the TCP transport end to end on loopback. Settings start as JSON text, which
 * conf::TCPConfig builds into a tcp::pb::Config, and then go into the StreamSettings that
 * Listen/ListenTCP take on one side and Dial takes on the other. Server handlers such as Echo and
 * PingPong are spawned as coroutines for each accepted connection. Client coroutines such as
 * DialAndEcho, RawExchange and UnixClient run through testing::RunOnWorker and return plain
 * structs for the test bodies to check. Listening owns its listener and closes it when the test
 * scope ends, and the failure tests compare exact error strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/buf/io.h"
#include "common/serial/typed_message.h"
#include "common/task/spawn.h"
#include "support.h"
#include "transport/internet/headers/http/http.h"
#include "transport/internet/internet.h"
#include "transport/internet/socket_connection.h"
#include "transport/internet/tcp/config.h"
#include "transport/internet/tcp/tcp.h"
#include "zirn/transport/internet/headers/noop/config.pb.h"

namespace ze::internet {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
// Makes each awaited operation hand back its error_code with its results instead of throwing, so
// the loops below can look at both n and ec from one call.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
// void.
tcp::pb::Config TcpConfigFromJSON(const std::string& json) {
  conf::TCPConfig c;
  auto st = conf::DecodeText(json, c);
  EXPECT_TRUE(st) << st.error().String();
  auto built = c.Build();
  EXPECT_TRUE(built) << built.error().String();
  // Build yields a pointer to a generic message, and the cast names the TCP config type that the
  // TCP builder returns.
  return static_cast<const tcp::pb::Config&>(**built);
}

// Wraps a TCP config as the only transport setting of a stream config named "tcp", then converts
// that into the in-memory StreamSettings that both Dial and ListenTCP accept.
StreamSettings Settings(const tcp::pb::Config& config) {
  pb::StreamConfig sc;
  sc.set_protocol_name("tcp");
  auto* t = sc.add_transport_settings();
  t->set_protocol_name("tcp");
  *t->mutable_settings() = serial::ToTypedMessage(config);
  auto m = ToMemoryStreamConfig(&sc);
  EXPECT_TRUE(m) << m.error().String();
  return *m;
}

StreamSettings Settings(const std::string& json) { return Settings(TcpConfigFromJSON(json)); }

// Takes the string by value so the coroutine frame owns the bytes across the suspension in
// WriteAllBytes, even when the caller passed a temporary.
asio::awaitable<Status> WriteText(ConnPtr c, std::string s) {
  co_return co_await buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Holds the bytes read plus the error that stopped the read, and data can be non-empty while ec is
// set.
struct ReadOut {
  error_code ec;
  std::string data;
};

// Reads until `want` bytes came or the stream failed.
asio::awaitable<ReadOut> ReadAtLeast(ConnPtr c, std::size_t want) {
  ReadOut out;
  std::string b(16384, '\0');
  // Stops once at least want bytes have arrived and may overshoot: want=4 with one read returning
  // 10 bytes leaves all 10 in data.
  while (out.data.size() < want) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), kTuple);
    // Appends before checking ec so any bytes that came with an error, such as eof, are kept.
    out.data.append(b.data(), n);
    if (ec) {
      out.ec = ec;
      break;
    }
  }
  co_return out;
}

// Writes each chunk back as it arrives. If a read returns bytes together with an error, those
// bytes are still echoed before the loop stops, and the connection is closed on the way out.
asio::awaitable<void> Echo(ConnPtr c) {
  std::string b(16384, '\0');
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), kTuple);
    if (n > 0) {
      auto st = co_await buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>(b.data()), n});
      if (!st) break;
    }
    if (ec) break;
  }
  (void)c->Close();
}

// Listener handler that runs Echo as a named task on the connection's own executor, and Echo holds
// its own copy of the ConnPtr.
void SpawnEcho(ConnPtr c) { task::Spawn(c->get_executor(), Echo(c), "echo"); }

// kind is what the dialed connection reports, replies holds one entry per message read, and error
// stays empty on success.
struct RoundTrip {
  std::string kind;
  std::vector<std::string> replies;
  std::string error;
};

// Sends messages one at a time and waits for each echo before sending the next, which keeps
// replies aligned with messages: three messages give three replies unless a step fails.
asio::awaitable<RoundTrip> DialAndEcho(net::Destination dest, StreamSettings settings,
                                       std::vector<std::string> messages) {
  RoundTrip out;
  auto conn = co_await Dial(Context(), dest, settings);
  if (!conn) {
    out.error = conn.error().String();
    co_return out;
  }
  out.kind = (*conn)->kind();
  for (const auto& m : messages) {
    if (auto st = co_await WriteText(*conn, m); !st) {
      out.error = st.error().String();
      break;
    }
    ReadOut r = co_await ReadAtLeast(*conn, m.size());
    out.replies.push_back(r.data);
    if (r.ec) {
      out.error = r.ec.message();
      break;
    }
  }
  (void)(*conn)->Close();
  co_return out;
}

// Closes the listener in its destructor, so an ASSERT that leaves the test early still releases
// the port.
struct Listening {
  std::shared_ptr<Listener> listener;
  std::uint16_t port = 0;
  ~Listening() {
    if (listener) (void)listener->Close();
  }
};

// Tries up to five free ports, because a port can be taken between FreePort and ListenTCP. The
// ASSERT here only returns from this helper, not from the calling test.
void Listen(Listening& l, StreamSettings settings, ConnHandler handler) {
  for (int attempt = 0; attempt < 5 && !l.listener; ++attempt) {
    l.port = testing::FreePort();
    auto r = ListenTCP(Context(), net::Address::IPv4(127, 0, 0, 1), net::Port(l.port), settings, handler);
    if (r) l.listener = *r;
  }
  ASSERT_TRUE(l.listener);
}

TEST(TcpTransport, HeaderClientAndServerInteroperate) {
  auto settings = Settings(R"({"header": {"type": "http", "request": {"path": ["/a", "/b"]}}})");
  Listening l;
  Listen(l, settings, SpawnEcho);
  auto dest = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(l.port));
  // At 100000 bytes this message spans several 16384-byte reads, so both ReadAtLeast and Echo must
  // loop over chunks.
  std::string big(100000, 'z');
  auto r = testing::RunOnWorker(DialAndEcho(dest, settings, {"hello through the header", big, "again"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "");
  // With a header configured, the dialed connection reports "http-header" rather than "tcp".
  EXPECT_EQ(r->kind, "http-header");
  ASSERT_EQ(r->replies.size(), 3u);
  EXPECT_EQ(r->replies[0], "hello through the header");
  EXPECT_EQ(r->replies[1], big);
  EXPECT_EQ(r->replies[2], "again");

  // No header on either side: a plain TCP stream.
  auto plain = Settings("{}");
  Listening p;
  Listen(p, plain, SpawnEcho);
  auto pr = testing::RunOnWorker(
      DialAndEcho(net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(p.port)), plain, {"x"}));
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->kind, "tcp");
  EXPECT_EQ(pr->replies, std::vector<std::string>{"x"});
}

// Reads "ping", answers "pong!"; a refused header ends in Close, which
// answers with the error page.
asio::awaitable<void> PingPong(ConnPtr c) {
  // Waits for at least four bytes, and any extra bytes in the chunk make data differ from "ping",
  // so nothing is written back.
  ReadOut r = co_await ReadAtLeast(c, 4);
  if (!r.ec && r.data == "ping") (void)co_await WriteText(c, "pong!");
  (void)c->Close();
}

TEST(TcpTransport, CurlTalksToTheServerSide) {
  // Skipped rather than failed when curl is absent at that path.
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  // The check below expects Content-Length before Content-Type and a Date header after both,
  // whatever order the JSON gives.
  auto settings = Settings(R"({"header": {"type": "http", "request": {"path": ["/ok"]},
      "response": {"reason": "Fine", "headers": {"Content-Type": "text/plain", "Content-Length": "5"}}}})");
  Listening l;
  Listen(l, settings, [](ConnPtr c) { task::Spawn(c->get_executor(), PingPong(c), "ping pong"); });
  // -s silences progress output, and --max-time keeps a stuck server from hanging the test.
  std::string base = "curl -s --max-time 15 http://127.0.0.1:" + std::to_string(l.port);

  // A POST with body "ping" to a configured path reaches PingPong, and -i includes the response
  // head so the status line and headers can be compared.
  auto ok = testing::RunCommand(base + "/ok -i -X POST --data-binary ping");
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(
      ok.out.starts_with("HTTP/1.1 200 Fine\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nDate: "))
      << ok.out;
  EXPECT_TRUE(ok.out.ends_with(" GMT\r\n\r\npong!")) << ok.out;

  // Curl without -f still exits 0 on an HTTP error status, so only the body of the refusal tells
  // this case apart.
  auto missing = testing::RunCommand(base + "/elsewhere -i");
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, http::NotFoundResponse());
}

// Speaks raw bytes over a plain asio socket, bypassing the transport client. It then reads until
// any error, with eof as the normal way out, so data holds everything the server sent before
// closing.
asio::awaitable<ReadOut> RawExchange(std::uint16_t port, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  if (cec) co_return ReadOut{cec, ""};
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), kTuple);
  (void)wn;
  ReadOut out;
  out.ec = wec;
  std::string b(4096, '\0');
  // A failed write leaves ec set, which skips the read loop entirely.
  while (!out.ec) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kTuple);
    out.data.append(b.data(), n);
    out.ec = ec;
  }
  co_return out;
}

TEST(TcpTransport, OverlongHeaderGetsBadRequest) {
  auto settings = Settings(R"({"header": {"type": "http"}})");
  Listening l;
  Listen(l, settings, [](ConnPtr c) { task::Spawn(c->get_executor(), PingPong(c), "ping pong"); });
  // The header is 9000 padding bytes with no terminating blank line, which the test expects the
  // server to reject.
  std::string request = "GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a');
  auto r = testing::RunOnWorker(RawExchange(l.port, request));
  ASSERT_TRUE(r);
  // The peer may also see a reset, since the server stops reading early.
  EXPECT_EQ(r->data, http::BadRequestResponse());
}

TEST(TcpTransport, ProxyProtocolFlagReachesTheListener) {
  // acceptProxyProtocol has the listener read a PROXY line before the HTTP header, and the address
  // in that line becomes the connection's RemoteEndpoint.
  auto settings = Settings(R"({"acceptProxyProtocol": true, "header": {"type": "http"}})");
  testing::TestCounter seen;
  // The handler fills this promise with the observed kind and endpoint, and the shared_ptr keeps
  // it alive inside the lambda.
  auto remote = std::make_shared<std::promise<std::string>>();
  Listening l;
  Listen(l, settings, [remote](ConnPtr c) {
    auto ep = c->RemoteEndpoint();
    remote->set_value(std::string(c->kind()) + " " +
                      (ep ? ep->address().to_string() + ":" + std::to_string(ep->port()) : "?"));
    task::Spawn(c->get_executor(), PingPong(c), "ping pong");
  });
  auto got = remote->get_future();
  auto r = testing::RunOnWorker(
      RawExchange(l.port, "PROXY TCP4 192.0.2.7 127.0.0.1 5555 80\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\nping"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.starts_with("HTTP/1.1 200 OK\r\n")) << r->data;
  EXPECT_TRUE(r->data.ends_with("\r\n\r\npong!")) << r->data;
  // A bounded wait, so a handler that never ran fails the test instead of blocking in get().
  ASSERT_EQ(got.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(got.get(), "http-header 192.0.2.7:5555");
}

// Without Dial, this builds the client half of the header itself and wraps the raw Unix socket in
// it before echoing one message.
asio::awaitable<RoundTrip> UnixClient(std::string path, tcp::pb::Config config, std::string message) {
  RoundTrip out;
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket s(ex);
  auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(path), kTuple);
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  // GetInstance turns header_settings back into a message, CreateObject makes the header from it,
  // and the cast picks the interface whose Client wraps a connection.
  auto msg = serial::GetInstance(config.header_settings());
  auto obj = CreateObject(Context(), **msg);
  auto header = std::dynamic_pointer_cast<ConnectionAuthenticator>(*obj);
  ConnPtr conn = header->Client(NewUnixConnection(std::move(s)));
  (void)co_await WriteText(conn, message);
  ReadOut r = co_await ReadAtLeast(conn, message.size());
  out.replies.push_back(r.data);
  (void)conn->Close();
  co_return out;
}

TEST(TcpTransport, UnixDomainSocketListen) {
  // The process id in the directory name keeps concurrent test runs from sharing a socket path.
  auto dir = std::filesystem::temp_directory_path() / ("zirn-tcp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  auto config = TcpConfigFromJSON(R"({"header": {"type": "http"}})");
  // Listens on a filesystem path instead of an address and port, and SpawnEcho answers each
  // connection.
  auto l = ListenUnix(Context(), net::DomainAddress(path), Settings(config), SpawnEcho);
  ASSERT_TRUE(l) << l.error().String();
  auto r = testing::RunOnWorker(UnixClient(path, config, "over a unix socket"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(r->replies, std::vector<std::string>{"over a unix socket"});
  (void)(*l)->Close();
  // Removes the socket file and its directory after the listener has been closed.
  std::filesystem::remove_all(dir);
}

TEST(TcpTransport, ListenFailures) {
  auto handler = [](ConnPtr) {};
  auto ip =
      tcp::ListenTCP(Context(), net::Address::IPv4(127, 0, 0, 1), net::Port(0), Settings("{}"), handler);
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().String(), "transport/internet/tcp: invalid unix listen: 127.0.0.1");
  EXPECT_EQ(ip.error().severity(), Severity::Error);

  // The noop header config is a well-formed typed message but not a ConnectionAuthenticator, so
  // the listener refuses it.
  tcp::pb::Config packet_header;
  *packet_header.mutable_header_settings() =
      serial::ToTypedMessage(::zirn::transport::internet::headers::noop::Config());
  auto wrong = tcp::ListenTCP(Context(), net::Address::IPv4(127, 0, 0, 1), net::Port(testing::FreePort()),
                              Settings(packet_header), handler);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().String(),
            "transport/internet/tcp: invalid header settings. > transport/internet/tcp: not a "
            "ConnectionAuthenticator");

  tcp::pb::Config unknown;
  // An unregistered type name fails while the header settings are resolved, and only the message
  // prefix is compared, leaving the nested cause unchecked.
  unknown.mutable_header_settings()->set_type("zirn.no.such.Header");
  auto bad = tcp::ListenTCP(Context(), net::Address::IPv4(127, 0, 0, 1), net::Port(testing::FreePort()),
                            Settings(unknown), handler);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().String().starts_with("transport/internet/tcp: invalid header settings > "))
      << bad.error().String();
}

// Settings that ask for a security layer this build does not have yet are
// refused on both sides instead of carrying the traffic in the clear.
TEST(TcpTransport, MissingSecurityLayerIsRefusedNotSkipped) {
  // Any type name that is not a supported security layer serves here; the TCP config type is just
  // a convenient one.
  pb::StreamConfig sc;
  sc.set_security_type("zirn.transport.internet.tcp.Config");
  *sc.add_security_settings() = serial::ToTypedMessage(tcp::pb::Config());
  auto settings = ToMemoryStreamConfig(&sc);
  ASSERT_TRUE(settings) << settings.error().String();
  auto l = tcp::ListenTCP(Context(), net::Address::IPv4(127, 0, 0, 1), net::Port(testing::FreePort()),
                          *settings, [](ConnPtr) {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "security zirn.transport.internet.tcp.Config is not supported yet");
  // Dial fails before connecting, so port 1 is never contacted and the error is the security
  // message rather than a refused connection.
  auto r = testing::RunOnWorker(
      DialAndEcho(net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(1)), *settings, {"x"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error,
            "transport/internet/tcp: security zirn.transport.internet.tcp.Config is not supported yet");
}

// The server side is plain TCP, so both failures come from the client building its header before
// anything is sent.
TEST(TcpTransport, DialWithUnusableHeaderFails) {
  Listening l;
  Listen(l, Settings("{}"), SpawnEcho);
  auto dest = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(l.port));
  tcp::pb::Config packet_header;
  *packet_header.mutable_header_settings() =
      serial::ToTypedMessage(::zirn::transport::internet::headers::noop::Config());
  auto r = testing::RunOnWorker(DialAndEcho(dest, Settings(packet_header), {"x"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error,
            "transport/internet/tcp: failed to create header authenticator > transport/internet/tcp: not a "
            "ConnectionAuthenticator");
  tcp::pb::Config unknown;
  unknown.mutable_header_settings()->set_type("zirn.no.such.Header");
  r = testing::RunOnWorker(DialAndEcho(dest, Settings(unknown), {"x"}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error.starts_with("transport/internet/tcp: failed to get header settings > ")) << r->error;
}

}  // namespace
}  // namespace ze::internet
