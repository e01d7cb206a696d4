/*
 * Drives the outbound handler end to end with a test protocol registered for Int32Value settings,
 * whose value picks its behaviour from Mode. Every TestOutbound reports into one process-wide
 * Gate, which the fixture resets before each test. The tests use it to count protocol runs and
 * closes, read the targets the protocol saw, and hold a request open until the gate is opened. The
 * fixture's Start builds the context a dispatcher would give, wires two pipes as the client's side
 * and spawns the handler's Dispatch on a worker. Exchange then writes a payload and reads it back,
 * with LoopbackServer subclasses as real TCP peers that echo or speak the multiplexing protocol.
 */
#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/proxyman/mux/client.h"
#include "app/proxyman/mux/server.h"
#include "app/proxyman/outbound/handler.h"
#include "app/proxyman/outbound/manager.h"
#include "common/buf/io.h"
#include "common/mux/frame.h"
#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "common/signal/done.h"
#include "common/task/spawn.h"
#include "proxyman/env.h"
#include "tcp/support.h"
#include "transport/internet/socket_connection.h"
#include "transport/internet/system_dialer.h"
#include "transport/pipe/pipe.h"

namespace ze::app::outbound {
namespace {

namespace asio = boost::asio;
namespace pm = ::zirn::app::proxyman;
using testing::Eventually;

// The test protocol's behaviour, chosen by its Int32Value setting.
enum Mode : int {
  kRelayToTarget = 0,  // dial the target through the dialer and relay
  kFail = 1,           // fail at once
  kHold = 2,           // wait for the gate, then end
  kRecord = 3,         // note the target and end
  // Values from 1024 up: relay to 127.0.0.1 at that port, whatever the
  // target (a stand-in proxy server).
};

// State shared by every TestOutbound in the process. mu guards open and targets, while the two
// counters are atomic so tests can poll them without the lock.
struct Gate {
  std::mutex mu;
  std::shared_ptr<signal::DoneEvent> open = std::make_shared<signal::DoneEvent>();
  std::vector<net::Destination> targets;
  std::atomic<int> processed{0};
  std::atomic<int> closed{0};
  // Swaps in a fresh event rather than reusing the old one. Otherwise a gate opened by an earlier
  // test would release kHold requests at once.
  void Reset() {
    std::lock_guard lock(mu);
    open = std::make_shared<signal::DoneEvent>();
    targets.clear();
    processed = 0;
    closed = 0;
  }
};
Gate& TheGate() {
  static Gate g;
  return g;
}

// Copies until the reader ends or fails, then closes the writer so the far side sees the end too.
asio::awaitable<void> Pump(std::shared_ptr<buf::Reader> r, std::shared_ptr<buf::Writer> w) {
  (void)co_await buf::Copy(*r, *w);
  (void)w->Close();
}

// Answers flow back in their own task; the request ends when the client's
// side ends, which closes the connection.
asio::awaitable<Status> Relay(buf::Link link, std::shared_ptr<net::Connection> conn) {
  auto ex = co_await asio::this_coro::executor;
  // The downlink runs as its own task on the same executor, while this coroutine carries the
  // uplink.
  task::Spawn(ex, Pump(buf::NewReader(conn), link.writer), "test downlink");
  auto up = buf::NewWriter(conn);
  auto st = co_await buf::Copy(*link.reader, *up);
  (void)conn->Close();
  // A failed copy carries an inner error, which is passed on as the request's failure.
  if (!st) co_return Fail(st.error().error);
  co_return Status{};
}

class TestOutbound final : public proxy::Outbound {
 public:
  explicit TestOutbound(int mode) : mode_(mode) {}
  asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                  std::shared_ptr<internet::Dialer> dialer) override {
    auto& g = TheGate();
    ++g.processed;
    auto obs = session::OutboundsFromContext(ctx);
    // Records the target of the latest outbound entry in the context, or an empty destination when
    // there is none.
    net::Destination target = obs.empty() ? net::Destination() : obs.back()->target;
    {
      std::lock_guard lock(g.mu);
      g.targets.push_back(target);
    }
    if (mode_ == kFail) co_return Fail(Error::Plain("boom"));
    if (mode_ == kRecord) co_return Status{};
    if (mode_ == kHold) {
      std::shared_ptr<signal::DoneEvent> open;
      {
        std::lock_guard lock(g.mu);
        open = g.open;
      }
      // as_tuple turns a wait error into a value instead of an exception, so the request ends
      // normally either way.
      co_await open->AsyncWait(asio::as_tuple(asio::use_awaitable));
      co_return Status{};
    }
    net::Destination dest = target;
    if (mode_ >= 1024) dest = net::TCPDestination(net::LocalHostIP(), net::Port(static_cast<std::uint16_t>(mode_)));
    auto conn = co_await dialer->Dial(ctx, dest);
    if (!conn) co_return Fail(std::move(conn.error()));
    co_return co_await Relay(std::move(link), std::move(*conn));
  }
  Status Close() override {
    ++TheGate().closed;
    return {};
  }

