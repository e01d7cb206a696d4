/*
 * Picks an outbound tag for a balancing rule. Balancer::PickOutbound asks the outbound manager, as
 * a HandlerSelector, for the tags matching the rule's prefixes. It then returns the override
 * target if one is set, else the strategy's pick, and turns to the fallback tag whenever selection
 * fails or the strategy returns "". BuildBalancer builds one of four strategies: random,
 * round-robin, least ping and least load, which find the observatory through the context given by
 * InjectContext. WeightManager supplies the least-load weights.
 */
#include "app/router/balancer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include <re2/re2.h>

#include "common/serial/typed_message.h"
#include "common/text/text.h"
#include "core/instance.h"

namespace ze::router {
namespace {

// n must be at least 1, which every caller ensures by checking for an empty list first; each
// thread seeds its own engine once.
std::size_t RandomIndex(std::size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Looked up at every pick: an observatory may join the instance after the
// router was built.
std::shared_ptr<extension::Observatory> FindObservatory(const Context& ctx) {
  auto instance = core::FromContext(ctx);
  return instance ? instance->GetFeature<extension::Observatory>() : nullptr;
}

// The current observation, for strategies that cannot pick without one;
// nothing (logged) when there is no observatory or it has no answer.
std::optional<extension::ObservationResult> Observe(const Context& ctx, const char* no_answer) {
  auto obs = FindObservatory(ctx);
  if (!obs) {
    errors::LogError(ctx, "observer is nil");
    return std::nullopt;
  }
  auto result = obs->GetObservation(ctx);
  if (!result) {
    errors::LogInfoInner(ctx, result.error(), no_answer);
    return std::nullopt;
  }
  return std::move(*result);
}

// Random and round-robin pick among the candidates the observatory does not
// report dead; they consult it only when they have a fallback to turn to.
class AliveFilterStrategy : public BalancingStrategy {
 public:
  explicit AliveFilterStrategy(std::string fallback) : fallback_(std::move(fallback)) {}
  void InjectContext(const Context& ctx) override { ctx_ = ctx; }

 protected:
  // Candidates the observation does not mention stay.
  std::vector<std::string> Alive(const std::vector<std::string>& candidates) const {
    // Without a fallback the observatory is never consulted and every candidate stays; with one, a
    // missing observatory or a failed observation also keeps them all. Only a status entry that
    // names the candidate and reports it dead removes it, and the first entry with that tag
    // decides.
    if (fallback_.empty()) return candidates;
    auto obs = FindObservatory(ctx_);
    if (!obs) return candidates;
    auto result = obs->GetObservation(ctx_);
    if (!result) return candidates;
    std::vector<std::string> out;
    for (const auto& c : candidates) {
      auto it = std::find_if(result->status.begin(), result->status.end(),
                             [&](const extension::OutboundStatus& s) { return s.outbound_tag == c; });
      if (it == result->status.end() || it->alive) out.push_back(c);
    }
    return out;
  }

 private:
  std::string fallback_;
  Context ctx_;
};

class RandomStrategy final : public AliveFilterStrategy {
 public:
  using AliveFilterStrategy::AliveFilterStrategy;
  std::string PickOutbound(const std::vector<std::string>& candidates) override {
    auto alive = Alive(candidates);
    // Empty when there are no candidates or all are dead, which sends the balancer to its
    // fallback.
    if (alive.empty()) return {};
    if (alive.size() == 1) return alive.front();
    return alive[RandomIndex(alive.size())];
  }
};

class RoundRobinStrategy final : public AliveFilterStrategy {
 public:
  using AliveFilterStrategy::AliveFilterStrategy;
  std::string PickOutbound(const std::vector<std::string>& candidates) override {
    auto alive = Alive(candidates);
    if (alive.empty()) return {};
    std::lock_guard lock(mu_);
    // The index is shared across calls and taken modulo the current alive count, which can change
    // between calls. With index 2 and alive {a, b, c} the pick is c and the index wraps to 0; had
    // only {a, b} been alive, 2 % 2 would pick a.
    std::string tag = alive[index_ % alive.size()];
    index_ = (index_ + 1) % alive.size();
    return tag;
  }

 private:
  std::mutex mu_;
  std::size_t index_ = 0;
};

class LeastPingStrategy final : public BalancingStrategy, public BalancingPrincipleTarget {
 public:
  void InjectContext(const Context& ctx) override { ctx_ = ctx; }
  std::string PickOutbound(const std::vector<std::string>& candidates) override {
    auto result = Observe(ctx_, "cannot get observer report");
    if (!result) return {};
    std::string best;
    // An entry must be alive, among the candidates and strictly faster than the best so far. Ties
    // keep the entry seen first in the observation, delays of 99999999 or more never win, and no
    // qualifying entry gives "".
    std::int64_t best_delay = 99999999;
    for (const auto& s : result->status) {
      if (!s.alive || s.delay >= best_delay) continue;
      if (std::find(candidates.begin(), candidates.end(), s.outbound_tag) == candidates.end()) continue;
      best = s.outbound_tag;
      best_delay = s.delay;
    }
    return best;
  }
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override {
    // At most one tag, the least-ping pick; an empty list when there is none.
    std::string t = PickOutbound(candidates);
    if (t.empty()) return {};
    return {t};
  }

 private:
  Context ctx_;
};

// One live candidate's ping counts, average, deviation and the cost the ranking sorts by.
struct Node {
  std::string tag;
  std::int64_t all = 0;
  std::int64_t fail = 0;
  std::int64_t average = 0;
  std::int64_t deviation = 0;
  double cost = 0;
};

class LeastLoadStrategy final : public BalancingStrategy, public BalancingPrincipleTarget {
 public:
  // costs_ reads settings_, which works because settings_ is declared, and so initialized, before
  // it; the weights use the default weight 1.
  LeastLoadStrategy(const Context& ctx, pb::StrategyLeastLoadConfig settings)
      : settings_(std::move(settings)),
        costs_(ctx, {settings_.costs().begin(), settings_.costs().end()}) {}
  void InjectContext(const Context& ctx) override { ctx_ = ctx; }
  std::string PickOutbound(const std::vector<std::string>& candidates) override {
    auto selected = Select(candidates);
    if (selected.empty()) return {};
    // Chooses uniformly among the selected nodes, not always the cheapest.
    return selected[RandomIndex(selected.size())].tag;
  }
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override {
    std::vector<std::string> tags;
    for (const auto& n : Select(candidates)) tags.push_back(n.tag);
    return tags;
  }

 private:
  std::vector<Node> Select(const std::vector<std::string>& candidates) {
    auto result = Observe(ctx_, "cannot get observation");
    if (!result) return {};
    std::vector<Node> nodes;
    for (const auto& s : result->status) {
      if (!s.alive) continue;
      if (std::find(candidates.begin(), candidates.end(), s.outbound_tag) == candidates.end()) continue;
      // Delays are milliseconds; maxRTT is nanoseconds.
      if (settings_.maxrtt() != 0 && s.delay * 1000000 >= settings_.maxrtt()) continue;
      Node n;
      n.tag = s.outbound_tag;
      if (s.health_ping) {
        n.all = s.health_ping->all;
        n.fail = s.health_ping->fail;
        n.average = s.health_ping->average;
        n.deviation = s.health_ping->deviation;
      } else {
        n.all = 1;
        n.fail = 1;
        n.average = s.delay * 1000000;
        n.deviation = s.delay * 1000000;
      }
      // Cost is deviation times the square root of the tag's weight: a 20,000,000 ns deviation
      // with weight 4 costs 40,000,000.
      n.cost = static_cast<double>(n.deviation) * std::sqrt(static_cast<double>(costs_.Get(n.tag)));
      nodes.push_back(std::move(n));
    }
    // Cheapest first; ties go to the lower average, fewer failures, more pings, then the smaller
    // tag.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
      if (a.cost != b.cost) return a.cost < b.cost;
      if (a.average != b.average) return a.average < b.average;
      if (a.fail != b.fail) return a.fail < b.fail;
      if (a.all != b.all) return a.all > b.all;
      return a.tag < b.tag;
    });
    if (nodes.empty()) {
      errors::LogInfo(ctx_, "least load: no qualified outbound");
      return {};
    }
    // A non-positive expected count counts as 0; with fewer nodes than expected, all of them are
    // kept.
    const std::size_t expected = settings_.expected() > 0 ? static_cast<std::size_t>(settings_.expected()) : 0;
    if (nodes.size() < expected) return nodes;
    if (settings_.baselines_size() == 0) {
      // Without baselines the cheapest max(expected, 1) nodes remain, so expected 0 still keeps
      // one.
      nodes.resize(std::max<std::size_t>(expected, 1));
      return nodes;
    }
    std::size_t count = 0;
    // Baselines are tried in order, each counting the sorted nodes cheaper than it, until one
    // admits at least expected nodes. With costs {10, 30, 50}, expected 2 and baselines {20, 40}:
    // 20 admits 1, and 40 admits 2 and stops the loop. With expected 0 the first baseline always
    // stops it and may admit none, leaving the result empty.
    for (std::int64_t baseline : settings_.baselines()) {
      std::size_t i = 0;
      while (i < nodes.size() && nodes[i].cost < static_cast<double>(baseline)) ++i;
      count = i;
      if (count >= expected) {
        errors::LogDebug(ctx_, "applied baseline: ", baseline);
        break;
      }
    }
    // If no baseline stopped the loop, the last one's count stands. It is raised to expected when
    // below it: with baselines {20} above, count 1 becomes 2.
    if (expected > 0 && count < expected) count = expected;
    nodes.resize(std::min(count, nodes.size()));
    return nodes;
  }

