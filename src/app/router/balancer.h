// Balancers: a rule target that picks one of several outbound handlers by
// tag prefix, with a strategy that may read handler health observations.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "features/extension/observatory.h"
#include "features/outbound/outbound.h"
#include "zirn/app/router/config.pb.h"

namespace re2 {
class RE2;
}

namespace ze::router {

namespace pb = ::zirn::app::router;

class BalancingStrategy {
 public:
  virtual ~BalancingStrategy() = default;
  // Gives the strategy the instance context, from which it finds the
  // observatory.
  virtual void InjectContext(const Context& ctx) = 0;
  // One of the candidates; "" when none qualifies.
  virtual std::string PickOutbound(const std::vector<std::string>& candidates) = 0;
};

// Strategies that can name their preferred handlers.
class BalancingPrincipleTarget {
 public:
  virtual ~BalancingPrincipleTarget() = default;
  virtual std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) = 0;
};

// Weights of outbound tags for the least-load cost, cached per tag.
class WeightManager {
 public:
  WeightManager(Context ctx, std::vector<pb::StrategyWeight> settings, float default_weight = 1.0f);
  ~WeightManager();
  float Get(const std::string& tag);

 private:
  struct Entry;
  float Compute(const std::string& tag) const;

  Context ctx_;
  std::vector<Entry> settings_;
  float default_weight_;
  std::mutex mu_;
  std::unordered_map<std::string, float> cache_;
};

class Balancer {
 public:
  Balancer(std::vector<std::string> selectors, std::unique_ptr<BalancingStrategy> strategy,
           std::shared_ptr<outbound::Manager> ohm, std::string fallback_tag)
      : selectors_(std::move(selectors)),
        strategy_(std::move(strategy)),
        ohm_(std::move(ohm)),
        fallback_tag_(std::move(fallback_tag)) {}

  Result<std::string> PickOutbound(const Context& ctx);
  void InjectContext(const Context& ctx) { strategy_->InjectContext(ctx); }
  void SetOverrideTarget(std::string tag);
  std::string GetOverrideTarget();
  // "unsupported GetPrincipleTarget", "unable to select outbounds".
  Result<std::vector<std::string>> GetPrincipleTarget();

 private:
  Result<std::vector<std::string>> SelectOutbounds();

  std::vector<std::string> selectors_;
  std::unique_ptr<BalancingStrategy> strategy_;
  std::shared_ptr<outbound::Manager> ohm_;
  std::string fallback_tag_;
  std::mutex override_mu_;
  std::string override_;
};

// "unrecognized balancer type", "not a StrategyLeastLoadConfig".
Result<std::shared_ptr<Balancer>> BuildBalancer(const Context& ctx, const pb::BalancingRule& rule,
                                                std::shared_ptr<outbound::Manager> ohm);

}  // namespace ze::router
