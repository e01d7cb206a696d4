/*
 * Tests for inbound handlers built from configs, using an echoing inbound protocol registered for
 * UInt32Value settings whose value is a bit set of the networks it serves. The fixture's
 * TestInstance supplies a policy, stats and a dispatcher that refuses every request. HandlerConfig
 * turns ports, a listen address and that bit set into a handler config, and Build turns it into an
 * always-on handler. Each connection's Process call records its session data in the Recorder, then
 * echoes until the peer stops and counts itself as ended. Tests drive listeners with client
 * sockets from the test thread, then wait on that count, read the records, and check the stats and
 * the released ports.
 */
#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/proxyman/inbound/handler.h"
#include "app/proxyman/inbound/manager.h"
#include "common/buf/io.h"
#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "proxy/proxy.h"
#include "proxyman/env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tcp/support.h"

namespace ze::app::inbound {
namespace {

namespace asio = boost::asio;
namespace pm = ::zirn::app::proxyman;
using testing::ClientSocket;
using testing::Eventually;

// What the protocol saw of each connection.
struct Seen {
  net::Network network;
  session::ID id = 0;
  session::Inbound inbound;
  session::SniffingRequest sniffing;
  // Target of the last outbound in the context. It stays invalid when there is none.
  net::Destination target;
};

// A single process-wide instance, cleared in SetUp. Process runs on the handler's threads while
// the test thread reads, so every access to the list takes the lock.
class Recorder {
 public:
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  void Add(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  // Returns a copy, so callers can inspect it without holding the lock.
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
    // ended is reset together with the list, so each test counts only its own connections.
    ended = 0;
  }
  // Number of Process calls that have finished. Tests poll it with Eventually to learn that a
  // connection has fully closed.
  std::atomic<int> ended{0};

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Echoes streams byte for byte and datagrams one by one. Its settings are a
// bit set of the networks it serves: 1 TCP, 2 UDP, 4 Unix.
class EchoInbound final : public proxy::Inbound {
 public:
  // Bit 1 gives TCP, 2 gives UDP and 4 gives Unix. For example, a mask of 3 yields TCP then UDP.
  explicit EchoInbound(std::uint32_t mask) {
    if (mask & 1) nets_.push_back(net::Network::TCP);
    if (mask & 2) nets_.push_back(net::Network::UDP);
    if (mask & 4) nets_.push_back(net::Network::UNIX);
  }
  std::vector<net::Network> Network() const override { return nets_; }