 private:
  int mode_;
};

void RegisterTestOutbound() {
  // The static initialiser makes registration happen once per process, however many tests call
  // this. Each Int32Value config builds a TestOutbound with that value as its mode.
  static const bool once = [] {
    MustRegisterConfig<google::protobuf::Int32Value>(
        [](const Context&, const google::protobuf::Int32Value& m) -> Result<ObjectPtr> {
          return std::make_shared<TestOutbound>(m.value());
        });
    // BoolValue maps to a plain Object, which the BuildRefusals test uses as settings that are not
    // an outbound protocol. It is registered only if nothing else has claimed that type already.
    if (!IsConfigRegistered("google.protobuf.BoolValue")) {
      MustRegisterConfig<google::protobuf::BoolValue>(
          [](const Context&, const google::protobuf::BoolValue&) -> Result<ObjectPtr> {
            return std::make_shared<Object>();
          });
    }
    return true;
  }();
  (void)once;
}

::zirn::core::OutboundHandlerConfig Config(const std::string& tag, int mode,
                                           std::optional<pm::SenderConfig> sender = std::nullopt) {
  ::zirn::core::OutboundHandlerConfig c;
  // Packs the mode into an Int32Value typed message as the proxy settings. Sender settings are
  // added only when given.
  c.set_tag(tag);
  google::protobuf::Int32Value p;
  p.set_value(mode);
  *c.mutable_proxy_settings() = serial::ToTypedMessage(p);
  if (sender) *c.mutable_sender_settings() = serial::ToTypedMessage(*sender);
  return c;
}

void SetIP(::zirn::common::net::IPOrDomain* m, const std::string& text) {
  // Text that parses as a domain, such as origin or srcip, goes into the domain field. An address
  // goes in as raw bytes, 4 for IPv4 or 16 for IPv6.
  auto a = net::ParseAddress(text);
  if (a.IsDomain()) {
    m->set_domain(text);
  } else {
    auto ip = a.IP();
    m->set_ip(std::string(ip.begin(), ip.end()));
  }
}

// Collects the string form of each error reported for one request. The lock is there because
// Dispatch reports from a worker thread while the test reads.
class Tracker final : public session::ErrorTracker {
 public:
  void SubmitError(const Error& err) override {
    std::lock_guard lock(mu);
    errors.push_back(err.String());
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
  std::mutex mu;
  std::vector<std::string> errors;
};

// A TCP server on a worker that serves every connection it accepts with
// `serve`.
class LoopbackServer {
 public:
  using ServeFn = asio::awaitable<void> (*)(std::shared_ptr<net::Connection>);
  // The acceptor lives on a worker's context and binds port 0, so the kernel picks the port, which
  // is read back afterwards.
  explicit LoopbackServer(ServeFn serve) : acceptor_(runtime::Workers().Next()) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    task::Spawn(acceptor_.get_executor(), Accept(&acceptor_, serve, accepted_, done_), "test server");
  }
  ~LoopbackServer() {
    // The close is posted to the acceptor's own executor so it does not race the pending accept.
    // The destructor then waits until the loop has seen the error and set done.
    asio::post(acceptor_.get_executor(), [a = &acceptor_] { a->close(); });
    Eventually([this] { return done_->load(); });
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_->load(); }

