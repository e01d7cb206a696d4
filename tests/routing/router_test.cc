/*
 * Tests the router built from a protobuf text config: what each rule condition matches, which
 * configs fail to build, rule order, adding and removing rules by tag, domain strategies and their
 * DNS lookups, balancers and their strategies, rule changes during routing, and process matching.
 * The RouterTest fixture owns an io_context, a fake DNS and a fake outbound manager that are
 * shared by every router a test builds. Build parses text into pb::Config and calls
 * Router::NewWith. Pick runs PickRoute to completion on the io_context and reduces the answer to
 * an outbound tag. Each request is written as a Request, which MakeContext turns into a
 * SessionContext with inbound, outbound and content parts.
 */
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include "app/router/router.h"
#include "common/protocol/sniff.h"
#include "common/serial/typed_message.h"
#include "features/extension/observatory.h"
#include "common/platform/process.h"
#include "core/instance.h"
#include "features/routing/session_context.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "routing/fakes.h"

namespace ze::router {
namespace {

using testing::FakeDNS;
using testing::FakeOutboundManager;

// A parse failure is recorded as a non-fatal failure that shows the text. The message is still
// returned, so the test goes on and fails later on whatever the message holds.
pb::Config ParseConfig(const std::string& text) {
  pb::Config c;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
  return c;
}

// The request fields a rule can look at.
struct Request {
  std::string inbound_tag;
  // Cases that leave a field alone rely on these defaults. For example, the port_list range 400 to
  // 500 matches the default target port 443, and the source and local port rules match 1234 and
  // 1080.
  std::string source = "10.0.0.1:1234";
  std::string target = "tcp:example.com:443";
  std::string route_target;
  std::string local = "127.0.0.1:1080";
  std::string protocol;
  std::string user;
  // Zero by default. The vless_route_list case sets 8 to fall inside 7 to 9 and 10 to fall outside
  // it.
  std::uint16_t vless_route = 0;
  std::unordered_map<std::string, std::string> attributes;
  // Copied to content->skip_dns_resolve, which the strategy cases use to forbid lookups.
  bool skip_dns = false;
};

// source and local hold no network, so "tcp:" is prefixed here, while target and route_target
// carry their own. Each parse result is dereferenced, so every string must parse.
std::shared_ptr<routing::SessionContext> MakeContext(const Request& r) {
  auto in = std::make_shared<session::Inbound>();
  in->tag = r.inbound_tag;
  in->source = *net::ParseDestination("tcp:" + r.source);
  in->local = *net::ParseDestination("tcp:" + r.local);
  in->vless_route = net::Port(r.vless_route);
  // With no email there is no user object at all, so the user_email miss case tests a request
  // without a user, not one with an empty email.
  if (!r.user.empty()) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->email = r.user;
    in->user = u;
  }
  auto out = std::make_shared<session::Outbound>();
  out->target = *net::ParseDestination(r.target);
  // route_target is left unset unless given; only the sniffing case sets it.
  if (!r.route_target.empty()) out->route_target = *net::ParseDestination(r.route_target);
  auto content = std::make_shared<session::Content>();
  content->protocol = r.protocol;
  content->attributes = r.attributes;
  content->skip_dns_resolve = r.skip_dns;
  return std::make_shared<routing::SessionContext>(in, out, content);
}

class RouterTest : public ::testing::Test {
 protected:
  // When the build fails, the error is recorded as a non-fatal failure and nullptr is returned, so
  // callers must check the pointer before using it.
  std::shared_ptr<Router> Build(const std::string& text) {
    auto r = Router::NewWith(Context(), ParseConfig(text), dns_, ohm_);
    EXPECT_TRUE(r) << r.error().String();
    return r ? *r : nullptr;
  }
  // The chosen outbound tag, or "" when nothing matched.
  std::string Pick(Router& router, const Request& req) {
    // RunAsync drives io_ until PickRoute finishes. A failed result counts as "no rule matched"
    // only when it is a no-clue error; any other error also fails the test, and both give "".
    auto r = testing::RunAsync(io_, router.PickRoute(MakeContext(req)));
    if (!r) {
      EXPECT_TRUE(protocol::IsNoClue(r.error())) << r.error().String();
      return "";
    }
    return (*r)->GetOutboundTag();
  }

