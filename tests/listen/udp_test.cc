/*
 * Tests three pieces of the UDP layer: the hub that listens on a socket, FakePacketConn, which
 * presents a byte stream as datagrams, and the dispatcher that carries client payloads over a
 * routed link. Hub tests send from a raw client socket and read the hub's packet queue through
 * NextWithin, which runs on a background Loop so the test thread can block on each result.
 * Dispatcher tests install FakeRouting, which returns one pair of pipes per Dispatch call, so the
 * test acts as the outbound side: it reads the uplink and writes responses to the downlink.
 * Responses reach a shared Inbox, and each end of a link bumps a shared counter.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/system.h"
#include "listen/support.h"
#include "support/fake_connection.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "transport/internet/packet_conn.h"
#include "transport/internet/udp/dispatcher.h"
#include "transport/internet/udp/hub.h"
#include "transport/pipe/pipe.h"

namespace ze::internet {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::Fd;
using testing::Inbox;

// An event loop on a thread of its own, for code that runs on whichever
// executor calls it.
class Loop {
 public:
  // Members are built in declaration order (io_, guard_, thread_), so the work guard exists before
  // run() starts; without it run() would return at once while the context still has no work.
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Dropping the guard and stopping the context makes run() return, so join() does not block;
  // handlers still pending at that point are abandoned.
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  template <class T>
  T Run(asio::awaitable<T> aw) {
    // Hands the coroutine to testing::RunOn with this loop's executor and returns the coroutine's
    // result to the calling thread.
    return testing::RunOn(ex(), std::move(aw));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Races the queue's Next against a timer with the awaitable || operator, which cancels whichever
// side loses; a variant at index 0 means a packet came first, and a timeout yields nullopt
// whatever the timer itself reported.
asio::awaitable<std::optional<udp::Packet>> NextWithin(std::shared_ptr<udp::PacketQueue> q,
                                                       std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (q->Next() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Binds to the given host at port 0, so the kernel picks the port; the socket then has a local
// address before its first send, which UdpLocal can read back as the expected sender.
Fd UdpClient(const char* host = "127.0.0.1") {
  asio::ip::udp::endpoint ep(asio::ip::make_address(host), 0);
  Fd fd(::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ::bind(fd.get(), ep.data(), ep.size());
  return fd;
}

asio::ip::udp::endpoint UdpLocal(int fd) {
  asio::ip::udp::endpoint ep;
  // getsockname writes at most capacity() bytes and sets len to the real size; the resize below
  // makes the endpoint the right size for IPv4 or IPv6.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  ::getsockname(fd, ep.data(), &len);
  ep.resize(len);
  return ep;
}

void SendTo(int fd, const net::Destination& to, std::string_view data) {
  asio::ip::udp::endpoint ep(net::ToAsioAddress(to.address), to.port.Value());
  // ASSERT_EQ inside a void helper only returns from this helper on failure; the calling test
  // keeps running.
  ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, ep.data(), ep.size()), static_cast<ssize_t>(data.size()));
}

// --- hub ----------------------------------------------------------------------

TEST(UdpHub, DeliversDatagramsWithTheirSenderAndDropsEmptyOnes) {
  Loop loop;
  // Port 0 lets the system choose the port; Addr() reports what was actually bound.
  auto hub = udp::ListenUDP(Context(), net::DomainAddress("localhost"), net::Port(0), nullptr);
  ASSERT_TRUE(hub) << hub.error().String();
  net::Destination addr = (*hub)->Addr();
  EXPECT_EQ(addr.address, net::LocalHostIP()) << "localhost listens on 127.0.0.1";
  EXPECT_EQ(addr.network, net::Network::UDP);
  Fd client = UdpClient();
  SendTo(client.get(), addr, "first");
  // The empty datagram in the middle must not show up: the loop below expects only "first" and
  // then "second".
  SendTo(client.get(), addr, "");
  SendTo(client.get(), addr, "second");

  auto q = (*hub)->Receive();
  // The client was bound explicitly, so its local address is exactly the source the hub should
  // report for every packet.
  net::Destination sender = net::DestinationFromAddr(UdpLocal(client.get()));
  for (const char* want : {"first", "second"}) {
    auto p = loop.Run(NextWithin(q, testing::kPatience));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload.String(), want);
    EXPECT_EQ(p->source, sender);
    EXPECT_EQ(p->payload.Cap(), buf::kSize) << "read into pooled buffers";
  }

  std::string reply = "reply";
  // WriteTo takes a raw byte span and a destination; the reply must reach the client that sent the
  // packets.
  auto n = (*hub)->WriteTo({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, sender);
  ASSERT_TRUE(n) << n.error().String();
  EXPECT_EQ(testing::RecvSome(client.get()), "reply");
}

TEST(UdpHub, OnlyLocalhostAmongDomains) {
  // Any domain other than localhost is refused before a socket is opened, and the error names the
  // domain.
  auto hub = udp::ListenUDP(Context(), net::DomainAddress("example.com"), net::Port(0), nullptr);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().Message(), "domain address is not allowed for listening: example.com");
}

TEST(UdpHub, DualStackSocketAnswersIPv4Peers) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  Loop loop;
  auto hub = udp::ListenUDP(Context(), net::AnyIPv6(), net::Port(0), nullptr);
  ASSERT_TRUE(hub) << hub.error().String();
  Fd client = UdpClient();
  SendTo(client.get(), net::UDPDestination(net::LocalHostIP(), (*hub)->Addr().port), "hi");
  auto p = loop.Run(NextWithin((*hub)->Receive(), testing::kPatience));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source.address, net::LocalHostIP()) << "mapped senders read as IPv4";
  std::string back = "back";
  // Replying to the reported IPv4 source must also reach the IPv4 client through the IPv6 socket.
  ASSERT_TRUE((*hub)->WriteTo({reinterpret_cast<const std::uint8_t*>(back.data()), back.size()}, p->source));
  EXPECT_EQ(testing::RecvSome(client.get()), "back");
}

TEST(UdpHub, FullQueueDropsWithoutStoppingTheReader) {
  Loop loop;
  auto hub = udp::ListenUDP(Context(), net::LocalHostIP(), net::Port(0), nullptr);
  ASSERT_TRUE(hub);
  auto q = (*hub)->Receive();
  // The queue holds 256 packets; the 10 extra datagrams below cannot fit and must be counted by
  // dropped().
  EXPECT_EQ(q->capacity(), 256u);
  Fd client = UdpClient();
  net::Destination addr = (*hub)->Addr();
  // In batches, so that the socket's own receive buffer never overflows.
  for (int i = 0; i < 256; i += 32) {
    for (int j = i; j < i + 32; ++j) SendTo(client.get(), addr, std::to_string(j));
    // Waits after each batch until the queue has caught up: 32, then 64, and so on up to 256.
    ASSERT_TRUE(testing::WaitFor([&] { return q->size() == static_cast<std::size_t>(i + 32); }));
  }
  for (int j = 0; j < 10; ++j) SendTo(client.get(), addr, "extra");
  ASSERT_TRUE(testing::WaitFor([&] { return (*hub)->dropped() == 10; }));
  // Packets that are dropped leave the queue as it was: still 256 entries, oldest first, as the
  // drain loop below checks.
  EXPECT_EQ(q->size(), 256u);

  for (int i = 0; i < 256; ++i) {
    auto p = loop.Run(NextWithin(q, testing::kPatience));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->payload.String(), std::to_string(i));
  }
  SendTo(client.get(), addr, "after");
  auto p = loop.Run(NextWithin(q, testing::kPatience));
  ASSERT_TRUE(p) << "the reader kept reading while the queue was full";
  EXPECT_EQ(p->payload.String(), "after");
}

TEST(UdpHub, CloseEndsTheQueue) {
  testing::LogCapture logs;
  Loop loop;
  auto hub = udp::ListenUDP(Context(), net::LocalHostIP(), net::Port(0), nullptr);
  ASSERT_TRUE(hub);
  auto q = (*hub)->Receive();
  Fd client = UdpClient();
  SendTo(client.get(), (*hub)->Addr(), "queued");
  ASSERT_TRUE(testing::WaitFor([&] { return q->size() == 1; }));
  // A second Close must also succeed.
  ASSERT_TRUE((*hub)->Close());
  ASSERT_TRUE((*hub)->Close());
  // What was queued is still delivered, then the end.
  auto p = loop.Run(NextWithin(q, testing::kPatience));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.String(), "queued");
  // After the end of the queue nothing more arrives within the patience window.
  EXPECT_FALSE(loop.Run(NextWithin(q, testing::kPatience)));
  EXPECT_TRUE(q->size() == 0);
  // Closing makes the hub's pending socket read fail, and that failure is logged.
  EXPECT_TRUE(logs.Contains("failed to read UDP msg"));
  std::string x = "x";
  EXPECT_FALSE((*hub)->WriteTo({reinterpret_cast<const std::uint8_t*>(x.data()), 1}, (*hub)->Addr()));
}

// --- FakePacketConn -----------------------------------------------------------

TEST(FakePacketConn, StreamAsDatagrams) {
  boost::asio::io_context io;
  auto stream = std::make_shared<testing::FakeConnection>(io);
  // One scripted read; once the script runs out, ReadFrom reports EOF, as checked at the end.
  stream->reads.push_back({"datagram", {}});
  FakePacketConn pc(stream);
  std::array<std::uint8_t, 64> buf{};
  auto r = testing::RunAsync(io, pc.ReadFrom(buf));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), "datagram");
  // A stream has no peer address, so every datagram reads as coming from the any-address at port
  // 0.
  EXPECT_EQ(r.source, net::UDPDestination(net::AnyIP(), net::Port(0)));
  std::string out = "answer";
  auto w = testing::RunAsync(io, pc.WriteTo({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()},
                                            net::UDPDestination(net::LocalHostIP(), net::Port(53))));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, out.size());
  EXPECT_EQ(stream->written, "answer") << "the address is ignored";
  auto end = testing::RunAsync(io, pc.ReadFrom(buf));
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(errors::IsEOF(*end.err));
}

// --- dispatcher ---------------------------------------------------------------

// Routes every request to a pair of pipes the test drives as the outbound.
class FakeRouting final : public routing::Dispatcher {
 public:
  struct Outbound {
    net::Destination dest;
    std::shared_ptr<pipe::Reader> uplink;    // what the client sent
    std::shared_ptr<pipe::Writer> downlink;  // responses
  };

  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Counts every call, failed ones included; a failing call returns before any pipe is made, so no
  // Outbound is pushed.
  asio::awaitable<Result<buf::Link>> Dispatch(Context ctx, net::Destination dest) override {
    calls.fetch_add(1);
    if (fail.load()) co_return Fail(errors::New("no route"));
    auto [up_r, up_w] = pipe::New();
    auto [down_r, down_w] = pipe::New();
    outbounds.Push({dest, up_r, down_w});
    // The dispatcher gets the opposite ends: it reads responses from the downlink and writes
    // client data to the uplink the test holds.
    co_return buf::Link{down_r, up_w};
  }
  asio::awaitable<Status> DispatchLink(Context, net::Destination, buf::Link) override {
    co_return Fail(errors::New("not used"));
  }

  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  Inbox<Outbound> outbounds;
};

struct Response {
  std::string payload;
  net::Destination source;
};

// Response callback for the dispatcher: it copies the payload to a string and keeps the source,
// because the Packet does not outlive this call.
asio::awaitable<void> Collect(std::shared_ptr<Inbox<Response>> inbox, udp::Packet p) {
  inbox->Push({p.payload.String(), p.source});
  co_return;
}

// When udp is given, the buffer carries its own address, which the dispatcher reports as the
// response source.
buf::Buffer Bytes(std::string_view s, const net::Destination* udp = nullptr) {
  buf::Buffer b = buf::Buffer::New();
  b.WriteString(s);
  if (udp) b.SetUDP(*udp);
  return b;
}

// Appends whole multi-buffers until at least n bytes have arrived or the reader fails; data that
// comes with an error is still kept. Payloads from separate Dispatch calls join up, so "x" then
// "y" with n = 2 gives "xy".
asio::awaitable<std::string> ReadUplink(std::shared_ptr<pipe::Reader> r, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto res = co_await r->ReadMultiBuffer();
    got += res.mb.String();
    if (res.err) break;
  }
  co_return got;
}

// Discards data and returns only once the reader reports an error, which shows that the dispatcher
// has torn the link down.
asio::awaitable<std::optional<Error>> ReadError(std::shared_ptr<pipe::Reader> r) {
  for (;;) {
    auto res = co_await r->ReadMultiBuffer();
    if (res.err) co_return res.err;
  }
}

asio::awaitable<Status> Respond(std::shared_ptr<pipe::Writer> w, buf::Buffer b) {
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return co_await w->WriteMultiBuffer(std::move(mb));
}

class UdpDispatcherTest : public ::testing::Test {
 protected:
  // The lambdas capture copies of the shared pointers, so the callbacks keep the inbox and counter
  // alive for as long as the dispatcher holds them.
  udp::Dispatcher& Make(std::chrono::milliseconds idle = std::chrono::seconds(60)) {
    auto inbox = responses;
    auto closes = closed;
    d = std::make_unique<udp::Dispatcher>(
        routing,
        [inbox](udp::Packet p) { return Collect(inbox, std::move(p)); },
        [closes] { closes->fetch_add(1); }, idle);
    return *d;
  }
  void Dispatch(const net::Destination& dest, std::string_view payload) {
    // Blocks until this dispatch has finished on the loop thread, so the checks that follow see
    // its effects.
    loop.Run(d->Dispatch(Context(), dest, Bytes(payload)));
  }

  const net::Destination dest1 = net::UDPDestination(net::ParseAddress("192.0.2.1"), net::Port(53));
  const net::Destination dest2 = net::UDPDestination(net::ParseAddress("192.0.2.2"), net::Port(123));
  // Members are destroyed in reverse order, so d goes first while the loop is still running.
  Loop loop;
  std::shared_ptr<FakeRouting> routing = std::make_shared<FakeRouting>();
  std::shared_ptr<Inbox<Response>> responses = std::make_shared<Inbox<Response>>();
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<udp::Dispatcher> d;
};

TEST_F(UdpDispatcherTest, OneLinkForEveryDestinationAndResponseSources) {
  Make();
  Dispatch(dest1, "x");
  Dispatch(dest2, "y");
  // The second destination does not open a new link, so routing sees only dest1.
  EXPECT_EQ(routing->calls.load(), 1) << "the current link is reused whatever the destination";
  auto out = routing->outbounds.Pop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dest, dest1);
  EXPECT_EQ(loop.Run(ReadUplink(out->uplink, 2)), "xy");

  const net::Destination other = net::UDPDestination(net::ParseAddress("192.0.2.3"), net::Port(9));
  ASSERT_TRUE(loop.Run(Respond(out->downlink, Bytes("r1"))));
  ASSERT_TRUE(loop.Run(Respond(out->downlink, Bytes("r2", &other))));
  ASSERT_TRUE(loop.Run(Respond(out->downlink, Bytes("r3"))));
  // r1 has no address and takes the first destination; r2 brings its own address; r3 has none and
  // reuses the last one seen, which is r2's.
  const std::pair<const char*, net::Destination> want[] = {{"r1", dest1}, {"r2", other}, {"r3", other}};
  for (const auto& [payload, source] : want) {
    auto r = responses->Pop();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, payload);
    EXPECT_EQ(r->source, source) << "own address when the buffer has one, else the last known";
  }
  EXPECT_EQ(closed->load(), 0);
}

TEST_F(UdpDispatcherTest, IdleLinkEndsAndTheNextRequestMakesANewOne) {
  // With a 200 ms idle limit the link must end by itself after at least that long, calling the
  // close callback exactly once.
  Make(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  Dispatch(dest1, "x");
  auto out = routing->outbounds.Pop();
  ASSERT_TRUE(out);
  ASSERT_TRUE(testing::WaitFor([&] { return closed->load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(loop.Run(ReadError(out->uplink))) << "the outbound side is interrupted";

  Dispatch(dest2, "y");
  EXPECT_EQ(routing->calls.load(), 2);
  auto next = routing->outbounds.Pop();
  ASSERT_TRUE(next);
  // The new link is opened for the destination of the request that created it, here dest2.
  EXPECT_EQ(next->dest, dest2);
  EXPECT_EQ(loop.Run(ReadUplink(next->uplink, 1)), "y");
}

TEST_F(UdpDispatcherTest, EndOfResponsesEndsTheLink) {
  testing::LogCapture logs;
  Make();
  Dispatch(dest1, "x");
  auto out = routing->outbounds.Pop();
  ASSERT_TRUE(out);
  // Closing the downlink ends the responses and so the link; the next Dispatch must route again.
  ASSERT_TRUE(out->downlink->Close());
  ASSERT_TRUE(testing::WaitFor([&] { return closed->load() == 1; }));
  EXPECT_FALSE(logs.Contains("failed to handle UDP input")) << "the end of the stream is no failure";
  Dispatch(dest1, "again");
  EXPECT_EQ(routing->calls.load(), 2);
}

TEST_F(UdpDispatcherTest, FailedWriteEndsTheLink) {
  testing::LogCapture logs;
  Make();
  Dispatch(dest1, "x");
  auto out = routing->outbounds.Pop();
  ASSERT_TRUE(out);
  // Interrupting the uplink makes the dispatcher's next write fail; the payload is lost and the
  // link ends.
  out->uplink->Interrupt();
  Dispatch(dest1, "lost");
  EXPECT_TRUE(logs.Contains("failed to write first UDP payload"));
  ASSERT_TRUE(testing::WaitFor([&] { return closed->load() == 1; }));
}

TEST_F(UdpDispatcherTest, RemoveRayClosesForGood) {
  testing::LogCapture logs;
  Make();
  Dispatch(dest1, "x");
  auto out = routing->outbounds.Pop();
  ASSERT_TRUE(out);
  // After RemoveRay, later requests no longer reach routing: calls stays at 1, and the refusal is
  // logged.
  d->RemoveRay();
  ASSERT_TRUE(testing::WaitFor([&] { return closed->load() == 1; }));
  EXPECT_TRUE(loop.Run(ReadError(out->uplink)));
  Dispatch(dest1, "y");
  EXPECT_EQ(routing->calls.load(), 1);
  EXPECT_TRUE(logs.Contains("failed to get inbound"));
  EXPECT_TRUE(logs.Contains("dispatcher is closed"));
}

TEST_F(UdpDispatcherTest, RoutingFailureDropsThePayload) {
  testing::LogCapture logs;
  Make();
  // With routing failing, "x" is logged and dropped; the next link's uplink carries only "y", so
  // nothing was held back.
  routing->fail = true;
  Dispatch(dest1, "x");
  EXPECT_TRUE(logs.Contains("failed to get inbound"));
  EXPECT_TRUE(logs.Contains("failed to dispatch request to udp:192.0.2.1:53"));
  routing->fail = false;
  Dispatch(dest1, "y");
  auto out = routing->outbounds.Pop();
  ASSERT_TRUE(out);
  EXPECT_EQ(loop.Run(ReadUplink(out->uplink, 1)), "y");
}

}  // namespace
}  // namespace ze::internet