 private:
  static asio::awaitable<void> Accept(asio::ip::tcp::acceptor* a, ServeFn serve,
                                      std::shared_ptr<std::atomic<int>> count,
                                      std::shared_ptr<std::atomic<bool>> done) {
    for (;;) {
      // Each accepted socket is placed on the next worker. Any accept error, including the one the
      // destructor's close causes, ends the loop.
      auto [ec, s] = co_await a->async_accept(runtime::Workers().Next(), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      ++*count;
      auto conn = internet::NewTcpConnection(std::move(s));
      task::Spawn(conn->get_executor(), serve(conn), "test server connection");
    }
    *done = true;
  }

  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Held through shared_ptr so the accept coroutine keeps its own references to the counter and
  // the done flag.
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> ServeEcho(std::shared_ptr<net::Connection> c) {
  auto r = buf::NewReader(c);
  auto w = buf::NewWriter(c);
  (void)co_await buf::Copy(*r, *w);
  (void)c->Close();
}

class EchoServer : public LoopbackServer {
 public:
  EchoServer() : LoopbackServer(&ServeEcho) {}
};

class OutboundHandlerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh manager and a test instance whose dispatcher refuses, plus a reset
  // Gate. The registration is already done after the first call.
  void SetUp() override {
    RegisterTestOutbound();
    TheGate().Reset();
    manager = std::make_shared<Manager>();
    env = std::make_unique<testing::TestInstance>(std::make_shared<testing::RefusingDispatcher>(), manager);
  }
  // Clears whatever DNS TargetStrategy installed into the system dialer so later tests dial with
  // the default.
  void TearDown() override { internet::InitSystemDialer(nullptr, nullptr); }

  std::shared_ptr<Handler> Build(const ::zirn::core::OutboundHandlerConfig& c) {
    // On failure the test is marked failed with the error text and null is returned, so callers
    // must check before use.
    auto h = Handler::New(env->ctx(), c);
    EXPECT_TRUE(h) << (h ? "" : h.error().String());
    return h ? *h : nullptr;
  }

  // A request for dest: the context the dispatcher would give, the
  // client's side of the link, and the handler's Dispatch running.
  struct Request {
    Context ctx;
    std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
    std::shared_ptr<pipe::Writer> up;     // the client writes here
    std::shared_ptr<pipe::Reader> down;   // and reads the answers here
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };
  // The context carries one outbound entry whose target and original target are both dest, the
  // request's error tracker and, optionally, an inbound. The handler reads ur and writes dw, so
  // the client writes into up and reads answers from down. finished turns true when Dispatch
  // completes.
  Request Start(const std::shared_ptr<Handler>& h, net::Destination dest,
                std::shared_ptr<session::Inbound> inbound = nullptr) {
    Request r;
    auto ob = std::make_shared<session::Outbound>();
    ob->target = dest;
    ob->original_target = dest;
    r.ctx = session::ContextWithOutbounds(env->ctx(), {ob});
    r.ctx = session::TrackedConnectionError(r.ctx, r.tracker);
    if (inbound) r.ctx = session::ContextWithInbound(r.ctx, inbound);
    auto [ur, uw] = pipe::New();
    auto [dr, dw] = pipe::New();
    r.up = uw;
    r.down = dr;
    auto finished = r.finished;
    task::Spawn(runtime::Workers().Next().get_executor(), h->Dispatch(r.ctx, buf::Link{ur, dw}),
                "test dispatch", [finished] { *finished = true; });
    return r;
  }

  static std::string Exchange(Request& r, const std::string& payload) {
    auto out = testing::RunOnWorker(ExchangeTask(r.up, r.down, payload));
    // <timed out> stands in for the reply when RunOnWorker returns nothing.
    return out ? *out : "<timed out>";
  }
  static asio::awaitable<std::string> ExchangeTask(std::shared_ptr<pipe::Writer> up,
                                                   std::shared_ptr<pipe::Reader> down, std::string payload) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                      payload.size()));
    (void)co_await up->WriteMultiBuffer(std::move(mb));
    std::string got;
    // Reads until at least as many bytes as were sent have arrived. An error ends the loop early
    // and returns the partial text, so a short reply shows up as a mismatch.
    while (got.size() < payload.size()) {
      auto rr = co_await down->ReadMultiBuffer();
      for (auto& b : rr.mb) got.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Bytes().size());
      if (rr.err) break;
    }
    co_return got;
  }

  std::shared_ptr<Manager> manager;
  std::unique_ptr<testing::TestInstance> env;
};

