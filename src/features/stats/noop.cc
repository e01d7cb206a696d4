/*
 * A stats manager that records nothing. Registering fails with "not implemented", lookups return
 * null and unregistering succeeds. The get-or-register helpers work with any manager and fold a
 * failed registration into a null pointer.
 */
#include "features/stats/stats.h"

namespace ze::stats {
namespace {

class NoopManager final : public Manager {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Result<std::shared_ptr<Counter>> RegisterCounter(const std::string&) override {
    // Registering fails instead of returning a dummy counter, so callers see that no statistics
    // are kept.
    return Fail(errors::New("not implemented"));
  }
  // Unregistering succeeds even though nothing was registered, so cleanup paths do not fail.
  Status UnregisterCounter(const std::string&) override { return {}; }
  std::shared_ptr<Counter> GetCounter(const std::string&) override { return nullptr; }
  Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string&) override {
    return Fail(errors::New("not implemented"));
  }
  Status UnregisterOnlineMap(const std::string&) override { return {}; }
  std::shared_ptr<OnlineMap> GetOnlineMap(const std::string&) override { return nullptr; }
  Result<std::shared_ptr<Channel>> RegisterChannel(const std::string&) override {
    return Fail(errors::New("not implemented"));
  }
  Status UnregisterChannel(const std::string&) override { return {}; }
  std::shared_ptr<Channel> GetChannel(const std::string&) override { return nullptr; }
  std::vector<std::string> GetAllOnlineUsers() override { return {}; }
};

}  // namespace

std::shared_ptr<Manager> NewNoopManager() { return std::make_shared<NoopManager>(); }

// An existing counter is returned first, so a name is registered at most once through this helper.
// A failed registration gives null; with the no-op manager the result is always null.
std::shared_ptr<Counter> GetOrRegisterCounter(Manager& m, const std::string& name) {
  if (auto c = m.GetCounter(name)) return c;
  auto r = m.RegisterCounter(name);
  return r ? *r : nullptr;
}

// Works like GetOrRegisterCounter, for online maps: an existing map first, otherwise a
// registration, and null if that fails.
std::shared_ptr<OnlineMap> GetOrRegisterOnlineMap(Manager& m, const std::string& name) {
  if (auto o = m.GetOnlineMap(name)) return o;
  auto r = m.RegisterOnlineMap(name);
  return r ? *r : nullptr;
}

}  // namespace ze::stats