  boost::asio::io_context io_;
  // Shared by every router a test builds. Tests fill dns_->answers and ohm_'s tags before Build,
  // and reset dns_->lookups between cases.
  std::shared_ptr<FakeDNS> dns_ = std::make_shared<FakeDNS>();
  std::shared_ptr<FakeOutboundManager> ohm_ = std::make_shared<FakeOutboundManager>();
};

// One rule per condition kind: what it matches and what it does not.
TEST_F(RouterTest, EachConditionMatchesOnlyItsRequests) {
  // hit and miss each edit a default Request. An empty lambda means the defaults already give that
  // outcome.
  struct Case {
    const char* rule;
    std::function<void(Request&)> hit;
    std::function<void(Request&)> miss;
  };
  std::vector<Case> cases = {
      {R"(inbound_tag: "" inbound_tag: "in")", [](Request& r) { r.inbound_tag = "in"; },
       [](Request& r) { r.inbound_tag = ""; }},
      {"networks: UDP", [](Request& r) { r.target = "udp:1.2.3.4:53"; }, [](Request& r) {}},
      {R"(protocol: "http")", [](Request& r) { r.protocol = "http1"; }, [](Request& r) { r.protocol = "tls"; }},
      {R"(protocol: "tls")", [](Request& r) { r.protocol = "tls"; }, [](Request& r) { r.protocol = ""; }},
      {"port_list { range { From: 400 To: 500 } }", [](Request& r) {},
       [](Request& r) { r.target = "tcp:example.com:80"; }},
      {"source_port_list { range { From: 1234 To: 1234 } }", [](Request& r) {},
       [](Request& r) { r.source = "10.0.0.1:1235"; }},
      {"local_port_list { range { From: 1080 To: 1080 } }", [](Request& r) {},
       [](Request& r) { r.local = "127.0.0.1:1081"; }},
      {"vless_route_list { range { From: 7 To: 9 } }", [](Request& r) { r.vless_route = 8; },
       [](Request& r) { r.vless_route = 10; }},
      {R"(user_email: "a@x" user_email: "regexp:^vip-")", [](Request& r) { r.user = "vip-7"; },
       [](Request& r) { r.user = "a@y"; }},
      {R"(user_email: "a@x")", [](Request& r) { r.user = "a@x"; }, [](Request& r) { r.user = ""; }},
      {R"(attributes { key: "Host" value: "^a\\.b$" })", [](Request& r) { r.attributes = {{"host", "a.b"}}; },
       [](Request& r) { r.attributes = {{"host", "xa.b"}}; }},
      {R"(geoip { cidr { ip: "\x0a\x00\x00\x00" prefix: 8 } })", [](Request& r) { r.target = "tcp:10.9.9.9:1"; },
       [](Request& r) { r.target = "tcp:11.0.0.1:1"; }},
      {R"(source_geoip { cidr { ip: "\x0a\x00\x00\x00" prefix: 8 } })", [](Request& r) {},
       [](Request& r) { r.source = "192.168.1.1:5"; }},
      {R"(local_geoip { cidr { ip: "\x7f\x00\x00\x00" prefix: 8 } })", [](Request& r) {},
       [](Request& r) { r.local = "192.168.1.1:5"; }},
      {R"(domain { type: RootDomain value: "example.com" })", [](Request& r) { r.target = "tcp:WWW.Example.com:1"; },
       [](Request& r) { r.target = "tcp:notexample.com:1"; }},
      // Route-only sniffing: the route target's domain is what routing sees.
      {R"(domain { type: Full value: "sniffed.org" })",
       [](Request& r) {
         // The target is only an IP. The domain is present only as route_target, so the miss
         // request, which has the same IP and no route target, must not match.
         r.target = "tcp:1.2.3.4:443";
         r.route_target = "tcp:sniffed.org:443";
       },
       [](Request& r) { r.target = "tcp:1.2.3.4:443"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each case gets a fresh router holding just its one rule, so cases cannot affect each other.
    auto router = Build(std::string(R"(rule { tag: "out" )") + c.rule + " }");
    ASSERT_NE(router, nullptr);
    Request hit, miss;
    c.hit(hit);
    c.miss(miss);
    EXPECT_EQ(Pick(*router, hit), "out");
    // "" means Pick saw a no-clue error, which is how the router reports that no rule matched.
    EXPECT_EQ(Pick(*router, miss), "");
  }
}

TEST_F(RouterTest, BuildFailures) {
  struct Case {
    const char* config;
    const char* error;
    // Info unless the row sets it. The rules with no effective fields give Warning, and the wrong
    // leastload settings give Error.
    Severity severity = Severity::Info;
  };
  std::vector<Case> cases = {
      {R"(rule { tag: "a" })", "this rule has no effective fields", Severity::Warning},
      // Lists of empty entries are no condition either.
      {R"(rule { tag: "a" inbound_tag: "" protocol: "" })", "this rule has no effective fields", Severity::Warning},
      {R"(rule { tag: "a" attributes { key: "k" value: "(" } })", "missing )"},
      {R"(rule { balancing_tag: "nope" inbound_tag: "x" })", "balancer nope not found"},
      {R"(rule { tag: "a" rule_tag: "t" inbound_tag: "x" } rule { tag: "b" rule_tag: "t" inbound_tag: "y" })",
       "duplicate ruleTag t"},
      {R"(balancing_rule { tag: "b" strategy: "fastest" outbound_selector: "a" })", "unrecognized balancer type"},
      {R"(balancing_rule { tag: "b" strategy: "leastload" outbound_selector: "a" })",
       "not a StrategyLeastLoadConfig", Severity::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Each config must be refused, and the error text must contain the row's fragment.
    auto r = Router::NewWith(Context(), ParseConfig(c.config), dns_, ohm_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
    EXPECT_EQ(r.error().severity(), c.severity);
  }
}

TEST_F(RouterTest, EarlierRuleWinsAndRouteCarriesRuleTag) {
  // The default request, tcp example.com:443, satisfies both rules. Config order decides the
  // winner, and the route carries that rule's rule_tag.
  auto router = Build(R"(
    rule { tag: "first" rule_tag: "r1" port_list { range { From: 443 To: 443 } } }
    rule { tag: "second" rule_tag: "r2" networks: TCP })");
  auto r = testing::RunAsync(io_, router->PickRoute(MakeContext({})));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->GetOutboundTag(), "first");
  EXPECT_EQ((*r)->GetRuleTag(), "r1");
  EXPECT_EQ((*r)->GetTargetDomain(), "example.com");
  // ListRule keeps config order, so index 1 is the second rule.
  auto list = router->ListRule();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->GetOutboundTag(), "second");
  EXPECT_EQ(list[1]->GetRuleTag(), "r2");
}

// Rules change by rule tag; a refused change leaves the router as it was,
// balancers included.
TEST_F(RouterTest, AddAndRemoveRulesByTag) {
  auto router = Build(R"(rule { tag: "old" rule_tag: "keep" networks: TCP })");
  // Wraps the parsed Config as a TypedMessage. append false replaces all existing rules instead of
  // adding to them.
  auto add = [&](const std::string& text, bool append) {
    return router->AddRule(serial::ToTypedMessage(ParseConfig(text)), append);
  };
  // Duplicate rule tag, and a good rule before it in the same request.
  auto st = add(R"(rule { tag: "new" rule_tag: "other" networks: UDP } rule { tag: "x" rule_tag: "keep" networks: TCP })",
                true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "duplicate ruleTag keep");
  // The request is refused as a whole: "other", which came before the duplicate, is not added
  // either.
  EXPECT_FALSE(router->RuleExists("other"));
  // A failing rule after a new balancer: the balancer is not kept either.
  st = add(R"(balancing_rule { tag: "b" outbound_selector: "a" } rule { tag: "y" })", true);
  ASSERT_FALSE(st);
  EXPECT_FALSE(router->GetOverrideTarget("b"));
  EXPECT_EQ(router->ListRule().size(), 1u);

  ASSERT_TRUE(add(R"(rule { tag: "new" rule_tag: "other" networks: UDP })", true));
  EXPECT_TRUE(router->RuleExists("other"));
  EXPECT_EQ(Pick(*router, Request{.target = "udp:1.1.1.1:53"}), "new");

  // Removing a tag that nothing has succeeds and changes nothing.
  ASSERT_TRUE(router->RemoveRule("nothing-has-this"));
  EXPECT_EQ(router->ListRule().size(), 2u);
  ASSERT_TRUE(router->RemoveRule("other"));
  EXPECT_FALSE(router->RuleExists("other"));
  EXPECT_EQ(Pick(*router, Request{.target = "udp:1.1.1.1:53"}), "");
  // An empty tag is refused outright, not treated as a tag that is missing.
  EXPECT_EQ(router->RemoveRule("").error().Message(), "empty tag name!");
  EXPECT_FALSE(router->RuleExists(""));

  // Not appending replaces everything.
  ASSERT_TRUE(add(R"(rule { tag: "only" networks: UDP })", false));
  // Replacing drops the existing "keep" rule.
  EXPECT_FALSE(router->RuleExists("keep"));
  EXPECT_EQ(router->ListRule().size(), 1u);

  // The message is a TypedMessage of RoutingRule rather than Config, so AddRule refuses it by
  // type.
  serial::TypedMessage wrong = serial::ToTypedMessage(pb::RoutingRule());
  EXPECT_EQ(router->AddRule(wrong, true).error().Message(), "AddRule: config type error");

  ASSERT_TRUE(router->Close());
  // After Close, AddRule refuses every request.
  EXPECT_EQ(add(R"(rule { tag: "late" networks: UDP })", true).error().Message(), "router closed");
}

TEST_F(RouterTest, DomainStrategiesResolveOnlyWhenTheyShould) {
  // The only answer the fake DNS has. unknown.test gets no answer and its lookup fails.
  dns_->answers["example.com"] = {"10.1.1.1"};
  const std::string rules = R"(
    rule { tag: "port" port_list { range { From: 8443 To: 8443 } } }
    rule { tag: "by-ip" geoip { cidr { ip: "\x0a\x00\x00\x00" prefix: 8 } } }
    rule { tag: "udp" networks: UDP })";
  // lookups is the number of DNS calls one Pick is expected to make.
  struct Case {
    const char* strategy;
    Request req;
    std::string want;
    int lookups;
  };
  std::vector<Case> cases = {
      {"AsIs", {}, "", 0},
      {"IpIfNonMatch", {}, "by-ip", 1},
      {"IpIfNonMatch", {.skip_dns = true}, "", 0},
      // A rule matched on the first pass: no resolution.
      {"IpIfNonMatch", {.target = "udp:example.com:53"}, "udp", 0},
      // An IP target needs no lookup.
      {"IpIfNonMatch", {.target = "tcp:10.2.2.2:1"}, "by-ip", 0},
      {"IpOnDemand", {}, "by-ip", 1},
      // On demand means only when a rule asks: an earlier rule decided.
      {"IpOnDemand", {.target = "tcp:example.com:8443"}, "port", 0},
      {"IpOnDemand", {.skip_dns = true}, "", 0},
      // Failed lookups fall back to the request's own IPs (none here).
      {"IpOnDemand", {.target = "tcp:unknown.test:1"}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " " + c.req.target);
    // dns_ outlives each router, so its counter must be reset for every case.
    dns_->lookups = 0;
    // rules begins with a newline, so the strategy value stays separate from the first rule.
    auto router = Build(std::string("domain_strategy: ") + c.strategy + rules);
    testing::LogCapture logs;
    EXPECT_EQ(Pick(*router, c.req), c.want);
    EXPECT_EQ(dns_->lookups, c.lookups);
    // Only the unknown.test case is expected to log the failed lookup.
    EXPECT_EQ(logs.Contains("resolve ip for unknown.test > no such host"), c.req.target == "tcp:unknown.test:1");
  }
}

TEST_F(RouterTest, RoundRobinBalancerCyclesOverSelectedTags) {
  // Tags are added out of order, and "b1" does not match the "a" selector.
  ohm_->Add("a2");
  ohm_->Add("a1");
  ohm_->Add("b1");
  ohm_->Add("a3");
  auto router = Build(R"(
    balancing_rule { tag: "lb" outbound_selector: "a" strategy: "RoundRobin" }
    rule { balancing_tag: "lb" networks: TCP })");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Pick(*router, {}));
  // The turns follow the sorted tags a1, a2, a3, not the order of Add, and wrap back to a1 after
  // three.
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "a3", "a1"}));
  // The override forces "b1" even though the selector does not pick it.
  ASSERT_TRUE(router->SetOverrideTarget("lb", "b1"));
  EXPECT_EQ(Pick(*router, {}), "b1");
  EXPECT_EQ(router->SetOverrideTarget("none", "x").error().Message(), "cannot find tag");
  EXPECT_EQ(router->OverrideBalancer("none", "x").error().Message(), "balancer 'none' not found");
  // Round robin does not support GetPrincipleTarget.
  EXPECT_EQ(router->GetPrincipleTarget("lb").error().Message(), "unsupported GetPrincipleTarget");
}

