// The client manager and the server dispatcher talking over real TCP
// connections on the loopback interface.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/proxyman/mux/client.h"
#include "app/proxyman/mux/server.h"
#include "common/context/scope.h"
#include "common/task/tokens.h"
#include "core/instance.h"
#include "mux/mux_support.h"
#include "proxy/proxy.h"
#include "support/log_capture.h"
#include "transport/internet/socket_connection.h"

namespace ze {
namespace {

namespace asio = boost::asio;

using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using mux::SessionStatus;
using muxtest::EchoDispatcher;
using muxtest::FrameBytes;
using muxtest::IoThread;
using muxtest::Meta;
using muxtest::ReadFrame;
using muxtest::ReadN;
using muxtest::WithTarget;
using muxtest::WriteBytes;

// Dials the test's mux server, wherever the outbound protocol asks to go.
class LoopbackDialer final : public internet::Dialer {
 public:
  // Whatever destination is asked for, Dial connects to the loopback server at port_ and only
  // records the request.
  explicit LoopbackDialer(std::uint16_t port) : port_(port) {}
  asio::awaitable<Result<std::shared_ptr<net::Connection>>> Dial(Context, net::Destination dest) override {
    {
      // dialled is public and is read by the test thread, so the append happens under mu.
      std::lock_guard lk(mu);
      dialled.push_back(dest);
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    auto [ec] = co_await s.async_connect(ep, kTuple);
    if (ec) co_return Fail(buf::FromAsio(ec));
    co_return internet::NewTcpConnection(std::move(s));
  }
  std::mutex mu;
  std::vector<net::Destination> dialled;

 private:
  std::uint16_t port_;
};

// An outbound protocol that carries the link over the dialled connection
// as it is.
class PlainOutbound final : public proxy::Outbound {
 public:
  // runs counts every call; Leave decrements active on every exit, including the early failures,
  // so WindDown can wait for it to reach zero.
  asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                  std::shared_ptr<internet::Dialer> dialer) override {
    ++runs;
    ++active;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{active};
    auto outbounds = session::OutboundsFromContext(ctx);
    if (outbounds.empty()) co_return Fail(errors::New("no target"));
    // The outbound dials the last outbound's target taken from the context.
    auto conn = co_await dialer->Dial(ctx, outbounds.back()->target);
    if (!conn) co_return Fail(std::move(conn.error()));
    // Both copy directions run concurrently, and Process returns only when both have finished.
    co_await (Up(link, *conn) && Down(link, *conn));
    co_return Status{};
  }
  std::atomic<int> runs{0};
  // Runs not finished yet.
  std::atomic<int> active{0};

 private:
  // When the link's reader ends, closing the connection tells the other side that nothing more is
  // coming.
  static asio::awaitable<void> Up(buf::Link link, std::shared_ptr<net::Connection> conn) {
    auto w = buf::NewWriter(conn);
    (void)co_await buf::Copy(*link.reader, *w);
    (void)conn->Close();
  }
  // When the connection ends, closing the link's writer ends the reply, and interrupting the
  // link's reader stops Up's copy too.
  static asio::awaitable<void> Down(buf::Link link, std::shared_ptr<net::Connection> conn) {
    auto r = buf::NewReader(conn);
    (void)co_await buf::Copy(*r, *link.writer);
    (void)link.writer->Close();
    link.reader->Interrupt();
  }
};

// A mux server behind a TCP listener: every accepted connection is handed
// to the server dispatcher as a link over the socket.
class MuxServerFixture {
 public:
  // io is declared first, so it already exists when acceptor_ is built from it; port 0 makes the
  // system choose a free port, read back before the accept loop starts.
  MuxServerFixture() : echo(std::make_shared<EchoDispatcher>()), server(mux::NewServer(echo)), acceptor_(io.io) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    task::Spawn(io.io.get_executor(), Accept(&acceptor_, server, &accepted, &serving), "test accept");
  }
  // The acceptor belongs to the io thread's loop, so it is closed there; closing makes the pending
  // accept fail, which ends Accept.
  ~MuxServerFixture() {
    io.Run([](tcp::acceptor* a) -> asio::awaitable<void> {
      a->close();
      co_return;
    }(&acceptor_));
  }