  pb::StrategyLeastLoadConfig settings_;
  WeightManager costs_;
  Context ctx_;
};

}  // namespace

// re is null for plain substring entries.
struct WeightManager::Entry {
  pb::StrategyWeight weight;
  std::unique_ptr<re2::RE2> re;  // for regexp entries that compile
};

WeightManager::WeightManager(Context ctx, std::vector<pb::StrategyWeight> settings, float default_weight)
    : ctx_(std::move(ctx)), default_weight_(default_weight) {
  for (auto& w : settings) {
    Entry e{std::move(w), nullptr};
    // Regexp entries that do not compile are logged and left out; plain entries are kept as given.
    if (e.weight.regexp()) {
      e.re = std::make_unique<re2::RE2>(e.weight.match(), re2::RE2::Quiet);
      if (!e.re->ok()) {
        errors::LogError(ctx_, "invalid regexp: ", e.weight.match(), "err: ", e.re->error());
        continue;
      }
    }
    settings_.push_back(std::move(e));
  }
}

WeightManager::~WeightManager() = default;

// Each tag is computed once and cached for the manager's life, including tags that got the default
// weight.
float WeightManager::Get(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(tag);
  if (it != cache_.end()) return it->second;
  float w = Compute(tag);
  cache_.emplace(tag, w);
  return w;
}