// Each case breaks one rule and must be refused at build time with the exact message.
TEST_F(OutboundHandlerTest, BuildRefusals) {
  struct Case {
    std::string name;
    ::zirn::core::OutboundHandlerConfig config;
    std::string message;
  };
  std::vector<Case> cases;
  {
    auto c = Config("a", kRecord);
    google::protobuf::StringValue wrong;
    *c.mutable_sender_settings() = serial::ToTypedMessage(wrong);
    cases.push_back({"sender of another type", c, "settings is not SenderConfig"});
  }
  {
    auto c = Config("a", kRecord);
    google::protobuf::BoolValue not_outbound;
    *c.mutable_proxy_settings() = serial::ToTypedMessage(not_outbound);
    cases.push_back({"not a protocol", c, "not an outbound handler"});
  }
  auto with_via = [](std::string via, std::string cidr) {
    pm::SenderConfig s;
    SetIP(s.mutable_via(), via);
    s.set_via_cidr(cidr);
    return Config("a", kRecord, s);
  };
  cases.push_back({"v4 prefix too long", with_via("10.0.0.0", "33"), "invalid sendThrough prefix length 33 for 10.0.0.0"});
  cases.push_back({"prefix not a number", with_via("10.0.0.0", "2x"), "invalid sendThrough prefix length 2x for 10.0.0.0"});
  cases.push_back({"negative prefix", with_via("10.0.0.0", "-1"), "invalid sendThrough prefix length -1 for 10.0.0.0"});
  cases.push_back({"v6 prefix too long", with_via("2001:db8::", "129"), "invalid sendThrough prefix length 129 for [2001:db8::]"});
  cases.push_back({"prefix on a name", with_via("origin", "24"), "sendThrough with a prefix length needs an IP address"});
  for (auto& c : cases) {
    auto h = Handler::New(env->ctx(), c.config);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Message(), c.message) << c.name;
  }
  // The largest valid prefixes, 24 of 32 bits for IPv4 and 128 for IPv6, are accepted where 33 and
  // 129 were not.
  EXPECT_TRUE(Handler::New(env->ctx(), with_via("10.0.0.0", "24")));
  EXPECT_TRUE(Handler::New(env->ctx(), with_via("2001:db8::", "128")));
}

// A /24 keeps 10.0.0 and randomises only the last byte. A /32 keeps the whole address. On IPv6 a
// /121 leaves the low 7 bits free, so the last byte stays under 128.
TEST(SendThrough, RandomAddressStaysInItsNetwork) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto a = RandomAddressIn(net::ParseAddress("10.0.0.77"), 24);
    auto ip = a.IP();
    ASSERT_EQ(ip.size(), 4u);
    ASSERT_EQ(ip[0], 10);
    ASSERT_EQ(ip[1], 0);
    ASSERT_EQ(ip[2], 0);
    seen.insert(a.String());
  }
  // 2000 draws from 256 values: every value is all but certain to appear.
  EXPECT_GT(seen.size(), 200u);
  EXPECT_EQ(RandomAddressIn(net::ParseAddress("10.0.0.77"), 32).String(), "10.0.0.77");
  for (int i = 0; i < 200; ++i) {
    auto a = RandomAddressIn(net::ParseAddress("2001:db8::"), 121);
    auto ip = a.IP();
    ASSERT_EQ(ip.size(), 16u);
    EXPECT_EQ(net::IPv6Text(std::span<const std::uint8_t, 16>(ip.data(), 16)).substr(0, 10), "2001:db8::");
    EXPECT_LT(ip[15], 128);
  }
}

