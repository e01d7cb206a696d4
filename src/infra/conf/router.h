// The "routing" section: rules, balancers and the pattern syntax of their
// domain and IP lists.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/duration.h"
#include "infra/conf/geodata.h"
#include "infra/conf/loader.h"
#include "zirn/app/router/config.pb.h"

namespace ze::conf {

using GeoIPEntries = google::protobuf::RepeatedPtrField<::zirn::app::router::GeoIP>;

// "strategy" of a balancer: the type name and its settings, kept as written
// until the type is known.
struct StrategyConfig {
  std::string type;
  json::Value settings;

  Status DecodeJSON(const json::Value& v);
};

struct BalancingRule {
  std::string tag;
  StringList selectors;
  StrategyConfig strategy;
  std::string fallback_tag;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::app::router::BalancingRule> Build() const;
};

// One entry of "costs" of the least-load strategy.
struct StrategyWeight {
  bool regexp = false;
  std::string match;
  double value = 0;

  Status DecodeJSON(const json::Value& v);
};

// "settings" of the "leastload" strategy.
class StrategyLeastLoadConfig final : public Buildable {
 public:
  std::vector<StrategyWeight> costs;
  std::vector<Duration> baselines;
  std::int32_t expected = 0;
  Duration max_rtt;
  double tolerance = 0;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.app.router.StrategyLeastLoadConfig.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Strategy settings by lower-case type name: id key "type", settings key
// "settings".
const JSONConfigLoader& StrategyConfigLoader();

struct RouterConfig {
  std::optional<std::string> domain_strategy;
  // Kept as written; each rule is parsed on its own when built.
  std::vector<json::Value> rules;
  std::vector<BalancingRule> balancers;

  Status DecodeJSON(const json::Value& v);
  // Rules in order, then balancers in order; the first failure ends the
  // build and nothing of it is returned.
  Result<::zirn::app::router::Config> Build() const;
};

// Lower-cased "ipifnonmatch" and "ipondemand"; anything else is AsIs.
::zirn::app::router::Config::DomainStrategy ParseDomainStrategy(std::string_view name);

// One rule object: "invalid router rule" when its tags do not decode,
// "invalid field rule" around any failure of its conditions.
Result<::zirn::app::router::RoutingRule> ParseRule(const json::Value& raw);

// One entry of a "domain" list: "geosite:", "ext:"/"ext-domain:",
// "regexp:", "domain:", "full:", "keyword:", "dotless:" or a plain keyword.
Result<DomainList> ParseDomainRule(std::string_view entry);

// An "ip" list: "geoip:" (or "geoip:!") and "ext:"/"ext-ip:" entries each
// give a GeoIP in order; the addresses and CIDRs among them are gathered
// into one GeoIP without country code, placed last.
Result<GeoIPEntries> ToCidrList(const std::vector<std::string>& entries);

// "1.2.3.4", "10.0.0.0/8", "2001:db8::/32".
Result<::zirn::app::router::CIDR> ParseIP(std::string_view text);

}  // namespace ze::conf
