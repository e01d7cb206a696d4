/*
 * Keeps the instance's outbound handlers in a handler set under a shared mutex, tracks the default
 * handler and whether the manager runs, and answers tag-prefix selections from a cache under a
 * second mutex. Add and remove replace the cache whole while holding the main lock. Select never
 * holds both locks at once, so the main lock is always taken before the cache lock. Register files
 * the factories for the manager config and the handler config.
 */
#include "app/proxyman/outbound/manager.h"

#include "app/proxyman/outbound/handler.h"

#include <algorithm>

#include "common/protocol/sniff.h"
#include "common/registry.h"
#include "zirn/app/proxyman/config.pb.h"

namespace ze::app::outbound {

Status Manager::Start() {
  std::unique_lock lock(mu_);
  running_ = true;
  return handlers_.StartAll();
}

Status Manager::Close() {
  std::unique_lock lock(mu_);
  running_ = false;
  if (auto combined = handlers_.CloseAll()) return Fail(std::move(*combined));
  return {};
}

std::shared_ptr<ze::outbound::Handler> Manager::GetHandler(const std::string& tag) {
  std::shared_lock lock(mu_);
  return handlers_.Find(tag);
}

std::shared_ptr<ze::outbound::Handler> Manager::GetDefaultHandler() {
  std::shared_lock lock(mu_);
  return default_;
}

// The cache is replaced before the duplicate check, so even a refused handler drops cached
// selections. The new handler is started under the exclusive lock, and its start error is what
// this call returns, though the handler stays filed.
Status Manager::AddHandler(const Context&, std::shared_ptr<ze::outbound::Handler> handler) {
  std::unique_lock lock(mu_);
  {
    std::lock_guard cache(cache_mu_);
    tags_cache_ = std::make_shared<TagsCache>();
  }
  const std::string tag = handler->Tag();
  // Checked before anything changes: a refused handler must not become the
  // default either.
  if (!tag.empty() && handlers_.Contains(tag)) return Fail(errors::New("existing tag found: ", tag));
  if (!default_) default_ = handler;
  handlers_.File(handler);
  if (running_) return handler->Start();
  return {};
}

Status Manager::RemoveHandler(const Context&, const std::string& tag) {
  if (tag.empty()) return Fail(protocol::NoClue());
  std::shared_ptr<ze::outbound::Handler> removed;
  {
    std::unique_lock lock(mu_);
    removed = handlers_.Take(tag);
    // The default is only cleared, never handed to another handler: GetDefaultHandler yields null
    // until the next AddHandler makes its handler the default.
    if (default_ && default_->Tag() == tag) default_.reset();
    std::lock_guard cache(cache_mu_);
    tags_cache_ = std::make_shared<TagsCache>();
  }
  // Each add/remove cycle of a controller would otherwise leave the
  // handler's connections and workers behind.
  if (removed) removed->CloseWhenIdle();
  return {};
}

std::vector<std::shared_ptr<ze::outbound::Handler>> Manager::ListHandlers(const Context&) {
  std::shared_lock lock(mu_);
  return handlers_.List();
}

std::vector<std::string> Manager::Select(const std::vector<std::string>& selectors) {
  std::string key;
  // Selectors are joined with commas into the cache key: {"a", "b"} gives "a,b".
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (i > 0) key += ',';
    key += selectors[i];
  }
  std::shared_ptr<TagsCache> cache;
  {
    std::lock_guard lock(cache_mu_);
    cache = tags_cache_;
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
  }
  std::vector<std::string> tags;
  {
    std::shared_lock lock(mu_);
    // Only tagged handlers are considered, each listed once, at its first matching prefix; an
    // empty selector matches every tag.
    for (const auto& [tag, h] : handlers_.tagged()) {
      for (const auto& s : selectors) {
        if (tag.starts_with(s)) {
          tags.push_back(tag);
          break;
        }
      }
    }
  }
  // The answer is sorted by tag, whether it comes from the cache or not.
  std::sort(tags.begin(), tags.end());
  std::lock_guard lock(cache_mu_);
  // Only into the cache the answer was computed for: a change meanwhile
  // replaced it, and this answer may already be stale.
  if (cache == tags_cache_) (*cache)[key] = tags;
  return tags;
}

void Register() {
  MustRegisterConfig<::zirn::app::proxyman::OutboundConfig>(
      [](const Context&, const ::zirn::app::proxyman::OutboundConfig&) -> Result<ObjectPtr> {
        return std::make_shared<Manager>();
      });
  MustRegisterConfig<::zirn::core::OutboundHandlerConfig>(
      [](const Context& ctx, const ::zirn::core::OutboundHandlerConfig& config) -> Result<ObjectPtr> {
        auto h = NewHandler(ctx, config);
        if (!h) return Fail(std::move(h.error()));
        return ObjectPtr(std::move(*h));
      });
}

}  // namespace ze::app::outbound
