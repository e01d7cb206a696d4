#include "features/routing/router.h"

namespace ze::routing {
namespace {

Error NoDecision() { return errors::New("not enough information for making a decision"); }

class DefaultRouter final : public Router {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Result<std::shared_ptr<Route>> PickRoute(const Context&) override { return Fail(NoDecision()); }
  Status AddRule(const serial::TypedMessage&, bool) override { return Fail(NoDecision()); }
  Status RemoveRule(const std::string&) override { return Fail(NoDecision()); }
  std::vector<std::shared_ptr<Route>> ListRule() override { return {}; }
};

}  // namespace

std::shared_ptr<Router> NewDefaultRouter() { return std::make_shared<DefaultRouter>(); }

}  // namespace ze::routing