  asio::awaitable<Status> Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                  std::shared_ptr<routing::Dispatcher>) override {
    // The session data is recorded before any echo, so once a client gets its first reply, its
    // entry is already in the Recorder.
    Seen s;
    s.network = network;
    s.id = session::IDFromContext(ctx);
    if (auto in = session::InboundFromContext(ctx)) s.inbound = *in;
    if (auto c = session::ContentFromContext(ctx)) s.sniffing = c->sniffing_request;
    auto obs = session::OutboundsFromContext(ctx);
    if (!obs.empty()) s.target = obs.back()->target;
    Recorder::Get().Add(s);

    // Datagrams arrive as buffers of one read, and each buffer is written back as one datagram, so
    // message boundaries are kept.
    if (network == net::Network::UDP) {
      auto reader = buf::NewReader(conn);
      for (;;) {
        auto r = co_await reader->ReadMultiBuffer();
        for (auto& b : r.mb) {
          auto bytes = b.Bytes();
          co_await conn->async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                          asio::as_tuple(asio::use_awaitable));
        }
        // Whatever came with an error is still echoed before the loop stops.
        if (r.err) break;
      }
    } else {
      // Streams are echoed in chunks of up to 4096 bytes. async_write sends all n bytes of a chunk
      // before the next read.
      std::array<char, 4096> buf;
      for (;;) {
        auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto [wec, wn] =
            co_await asio::async_write(*conn, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
    }
    // Counted after the loop ends, which happens when the peer closes or the handler shuts the
    // connection.
    ++Recorder::Get().ended;
    // The echo always ends with an error. The tests only look at the ended count.
    co_return Fail(Error::Plain("echo over"));
  }

 private:
  std::vector<net::Network> nets_;
};

void RegisterEcho() {
  // SetUp calls this for every test, and the static makes the registration happen only once per
  // process.
  static const bool once = [] {
    MustRegisterConfig<google::protobuf::UInt32Value>(
        [](const Context&, const google::protobuf::UInt32Value& m) -> Result<ObjectPtr> {
          return std::make_shared<EchoInbound>(m.value());
        });
    return true;
  }();
  (void)once;
}

::zirn::core::InboundHandlerConfig HandlerConfig(const std::string& tag, std::uint32_t networks,
                                                 std::vector<std::pair<int, int>> ranges,
                                                 const std::string& listen = "127.0.0.1") {
  pm::ReceiverConfig r;
  // Each pair becomes a from-to port range, both ends included.
  for (auto [from, to] : ranges) {
    auto* range = r.mutable_port_list()->add_range();
    range->set_from(from);
    range->set_to(to);
  }
  // An empty listen leaves the address unset. A name that does not parse as an IP, such as a
  // socket path, is stored as a domain, and an IP is stored as its raw bytes.
  if (!listen.empty()) {
    auto a = net::ParseAddress(listen);
    if (a.IsDomain()) {
      r.mutable_listen()->set_domain(listen);
    } else {
      auto ip = a.IP();
      r.mutable_listen()->set_ip(std::string(ip.begin(), ip.end()));
    }
  }
  // The value becomes EchoInbound's network mask through the registered creator.
  google::protobuf::UInt32Value p;
  p.set_value(networks);
  ::zirn::core::InboundHandlerConfig c;
  c.set_tag(tag);
  *c.mutable_receiver_settings() = serial::ToTypedMessage(r);
  *c.mutable_proxy_settings() = serial::ToTypedMessage(p);
  return c;
}

class InboundHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterEcho();
    Recorder::Get().Clear();
  }
  // Restores the default UDP flow times that IdleUdpFlowIsClosedByTheCleaner changes.
  void TearDown() override { SetUdpFlowTimesForTest({}); }

  // The failure is recorded, and nullptr is returned both for a build error and for a handler that
  // is not always-on.
  std::shared_ptr<AlwaysOnInboundHandler> Build(const ::zirn::core::InboundHandlerConfig& c) {
    auto h = NewHandler(env.ctx(), c);
    EXPECT_TRUE(h) << (h ? "" : h.error().String());
    if (!h) return nullptr;
    return std::dynamic_pointer_cast<AlwaysOnInboundHandler>(*h);
  }

  // Built per test, so the policy and stats seen by the handlers are fresh each time.
  testing::TestInstance env;
};

TEST_F(InboundHandlerTest, WorkersFollowPortsThenNetworks) {
  // Mask 3 with ports 10000-10002 should give workers ordered by port first, then TCP before UDP
  // for each port.
  auto h = Build(HandlerConfig("w", 3, {{10000, 10002}}));
  ASSERT_TRUE(h);
  std::vector<std::pair<net::Network, int>> got;
  for (const auto& w : h->workers()) got.emplace_back(w->Network(), w->Port().Value());
  std::vector<std::pair<net::Network, int>> want = {
      {net::Network::TCP, 10000}, {net::Network::UDP, 10000}, {net::Network::TCP, 10001},
      {net::Network::UDP, 10001}, {net::Network::TCP, 10002}, {net::Network::UDP, 10002}};
  EXPECT_EQ(got, want);

  // Without ports, only a protocol serving Unix sockets gets a worker.
  EXPECT_TRUE(Build(HandlerConfig("none", 3, {}))->workers().empty());
  ASSERT_EQ(Build(HandlerConfig("unix", 4, {}, "/tmp/x.sock"))->workers().size(), 1u);
}

TEST_F(InboundHandlerTest, BuildErrors) {
  // The error is about the receiver settings, so a StringValue put there fails before the proxy
  // settings are looked at.
  auto c = HandlerConfig("t", 1, {{1, 1}});
  google::protobuf::StringValue not_receiver;
  *c.mutable_receiver_settings() = serial::ToTypedMessage(not_receiver);
  auto h = NewHandler(env.ctx(), c);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().String(), "app/proxyman/inbound: not a ReceiverConfig");
  EXPECT_EQ(h.error().severity(), Severity::Error);

