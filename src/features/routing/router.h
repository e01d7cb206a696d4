#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/serial/typed_message.h"
#include "features/feature.h"

namespace ze::routing {

// The router's answer for one connection.
class Route {
 public:
  virtual ~Route() = default;
  virtual std::string GetOutboundTag() const = 0;
  virtual std::string GetRuleTag() const = 0;
  virtual std::vector<std::string> GetOutboundGroupTags() const = 0;
};

class Router : public Feature {
 public:
  ZE_FEATURE_KIND()
  virtual Result<std::shared_ptr<Route>> PickRoute(const Context& ctx) = 0;
  // Appends the rules of `config` (should_append) or replaces all rules.
  virtual Status AddRule(const serial::TypedMessage& config, bool should_append) = 0;
  virtual Status RemoveRule(const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Route>> ListRule() = 0;
};

// Decides nothing: "not enough information for making a decision".
std::shared_ptr<Router> NewDefaultRouter();

}  // namespace ze::routing
