/*
 * Holds the routing rules and balancers behind a reader-writer lock and picks, for each request
 * context, the first rule whose conditions match. Rule lists are immutable snapshots: PickRoute
 * and the query methods copy the shared pointer under a shared lock and then work without the
 * lock. Init, AddRule, RemoveRule and Close serialize on write_mu_ and install new state under the
 * exclusive lock. Webhooks of rules that leave the list are closed. Depending on the domain
 * strategy, the context is wrapped so target IPs can be resolved through the DNS client during or
 * after the rule walk.
 */
#include "app/router/router.h"

#include <set>

#include "common/protocol/sniff.h"
#include "common/registry.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "features/routing/dns_context.h"

namespace ze::router {
namespace {

// The chosen rule's answer; routing-context queries go to the context the
// rule was matched with.
class Route final : public routing::Route {
 public:
  // ctx may be null, as ListRule passes; every context getter then returns an empty or default
  // value.
  Route(std::shared_ptr<routing::RoutingContext> ctx, std::string outbound_tag, std::string rule_tag)
      : ctx_(std::move(ctx)), outbound_tag_(std::move(outbound_tag)), rule_tag_(std::move(rule_tag)) {}

  std::string GetOutboundTag() const override { return outbound_tag_; }
  std::string GetRuleTag() const override { return rule_tag_; }
  // No outbound group tags are ever reported.
  std::vector<std::string> GetOutboundGroupTags() const override { return {}; }

  std::string GetInboundTag() const override { return ctx_ ? ctx_->GetInboundTag() : std::string(); }
  std::vector<net::Address> GetSourceIPs() const override { return ctx_ ? ctx_->GetSourceIPs() : Ips(); }
  net::Port GetSourcePort() const override { return ctx_ ? ctx_->GetSourcePort() : net::Port(); }
  std::vector<net::Address> GetTargetIPs() const override { return ctx_ ? ctx_->GetTargetIPs() : Ips(); }
  net::Port GetTargetPort() const override { return ctx_ ? ctx_->GetTargetPort() : net::Port(); }
  std::vector<net::Address> GetLocalIPs() const override { return ctx_ ? ctx_->GetLocalIPs() : Ips(); }
  net::Port GetLocalPort() const override { return ctx_ ? ctx_->GetLocalPort() : net::Port(); }
  std::string GetTargetDomain() const override { return ctx_ ? ctx_->GetTargetDomain() : std::string(); }
  net::Network GetNetwork() const override { return ctx_ ? ctx_->GetNetwork() : net::Network::Unknown; }
  std::string GetProtocol() const override { return ctx_ ? ctx_->GetProtocol() : std::string(); }
  std::string GetUser() const override { return ctx_ ? ctx_->GetUser() : std::string(); }
  net::Port GetVlessRoute() const override { return ctx_ ? ctx_->GetVlessRoute() : net::Port(); }
  std::unordered_map<std::string, std::string> GetAttributes() const override {
    return ctx_ ? ctx_->GetAttributes() : std::unordered_map<std::string, std::string>();
  }
  bool GetSkipDNSResolve() const override { return ctx_ && ctx_->GetSkipDNSResolve(); }

