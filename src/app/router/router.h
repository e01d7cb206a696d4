// The rule-based router: an ordered list of rules, each a conjunction of
// conditions naming an outbound tag or a balancer.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/router/balancer.h"
#include "app/router/condition.h"
#include "app/router/webhook.h"
#include "features/dns/dns.h"
#include "features/outbound/outbound.h"
#include "features/routing/router.h"
#include "zirn/app/router/config.pb.h"

namespace ze::router {

struct Rule {
  std::string tag;
  std::string rule_tag;
  std::shared_ptr<Balancer> balancer;
  std::unique_ptr<ConditionChan> condition;
  std::shared_ptr<WebhookNotifier> webhook;

  bool Apply(const routing::RoutingContext& ctx) const { return condition->Apply(ctx); }
  // The rule's outbound tag, or the balancer's pick.
  Result<std::string> GetTag(const Context& ctx) const;
};

class Router final : public routing::Router {
 public:
  // Finds the DNS client, outbound manager and dispatcher through the
  // instance in `ctx`, then builds `config`.
  static Result<std::shared_ptr<Router>> New(const Context& ctx, const pb::Config& config);
  // For callers that already hold the features (and tests).
  static Result<std::shared_ptr<Router>> NewWith(const Context& ctx, const pb::Config& config,
                                                 std::shared_ptr<dns::Client> dns,
                                                 std::shared_ptr<outbound::Manager> ohm);
  ~Router() override;

  Status Start() override { return {}; }
  Status Close() override;

  boost::asio::awaitable<Result<std::shared_ptr<routing::Route>>> PickRoute(
      std::shared_ptr<routing::RoutingContext> ctx) override;
  Status AddRule(const serial::TypedMessage& config, bool should_append) override;
  Status RemoveRule(const std::string& tag) override;
  bool RuleExists(const std::string& tag) override;
  std::vector<std::shared_ptr<routing::Route>> ListRule() override;

  // Balancer management.
  Result<std::vector<std::string>> GetPrincipleTarget(const std::string& balancer_tag);
  Status SetOverrideTarget(const std::string& balancer_tag, std::string target);
  Status OverrideBalancer(const std::string& balancer_tag, std::string target);
  Result<std::string> GetOverrideTarget(const std::string& balancer_tag);

 private:
  using RuleList = std::vector<std::shared_ptr<const Rule>>;

  explicit Router(Context ctx) : ctx_(std::move(ctx)) {}
  Status Init(const pb::Config& config, std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> ohm);
  // Builds everything first and swaps it in only when all of it built, so
  // a refused configuration leaves the router as it was.
  Status ReloadRules(const pb::Config& config, bool should_append);
  Result<std::shared_ptr<Rule>> BuildRule(const pb::RoutingRule& rule,
                                          const std::map<std::string, std::shared_ptr<Balancer>>& balancers) const;
  std::shared_ptr<const RuleList> Snapshot() const;
  std::shared_ptr<Balancer> FindBalancer(const std::string& tag) const;

  Context ctx_;
  std::shared_ptr<dns::Client> dns_;
  std::shared_ptr<outbound::Manager> ohm_;
  pb::Config::DomainStrategy domain_strategy_ = pb::Config::AsIs;

  // Serialises rule changes; routing never waits for it.
  std::mutex write_mu_;
  // Set by Close (under write_mu_): later changes would start webhooks
  // that nobody closes.
  bool closed_ = false;
  // Guards the two members below; held only to read or swap them.
  mutable std::shared_mutex mu_;
  // Replaced, never changed in place: routing tasks keep walking the list
  // they took while rules are added or removed.
  std::shared_ptr<const RuleList> rules_ = std::make_shared<const RuleList>();
  std::map<std::string, std::shared_ptr<Balancer>> balancers_;
};

void Register();

}  // namespace ze::router