// Sets the gateway from the send-through setting. Origin takes the inbound's local IP, srcip takes
// the client's source IP, and a Unix socket inbound gives none. A gateway already present is kept.
// Chaining through another handler or a dialer proxy leaves no gateway at all.
TEST_F(OutboundHandlerTest, SourceAddressChoice) {
  auto inbound = std::make_shared<session::Inbound>();
  inbound->local = net::TCPDestination(net::ParseAddress("192.0.2.1"), net::Port(443));
  inbound->source = net::TCPDestination(net::ParseAddress("198.51.100.9"), net::Port(5000));
  auto unix_inbound = std::make_shared<session::Inbound>();
  unix_inbound->local = net::UnixDestination(net::DomainAddress("/run/x.sock"));

  struct Case {
    std::string name;
    std::string via;
    std::shared_ptr<session::Inbound> inbound;
    std::string proxy_tag;
    std::string dialer_proxy;
    std::string preset;
    std::string want;
  };
  const Case cases[] = {
      {"fixed address", "203.0.113.5", inbound, "", "", "", "203.0.113.5"},
      {"origin", "origin", inbound, "", "", "", "192.0.2.1"},
      {"origin from a Unix socket", "origin", unix_inbound, "", "", "", ""},
      {"srcip", "srcip", inbound, "", "", "", "198.51.100.9"},
      {"already chosen", "203.0.113.5", inbound, "", "", "10.1.1.1", "10.1.1.1"},
      {"chained handler", "203.0.113.5", inbound, "next", "", "", ""},
      {"dialer proxy", "203.0.113.5", inbound, "", "next", "", ""},
  };
  for (const auto& c : cases) {
    pm::SenderConfig s;
    SetIP(s.mutable_via(), c.via);
    if (!c.proxy_tag.empty()) s.mutable_proxy_settings()->set_tag(c.proxy_tag);
    if (!c.dialer_proxy.empty()) s.mutable_stream_settings()->mutable_socket_settings()->set_dialer_proxy(c.dialer_proxy);
    auto h = Build(Config("t", kRecord, s));
    ASSERT_TRUE(h) << c.name;
    session::Outbound ob;
    if (!c.preset.empty()) ob.gateway = net::ParseAddress(c.preset);
    h->SetOutboundGateway(session::ContextWithInbound(Context(), c.inbound), ob);
    EXPECT_EQ(ob.gateway ? ob.gateway.String() : "", c.want) << c.name;
  }
}

TEST_F(OutboundHandlerTest, RelaysThroughItsDialerAndCounts) {
  EchoServer echo;
  env->policy->system.Stats.OutboundUplink = true;
  env->policy->system.Stats.OutboundDownlink = true;
  auto h = Build(Config("out", kRelayToTarget));
  auto r = Start(h, net::TCPDestination(net::LocalHostIP(), net::Port(echo.port())));
  // The payload is 19 bytes, so each direction's counter must read 19 once the echo returns it
  // all.
  EXPECT_EQ(Exchange(r, "through the handler"), "through the handler");
  (void)r.up->Close();
  ASSERT_TRUE(Eventually([&] { return r.finished->load(); }));
  EXPECT_TRUE(r.tracker->Errors().empty());
  EXPECT_EQ(env->stats->Counter("outbound>>>out>>>traffic>>>uplink")->Value(), 19);
  EXPECT_EQ(env->stats->Counter("outbound>>>out>>>traffic>>>downlink")->Value(), 19);
}

TEST_F(OutboundHandlerTest, ProtocolFailureReachesTheOriginator) {
  auto h = Build(Config("out", kFail));
  auto r = Start(h, net::TCPDestination(net::LocalHostIP(), net::Port(9)));
  ASSERT_TRUE(Eventually([&] { return r.finished->load(); }));
  auto errs = r.tracker->Errors();
  ASSERT_EQ(errs.size(), 1u);
  // The protocol's error reaches the tracker wrapped with the handler's own prefix.
  EXPECT_NE(errs[0].find("failed to process outbound traffic > boom"), std::string::npos) << errs[0];
  // The client's side sees the end.
  auto rr = testing::RunOnWorker(r.down->ReadMultiBuffer());
  ASSERT_TRUE(rr);
  EXPECT_TRUE(rr->err.has_value());
}

// The first handler's dial goes through the protocol of the handler tagged next. So two protocol
// runs carry one TCP connection to the echo server.
TEST_F(OutboundHandlerTest, ChainsThroughAnotherHandler) {
  EchoServer echo;
  auto next = Build(Config("next", kRelayToTarget));
  ASSERT_TRUE(manager->AddHandler(Context(), next));
  pm::SenderConfig s;
  s.mutable_proxy_settings()->set_tag("next");
  auto first = Build(Config("first", kRelayToTarget, s));
  auto r = Start(first, net::TCPDestination(net::LocalHostIP(), net::Port(echo.port())));
  EXPECT_EQ(Exchange(r, "two hops"), "two hops");
  (void)r.up->Close();
  ASSERT_TRUE(Eventually([&] { return r.finished->load(); }));
  // Both protocols ran: the first for the request, the chained one for the
  // first one's connection.
  EXPECT_EQ(TheGate().processed, 2);
  EXPECT_EQ(echo.accepted(), 1);

  pm::SenderConfig missing;
  missing.mutable_proxy_settings()->set_tag("absent");
  auto orphan = Build(Config("orphan", kRelayToTarget, missing));
  // The outer value says the task finished on the worker, while the inner one is the dial result.
  // A missing chained handler fails the dial itself.
  auto dialed = testing::RunOnWorker(orphan->Dial(env->ctx(), net::TCPDestination(net::LocalHostIP(), net::Port(1))));
  ASSERT_TRUE(dialed);
  ASSERT_FALSE(*dialed);
  EXPECT_EQ(dialed->error().Message(), "failed to get outbound handler with tag: absent");
}

