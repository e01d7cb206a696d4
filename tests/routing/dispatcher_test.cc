/*
 * Drives DefaultDispatcher end to end against the fake outbounds, DNS and stats from
 * routing/fakes.h, and also checks the Sniff pass on its own. The fixture runs an io_context on a
 * worker thread. Each test calls Init to build a router from text-format rules plus a fresh
 * dispatcher, then uses Await to run dispatcher coroutines on that thread while the test thread
 * blocks on their futures. Requests carry an inbound and an access record built by Request.
 * Handlers answer through their serve hook, and Drain collects what flows back, so the chosen
 * handler, logs, outbound targets and stats can be checked once each link ends.
 */
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "app/dispatcher/dispatcher.h"
#include "app/dispatcher/sniffer.h"
#include "app/router/router.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "common/task/tokens.h"
#include "routing/fakes.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "transport/pipe/pipe.h"

namespace ze::dispatcher {
namespace {

namespace asio = boost::asio;
using testing::FakeOutboundManager;
using testing::RecordingHandler;

// A TLS record holding a client hello that names `host`.
std::vector<std::uint8_t> ClientHello(const std::string& host) {
  std::vector<std::uint8_t> sni;
  // Writes n as two bytes, high byte first; only the low 16 bits are kept, so each length must
  // stay under 65536.
  auto put16 = [](std::vector<std::uint8_t>& v, std::size_t n) {
    v.push_back(static_cast<std::uint8_t>(n >> 8));
    v.push_back(static_cast<std::uint8_t>(n));
  };
  // server_name extension: list length, type 0, name length, name.
  std::vector<std::uint8_t> ext = {0, 0};
  // The extension data length also covers the list-length field: 2 + (n + 3), which is 20 for the
  // 15-byte name used below.
  put16(ext, host.size() + 5);
  // The list length covers the name-length field (2), the type byte (1) and the name, so a 15-byte
  // name gives 18.
  put16(ext, host.size() + 3);
  ext.push_back(0);
  put16(ext, host.size());
  ext.insert(ext.end(), host.begin(), host.end());
  std::vector<std::uint8_t> body = {3, 3};
  body.resize(body.size() + 32, 7);         // random
  body.push_back(0);                        // session id
  body.insert(body.end(), {0, 2, 0x13, 1});  // one cipher suite
  body.insert(body.end(), {1, 0});           // compression
  // The extensions block is prefixed by its total size, 24 bytes for a 15-byte name: two leading
  // zero bytes, the two lengths, the type byte, the name-length field and the name.
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  // The handshake length takes three bytes: the 0 pushed here is the high byte and put16 writes
  // the low two, so it is correct only while the body is under 65536 bytes.
  std::vector<std::uint8_t> hs = {1, 0};
  put16(hs, body.size());
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<std::uint8_t> rec = {22, 3, 1};
  // The record header ends with the two-byte length of the whole handshake message that follows.
  put16(rec, hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// A policy that turns on per-user uplink, downlink and online tracking at every level, so the
// dispatcher registers counters and an online map in FakeStats; its other methods do nothing.
class StatsPolicy final : public policy::Manager {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  policy::Session ForLevel(std::uint32_t) override {
    auto s = policy::SessionDefault();
    s.Stats.UserUplink = s.Stats.UserDownlink = s.Stats.UserOnline = true;
    return s;
  }
  policy::System ForSystem() override { return {}; }
};

// Runs the engine side on its own thread so the test can block on results.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard keeps run() from returning while no work is queued, so the thread lives until
    // TearDown.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the guard lets run() return once queued work is done; without it, join would block
    // forever.
    guard_.reset();
    thread_.join();
  }

  // Builds the router and a fresh dispatcher over the current ohm_ and stats_, so any test that
  // replaces ohm_ must call this afterwards. An ASSERT failure here returns only from Init, not
  // from the calling test.
  void Init(const std::string& rules, std::shared_ptr<policy::Manager> policy = policy::NewDefaultManager()) {
    ::zirn::app::router::Config c;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(rules, &c));
    auto r = router::Router::NewWith(Context(), c, std::make_shared<testing::FakeDNS>(), ohm_);
    ASSERT_TRUE(r) << r.error().String();
    dispatcher_ = std::make_shared<DefaultDispatcher>();
    dispatcher_->Init(ohm_, *r, std::move(policy), stats_);
  }