  IoThread io;
  std::shared_ptr<EchoDispatcher> echo;
  std::shared_ptr<routing::Dispatcher> server;
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  // Connections whose mux server has not ended yet.
  std::atomic<int> serving{0};

 private:
  // Any accept error ends the loop; each connection is counted in accepted and serving before its
  // Serve task is spawned.
  static asio::awaitable<void> Accept(tcp::acceptor* acceptor, std::shared_ptr<routing::Dispatcher> server,
                                      std::atomic<int>* accepted, std::atomic<int>* serving) {
    while (true) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec) co_return;
      ++*accepted;
      ++*serving;
      auto ex = co_await asio::this_coro::executor;
      task::Spawn(ex, Serve(internet::NewTcpConnection(std::move(socket)), server, serving), "test mux connection");
    }
  }
  // The marker destination makes the server dispatcher treat the link as a mux connection; after
  // it returns the scope is cancelled and the connection closed before serving is decremented.
  static asio::awaitable<void> Serve(std::shared_ptr<net::Connection> conn, std::shared_ptr<routing::Dispatcher> server,
                                     std::atomic<int>* serving) {
    buf::Link link{buf::NewReader(conn), buf::NewWriter(conn)};
    auto [ctx, scope] = Context().WithCancel();
    (void)co_await server->DispatchLink(ctx, mux::MarkerDestination(), link);
    scope->Cancel();
    (void)conn->Close();
    --*serving;
  }

  tcp::acceptor acceptor_;
};

