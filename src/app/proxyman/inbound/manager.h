// The instance's inbound handlers: filed by tag (or untagged), started with
// the instance or at once when added to a running one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/proxyman/handler_set.h"
#include "features/inbound/inbound.h"

namespace ze::app::inbound {

class Manager final : public ze::inbound::Manager {
 public:
  Status Start() override;
  Status Close() override;

  // "handler not found: <tag>".
  Result<std::shared_ptr<ze::inbound::Handler>> GetHandler(const Context& ctx, const std::string& tag) override;
  // "existing tag found: <tag>". On a running manager the handler starts at
  // once; a handler that fails to start is closed again (whatever it had
  // opened) and not filed.
  Status AddHandler(const Context& ctx, std::shared_ptr<ze::inbound::Handler> handler) override;
  // Closes and forgets the handler; an empty or unknown tag gives "not
  // enough information for making a decision".
  Status RemoveHandler(const Context& ctx, const std::string& tag) override;
  // Untagged handlers in order, then tagged ones by tag.
  std::vector<std::shared_ptr<ze::inbound::Handler>> ListHandlers(const Context& ctx) override;

 private:
  std::shared_mutex mu_;
  HandlerSet<ze::inbound::Handler> handlers_;
  bool running_ = false;
};

void Register();

}  // namespace ze::app::inbound
