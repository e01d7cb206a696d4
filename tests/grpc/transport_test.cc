// Our gRPC client against our gRPC server, in the clear and over TLS, with
// both methods; the shared connection; refusals; hostile HTTP/2 clients.
#include <gtest/gtest.h>

#include "grpc/support.h"
#include "support/log_capture.h"
#include "transport/internet/grpc/grpc.h"

namespace ze::testing::grpc {
namespace {

struct Mode {
  const char* name;
  bool tls;
  const char* grpc;
};

TEST(GrpcTransport, OurClientAndServerCarryBytesBothWays) {
  Pki pki;
  const Mode modes[] = {
      {"tun, clear", false, R"({"serviceName": "abc"})"},
      {"multi, clear", false, R"({"serviceName": "abc", "multiMode": true})"},
      {"tun, TLS", true, R"({"serviceName": "/my/sub/T1|M1"})"},
      {"multi, TLS", true, R"({"serviceName": "/my/sub/T1|M1", "multiMode": true})"},
      {"small window, keepalive", true,
       R"({"serviceName": "abc", "initial_windows_size": 16384, "idle_timeout": 10, "health_check_timeout": 5})"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    tls::Listening l;
    // The server's settings name the same service; its mode does not matter.
    auto server = Settings(m.grpc, m.tls ? pki.Server() : "");
    ASSERT_TRUE(tls::ListenOn(l, Context(), server, SpawnEcho));
    Dialed d = DialNow(l, Settings(m.grpc, m.tls ? pki.Client() : ""));
    ASSERT_TRUE(d.conn) << d.error;
    EXPECT_EQ(d.conn->kind(), "grpc");
    for (std::size_t size : {1u, 5000u, 100000u, 3u << 20}) {
      std::string data = Pattern(size, static_cast<int>(size));
      EXPECT_TRUE(RoundTrip(d.conn, data) == data) << size;
    }
    (void)d.conn->Close();
  }
}

TEST(GrpcTransport, HalfCloseEndsTheStreamCleanly) {
  tls::Listening l;
  // The server answers once the client has said everything.
  ASSERT_TRUE(tls::ListenOn(l, Context(), Settings(R"({"serviceName": "hc"})"), [](ConnPtr c) {
    task::Spawn(c->get_executor(), [](ConnPtr c) -> asio::awaitable<void> {
      std::string got = co_await tls::ReadAtLeast(c, 1 << 30);
      (void)co_await tls::WriteText(c, "heard " + std::to_string(got.size()));
      (void)c->Close();
    }(c), "answer");
  }));
  Dialed d = DialNow(l, Settings(R"({"serviceName": "hc"})"));
  ASSERT_TRUE(d.conn) << d.error;
  auto r = RunWithin(d.conn->get_executor(), [](ConnPtr c) -> asio::awaitable<std::string> {
    (void)co_await tls::WriteText(c, std::string(70000, 'h'));
    (void)c->CloseWrite();
    std::string out;
    std::string b(1024, '\0');
    for (;;) {
      auto [ec, n] = co_await c->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      out.append(b.data(), n);
      if (ec) {
        out += ec == asio::error::eof ? "|eof" : "|" + ec.message();
        break;
      }
    }
    co_return out;
  }(d.conn));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "heard 70000|eof");
}

TEST(GrpcTransport, StreamsShareOneConnectionUntilItEnds) {
  Pki pki;
  tls::Listening l;
  ASSERT_TRUE(tls::ListenOn(l, Context(), Settings(R"({"serviceName": "share"})", pki.Server()), SpawnEcho));
  // Counted on the wire: every TCP connection the clients open passes here.
  CountingForwarder wire(l.port);
  tls::Listening front;
  front.port = wire.port();
  auto client = Settings(R"({"serviceName": "share"})", pki.Client());
  const std::size_t connects = internet::grpc::ClientConnectCount();
  Dialed a = DialNow(front, client);
  ASSERT_TRUE(a.conn) << a.error;
  EXPECT_EQ(RoundTrip(a.conn, "first"), "first");
  // Dialled from other workers too, while the first stream is open.
  Dialed b = DialNow(front, client);
  Dialed c = DialNow(front, client);
  ASSERT_TRUE(b.conn && c.conn) << b.error << c.error;
  EXPECT_EQ(RoundTrip(b.conn, "second"), "second");
  EXPECT_EQ(RoundTrip(c.conn, "third"), "third");
  EXPECT_EQ(wire.accepts(), 1) << "a second TCP connection was opened";
  EXPECT_EQ(internet::grpc::ClientConnectCount() - connects, 1u) << "a second TLS handshake was made";

  // Other stream settings with the same content are another key.
  Dialed other = DialNow(front, Settings(R"({"serviceName": "share"})", pki.Client()));
  ASSERT_TRUE(other.conn) << other.error;
  EXPECT_EQ(RoundTrip(other.conn, "other"), "other");
  EXPECT_EQ(wire.accepts(), 2);
  (void)other.conn->Close();

  // The shared connection ends: its streams fail and the next dial makes
  // a new one.
  wire.CutAll();
  EXPECT_NE(RoundTrip(a.conn, "gone?"), "gone?");
  ASSERT_TRUE(WaitFor([&] {
    Dialed again = DialNow(front, client);
    if (!again.conn) return false;
    bool ok = RoundTrip(again.conn, "again") == "again";
    (void)again.conn->Close();
    return ok;
  }));
  EXPECT_EQ(wire.accepts(), 3);
  for (auto* x : {&a, &b, &c}) (void)x->conn->Close();
}

TEST(GrpcTransport, UnknownMethodEndsOnlyThatStream) {
  LogCapture logs;
  tls::Listening l;
  ASSERT_TRUE(tls::ListenOn(l, Context(), Settings(R"({"serviceName": "right"})"), SpawnEcho));
  Dialed wrong = DialNow(l, Settings(R"({"serviceName": "wrong"})"));
  ASSERT_TRUE(wrong.conn) << wrong.error;
  EXPECT_NE(RoundTrip(wrong.conn, "x"), "x");
  EXPECT_TRUE(WaitFor([&] { return logs.Contains("gRPC stream ended with status 12"); })) << [&] {
    std::string all;
    for (const auto& line : logs.Lines()) all += line + "\n";
    return all;
  }();
  EXPECT_TRUE(logs.Contains("gRPC request refused: unknown method /wrong/Tun"));
  Dialed right = DialNow(l, Settings(R"({"serviceName": "right"})"));
  ASSERT_TRUE(right.conn) << right.error;
  EXPECT_EQ(RoundTrip(right.conn, "y"), "y");
}

TEST(GrpcTransport, DialToNothingBacksOff) {
  const std::uint16_t port = FreeTcpPort();
  auto settings = Settings(R"({"serviceName": "none"})");
  tls::Listening nothing;
  nothing.port = port;
  Dialed first = DialNow(nothing, settings);
  ASSERT_FALSE(first.conn);
  EXPECT_NE(first.error.find("failed to dial gRPC > transport/internet/grpc: Cannot dial gRPC"), std::string::npos)
      << first.error;
  // At once again: refused without a new attempt while the back-off lasts.
  Dialed second = DialNow(nothing, settings);
  ASSERT_FALSE(second.conn);
  EXPECT_NE(second.error.find("backing off"), std::string::npos) << second.error;
  // Once something listens there, a dial after the back-off succeeds.
  tls::Listening l;
  auto r = internet::ListenTCP(Context(), net::Address::IPv4(127, 0, 0, 1), net::Port(port),
                               Settings(R"({"serviceName": "none"})"), SpawnEcho);
  ASSERT_TRUE(r) << r.error().String();
  l.listener = *r;
  l.port = port;
  EXPECT_TRUE(WaitFor([&] {
    Dialed d = DialNow(l, settings);
    return d.conn && RoundTrip(d.conn, "up") == "up";
  }));
}

TEST(GrpcTransport, HostileClientsEndOnlyTheirOwnStreamOrConnection) {
  if (!Peers::HaveH2()) GTEST_SKIP() << "python3-h2 missing";
  Peers peers;
  LogCapture logs;
  tls::Listening l;
  std::atomic<int> streams{0};
  ASSERT_TRUE(tls::ListenOn(l, Context(), Settings(R"({"serviceName": "h"})"), [&](ConnPtr c) {
    ++streams;
    SpawnEcho(c);
  }));
  const std::string port = std::to_string(l.port);
  // A well-behaved stream is open through all of it.
  Dialed good = DialNow(l, Settings(R"({"serviceName": "h"})"));
  ASSERT_TRUE(good.conn) << good.error;
  EXPECT_EQ(RoundTrip(good.conn, "before"), "before");

  // Streams opened without end: the server takes a bounded number and
  // refuses the rest, and the connection goes on.
  auto flood = RunShell(peers.Command("flood " + port + " /h/Tun 400"));
  EXPECT_NE(flood.output.find("answered=128 refused=272 alive=1"), std::string::npos) << flood.output;

  // A message over the size limit ends its stream, not the connection.
  auto big = RunShell(peers.Command("oversize " + port + " /h/Tun"));
  EXPECT_NE(big.output.find("OVERSIZE ended=1 alive=1"), std::string::npos) << big.output;
  EXPECT_TRUE(WaitFor([&] { return logs.Contains("over the limit"); }));

  // Bytes that are not HTTP/2 at all end that connection.
  auto junk = RunShell(peers.Command("garbage " + port));
  EXPECT_NE(junk.output.find("GARBAGE closed=1"), std::string::npos) << junk.output;
  EXPECT_TRUE(WaitFor([&] { return logs.Contains("HTTP/2 connection ends"); }));

  // A client that sends to an echo and never reads: the echo stops when
  // the client's window is full, and then the server stops taking bytes.
  auto noread = RunShell(peers.Command("noread " + port + " /h/Tun 64"));
  auto at = noread.output.find("NOREAD sent=");
  ASSERT_NE(at, std::string::npos) << noread.output;
  const long sent = std::stol(noread.output.substr(at + 12));
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 8L << 20) << "the server kept reading what it could not send";

  EXPECT_EQ(RoundTrip(good.conn, "after"), "after");
  (void)good.conn->Close();
}

}  // namespace
}  // namespace ze::testing::grpc