// Tasks still running when a test's event loops stop would be left
// waiting on each other: tests let both ends wind down first.
bool WindDown(const std::atomic<int>& a, const std::atomic<int>& b) {
  // 30000 tries with 1 ms sleeps give both counters at least 30 seconds to reach zero.
  for (int i = 0; i < 30000; ++i) {
    if (a.load() == 0 && b.load() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The same seed always gives the same bytes and different seeds give different streams, so data
// that crossed between sessions is detected; each byte is the top byte of the running value.
std::string Pattern(int seed, std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(seed);
  for (auto& c : s) {
    x = x * 16777619u + 0x9e3779b9u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

asio::awaitable<Status> WriteInPieces(std::shared_ptr<buf::Writer> w, std::string data, std::size_t piece) {
  // substr clamps the last piece, so 20000 bytes in pieces of 3000 make six writes of 3000 and one
  // of 2000; the first failed write ends the loop.
  for (std::size_t pos = 0; pos < data.size(); pos += piece) {
    buf::MultiBuffer mb = buf::FromString(std::string_view(data).substr(pos, piece));
    auto st = co_await w->WriteMultiBuffer(std::move(mb));
    if (!st) co_return st;
  }
  co_return Status{};
}

// One TCP stream through the manager: what comes back must be what went.
asio::awaitable<std::string> StreamRoundTrip(std::shared_ptr<mux::ClientManager> manager, int i, std::size_t size) {
  // up carries data from the test into the manager, and down carries the echo back.
  auto [up_r, up_w] = pipe::New();
  auto [down_r, down_w] = pipe::New();
  const auto target = net::TCPDestination(net::DomainAddress(fmt::format("host{}.test", i)), net::Port(1000 + i));
  const Context ctx = WithTarget(target);
  const buf::Link link{up_r, down_w};
  auto st = co_await manager->Dispatch(ctx, link);
  if (!st) co_return "dispatch failed: " + st.error().String();
  const std::string payload = Pattern(i, size);
  // Piece sizes differ per stream (3000 + 7i), so the writes of different streams interleave
  // unevenly.
  const std::size_t piece = 3000 + 7 * i;
  // Writing and reading run together, so the echo is drained while the payload is still going out.
  auto [written, echoed] = co_await (WriteInPieces(up_w, payload, piece) && ReadN(down_r, size));
  (void)up_w->Close();
  if (!written) co_return "write failed: " + written.error().String();
  if (echoed != payload) co_return fmt::format("stream {}: {} bytes came back, different", i, echoed.size());
  co_return "";
}

// One UDP session: packets go out with their own destinations and come
// back with them.
asio::awaitable<std::string> PacketRoundTrip(std::shared_ptr<mux::ClientManager> manager, int i, int count) {
  auto [up_r, up_w] = pipe::New();
  auto [down_r, down_w] = pipe::New();
  // Session i aims at 192.0.2.(i+1), which keeps the five packet targets distinct.
  const auto target = net::UDPDestination(net::Address::IPv4(192, 0, 2, static_cast<std::uint8_t>(i + 1)),
                                          net::Port(5000));
  const auto other = net::UDPDestination(net::Address::IPv4(198, 51, 100, 1), net::Port(6000 + i));
  const Context ctx = WithTarget(target);
  const buf::Link link{up_r, down_w};
  auto st = co_await manager->Dispatch(ctx, link);
  if (!st) co_return "dispatch failed: " + st.error().String();
  for (int j = 0; j < count; ++j) {
    buf::Buffer b = buf::Buffer::New();
    b.WriteString(fmt::format("s{}-p{}", i, j));
    // Even packets go to target and odd ones to other; the checks below expect the same
    // alternation coming back.
    b.SetUDP(j % 2 == 0 ? target : other);
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    auto w = co_await up_w->WriteMultiBuffer(std::move(mb));
    if (!w) co_return "write failed";
  }
  int got = 0;
  // One read can return several packets, so each buffer is checked in order; an error before count
  // packets ends the session with a message.
  while (got < count) {
    auto r = co_await down_r->ReadMultiBuffer();
    for (const auto& b : r.mb) {
      const std::string want = fmt::format("s{}-p{}", i, got);
      if (b.String() != want) co_return fmt::format("session {}: got {}, want {}", i, b.String(), want);
      const auto& want_dest = got % 2 == 0 ? target : other;
      if (b.UDP() == nullptr || *b.UDP() != want_dest) co_return fmt::format("session {}: packet {} lost its destination", i, got);
      ++got;
    }
    if (r.err) co_return fmt::format("session {}: ended after {} packets", i, got);
  }
  (void)up_w->Close();
  co_return "";
}

// Fifty streams of 20000 + 997i bytes and five packet sessions of 40 packets all go through one
// manager.
TEST(MuxInterop, ManyStreamsAndPacketSessionsShareOneConnection) {
  MuxServerFixture server;
  IoThread client;
  auto proxy = std::make_shared<PlainOutbound>();
  auto dialer = std::make_shared<LoopbackDialer>(server.port);
  auto manager = mux::NewDialingClientManager(proxy, dialer, {});
  ASSERT_TRUE(manager->Enabled());

  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 50; ++i) {
    results.push_back(asio::co_spawn(client.io, StreamRoundTrip(manager, i, 20000 + 997 * i), asio::use_future));
  }
  for (int i = 0; i < 5; ++i) {
    results.push_back(asio::co_spawn(client.io, PacketRoundTrip(manager, i, 40), asio::use_future));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(r.get(), "");
  }
  // One outbound run, one accepted connection, and a dial to the marker show that all 55 sessions
  // shared a single mux connection.
  EXPECT_EQ(proxy->runs.load(), 1);
  EXPECT_EQ(server.accepted.load(), 1);
  {
    std::lock_guard lk(dialer->mu);
    ASSERT_EQ(dialer->dialled.size(), 1u);
    EXPECT_TRUE(mux::IsMarker(dialer->dialled[0]));
  }
  auto targets = server.echo->Targets();
  // 50 stream targets plus 5 packet targets make 55, each seen once by the echo dispatcher.
  ASSERT_EQ(targets.size(), 55u);
  std::set<std::string> distinct;
  for (const auto& t : targets) distinct.insert(t.String());
  EXPECT_EQ(distinct.size(), 55u);
  // i = 49 gives host49.test at port 1000 + 49; packet session 4 gives 192.0.2.5.
  EXPECT_TRUE(distinct.contains("tcp:host49.test:1049"));
  EXPECT_TRUE(distinct.contains("udp:192.0.2.5:5000"));
  ASSERT_TRUE(manager->Close());
  // Once the manager is closed, a new Dispatch fails.
  EXPECT_FALSE(client.Run(manager->Dispatch(WithTarget(targets[0]), buf::Link{pipe::New().first, pipe::New().second})));
  EXPECT_TRUE(WindDown(proxy->active, server.serving));
}

asio::awaitable<Status> OpenStream(std::shared_ptr<mux::ClientManager> manager, std::shared_ptr<pipe::Writer> up_w,
                                   std::shared_ptr<pipe::Reader> up_r, std::shared_ptr<pipe::Writer> down_w, int i) {
  auto target = net::TCPDestination(net::DomainAddress("held.test"), net::Port(static_cast<std::uint16_t>(i)));
  const Context ctx = WithTarget(target);
  const buf::Link link{up_r, down_w};
  co_return co_await manager->Dispatch(ctx, link);
}

TEST(MuxInterop, ConcurrencyOneOpensASecondConnectionForASecondStream) {
  MuxServerFixture server;
  IoThread client;
  auto proxy = std::make_shared<PlainOutbound>();
  auto dialer = std::make_shared<LoopbackDialer>(server.port);
  // With at most one session per connection, the second stream needs a second connection and a
  // second outbound run.
  auto manager = mux::NewDialingClientManager(proxy, dialer, {.max_concurrency = 1, .max_connection = 128});

  struct Held {
    std::shared_ptr<pipe::Reader> up_r, down_r;
    std::shared_ptr<pipe::Writer> up_w, down_w;
  };
  // The pipes are held, so the first stream is still open while the second one is dispatched.
  std::vector<Held> held(2);
  for (int i = 0; i < 2; ++i) {
    auto& h = held[i];
    std::tie(h.up_r, h.up_w) = pipe::New();
    std::tie(h.down_r, h.down_w) = pipe::New();
    ASSERT_TRUE(client.Run(OpenStream(manager, h.up_w, h.up_r, h.down_w, i)));
    ASSERT_TRUE(client.Run(WriteBytes(h.up_w, fmt::format("stream {}", i))));
  }
  for (int i = 0; i < 2; ++i) {
    // Eight bytes is the length of "stream 0" and "stream 1".
    EXPECT_EQ(client.Run(ReadN(held[i].down_r, 8)), fmt::format("stream {}", i));
  }
  EXPECT_EQ(proxy->runs.load(), 2);
  EXPECT_EQ(server.accepted.load(), 2);
  for (auto& h : held) ASSERT_TRUE(h.up_w->Close());
  ASSERT_TRUE(manager->Close());
  EXPECT_TRUE(WindDown(proxy->active, server.serving));
}

// One packet out and its echo back, on a UDP session of a cone inbound.
asio::awaitable<std::string> ConePacket(std::shared_ptr<mux::ClientManager> manager, std::string text) {
  auto [up_r, up_w] = pipe::New();
  auto [down_r, down_w] = pipe::New();
  const auto target = net::UDPDestination(net::Address::IPv4(192, 0, 2, 1), net::Port(53));
  auto inbound = std::make_shared<session::Inbound>();
  inbound->name = "socks";
  inbound->source = net::UDPDestination(net::Address::IPv4(192, 0, 2, 200), net::Port(4000));
  // The context marks the session as cone and carries an inbound with a fixed source, which the
  // second manager also presents.
  const Context ctx = WithTarget(target, session::ContextWithInbound(session::ContextWithCone(Context(), true), inbound));
  const buf::Link link{up_r, down_w};
  auto st = co_await manager->Dispatch(ctx, link);
  if (!st) co_return "dispatch failed: " + st.error().String();
  buf::Buffer b = buf::Buffer::New();
  b.WriteString(text);
  b.SetUDP(target);
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  auto written = co_await up_w->WriteMultiBuffer(std::move(mb));
  if (!written) co_return "write failed";
  auto r = co_await down_r->ReadMultiBuffer();
  (void)up_w->Close();
  co_return r.mb.String();
}

// The first manager is closed before the second one opens; the server's echo dispatcher runs only
// once, so the second connection resumed the same UDP session instead of starting another.
TEST(MuxInterop, UdpSessionOfAConeInboundResumesOnANewConnection) {
  MuxServerFixture server;
  IoThread client;
  auto proxy = std::make_shared<PlainOutbound>();
  auto dialer = std::make_shared<LoopbackDialer>(server.port);
  auto first = mux::NewDialingClientManager(proxy, dialer, {});
  EXPECT_EQ(client.Run(ConePacket(first, "first")), "first");
  ASSERT_TRUE(first->Close());
  auto second = mux::NewDialingClientManager(proxy, dialer, {});
  EXPECT_EQ(client.Run(ConePacket(second, "second")), "second");
  EXPECT_EQ(server.accepted.load(), 2);
  EXPECT_EQ(server.echo->dispatches.load(), 1);
  ASSERT_TRUE(second->Close());
  EXPECT_TRUE(WindDown(proxy->active, server.serving));
  // With both connections ended on the server the record is idle; nothing
  // of this test stays behind in the process-wide table.
  const std::size_t removed = mux::CleanupZudp(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(removed, 1u);
}

// A raw connection to the server with no manager, for sending hand-made frames.
asio::awaitable<Result<std::shared_ptr<net::Connection>>> Connect(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await s.async_connect(ep, kTuple);
  if (ec) co_return Fail(buf::FromAsio(ec));
  co_return internet::NewTcpConnection(std::move(s));
}

asio::awaitable<Status> Send(std::shared_ptr<net::Connection> conn, std::string bytes) {
  // The span views bytes, which stays alive in the coroutine frame until the write completes.
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  co_return co_await buf::WriteAllBytes(*conn, span);
}

TEST(MuxInterop, MalformedFramesEndOnlyTheirOwnConnection) {
  MuxServerFixture server;
  IoThread client;
  testing::LogCapture logs;
  auto bad = client.Run(Connect(server.port));
  auto good = client.Run(Connect(server.port));
  ASSERT_TRUE(bad && good);

  // A length prefix that the server must reject, as the expected log line shows, followed by
  // filler.
  ASSERT_TRUE(client.Run(Send(*bad, std::string("\x02\x58", 2) + std::string(600, 'x'))));
  // The server closes the bad connection.
  auto bad_reader = std::make_shared<buf::BufferedReader>(buf::NewReader(*bad));
  // The server sends no frame on the bad connection and just ends it, so the read sees a clean
  // EOF.
  auto end = client.Run(ReadFrame(*bad_reader));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::IsEOF(end.error())) << end.error().String();
  EXPECT_TRUE(logs.Contains("invalid metalen 600"));

  const auto target = net::TCPDestination(net::DomainAddress("echo.test"), net::Port(7));
  // The good connection is unaffected: a New frame with "ping" comes back as a Keep frame for the
  // same session.
  ASSERT_TRUE(client.Run(Send(*good, FrameBytes(Meta(1, SessionStatus::New, target), "ping"))));
  auto good_reader = std::make_shared<buf::BufferedReader>(buf::NewReader(*good));
  auto reply = client.Run(ReadFrame(*good_reader));
  ASSERT_TRUE(reply) << reply.error().String();
  EXPECT_EQ(reply->meta.session_id, 1);
  EXPECT_EQ(reply->meta.session_status, SessionStatus::Keep);
  EXPECT_EQ(reply->data, "ping");
  (void)(*good)->Close();
  (void)(*bad)->Close();
  // Only server-side connections need to wind down; the client side runs no tasks.
  const std::atomic<int> no_client_tasks{0};
  EXPECT_TRUE(WindDown(no_client_tasks, server.serving));
}

}  // namespace
}  // namespace ze