 private:
  static std::vector<net::Address> Ips() { return {}; }
  std::shared_ptr<routing::RoutingContext> ctx_;
  std::string outbound_tag_;
  std::string rule_tag_;
};

void CloseWebhooks(const std::vector<std::shared_ptr<const Rule>>& rules) {
  for (const auto& r : rules) {
    if (r->webhook) r->webhook->Close();
  }
}

// The first matching rule. A rule that asked for target IPs still to be
// resolved is asked again once they are.
boost::asio::awaitable<std::shared_ptr<const Rule>> Walk(std::shared_ptr<const std::vector<std::shared_ptr<const Rule>>> rules,
                                                         std::shared_ptr<routing::RoutingContext> ctx) {
  // Only a resolvable context can hold pending resolution; any other context gets one Apply per
  // rule.
  auto* resolvable = dynamic_cast<routing::ResolvableContext*>(ctx.get());
  for (const auto& rule : *rules) {
    bool matched = rule->Apply(*ctx);
    // A rule that fails while resolution is pending is tried again after Resolve. The later rules
    // then run against the resolved context.
    if (!matched && resolvable != nullptr && resolvable->pending()) {
      co_await resolvable->Resolve();
      matched = rule->Apply(*ctx);
    }
    if (matched) co_return rule;
  }
  co_return nullptr;
}

}  // namespace

// When a balancer is set, it picks the outbound on each call; otherwise the fixed tag is returned.
Result<std::string> Rule::GetTag(const Context& ctx) const {
  if (balancer) return balancer->PickOutbound(ctx);
  return tag;
}

// Init runs inside the callback given to RequireFeatures, which supplies the DNS client, outbound
// manager and dispatcher; the dispatcher is unused. The lambda holds its own copies of r and
// config.
Result<std::shared_ptr<Router>> Router::New(const Context& ctx, const pb::Config& config) {
  auto r = std::shared_ptr<Router>(new Router(ctx));
  auto st = core::RequireFeatures(
      ctx, [r, config](std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> ohm,
                       std::shared_ptr<routing::Dispatcher>) -> Status {
        return r->Init(config, std::move(dns), std::move(ohm));
      });
  if (!st) return Fail(std::move(st.error()));
  return r;
}

// Same as New, but the dependencies are passed in, so Init runs at once.
Result<std::shared_ptr<Router>> Router::NewWith(const Context& ctx, const pb::Config& config,
                                                std::shared_ptr<dns::Client> dns,
                                                std::shared_ptr<outbound::Manager> ohm) {
  auto r = std::shared_ptr<Router>(new Router(ctx));
  if (auto st = r->Init(config, std::move(dns), std::move(ohm)); !st) return Fail(std::move(st.error()));
  return r;
}

Router::~Router() = default;

// The domain strategy is set only here, so later AddRule calls never change it.
Status Router::Init(const pb::Config& config, std::shared_ptr<dns::Client> dns,
                    std::shared_ptr<outbound::Manager> ohm) {
  std::lock_guard write(write_mu_);
  dns_ = std::move(dns);
  ohm_ = std::move(ohm);
  domain_strategy_ = config.domain_strategy();
  return ReloadRules(config, true);
}

// The caller keeps the returned list alive even if a reload swaps rules_ out in the meantime.
std::shared_ptr<const Router::RuleList> Router::Snapshot() const {
  std::shared_lock lock(mu_);
  return rules_;
}

std::shared_ptr<Balancer> Router::FindBalancer(const std::string& tag) const {
  std::shared_lock lock(mu_);
  auto it = balancers_.find(tag);
  return it == balancers_.end() ? nullptr : it->second;
}

// If the balancer lookup fails after a webhook notifier was created, the notifier is closed before
// the error is returned.
Result<std::shared_ptr<Rule>> Router::BuildRule(
    const pb::RoutingRule& rule, const std::map<std::string, std::shared_ptr<Balancer>>& balancers) const {
  auto r = std::make_shared<Rule>();
  r->tag = rule.tag();
  r->rule_tag = rule.rule_tag();
  auto cond = BuildCondition(ctx_, rule);
  if (!cond) return Fail(std::move(cond.error()));
  r->condition = std::move(*cond);
  if (rule.has_webhook() && !rule.webhook().url().empty()) {
    auto hook = WebhookNotifier::New(ctx_, rule.webhook());
    if (!hook) return Fail(std::move(hook.error()));
    r->webhook = std::move(*hook);
  }
  if (rule.target_tag_case() == pb::RoutingRule::kBalancingTag) {
    auto it = balancers.find(rule.balancing_tag());
    if (it == balancers.end()) {
      if (r->webhook) r->webhook->Close();
      return Fail(errors::New("balancer ", rule.balancing_tag(), " not found"));
    }
    r->balancer = it->second;
  }
  return r;
}

// Everything is built into local copies, and shared state changes only at the end, so any failure
// leaves the current rules and balancers as they were. Both callers hold write_mu_, so the copy at
// the start and the swap at the end cannot interleave with another writer.
Status Router::ReloadRules(const pb::Config& config, bool should_append) {
  // Start from what stays: everything when appending, nothing otherwise.
  std::map<std::string, std::shared_ptr<Balancer>> balancers;
  RuleList rules;
  if (should_append) {
    std::shared_lock lock(mu_);
    balancers = balancers_;
    rules = *rules_;
  }
  for (const auto& b : config.balancing_rule()) {
    // In append mode a tag that already exists fails. In replace mode only duplicates within the
    // new config fail.
    if (balancers.contains(b.tag())) return Fail(errors::New("duplicate balancer tag"));
    auto balancer = BuildBalancer(ctx_, b, ohm_);
    if (!balancer) return Fail(std::move(balancer.error()));
    (*balancer)->InjectContext(ctx_);
    balancers.emplace(b.tag(), std::move(*balancer));
  }
  std::set<std::string> rule_tags;
  for (const auto& r : rules) {
    if (!r->rule_tag.empty()) rule_tags.insert(r->rule_tag);
  }
  // Rules from index kept onward are the new ones. discard_new closes only their webhooks, because
  // the kept rules still belong to the live list.
  const std::size_t kept = rules.size();
  auto discard_new = [&] {
    CloseWebhooks(RuleList(rules.begin() + static_cast<std::ptrdiff_t>(kept), rules.end()));
  };
  for (const auto& r : config.rule()) {
    // Rule tags must be unique across kept and new rules; empty tags are exempt.
    if (!r.rule_tag().empty() && rule_tags.contains(r.rule_tag())) {
      discard_new();
      return Fail(errors::New("duplicate ruleTag ", r.rule_tag()));
    }
    auto built = BuildRule(r, balancers);
    if (!built) {
      discard_new();
      return Fail(std::move(built.error()));
    }
    if (!r.rule_tag().empty()) rule_tags.insert(r.rule_tag());
    rules.push_back(std::move(*built));
  }
  std::shared_ptr<const RuleList> old;
  {
    std::unique_lock lock(mu_);
    // Rules and balancers are replaced in the same exclusive section.
    old = std::exchange(rules_, std::make_shared<const RuleList>(std::move(rules)));
    balancers_ = std::move(balancers);
  }
  // In replace mode the whole previous list leaves, so its webhooks are closed after the lock is
  // released. In append mode the old rules carry over and stay open.
  if (!should_append) CloseWebhooks(*old);
  return {};
}

Status Router::AddRule(const serial::TypedMessage& config, bool should_append) {
  auto c = serial::GetInstanceAs<pb::Config>(config);
  if (!c) return Fail(errors::New("AddRule: config type error"));
  std::lock_guard write(write_mu_);
  if (closed_) return Fail(errors::New("router closed"));
  return ReloadRules(**c, should_append);
}

Status Router::RemoveRule(const std::string& tag) {
  if (tag.empty()) return Fail(errors::New("empty tag name!"));
  std::lock_guard write(write_mu_);
  auto current = Snapshot();
  RuleList kept;
  RuleList removed;
  // Every rule with the tag is removed, not only the first. If no rule has the tag, nothing
  // changes and the call succeeds.
  for (const auto& r : *current) (r->rule_tag == tag ? removed : kept).push_back(r);
  if (removed.empty()) return {};
  {
    std::unique_lock lock(mu_);
    rules_ = std::make_shared<const RuleList>(std::move(kept));
  }
  CloseWebhooks(removed);
  return {};
}

bool Router::RuleExists(const std::string& tag) {
  if (tag.empty()) return false;
  auto rules = Snapshot();
  return std::any_of(rules->begin(), rules->end(), [&](const auto& r) { return r->rule_tag == tag; });
}

std::vector<std::shared_ptr<routing::Route>> Router::ListRule() {
  std::vector<std::shared_ptr<routing::Route>> out;
  // These routes carry no context, so their context getters return defaults.
  for (const auto& r : *Snapshot()) out.push_back(std::make_shared<Route>(nullptr, r->tag, r->rule_tag));
  return out;
}

boost::asio::awaitable<Result<std::shared_ptr<routing::Route>>> Router::PickRoute(
    std::shared_ptr<routing::RoutingContext> ctx) {
  auto rules = Snapshot();
  // A context flagged to skip DNS is never wrapped for resolution under either strategy.
  const bool skip = ctx->GetSkipDNSResolve();
  // IpOnDemand wraps the context before the walk, so a rule can trigger resolution partway through
  // it (see Walk).
  if (domain_strategy_ == pb::Config::IpOnDemand && !skip) {
    ctx = std::make_shared<routing::ResolvableContext>(ctx_, ctx, dns_);
  }
  std::shared_ptr<const Rule> rule = co_await Walk(rules, ctx);
  // IpIfNonMatch walks every rule a second time with a resolvable context, but only after no rule
  // matched and only when there is a target domain.
  if (!rule && domain_strategy_ == pb::Config::IpIfNonMatch && !skip && !ctx->GetTargetDomain().empty()) {
    ctx = std::make_shared<routing::ResolvableContext>(ctx_, ctx, dns_);
    rule = co_await Walk(rules, ctx);
  }
  if (!rule) co_return Fail(protocol::NoClue());
  auto tag = rule->GetTag(ctx_);
  if (!tag) co_return Fail(std::move(tag.error()));
  // The webhook fires with the context used for matching and the chosen outbound tag, before the
  // route is returned.
  if (rule->webhook) rule->webhook->Fire(*ctx, *tag);
  co_return std::make_shared<Route>(std::move(ctx), std::move(*tag), rule->rule_tag);
}

// After Close, AddRule fails. PickRoute and RemoveRule do not check closed_.
Status Router::Close() {
  std::lock_guard write(write_mu_);
  closed_ = true;
  CloseWebhooks(*Snapshot());
  return {};
}

Result<std::vector<std::string>> Router::GetPrincipleTarget(const std::string& balancer_tag) {
  auto b = FindBalancer(balancer_tag);
  if (!b) return Fail(errors::New("cannot find tag"));
  return b->GetPrincipleTarget();
}

Status Router::SetOverrideTarget(const std::string& balancer_tag, std::string target) {
  auto b = FindBalancer(balancer_tag);
  if (!b) return Fail(errors::New("cannot find tag"));
  b->SetOverrideTarget(std::move(target));
  return {};
}

// Same as SetOverrideTarget except that the error text names the tag.
Status Router::OverrideBalancer(const std::string& balancer_tag, std::string target) {
  auto b = FindBalancer(balancer_tag);
  if (!b) return Fail(errors::New("balancer '", balancer_tag, "' not found"));
  b->SetOverrideTarget(std::move(target));
  return {};
}

Result<std::string> Router::GetOverrideTarget(const std::string& balancer_tag) {
  auto b = FindBalancer(balancer_tag);
  if (!b) return Fail(errors::New("cannot find tag"));
  return b->GetOverrideTarget();
}

// The registered factory builds through Router::New, so its dependencies come from
// RequireFeatures.
void Register() {
  MustRegisterConfig<pb::Config>([](const Context& ctx, const pb::Config& c) -> Result<ObjectPtr> {
    auto r = Router::New(ctx, c);
    if (!r) return Fail(std::move(r.error()));
    return ObjectPtr(std::move(*r));
  });
}

}  // namespace ze::router