// The first entry that matches decides, in configured order: regexp entries match anywhere in the
// tag, plain ones as a substring. A positive configured value wins; otherwise the weight is read
// from the matched text. So regexp "x\d+(\.\d+)?" on tag "node-x3.5" gives 3.5, while the plain
// match "x" gives the default. Unmatched tags also get the default.
float WeightManager::Compute(const std::string& tag) const {
  for (const auto& e : settings_) {
    std::string matched;
    if (e.re) {
      re2::StringPiece m;
      if (!e.re->Match(tag, 0, tag.size(), re2::RE2::UNANCHORED, &m, 1)) continue;
      matched = std::string(m);
    } else {
      if (tag.find(e.weight.match()) == std::string::npos) continue;
      matched = e.weight.match();
    }
    if (e.weight.value() > 0) return e.weight.value();
    // The first decimal number in the matched text.
    static const re2::RE2 number(R"((\d+(?:\.\d+)?))");
    re2::StringPiece n;
    if (re2::RE2::PartialMatch(matched, number, &n)) {
      try {
        // stof throws on a number it cannot represent; the catch lets the default weight apply.
        return std::stof(std::string(n));
      } catch (...) {
      }
    }
    // A match without a usable number still decides: the default weight.
    return default_weight_;
  }
  return default_weight_;
}

