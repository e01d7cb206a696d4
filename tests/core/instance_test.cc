/*
 * Drives the core instance through its lifecycle: building features from configuration, resolving
 * feature dependencies through callbacks, starting and closing features in order, adding features
 * while it runs, carrying the instance inside contexts, and reading the cone switch from the
 * environment. Scripted fake features stand in for the managers, and each test reads their call
 * counters and errors back after calling the instance. RegisterFakes must run before an instance
 * is built from proxyman configurations so that those configurations resolve to fakes, and the
 * fixture calls it in SetUp.
 */
#include <gtest/gtest.h>

#include "app/log/log.h"
#include "app/policy/policy.h"
#include "app/router/router.h"
#include "common/log/log.h"
#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "core/instance.h"
#include "features/dns/dns.h"
#include "features/inbound/inbound.h"
#include "features/outbound/outbound.h"
#include "features/policy/policy.h"
#include "features/routing/dispatcher.h"
#include "features/routing/router.h"
#include "features/stats/stats.h"
#include "infra/conf/config.h"
#include "support/log_capture.h"
#include "zirn/app/dispatcher/config.pb.h"
#include "zirn/app/policy/config.pb.h"
#include "zirn/app/proxyman/config.pb.h"
#include "zirn/app/router/config.pb.h"
#include "zirn/common/serial/typed_message.pb.h"

namespace ze::core {
namespace {

// A feature whose Start/Close results and calls are scripted by the test.
template <class Kind>
class Fake : public Kind {
 public:
  explicit Fake(std::string name) : name_(std::move(name)) {}
  // Every call is counted, a failing one too, so a test can tell whether the instance reached this
  // feature. A set start_error becomes a plain error whose String() is exactly the text, as the "e
  // broke" expectation shows.
  Status Start() override {
    ++starts;
    if (start_error) return Fail(Error::Plain(*start_error));
    return {};
  }
  // Mirrors Start: the call is counted first, then close_error, if set, is returned as the
  // failure.
  Status Close() override {
    ++closes;
    if (close_error) return Fail(Error::Plain(*close_error));
    return {};
  }
  std::string name_;
  int starts = 0;
  int closes = 0;
  // Must be set before the feature is handed to the instance, because a running instance starts a
  // feature as soon as it is added.
  std::optional<std::string> start_error;
  std::optional<std::string> close_error;
};

// Both dispatch calls always fail, so this fake serves only lifecycle checks and lookups by
// feature type.
class FakeDispatcher : public Fake<routing::Dispatcher> {
 public:
  using Fake::Fake;
  boost::asio::awaitable<Result<buf::Link>> Dispatch(Context, net::Destination) override {
    co_return Fail(Error::Plain("fake"));
  }
  boost::asio::awaitable<Status> DispatchLink(Context, net::Destination, buf::Link) override {
    co_return Fail(Error::Plain("fake"));
  }
};

// Route picking always fails, rule edits succeed with no effect, no rule ever exists and the rule
// list is always empty.
class FakeRouter : public Fake<routing::Router> {
 public:
  using Fake::Fake;
  boost::asio::awaitable<Result<std::shared_ptr<routing::Route>>> PickRoute(
      std::shared_ptr<routing::RoutingContext>) override {
    co_return Fail(Error::Plain("no"));
  }
  Status AddRule(const serial::TypedMessage&, bool) override { return {}; }
  Status RemoveRule(const std::string&) override { return {}; }
  bool RuleExists(const std::string&) override { return false; }
  std::vector<std::shared_ptr<routing::Route>> ListRule() override { return {}; }
};

// Handler lookup always fails, and adding or removing a handler succeeds without storing anything.
class FakeInboundManager : public Fake<inbound::Manager> {
 public:
  using Fake::Fake;
  Result<std::shared_ptr<inbound::Handler>> GetHandler(const Context&, const std::string&) override {
    return Fail(Error::Plain("none"));
  }
  Status AddHandler(const Context&, std::shared_ptr<inbound::Handler>) override { return {}; }
  Status RemoveHandler(const Context&, const std::string&) override { return {}; }
  std::vector<std::shared_ptr<inbound::Handler>> ListHandlers(const Context&) override { return {}; }
};

// Unlike the inbound fake, lookups return nullptr rather than an error.
class FakeOutboundManager : public Fake<outbound::Manager> {
 public:
  using Fake::Fake;
  std::shared_ptr<outbound::Handler> GetHandler(const std::string&) override { return nullptr; }
  std::shared_ptr<outbound::Handler> GetDefaultHandler() override { return nullptr; }
  Status AddHandler(const Context&, std::shared_ptr<outbound::Handler>) override { return {}; }
  Status RemoveHandler(const Context&, const std::string&) override { return {}; }
  std::vector<std::shared_ptr<outbound::Handler>> ListHandlers(const Context&) override { return {}; }
};

// The registry is process-wide and a second registration of a name fails, as the registry test
// shows, so call_once keeps repeated SetUp calls from registering twice.
void RegisterFakes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only where nothing real is registered yet: the fakes stand in for
    // features that other parts of the engine provide.
    if (!IsConfigRegistered("zirn.app.proxyman.InboundConfig")) {
      MustRegisterConfig<::zirn::app::proxyman::InboundConfig>(
          [](const Context&, const auto&) -> Result<ObjectPtr> {
            return std::make_shared<FakeInboundManager>("inbound");
          });
    }
    if (!IsConfigRegistered("zirn.app.proxyman.OutboundConfig")) {
      MustRegisterConfig<::zirn::app::proxyman::OutboundConfig>(
          [](const Context&, const auto&) -> Result<ObjectPtr> {
            return std::make_shared<FakeOutboundManager>("outbound");
          });
    }
  });
}