  template <class T>
  T Await(asio::awaitable<T> task) {
    // Runs the task on the engine thread and blocks the caller on its future, and get() rethrows
    // anything the task throws. Calling this from the engine thread itself would deadlock.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // A request from inbound "in" (or none) with an access record.
  Context Request(const std::string& inbound_tag, const std::string& email = "") {
    auto in = std::make_shared<session::Inbound>();
    in->tag = inbound_tag;
    in->source = *net::ParseDestination("tcp:10.0.0.1:1234");
    // With an empty email the inbound gets no user, so there is no user whose stats could be
    // tracked.
    if (!email.empty()) {
      auto u = std::make_shared<protocol::MemoryUser>();
      u->email = email;
      in->user = u;
    }
    auto access = std::make_shared<log::AccessMessage>();
    access->from = "10.0.0.1:1234";
    access->to = "tcp:1.2.3.4:443";
    access->status = "accepted";
    access->email = email;
    return log::ContextWithAccessMessage(session::ContextWithInbound(Context(), in), access);
  }

  // Everything the inbound side reads until the link ends.
  static asio::awaitable<std::string> Drain(std::shared_ptr<buf::Reader> reader) {
    std::string out;
    // Appends every chunk, including data that arrives together with the final error. The first
    // error marks the end of the link and ends the loop.
    for (;;) {
      auto r = co_await reader->ReadMultiBuffer();
      out += r.mb.String();
      buf::ReleaseMulti(r.mb);
      if (r.err) co_return out;
    }
  }

  // A handler that answers "reply" and ends its side.
  static void Answer(RecordingHandler& h) {
    // Closing the writer is what lets the inbound side's Drain return; without it the test would
    // wait forever.
    h.serve = [](Context, buf::Link link) -> asio::awaitable<void> {
      co_await link.writer->WriteMultiBuffer(buf::FromString("reply"));
      (void)link.writer->Close();
    };
  }

  asio::io_context io_;
  // Declared after io_ so that io_ already exists when this is built from its executor; it is an
  // optional so that TearDown can release it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::thread thread_;
  // Replaced for each case in the table tests, so Init must run after every replacement.
  std::shared_ptr<FakeOutboundManager> ohm_ = std::make_shared<FakeOutboundManager>();
  std::shared_ptr<testing::FakeStats> stats_ = std::make_shared<testing::FakeStats>();
  std::shared_ptr<DefaultDispatcher> dispatcher_;
};

// Which handler serves the request, what is logged, and the detour the
// access record shows.
TEST_F(DispatcherTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::vector<std::string> handlers;  // the first is the default
    std::string rules;
    std::string forced;
    std::string inbound_tag;
    std::string served_by;  // "" when the link is closed
    std::string log;
    std::string detour;  // "" when no access line is expected
  };
  const std::string dest = "tcp:1.2.3.4:443";
  // A forced tag outranks the rules. A missing target, whether forced or routed, closes the link
  // with nothing served and no access line. In the detour text, ==> marks a forced tag, -> a rule
  // hit and >> the default; with no inbound tag only the outbound tag shows.
  std::vector<Case> cases = {
      {"forced missing", {"def"}, "", "ghost", "in", "", "non existing tag for platform initialized detour: ghost", ""},
      {"forced", {"def", "f"}, R"(rule { tag: "def" networks: TCP })", "f", "in", "f",
       "taking platform initialized detour [f] for [" + dest + "]", "[in ==> f]"},
      {"routed missing", {"def"}, R"(rule { tag: "ghost" networks: TCP })", "", "in", "",
       "non existing outTag: ghost", ""},
      {"routed with rule tag", {"def", "r"}, R"(rule { tag: "r" rule_tag: "rt" networks: TCP })", "", "in", "r",
       "Hit route rule: [rt] so taking detour [r] for [" + dest + "]", "[in -> r]"},
      {"routed", {"def", "r"}, R"(rule { tag: "r" networks: TCP })", "", "in", "r",
       "taking detour [r] for [" + dest + "]", "[in -> r]"},
      {"no match", {"def", "r"}, R"(rule { tag: "r" networks: UDP })", "", "in", "def", "default route for " + dest,
       "[in >> def]"},
      {"no default", {}, R"(rule { tag: "r" networks: UDP })", "", "in", "", "default outbound handler not exist", ""},
      {"no inbound tag", {"def", "r"}, R"(rule { tag: "r" networks: TCP })", "", "", "r", "", "[r]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, so handler order starts over and the first tag listed is
    // again the default.
    ohm_ = std::make_shared<FakeOutboundManager>();
    std::map<std::string, std::shared_ptr<RecordingHandler>> handlers;
    for (const auto& t : c.handlers) {
      handlers[t] = ohm_->Add(t);
      Answer(*handlers[t]);
    }
    Init(c.rules);
    // Capture starts after Init, so only the lines from this dispatch are checked.
    testing::LogCapture logs;
    Context ctx = Request(c.inbound_tag);
    if (!c.forced.empty()) ctx = session::SetForcedOutboundTagToContext(ctx, c.forced);
    auto link = Await(dispatcher_->Dispatch(ctx, *net::ParseDestination(dest)));
    // Dispatch returns a link even when no handler is found; that case shows up as an empty Drain.
    ASSERT_TRUE(link);
    std::string got = Await(Drain(link->reader));
    for (const auto& [tag, h] : handlers) {
      // Every other handler must have seen nothing, which catches a request sent to more than one
      // handler.
      EXPECT_EQ(h->contexts.size(), tag == c.served_by ? 1u : 0u) << tag;
    }
    EXPECT_EQ(got, c.served_by.empty() ? "" : "reply");
    if (!c.log.empty()) EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    if (c.detour.empty()) {
      EXPECT_FALSE(logs.Contains("from 10.0.0.1:1234 accepted"));
    } else {
      EXPECT_TRUE(logs.Contains("from 10.0.0.1:1234 accepted " + dest + " " + c.detour)) << c.detour;
    }
    if (!c.served_by.empty()) {
      // The last outbound entry in the served context is the one filled for this hop.
      auto outbounds = session::OutboundsFromContext(handlers[c.served_by]->contexts[0]);
      EXPECT_EQ(outbounds.back()->tag, c.served_by);
      // The forced tag is used once: later dispatches route normally.
      auto content = session::ContentFromContext(handlers[c.served_by]->contexts[0]);
      EXPECT_EQ(content->Attribute(std::string(session::kForcedOutboundTagAttribute)), "");
    }
  }
}

// Sniffing a TLS client hello: what it changes, what it leaves alone, and
// that the sniffed bytes still reach the outbound. Routing is by domain, so
// the route target is what routing sees in route-only mode.
TEST_F(DispatcherTest, SniffedServerNameOverridesTarget) {
  struct Case {
    const char* name;
    std::vector<std::string> override_for;
    std::vector<std::string> exclude;
    bool route_only;
    bool metadata_only;
    bool via_link;
    std::string want_target;
    std::string want_route_target;
    std::string want_handler;
  };
  const std::string ip = "tcp:1.2.3.4:443";
  const std::string sni = "tcp:SNI.example.org:443";
  std::vector<Case> cases = {
      // The name is used as sent.
      {"override", {"tls"}, {}, false, false, false, sni, "", "sni-out"},
      {"route only", {"tls"}, {}, true, false, false, ip, sni, "sni-out"},
      {"through DispatchLink", {"tls"}, {}, false, false, true, sni, "", "sni-out"},
      {"other protocol", {"http"}, {}, false, false, false, ip, "", "def"},
      // Plain exclusions compare with the lower-cased name.
      {"excluded", {"tls"}, {"other.org", "sni.example.org"}, false, false, false, ip, "", "def"},
      {"excluded by regexp", {"tls"}, {"regexp:(", "regexp:example\\.org$"}, false, false, false, ip, "", "def"},
      // No metadata sniffer knows anything: nothing changes, nothing is read.
      {"metadata only", {"tls"}, {}, false, true, false, ip, "", "def"},
  };
  // The hello names SNI.example.org in mixed case, while the rule and the exclusions use lower
  // case, so the cases show which comparisons lower-case the name.
  const auto hello = ClientHello("SNI.example.org");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ohm_ = std::make_shared<FakeOutboundManager>();
    // A fresh promise for each case. record sets it exactly once, so each handler must be
    // dispatched once and read once.
    std::promise<std::pair<std::string, Context>> received;
    auto record = [&received](Context ctx, buf::Link link) -> asio::awaitable<void> {
      auto r = co_await link.reader->ReadMultiBuffer();
      received.set_value({r.mb.String(), ctx});
      buf::ReleaseMulti(r.mb);
      (void)link.writer->Close();
    };
    ohm_->Add("def")->serve = record;
    ohm_->Add("sni-out")->serve = record;
    // The request destination is an IP, so only a sniffed name can match this rule.
    Init(R"(rule { tag: "sni-out" domain { type: Full value: "sni.example.org" } })");
    auto content = std::make_shared<session::Content>();
    content->sniffing_request.enabled = true;
    content->sniffing_request.override_destination_for_protocol = c.override_for;
    content->sniffing_request.exclude_for_domain = c.exclude;
    content->sniffing_request.route_only = c.route_only;
    content->sniffing_request.metadata_only = c.metadata_only;
    Context ctx = session::ContextWithContent(Request("in"), content);
    // The up pipe carries bytes from inbound to outbound and the down pipe the reverse.
    // DispatchLink gets up_r and down_w, and the test keeps the other two ends.
    auto [up_r, up_w] = pipe::New();
    auto [down_r, down_w] = pipe::New();
    Await(up_w->WriteMultiBuffer(buf::FromBytesCopy(hello)));
    std::future<Status> linked;
    std::shared_ptr<buf::Reader> inbound_reader = down_r;
    if (c.via_link) {
      // DispatchLink runs until the handler finishes, so it is spawned rather than awaited while
      // the test waits on the handler.
      linked = asio::co_spawn(io_, dispatcher_->DispatchLink(ctx, *net::ParseDestination(ip),
                                                             buf::Link{up_r, down_w}),
                              asio::use_future);
    } else {
      auto link = Await(dispatcher_->Dispatch(ctx, *net::ParseDestination(ip)));
      ASSERT_TRUE(link);
      Await(link->writer->WriteMultiBuffer(buf::FromBytesCopy(hello)));
      inbound_reader = link->reader;
    }
    auto [got, served_ctx] = received.get_future().get();
    // The handler must receive the very bytes that sniffing consumed, which shows the read-ahead
    // is replayed.
    EXPECT_EQ(got, std::string(hello.begin(), hello.end()));
    Await(Drain(inbound_reader));
    if (c.via_link) EXPECT_TRUE(linked.get());
    auto ob = session::OutboundsFromContext(served_ctx).back();
    EXPECT_EQ(ob->tag, c.want_handler);
    // The protocol is recorded even when the override does not apply (the other-protocol and
    // excluded cases), but stays empty in metadata-only mode.
    EXPECT_EQ(content->protocol, c.metadata_only ? "" : "tls");
    EXPECT_EQ(ob->target.String(), c.want_target);
    // route_target stays invalid unless route-only mode gives the sniffed name to routing alone.
    EXPECT_EQ(ob->route_target.IsValid() ? ob->route_target.String() : "", c.want_route_target);
    // The original target keeps the requested IP in every case.
    EXPECT_EQ(ob->original_target.String(), ip);
  }
}

// A client that says nothing is routed on its destination once the
// sniffing budget runs out; what it sends afterwards arrives intact.
TEST_F(DispatcherTest, SilentClientIsRoutedAndLaterBytesArrive) {
  auto h = ohm_->Add("def");
  std::promise<void> routed;
  std::promise<std::string> received;
  h->serve = [&](Context, buf::Link link) -> asio::awaitable<void> {
    // Set before the handler's first read, so it shows routing went ahead without any client
    // bytes.
    routed.set_value();
    auto r = co_await link.reader->ReadMultiBuffer();
    received.set_value(r.mb.String());
    buf::ReleaseMulti(r.mb);
    (void)link.writer->Close();
  };
  Init("");
  auto content = std::make_shared<session::Content>();
  content->sniffing_request.enabled = true;
  content->sniffing_request.override_destination_for_protocol = {"tls", "http"};
  auto link = Await(dispatcher_->Dispatch(session::ContextWithContent(Request("in"), content),
                                          *net::ParseDestination("tcp:1.2.3.4:80")));
  ASSERT_TRUE(link);
  // Returns once the sniffing budget ran out with nothing read and the default handler was chosen.
  routed.get_future().get();
  Await(link->writer->WriteMultiBuffer(buf::FromString("late bytes")));
  EXPECT_EQ(received.get_future().get(), "late bytes");
  // Nothing was sniffed, so the target stays the requested address.
  EXPECT_EQ(content->protocol, "");
  EXPECT_EQ(session::OutboundsFromContext(h->contexts[0]).back()->target.String(), "tcp:1.2.3.4:80");
  Await(Drain(link->reader));
}

TEST_F(DispatcherTest, UserTrafficIsCountedAndOnlineWhileConnected) {
  auto h = ohm_->Add("def");
  std::promise<std::vector<std::string>> online_during;
  h->serve = [&](Context, buf::Link link) -> asio::awaitable<void> {
    // Taken while the handler runs and before any bytes move, to show the user's source IP is
    // listed during the connection.
    online_during.set_value(stats_->GetOnlineMap("user>>>u@x>>>online")->List());
    auto r = co_await link.reader->ReadMultiBuffer();
    buf::ReleaseMulti(r.mb);
    co_await link.writer->WriteMultiBuffer(buf::FromString("0123456789"));
    (void)link.writer->Close();
  };
  Init("", std::make_shared<StatsPolicy>());
  auto link = Await(dispatcher_->Dispatch(Request("in", "u@x"), *net::ParseDestination("tcp:1.2.3.4:80")));
  ASSERT_TRUE(link);
  Await(link->writer->WriteMultiBuffer(buf::FromString("abc")));
  EXPECT_EQ(Await(Drain(link->reader)), "0123456789");
  EXPECT_EQ(online_during.get_future().get(), std::vector<std::string>{"10.0.0.1"});
  // Uplink counts the 3 bytes of "abc", downlink the 10 digits.
  EXPECT_EQ(stats_->Counter("user>>>u@x>>>traffic>>>uplink")->Value(), 3);
  EXPECT_EQ(stats_->Counter("user>>>u@x>>>traffic>>>downlink")->Value(), 10);
  // The routing task ends right after the handler; give it that moment.
  for (int i = 0; i < 1000 && stats_->GetOnlineMap("user>>>u@x>>>online")->Count() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stats_->GetOnlineMap("user>>>u@x>>>online")->Count(), 0);
}

// DispatchLink serves a caller's link and returns when the handler does.
TEST_F(DispatcherTest, DispatchLinkReturnsWhenHandlerEnds) {
  auto h = ohm_->Add("def");
  Answer(*h);
  Init("", std::make_shared<StatsPolicy>());
  auto [up_r, up_w] = pipe::New();
  auto [down_r, down_w] = pipe::New();
  // The uplink is filled and closed up front, so the handler's single read gets "xyz" and the link
  // has a clear end.
  Await(up_w->WriteMultiBuffer(buf::FromString("xyz")));
  (void)up_w->Close();
  // Replaces the Answer hook set above; this handler reads before replying, so uplink bytes are
  // counted too.
  h->serve = [](Context, buf::Link link) -> asio::awaitable<void> {
    auto r = co_await link.reader->ReadMultiBuffer();
    buf::ReleaseMulti(r.mb);
    co_await link.writer->WriteMultiBuffer(buf::FromString("reply"));
    (void)link.writer->Close();
  };
  auto st = Await(dispatcher_->DispatchLink(Request("in", "u@x"), *net::ParseDestination("tcp:1.2.3.4:80"),
                                            buf::Link{up_r, down_w}));
  ASSERT_TRUE(st);
  EXPECT_EQ(h->contexts.size(), 1u);
  EXPECT_EQ(Await(Drain(down_r)), "reply");
  // Counts 3 bytes of "xyz" up and 5 of "reply" down; the online map is already empty because
  // DispatchLink returns only after the handler does.
  EXPECT_EQ(stats_->Counter("user>>>u@x>>>traffic>>>uplink")->Value(), 3);
  EXPECT_EQ(stats_->Counter("user>>>u@x>>>traffic>>>downlink")->Value(), 5);
  EXPECT_EQ(stats_->GetOnlineMap("user>>>u@x>>>online")->Count(), 0);

  // A default-constructed destination is invalid and is refused with an error status.
  auto bad = Await(dispatcher_->DispatchLink(Request("in"), net::Destination{}, buf::Link{up_r, down_w}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Dispatcher: Invalid destination.");
  // Both entries refuse it the same way; one bad request never ends the
  // process.
  auto bad_pipe = Await(dispatcher_->Dispatch(Request("in"), net::Destination{}));
  ASSERT_FALSE(bad_pipe);
  EXPECT_EQ(bad_pipe.error().Message(), "Dispatcher: Invalid destination.");
}

// Hands out one scripted chunk per read, then times out.
class ScriptedReader final : public buf::TimeoutReader {
 public:
  explicit ScriptedReader(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Both reads ignore any timeout and return the next chunk at once.
  buf::Task<buf::ReadResult> ReadMultiBuffer() override { co_return Next(); }
  buf::Task<buf::ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds) override { co_return Next(); }

 private:
  buf::ReadResult Next() {
    // After the last chunk every read fails with the timeout error, which the silent case sees as
    // "IO timeout".
    if (next_ == chunks_.size()) return {{}, errors::Timeout()};
    return {buf::FromString(chunks_[next_++]), std::nullopt};
  }
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// A sniff result with a fixed protocol and domain, so a successful pass shows up as Protocol()
// returning "named".
struct Named : protocol::SniffResult {
  std::string Protocol() const override { return "named"; }
  std::string Domain() const override { return "d"; }
};

// The sniffing pass on its own: attempts, need-more-data, the read-ahead.
TEST(SnifferPass, AttemptsNeedMoreDataAndReadAhead) {
  asio::io_context io;
  using Fn = std::function<Result<SniffResultPtr>(std::span<const std::uint8_t>)>;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Fn fn;
    std::string want;  // protocol, or the error text
    int calls;
  };
  std::vector<Case> cases = {
      // Two no-clue answers end the pass before the budget is used up.
      {"no clue twice", {"a", "b", "c"}, [](auto) -> Result<SniffResultPtr> { return Fail(protocol::NoClue()); },
       "timeout on sniffing", 2},
      // Need-more-data does not count: the pass keeps reading.
      {"need more data", {"x", "y", "z"},
       [](std::span<const std::uint8_t> b) -> Result<SniffResultPtr> {
         // Each call sees all bytes read so far: one byte after "x", two after "xy", three after
         // "xyz", so the third call succeeds.
         if (b.size() < 3) return Fail(protocol::NeedMoreData());
         return SniffResultPtr(std::make_shared<Named>());
       },
       "named", 3},
      // A sniffer that rejects the bytes leaves nobody.
      {"rejected", {"x"}, [](auto) -> Result<SniffResultPtr> { return Fail(Error::Plain("not mine")); },
       "unknown content", 1},
      // A read that fails ends the pass with that error.
      {"silent", {}, [](auto) -> Result<SniffResultPtr> { return Fail(protocol::NoClue()); }, "IO timeout", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Sniff calls this with its context to build a Sniffer that has one TCP entry, which counts
    // its calls before delegating to the case's function.
    auto make = [&](const Context& ctx) {
      return Sniffer(ctx, {{[&](const Context&, std::span<const std::uint8_t> b) {
                              ++calls;
                              return c.fn(b);
                            },
                            false, net::Network::TCP}});
    };
    // The CachedReader keeps what Sniff reads so those bytes can be handed out again afterwards.
    auto cached = std::make_shared<CachedReader>(std::make_shared<ScriptedReader>(c.chunks));
    auto res = testing::RunAsync(io, Sniff(Context(), cached, false, net::Network::TCP, make));
    EXPECT_EQ(res ? (*res)->Protocol() : res.error().Message(), c.want);
    EXPECT_EQ(calls, c.calls);
    // What was read ahead comes out first, in one piece.
    std::string ahead;
    // One chunk is read per sniffer call, capped by the chunks available: two for "no clue twice",
    // three for "need more data", one for "rejected" and none for "silent".
    for (int i = 0; i < c.calls && i < static_cast<int>(c.chunks.size()); ++i) ahead += c.chunks[i];
    auto first = testing::RunAsync(io, cached->ReadMultiBuffer());
    // The first read after sniffing returns all the cached bytes in one piece, for example "xyz"
    // in the need-more-data case.
    EXPECT_EQ(first.mb.String(), ahead.empty() ? "" : ahead);
    buf::ReleaseMulti(first.mb);
  }
}

}  // namespace
}  // namespace ze::dispatcher
