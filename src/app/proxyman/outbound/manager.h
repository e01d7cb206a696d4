// The instance's outbound handlers: filed by tag (or untagged), with a
// default handler for requests no rule routes, and tag-prefix selection for
// balancers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/proxyman/handler_set.h"
#include "features/outbound/outbound.h"

namespace ze::app::outbound {

class Manager final : public ze::outbound::Manager, public ze::outbound::HandlerSelector {
 public:
  Status Start() override;
  Status Close() override;

  std::shared_ptr<ze::outbound::Handler> GetHandler(const std::string& tag) override;
  std::shared_ptr<ze::outbound::Handler> GetDefaultHandler() override;
  // "existing tag found: <tag>". The first handler filed into a manager
  // without a default becomes the default. On a running manager the handler
  // is started.
  Status AddHandler(const Context& ctx, std::shared_ptr<ze::outbound::Handler> handler) override;
  // Unfiles the handler (an unknown tag is no error; an empty one gives
  // "not enough information for making a decision"); it closes once the
  // requests already routed to it have ended.
  Status RemoveHandler(const Context& ctx, const std::string& tag) override;
  // Untagged handlers in order, then tagged ones by tag.
  std::vector<std::shared_ptr<ze::outbound::Handler>> ListHandlers(const Context& ctx) override;
  std::vector<std::string> Select(const std::vector<std::string>& selectors) override;

 private:
  using TagsCache = std::unordered_map<std::string, std::vector<std::string>>;

  std::shared_mutex mu_;
  std::shared_ptr<ze::outbound::Handler> default_;
  HandlerSet<ze::outbound::Handler> handlers_;
  bool running_ = false;
  // Replaced whole on every change, so an answer computed before a change
  // is never served after it.
  std::mutex cache_mu_;
  std::shared_ptr<TagsCache> tags_cache_ = std::make_shared<TagsCache>();
};

void Register();

}  // namespace ze::app::outbound