// Packs m as a typed message and appends it to the app list; the default argument is an empty
// message, which asks for the feature with its default settings.
template <class M>
void AddApp(pb::Config& c, const M& m = M()) {
  *c.add_app() = serial::ToTypedMessage(m);
}

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFakes();
  }
};

// The agent's start-up document (a log and an empty routing section) gives
// log, dispatcher, inbound manager, outbound manager and router, and the
// kernel adds the three defaults it lacks.
TEST_F(InstanceTest, StartUpDocumentEndsWithEightFeaturesInOrder) {
  // Building the log feature installs a new process-wide log handler, so the current one is kept
  // here and restored at the end for later tests.
  auto previous = log::CurrentHandler();
  auto doc = conf::DecodeJSONConfig(R"({
    "log": {"access": "none", "error": "none", "loglevel": "warning"},
    "routing": {"domainStrategy": "as_is", "rules": []}
  })");
  ASSERT_TRUE(doc) << doc.error().String();
  // Decoding the JSON and building the protobuf configuration are separate steps, and each failure
  // is reported with its own error text.
  auto typed = doc->Build();
  ASSERT_TRUE(typed) << typed.error().String();
  auto inst = Instance::NewWithContext(Context(), *typed);
  ASSERT_TRUE(inst) << inst.error().String();
  auto features = (*inst)->Features();
  std::vector<FeatureType> kinds;
  for (auto& f : features) kinds.push_back(f->Type());
  // The five configured features come first in document order, then the three defaults are
  // appended as DNS client, policy manager and stats manager.
  EXPECT_EQ(kinds, (std::vector<FeatureType>{
                       app::log::Instance::StaticType(), routing::Dispatcher::StaticType(),
                       inbound::Manager::StaticType(), outbound::Manager::StaticType(),
                       routing::Router::StaticType(), dns::Client::StaticType(),
                       ze::policy::Manager::StaticType(), stats::Manager::StaticType()}));
  // The configured router is kept; no default router is added.
  EXPECT_NE(std::dynamic_pointer_cast<router::Router>((*inst)->GetFeature<routing::Router>()), nullptr);
  // Closed before the old handler is restored, so the log feature shuts down while its own handler
  // is still in place.
  ASSERT_TRUE((*inst)->Close());
  log::RegisterHandler(previous);
}