  // A registered setting that makes no inbound protocol.
  c = HandlerConfig("t", 1, {{1, 1}});
  google::protobuf::BoolValue other;
  *c.mutable_proxy_settings() = serial::ToTypedMessage(other);
  // Registered only once per process, since the same registry serves every test.
  if (!IsConfigRegistered("google.protobuf.BoolValue")) {
    MustRegisterConfig<google::protobuf::BoolValue>(
        [](const Context&, const google::protobuf::BoolValue&) -> Result<ObjectPtr> {
          return std::make_shared<Object>();
        });
  }
  h = NewHandler(env.ctx(), c);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "not an inbound proxy.");
}

TEST_F(InboundHandlerTest, TcpConnectionCarriesItsSession) {
  const std::uint16_t port = testing::FreePort();
  auto c = HandlerConfig("in-tcp", 1, {{port, port}});
  // The sniffing settings are copied out of the typed message, changed, and written back.
  pm::ReceiverConfig r;
  ASSERT_TRUE(serial::GetInstanceAs<pm::ReceiverConfig>(c.receiver_settings()));
  r = **serial::GetInstanceAs<pm::ReceiverConfig>(c.receiver_settings());
  r.mutable_sniffing_settings()->set_enabled(true);
  r.mutable_sniffing_settings()->add_destination_override("tls");
  r.mutable_sniffing_settings()->set_route_only(true);
  *c.mutable_receiver_settings() = serial::ToTypedMessage(r);
  // Turning on both stats makes connections come wrapped in a counting connection, whose kind is
  // "stat".
  env.policy->system.Stats.InboundUplink = true;
  env.policy->system.Stats.InboundDownlink = true;

  auto h = Build(c);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Start());
  {
    ClientSocket a(AF_INET, SOCK_STREAM), b(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(a.ConnectLoopback(port));
    ASSERT_TRUE(b.ConnectLoopback(port));
    ASSERT_TRUE(a.Send("hello"));
    EXPECT_EQ(a.Receive(5), "hello");
    ASSERT_TRUE(b.Send("world!"));
    EXPECT_EQ(b.Receive(6), "world!");

    // Both clients have had their echo, so both Process calls have already recorded themselves.
    auto seen = Recorder::Get().All();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
      EXPECT_EQ(s.network, net::Network::TCP);
      EXPECT_NE(s.id, 0u);
      EXPECT_EQ(s.inbound.tag, "in-tcp");
      EXPECT_EQ(s.inbound.gateway, net::TCPDestination(net::LocalHostIP(), net::Port(port)));
      EXPECT_EQ(s.inbound.local, net::TCPDestination(net::LocalHostIP(), net::Port(port)));
      EXPECT_EQ(s.inbound.source.address, net::LocalHostIP());
      EXPECT_TRUE(s.sniffing.enabled);
      EXPECT_TRUE(s.sniffing.route_only);
      EXPECT_EQ(s.sniffing.override_destination_for_protocol, std::vector<std::string>{"tls"});
      EXPECT_FALSE(s.target.IsValid());
      ASSERT_NE(s.inbound.conn, nullptr);
      EXPECT_EQ(s.inbound.conn->kind(), "stat");
    }
    std::set<int> ports = {seen[0].inbound.source.port.Value(), seen[1].inbound.source.port.Value()};
    EXPECT_EQ(ports, (std::set<int>{a.LocalPort(), b.LocalPort()}));
    EXPECT_NE(seen[0].id, seen[1].id);
  }
  // The sockets were closed at the end of the block, and each echo loop ends on the resulting end
  // of stream.
  ASSERT_TRUE(Eventually([] { return Recorder::Get().ended == 2; }));
  // 5 bytes of "hello" plus 6 of "world!" make 11 in each direction.
  EXPECT_EQ(env.stats->Counter("inbound>>>in-tcp>>>traffic>>>uplink")->Value(), 11);
  EXPECT_EQ(env.stats->Counter("inbound>>>in-tcp>>>traffic>>>downlink")->Value(), 11);

  ASSERT_TRUE(h->Close());
  // After Close, the port can be bound again, so the listener was released.
  EXPECT_TRUE(testing::CanBindTcp(port));
}

