#include "infra/conf/router.h"

namespace ze::conf {

namespace pb = ::zirn::app::router;

Status RouterConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<RouterConfig> kFields[] = {
      Bind<&RouterConfig::domain_strategy>("domainStrategy"),
      Bind<&RouterConfig::rules>("rules"),
      Bind<&RouterConfig::balancers>("balancers"),
  };
  return DecodeRecord(*this, v, kFields);
}

pb::Config::DomainStrategy ParseDomainStrategy(std::string_view name) {
  if (text::EqualFold(name, "ipifnonmatch")) return pb::Config::IpIfNonMatch;
  if (text::EqualFold(name, "ipondemand")) return pb::Config::IpOnDemand;
  return pb::Config::AsIs;
}

Result<pb::Config> RouterConfig::Build() const {
  if (!rules.empty()) {
    return Fail(errors::New("routing rules are not supported in this build (", rules.size(),
                            " given)"));
  }
  if (!balancers.empty()) {
    return Fail(errors::New("routing balancers are not supported in this build (",
                            balancers.size(), " given)"));
  }
  pb::Config c;
  c.set_domain_strategy(ParseDomainStrategy(domain_strategy.value_or("")));
  return c;
}

}  // namespace ze::conf
