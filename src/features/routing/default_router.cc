/*
 * A router that never decides. Every pick and every rule change fails with the no-clue error, and
 * rule queries report no rules.
 */
#include "common/protocol/sniff.h"
#include "features/routing/router.h"

namespace ze::routing {
namespace {

class DefaultRouter final : public Router {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<std::shared_ptr<Route>>> PickRoute(std::shared_ptr<RoutingContext>) override {
    // Callers use protocol::IsNoClue to tell this "no decision" from a real routing failure.
    co_return Fail(protocol::NoClue());
  }
  Status AddRule(const serial::TypedMessage&, bool) override { return Fail(protocol::NoClue()); }
  Status RemoveRule(const std::string&) override { return Fail(protocol::NoClue()); }
  bool RuleExists(const std::string&) override { return false; }
  // There are never any rules to list, matching RuleExists always being false.
  std::vector<std::shared_ptr<Route>> ListRule() override { return {}; }
};

}  // namespace

std::shared_ptr<Router> NewDefaultRouter() { return std::make_shared<DefaultRouter>(); }

}  // namespace ze::routing