TEST_F(InstanceTest, MissingRequiredDependencyFailsInitialisation) {
  pb::Config c;
  AddApp<::zirn::app::dispatcher::Config>(c);  // needs an outbound manager
  auto inst = Instance::NewWithContext(Context(), c);
  // No outbound manager is configured, so dependency resolution fails while the instance is being
  // built, before any Start.
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().String(), "core: not all dependencies are resolved.");
}

TEST_F(InstanceTest, OptionalDependencyMayStayPendingAndRequiredRunsAtOnceWhenPresent) {
  // An empty configuration still receives the three default features, so the DNS client and stats
  // manager requested below already exist.
  auto inst = Instance::NewWithContext(Context(), pb::Config());
  ASSERT_TRUE(inst);
  int optional_runs = 0, immediate_runs = 0;
  // The true flag marks the dependency optional: with no outbound manager present the callback
  // waits instead of failing the call.
  ASSERT_TRUE((*inst)->RequireFeatures(
      [&](std::shared_ptr<outbound::Manager>) { ++optional_runs; }, true));
  ASSERT_TRUE((*inst)->RequireFeatures(
      [&](std::shared_ptr<dns::Client>, std::shared_ptr<stats::Manager>) { ++immediate_runs; },
      false));
  EXPECT_EQ(immediate_runs, 1);
  EXPECT_EQ(optional_runs, 0);
  // Adding the missing manager completes the pending request, and the callback runs exactly once.
  auto st = (*inst)->AddFeature(std::make_shared<FakeOutboundManager>("late"));
  ASSERT_TRUE(st);
  EXPECT_EQ(optional_runs, 1);
  // The callback's error is what AddFeature reports.
  ASSERT_TRUE((*inst)->RequireFeatures(
      [&](std::shared_ptr<inbound::Manager>) -> Status { return Fail(Error::Plain("cb failed")); },
      false));
  // Adding an inbound manager runs the waiting callback, which fails.
  auto st2 = (*inst)->AddFeature(std::make_shared<FakeInboundManager>("late-in"));
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().String(), "cb failed");
}

TEST_F(InstanceTest, StartStopsAtFirstFailure) {
  testing::LogCapture capture;
  auto inst = Instance::NewWithContext(Context(), pb::Config());
  ASSERT_TRUE(inst);
  auto e = std::make_shared<FakeDispatcher>("e");
  auto f = std::make_shared<FakeRouter>("f");
  e->start_error = "e broke";
  ASSERT_TRUE((*inst)->AddFeature(e));
  ASSERT_TRUE((*inst)->AddFeature(f));
  // Features start in the order they were added, so e fails first and f is never started.
  auto st = (*inst)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "e broke");
  EXPECT_EQ(f->starts, 0);
  // The test expects the instance to count as running even though Start failed.
  EXPECT_TRUE((*inst)->IsRunning());
  // The start announcement is logged only after every feature has started.
  EXPECT_FALSE(capture.Contains("started"));
}

TEST_F(InstanceTest, StartAnnouncesItselfAndCloseCombinesEveryFailure) {
  testing::LogCapture capture;
  auto inst = Instance::NewWithContext(Context(), pb::Config());
  ASSERT_TRUE(inst);
  auto a = std::make_shared<FakeDispatcher>("a");
  auto b = std::make_shared<FakeInboundManager>("b");
  auto c = std::make_shared<FakeOutboundManager>("c");
  a->close_error = "a";
  c->close_error = "c";
  // Added in the order a, b, c, which is also the order in which they close.
  for (auto f : std::vector<std::shared_ptr<Feature>>{a, b, c}) ASSERT_TRUE((*inst)->AddFeature(f));
  ASSERT_TRUE((*inst)->Start());
  EXPECT_TRUE(capture.Contains("[Warning] core: Zirn 26.3.27 started"));
  auto closed = (*inst)->Close();
  ASSERT_FALSE(closed);
  // Close does not stop at a failure; the failures' texts are joined in feature order after the
  // prefix, so "a" and "c" give "ac".
  EXPECT_EQ(closed.error().String(), "core: failed to close all features > ac");
  EXPECT_EQ(b->closes, 1) << "Close goes on past a failure";
  EXPECT_FALSE((*inst)->IsRunning());
}