TEST_F(RouterTest, BalancerWithoutCandidatesUsesFallbackOrFails) {
  // ohm_ is empty here, so the "zzz" selector finds no candidates for either balancer.
  auto router = Build(R"(
    balancing_rule { tag: "fb" outbound_selector: "zzz" fallback_tag: "direct" }
    balancing_rule { tag: "nofb" outbound_selector: "zzz" }
    rule { balancing_tag: "fb" networks: TCP }
    rule { balancing_tag: "nofb" networks: UDP })");
  EXPECT_EQ(Pick(*router, {}), "direct");
  // PickRoute is called directly because Pick accepts only no-clue errors, and this error is a
  // different one.
  auto r = testing::RunAsync(io_, router->PickRoute(MakeContext({.target = "udp:1.1.1.1:53"})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "balancing strategy returns empty tag");
}

// Hands back the stored result on every call. Start and Close always succeed.
class FakeObservatory final : public extension::Observatory {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Result<extension::ObservationResult> GetObservation(const Context&) override { return result; }
  extension::ObservationResult result;
};

// Strategies that read health observations find the observatory through
// the instance.
TEST_F(RouterTest, LeastPingAndLeastLoadPickFromObservations) {
  // The observatory is registered on an instance, and the router gets it through core::ToContext;
  // the leastping and leastload strategies find it there.
  auto instance = core::Instance::NewWithContext(Context(), ::zirn::core::Config());
  ASSERT_TRUE(instance);
  auto obs = std::make_shared<FakeObservatory>();
  // "other" does not start with "p-", so no selector here picks it. p-dead is the entry marked
  // false. p-fast has 20 and p-slow has 300, and p-fast is the pick expected from leastping.
  obs->result.status = {{"p-slow", true, 300, {}}, {"p-fast", true, 20, {}}, {"p-dead", false, 1, {}},
                        {"other", true, 1, {}}};
  ASSERT_TRUE((*instance)->AddFeature(obs));
  for (const char* name : {"p-slow", "p-fast", "p-dead", "other"}) ohm_->Add(name);
  // The leastload balancer is built in code because its strategy_settings field is a packed
  // TypedMessage of this config.
  pb::StrategyLeastLoadConfig ll;
  ll.set_expected(1);
  auto config = ParseConfig(R"(
    balancing_rule { tag: "ping" outbound_selector: "p-" strategy: "leastping" }
    balancing_rule { tag: "rr" outbound_selector: "p-" strategy: "roundrobin" fallback_tag: "other" }
    rule { balancing_tag: "rr" inbound_tag: "rr" }
    rule { balancing_tag: "ping" networks: TCP })");
  auto* load = config.add_balancing_rule();
  load->set_tag("load");
  load->add_outbound_selector("p-");
  load->set_strategy("leastload");
  *load->mutable_strategy_settings() = serial::ToTypedMessage(ll);
  auto* rule = config.add_rule();
  rule->set_balancing_tag("load");
  rule->add_networks(::zirn::common::net::UDP);
  auto router = Router::NewWith(core::ToContext(Context(), *instance), config, dns_, ohm_);
  ASSERT_TRUE(router) << router.error().String();
  // The default TCP request goes through the "ping" balancer, and the UDP request below goes
  // through "load".
  EXPECT_EQ(Pick(**router, {}), "p-fast");
  EXPECT_EQ(Pick(**router, {.target = "udp:1.1.1.1:53"}), "p-fast");
  // With a fallback, round robin skips what the observatory reports dead.
  std::vector<std::string> turns;
  for (int i = 0; i < 3; ++i) turns.push_back(Pick(**router, {.inbound_tag = "rr"}));
  // Sorted, the candidates would be p-dead, p-fast and p-slow. With p-dead skipped, the turns
  // alternate between the two live ones.
  EXPECT_EQ(turns, (std::vector<std::string>{"p-fast", "p-slow", "p-fast"}));
  auto principle = (*router)->GetPrincipleTarget("load");
  ASSERT_TRUE(principle);
  // With expected set to 1, leastload reports a single principle target.
  EXPECT_EQ(*principle, (std::vector<std::string>{"p-fast"}));
}

// Rules change under one thread while others keep routing: every answer
// is one that some version of the rule list gives.
TEST_F(RouterTest, RulesChangeWhileRouting) {
  // The base rule handles UDP. The TCP rule "added" is added and removed over and over below.
  auto router = Build(R"(rule { tag: "base" rule_tag: "base" networks: UDP })");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, routed{0};
  std::vector<std::thread> routers;
  for (int t = 0; t < 2; ++t) {
    routers.emplace_back([&] {
      boost::asio::io_context io;
      while (!stop) {
        auto r = testing::RunAsync(io, router->PickRoute(MakeContext({})));
        // A TCP request may find no rule (r is empty) while "tcp" is removed, but any match must
        // be "added".
        if (r && (*r)->GetOutboundTag() != "added") ++bad;
        auto u = testing::RunAsync(io, router->PickRoute(MakeContext({.target = "udp:1.1.1.1:1"})));
        // UDP must always reach "base", whatever happens to the TCP rule.
        if (!u || (*u)->GetOutboundTag() != "base") ++bad;
        ++routed;
      }
    });
  }
  // Keep changing the rules until the routing threads have done real work
  // under the changes, however the threads were scheduled.
  for (int i = 0; i < 300 || routed < 200; ++i) {
    ASSERT_TRUE(router->AddRule(
        serial::ToTypedMessage(ParseConfig(R"(rule { tag: "added" rule_tag: "tcp" networks: TCP })")), true));
    ASSERT_TRUE(router->RemoveRule("tcp"));
  }
  // The routing threads see stop only after the change loop ends, and they must be joined before
  // bad is read.
  stop = true;
  for (auto& t : routers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(RouterTest, ProcessRulesMatchOwnLocalConnectionsOnly) {
  boost::asio::io_context io;
  // A real loopback connection, so that the client's source port belongs to this very process.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  auto self = platform::SelfExecutablePath();
  ASSERT_TRUE(self);
  // The executable's base name, taken after the last '/'.
  std::string name = self->substr(self->rfind('/') + 1);
  const std::string source = "127.0.0.1:" + std::to_string(client.local_endpoint().port());

  testing::LogCapture logs;
  // Four forms of process entry, all expected to match this process: "self/", the name with
  // ".exe", the full path, and the directory with its trailing slash.
  for (const std::string& entry : {std::string("self/"), name + ".exe", *self, self->substr(0, self->rfind('/') + 1)}) {
    SCOPED_TRACE(entry);
    auto router = Build(R"(rule { tag: "proc" process: ")" + entry + R"(" })");
    EXPECT_EQ(Pick(*router, {.source = source}), "proc");
    // Another process's name, and a source that is not this machine.
    EXPECT_EQ(Pick(*router, {.source = "203.0.113.9:4000"}), "");
  }
  auto other = Build(R"(rule { tag: "proc" process: "surely-not-running" })");
  EXPECT_EQ(Pick(*other, {.source = source}), "");
  // A non-matching process name must not produce the lookup-failure log line.
  EXPECT_FALSE(logs.Contains("Unables to find local process name"));
}

}  // namespace
}  // namespace ze::router