Result<std::vector<std::string>> Balancer::SelectOutbounds() {
  // Candidates come only from a manager that also implements HandlerSelector, as the app's
  // outbound manager does.
  auto* selector = dynamic_cast<outbound::HandlerSelector*>(ohm_.get());
  if (selector == nullptr) return Fail(errors::New("outbound.Manager is not a HandlerSelector"));
  return selector->Select(selectors_);
}

Result<std::string> Balancer::PickOutbound(const Context& ctx) {
  auto candidates = SelectOutbounds();
  if (!candidates) {
    if (fallback_tag_.empty()) return Fail(std::move(candidates.error()));
    errors::LogInfo(ctx, "fallback to [", fallback_tag_, "], due to error: ", candidates.error().String());
    return fallback_tag_;
  }
  // The override is returned without checking it against the candidates, but only after selection
  // succeeded.
  std::string override_tag = GetOverrideTarget();
  if (!override_tag.empty()) return override_tag;
  std::string tag = strategy_->PickOutbound(*candidates);
  if (!tag.empty()) return tag;
  if (fallback_tag_.empty()) return Fail(errors::New("balancing strategy returns empty tag"));
  errors::LogInfo(ctx, "fallback to [", fallback_tag_, "], due to empty tag returned");
  return fallback_tag_;
}

void Balancer::SetOverrideTarget(std::string tag) {
  std::lock_guard lock(override_mu_);
  override_ = std::move(tag);
}

std::string Balancer::GetOverrideTarget() {
  std::lock_guard lock(override_mu_);
  return override_;
}

Result<std::vector<std::string>> Balancer::GetPrincipleTarget() {
  // Only the least-ping and least-load strategies implement this; random and round-robin get the
  // unsupported error.
  auto* principle = dynamic_cast<BalancingPrincipleTarget*>(strategy_.get());
  if (principle == nullptr) return Fail(errors::New("unsupported GetPrincipleTarget"));
  auto candidates = SelectOutbounds();
  if (!candidates) return Fail(errors::New("unable to select outbounds").Base(std::move(candidates.error())));
  return principle->GetPrincipleTarget(*candidates);
}

Result<std::shared_ptr<Balancer>> BuildBalancer(const Context& ctx, const pb::BalancingRule& rule,
                                                std::shared_ptr<outbound::Manager> ohm) {
  std::unique_ptr<BalancingStrategy> strategy;
  // Strategy names are case-insensitive, and an empty one means random. Only random and
  // round-robin receive the fallback tag, which turns on their alive filtering; the balancer keeps
  // it for every strategy.
  std::string type = text::ToLower(rule.strategy());
  if (type.empty() || type == "random") {
    strategy = std::make_unique<RandomStrategy>(rule.fallback_tag());
  } else if (type == "roundrobin") {
    strategy = std::make_unique<RoundRobinStrategy>(rule.fallback_tag());
  } else if (type == "leastping") {
    strategy = std::make_unique<LeastPingStrategy>();
  } else if (type == "leastload") {
    // The least-load settings must unpack from the rule's typed strategy settings.
    auto settings = serial::GetInstanceAs<pb::StrategyLeastLoadConfig>(rule.strategy_settings());
    if (!settings) return Fail(errors::New("not a StrategyLeastLoadConfig").AtError());
    strategy = std::make_unique<LeastLoadStrategy>(ctx, **settings);
  } else {
    return Fail(errors::New("unrecognized balancer type"));
  }
  std::vector<std::string> selectors(rule.outbound_selector().begin(), rule.outbound_selector().end());
  return std::make_shared<Balancer>(std::move(selectors), std::move(strategy), std::move(ohm),
                                    rule.fallback_tag());
}

}  // namespace ze::router