TEST_F(InstanceTest, FeatureAddedWhileRunningIsStartedListedAndClosed) {
  auto inst = Instance::NewWithContext(Context(), pb::Config());
  ASSERT_TRUE(inst);
  // Started with only the default features, so each later AddFeature starts its feature
  // immediately.
  ASSERT_TRUE((*inst)->Start());
  auto bad = std::make_shared<FakeDispatcher>("bad");
  bad->start_error = "no port";
  auto st = (*inst)->AddFeature(bad);
  ASSERT_FALSE(st) << "a start failure must not be reported as success";
  // The start error is wrapped with a prefix and the feature is not kept, so a lookup by type
  // still finds no dispatcher.
  EXPECT_EQ(st.error().String(), "core: failed to start feature > no port");
  EXPECT_EQ((*inst)->GetFeature<routing::Dispatcher>(), nullptr);

  auto good = std::make_shared<FakeDispatcher>("good");
  ASSERT_TRUE((*inst)->AddFeature(good));
  // Started once, by AddFeature; Close later closes it once.
  EXPECT_EQ(good->starts, 1);
  EXPECT_EQ((*inst)->GetFeature<routing::Dispatcher>(), good);
  ASSERT_TRUE((*inst)->Close());
  EXPECT_EQ(good->closes, 1);
}

TEST_F(InstanceTest, InstanceTravelsInContextsWithoutKeepingItAlive) {
  std::weak_ptr<Instance> weak;
  {
    auto inst = Instance::NewWithContext(Context(), pb::Config());
    ASSERT_TRUE(inst);
    // Links the instance into a fresh context; reading it back yields the same pointer.
    Context ctx = ToContext(Context(), *inst);
    EXPECT_EQ(FromContext(ctx), *inst);
    // Linking an instance that the context already carries gives back an equal context instead of
    // adding a second link.
    EXPECT_TRUE(ToContext(ctx, *inst) == ctx) << "no new link when the instance is already there";
    static constexpr ContextKey<int> kOther{"other"};
    // Detaching drops ordinary values such as kOther but keeps the instance link.
    Context detached = ToBackgroundDetachedContext(ctx.With(kOther, 3));
    EXPECT_EQ(FromContext(detached), *inst);
    EXPECT_EQ(detached.Get(kOther), nullptr);
    weak = *inst;
  }
  // The weak pointer expires once the block ends, so nothing that the instance or its contexts
  // retain keeps the instance alive.
  EXPECT_TRUE(weak.expired());
}

TEST(Cone, OnlyTheExactTextTrueDisablesIt) {
  struct Case {
    const char* dotted;
    const char* upper;
    bool cone;
  };
  // Each case gives the dotted variable, the upper-case variable and the expected cone flag. When
  // set, the dotted variable decides alone, so "false" there beats "true" in the other. Only the
  // exact lowercase "true" disables cone; "TRUE" and "1" leave it on.
  const Case cases[] = {
      {nullptr, nullptr, true}, {nullptr, "true", false}, {nullptr, "TRUE", true},
      {nullptr, "1", true},     {"true", nullptr, false}, {"false", "true", true},
  };
  for (const auto& c : cases) {
    // The overwrite flag of 1 makes each case replace the value left by the previous case.
    if (c.dotted) ::setenv("zirn.cone.disabled", c.dotted, 1); else ::unsetenv("zirn.cone.disabled");
    if (c.upper) ::setenv("ZIRN_CONE_DISABLED", c.upper, 1); else ::unsetenv("ZIRN_CONE_DISABLED");
    // A new instance is built after each case's variables are set, so its context shows the flag
    // for that case.
    auto inst = Instance::NewWithContext(Context(), pb::Config());
    ASSERT_TRUE(inst);
    EXPECT_EQ(ze::session::ConeFromContext((*inst)->context()), c.cone)
        << (c.dotted ? c.dotted : "-") << " / " << (c.upper ? c.upper : "-");
  }
  ::unsetenv("zirn.cone.disabled");
  ::unsetenv("ZIRN_CONE_DISABLED");
}

}  // namespace
}  // namespace ze::core