TEST_F(InboundHandlerTest, UntaggedHandlerHasNoCounters) {
  env.policy->system.Stats.InboundUplink = true;
  const std::uint16_t port = testing::FreePort();
  auto h = Build(HandlerConfig("", 1, {{port, port}}));
  ASSERT_TRUE(h->Start());
  {
    ClientSocket a(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(a.ConnectLoopback(port));
    ASSERT_TRUE(a.Send("x"));
    EXPECT_EQ(a.Receive(1), "x");
  }
  auto seen = Recorder::Get().All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inbound.conn->kind(), "tcp");
  // With no tag, no counters are created even though uplink stats are on, and the connection stays
  // a plain "tcp" one.
  EXPECT_TRUE(env.stats->counters.empty());
  ASSERT_TRUE(h->Close());
}

TEST_F(InboundHandlerTest, FailedStartLeavesNothingListening) {
  // The second of two ports is held by another socket, so the handler's
  // second worker cannot listen after its first one did.
  ClientSocket blocker(AF_INET, SOCK_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which the blocker then holds by listening on it.
  ASSERT_EQ(::bind(blocker.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(blocker.fd(), 1), 0);
  const std::uint16_t busy = blocker.LocalPort();

  for (bool tagged : {true, false}) {
    SCOPED_TRACE(tagged);
    const std::uint16_t first = testing::FreePort();
    auto h = Build(HandlerConfig(tagged ? "busy" : "", 1, {{first, first}, {busy, busy}}));
    ASSERT_TRUE(h);
    Manager m;
    ASSERT_TRUE(m.Start());
    auto st = m.AddHandler(Context(), h);
    ASSERT_FALSE(st);
    // FreePort cannot reserve a port, so if the first listen failed, something else took it and
    // the case is skipped.
    if (st.error().Message() == "failed to listen TCP on " + std::to_string(first)) {
      GTEST_SKIP() << "another program took the free port first";
    }
    EXPECT_EQ(st.error().Message(), "failed to listen TCP on " + std::to_string(busy));
    // The failed handler must not stay registered with the manager.
    EXPECT_TRUE(m.ListHandlers(Context()).empty());
    // The first worker's listener must have been closed again when the second failed.
    EXPECT_TRUE(testing::CanBindTcp(first));
  }
}

TEST_F(InboundHandlerTest, UdpFlowsAreKeyedBySource) {
  const std::uint16_t port = testing::FreePort();
  auto h = Build(HandlerConfig("in-udp", 2, {{port, port}}));
  ASSERT_TRUE(h->Start());
  ClientSocket a(AF_INET, SOCK_DGRAM), b(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(a.SendTo("one", port));
  EXPECT_EQ(a.Recv(), "one");
  ASSERT_TRUE(a.SendTo("two", port));
  EXPECT_EQ(a.Recv(), "two");
  ASSERT_TRUE(b.SendTo("three", port));
  EXPECT_EQ(b.Recv(), "three");

  auto seen = Recorder::Get().All();
  // Two datagrams from a share one flow, and b gets its own, so Process runs twice.
  ASSERT_EQ(seen.size(), 2u) << "one flow per client source";
  for (const auto& s : seen) {
    EXPECT_EQ(s.network, net::Network::UDP);
    EXPECT_EQ(s.inbound.tag, "in-udp");
    EXPECT_EQ(s.inbound.gateway, net::UDPDestination(net::LocalHostIP(), net::Port(port)));
    EXPECT_EQ(s.inbound.source.network, net::Network::UDP);
  }
  // Records are in the order the flows began, a before b.
  EXPECT_EQ(seen[0].inbound.source.port.Value(), a.LocalPort());
  EXPECT_EQ(seen[1].inbound.source.port.Value(), b.LocalPort());
  // Closing the handler ends the flows still open.
  ASSERT_TRUE(h->Close());
  EXPECT_TRUE(Eventually([] { return Recorder::Get().ended == 2; }));
}

TEST_F(InboundHandlerTest, IdleUdpFlowIsClosedByTheCleaner) {
  // Whole seconds count: a limit of 0 closes a flow silent for a second.
  SetUdpFlowTimesForTest({std::chrono::milliseconds(100), std::chrono::seconds(0)});
  const std::uint16_t port = testing::FreePort();
  auto h = Build(HandlerConfig("idle", 2, {{port, port}}));
  ASSERT_TRUE(h->Start());
  ClientSocket a(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(a.SendTo("ping", port));
  EXPECT_EQ(a.Recv(), "ping");
  // The idle flow is closed without the client doing anything, which ends its Process call.
  ASSERT_TRUE(Eventually([] { return Recorder::Get().ended == 1; }));

  // The client's next datagram starts a new flow.
  ASSERT_TRUE(a.SendTo("again", port));
  EXPECT_EQ(a.Recv(), "again");
  // The second flow is recorded as a new connection.
  EXPECT_EQ(Recorder::Get().All().size(), 2u);
  ASSERT_TRUE(h->Close());
}

TEST_F(InboundHandlerTest, UnixSocketWorker) {
  testing::TempDir dir;
  const std::string path = dir.File("in.sock");
  // Mask 4 with no ports gives one worker, listening on the path.
  auto h = Build(HandlerConfig("in-unix", 4, {}, path));
  ASSERT_TRUE(h->Start());
  {
    ClientSocket a(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(a.ConnectUnix(path));
    ASSERT_TRUE(a.Send("over unix"));
    EXPECT_EQ(a.Receive(9), "over unix");
  }
  auto seen = Recorder::Get().All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].network, net::Network::UNIX);
  EXPECT_EQ(seen[0].inbound.gateway, net::UnixDestination(net::DomainAddress(path)));
  ASSERT_TRUE(h->Close());
}

TEST(InboundLoopback, DetectsConnectionsBackToTheWorker) {
  // IsLoopback is true when the destination port equals the worker's port and the address is the
  // listen address, or is local while the worker listens on any address, IPv4 or IPv6.
  const net::Port port(12345);
  struct Case {
    net::Address listen;
    net::Destination dest;
    bool loop;
  };
  const Case cases[] = {
      {net::LocalHostIP(), net::TCPDestination(net::LocalHostIP(), port), true},
      {net::LocalHostIP(), net::TCPDestination(net::LocalHostIP(), net::Port(1)), false},
      {net::LocalHostIP(), net::TCPDestination(net::ParseAddress("10.9.9.9"), port), false},
      {net::AnyIP(), net::TCPDestination(net::LocalHostIP(), port), true},
      {net::AnyIP(), net::TCPDestination(net::LocalHostIP(), net::Port(1)), false},
      // Documentation range: on no interface of any test machine.
      {net::AnyIP(), net::TCPDestination(net::ParseAddress("192.0.2.7"), port), false},
      {net::AnyIPv6(), net::TCPDestination(net::LocalHostIP(), port), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopback(c.listen, port, c.dest), c.loop) << c.listen.String() << " " << c.dest.String();
  }
}

}  // namespace
}  // namespace ze::app::inbound