TEST_F(OutboundHandlerTest, TargetStrategy) {
  auto dns = std::make_shared<testing::FakeDNS>();
  dns->answers["v4.test"] = {"192.0.2.10"};
  dns->answers["v6only.test"] = {"2001:db8::1"};
  // The resolver answers only these two names, v4.test with an IPv4 address and v6only.test with
  // an IPv6 one.
  internet::InitSystemDialer(dns, nullptr);

  struct Case {
    internet::pb::DomainStrategy strategy;
    std::string domain;
    bool reaches_protocol;
    std::string target;
  };
  const Case cases[] = {
      {internet::pb::USE_IP4, "v4.test", true, "tcp:192.0.2.10:80"},
      // Use-strategies fall back to the name; force-strategies end there.
      {internet::pb::USE_IP4, "v6only.test", true, "tcp:v6only.test:80"},
      {internet::pb::FORCE_IP4, "v6only.test", false, ""},
      {internet::pb::AS_IS, "v4.test", true, "tcp:v4.test:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + internet::pb::DomainStrategy_Name(c.strategy));
    TheGate().Reset();
    pm::SenderConfig s;
    s.set_target_strategy(c.strategy);
    auto h = Build(Config("out", kRecord, s));
    auto r = Start(h, net::TCPDestination(net::DomainAddress(c.domain), net::Port(80)));
    ASSERT_TRUE(Eventually([&] { return r.finished->load(); }));
    // A FORCE strategy that cannot resolve ends the request before the protocol runs and reports
    // the resolve error instead.
    EXPECT_EQ(TheGate().processed == 1, c.reaches_protocol);
    if (c.reaches_protocol) {
      std::lock_guard lock(TheGate().mu);
      EXPECT_EQ(TheGate().targets.at(0).String(), c.target);
      EXPECT_TRUE(r.tracker->Errors().empty());
    } else {
      auto errs = r.tracker->Errors();
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_NE(errs[0].find("failed to resolve ip for target v6only.test"), std::string::npos) << errs[0];
    }
  }
}

TEST_F(OutboundHandlerTest, MultiplexingSettings) {
  auto with_mux = [](int concurrency, int zudp, std::string udp443) {
    pm::SenderConfig s;
    auto* m = s.mutable_multiplex_settings();
    m->set_enabled(true);
    m->set_concurrency(concurrency);
    m->set_zudpconcurrency(zudp);
    m->set_zudpproxyudp443(udp443);
    return s;
  };
  // Concurrency 0 still enables the stream client, and a zudp concurrency of 0 builds no ZUDP
  // client.
  auto h = Build(Config("m", kRecord, with_mux(0, 0, "reject")));
  ASSERT_TRUE(h->mux());
  EXPECT_TRUE(h->mux()->Enabled());
  EXPECT_EQ(h->zudp(), nullptr);

  // Concurrency -1 disables the stream client, while a zudp concurrency of 2 builds an enabled
  // ZUDP client.
  h = Build(Config("m", kRecord, with_mux(-1, 2, "reject")));
  EXPECT_FALSE(h->mux()->Enabled());
  ASSERT_TRUE(h->zudp());
  EXPECT_TRUE(h->zudp()->Enabled());

  // A disabled stream client sends TCP straight through the protocol.
  auto r = Start(h, net::TCPDestination(net::LocalHostIP(), net::Port(80)));
  ASSERT_TRUE(Eventually([&] { return r.finished->load(); }));
  EXPECT_EQ(TheGate().processed, 1);

  struct Case {
    std::string rule;
    bool reaches_protocol;
  };
  // With the stream client on and no ZUDP client, UDP to port 443 follows the udp443 rule. Reject
  // fails in the mux path before the protocol runs, while skip hands the request to the protocol.
  for (const Case& c : {Case{"reject", false}, Case{"skip", true}}) {
    SCOPED_TRACE(c.rule);
    TheGate().Reset();
    h = Build(Config("m", kRecord, with_mux(4, 0, c.rule)));
    r = Start(h, net::UDPDestination(net::LocalHostIP(), net::Port(443)));
    ASSERT_TRUE(Eventually([&] { return r.finished->load(); }));
    EXPECT_EQ(TheGate().processed == 1, c.reaches_protocol);
    auto errs = r.tracker->Errors();
    if (c.reaches_protocol) {
      EXPECT_TRUE(errs.empty());
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_NE(errs[0].find("failed to process mux outbound traffic > "), std::string::npos) << errs[0];
      EXPECT_NE(errs[0].find("ZUDP rejected UDP/443 traffic"), std::string::npos) << errs[0];
    }
  }
}

// A server end that speaks the multiplexing protocol on every accepted
// connection, its sessions served by an echoing dispatcher.
class EchoDispatcher final : public routing::Dispatcher {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  asio::awaitable<Result<buf::Link>> Dispatch(Context, net::Destination) override {
    auto [ur, uw] = pipe::New();
    auto [dr, dw] = pipe::New();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, Pump(ur, dw), "test mux echo");
    co_return buf::Link{dr, uw};
  }
  asio::awaitable<Status> DispatchLink(Context, net::Destination, buf::Link link) override {
    (void)co_await buf::Copy(*link.reader, *link.writer);
    (void)link.writer->Close();
    co_return Status{};
  }
};

