#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/serial/typed_message.h"
#include "features/feature.h"
#include "features/routing/context.h"

namespace ze::routing {

// The router's answer for one request; it also answers the queries of the
// routing context it was chosen with.
class Route : public RoutingContext {
 public:
  virtual std::string GetOutboundTag() const = 0;
  virtual std::string GetRuleTag() const = 0;
  virtual std::vector<std::string> GetOutboundGroupTags() const = 0;
};

class Router : public Feature {
 public:
  ZE_FEATURE_KIND()
  // The chosen route, or "not enough information for making a decision"
  // (protocol::IsNoClue) when no rule matches.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Route>>> PickRoute(
      std::shared_ptr<RoutingContext> ctx) = 0;
  // Appends the rules of `config` (should_append) or replaces all rules.
  virtual Status AddRule(const serial::TypedMessage& config, bool should_append) = 0;
  // Removes every rule with this rule tag; none is not an error.
  virtual Status RemoveRule(const std::string& tag) = 0;
  virtual bool RuleExists(const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Route>> ListRule() = 0;
};

// Decides nothing: "not enough information for making a decision".
std::shared_ptr<Router> NewDefaultRouter();

}  // namespace ze::routing
