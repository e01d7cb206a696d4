// The "routing" section.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infra/conf/decode.h"
#include "zirn/app/router/config.pb.h"

namespace ze::conf {

struct RouterConfig {
  std::optional<std::string> domain_strategy;
  // Kept as written; each rule is parsed on its own when built.
  std::vector<json::Value> rules;
  std::vector<json::Value> balancers;

  Status DecodeJSON(const json::Value& v);
  // Rules and balancers cannot be built yet: a section that has any fails.
  Result<::zirn::app::router::Config> Build() const;
};

// Lower-cased "ipifnonmatch" and "ipondemand"; anything else is AsIs.
::zirn::app::router::Config::DomainStrategy ParseDomainStrategy(std::string_view name);

}  // namespace ze::conf