asio::awaitable<void> ServeMux(std::shared_ptr<net::Connection> c) {
  // The whole accepted connection becomes one mux link, handed over with the marker destination.
  auto server = mux::NewServer(std::make_shared<EchoDispatcher>());
  buf::Link link{buf::NewReader(c), buf::NewWriter(c)};
  (void)co_await server->DispatchLink(Context(), mux::MarkerDestination(), link);
  (void)c->Close();
}

class MuxServer : public LoopbackServer {
 public:
  MuxServer() : LoopbackServer(&ServeMux) {}
};

TEST_F(OutboundHandlerTest, MultiplexedStreamsShareOneConnection) {
  MuxServer server;
  pm::SenderConfig s;
  s.mutable_multiplex_settings()->set_enabled(true);
  s.mutable_multiplex_settings()->set_concurrency(8);
  // The protocol mode is the server's port, so every request is relayed to the mux server whatever
  // its target.
  auto h = Build(Config("mux", server.port(), s));
  std::vector<Request> requests;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(Start(h, net::TCPDestination(net::DomainAddress("site" + std::to_string(i) + ".test"),
                                                    net::Port(80))));
  }
  for (int i = 0; i < 5; ++i) {
    const std::string msg = "stream " + std::to_string(i);
    EXPECT_EQ(Exchange(requests[i], msg), msg);
  }
  // Five streams under a concurrency of 8 must all ride on the single connection the server
  // accepted.
  EXPECT_EQ(server.accepted(), 1);
  for (auto& r : requests) (void)r.up->Close();
  for (auto& r : requests) ASSERT_TRUE(Eventually([&] { return r.finished->load(); }));
  ASSERT_TRUE(h->Close());
}

TEST_F(OutboundHandlerTest, RemovedHandlerClosesWhenItsLastRequestEnds) {
  auto h = Build(Config("busy", kHold));
  ASSERT_TRUE(manager->AddHandler(Context(), h));
  auto r = Start(h, net::TCPDestination(net::LocalHostIP(), net::Port(80)));
  ASSERT_TRUE(Eventually([] { return TheGate().processed == 1; }));
  // Removal with a request still held by the gate must not close the protocol yet.
  ASSERT_TRUE(manager->RemoveHandler(Context(), "busy"));
  EXPECT_EQ(TheGate().closed, 0) << "a request still runs on it";
  {
    std::lock_guard lock(TheGate().mu);
    // Opening the gate ends the held request, after which the retired handler closes.
    TheGate().open->Close();
  }
  ASSERT_TRUE(Eventually([&] { return r.finished->load(); }));
  EXPECT_TRUE(Eventually([] { return TheGate().closed == 1; }));

  // An idle handler closes at once.
  auto idle = Build(Config("idle", kRecord));
  ASSERT_TRUE(manager->AddHandler(Context(), idle));
  ASSERT_TRUE(manager->RemoveHandler(Context(), "idle"));
  // The count of 2 covers the busy handler's earlier close plus this idle one, which closed
  // without any wait.
  EXPECT_EQ(TheGate().closed, 2);
}

}  // namespace
}  // namespace ze::app::outbound
