/*
 * Keeps the instance's inbound handlers in one HandlerSet guarded by a shared mutex. Lookups and
 * listing take the mutex shared; starting, closing, adding and removing take it exclusively.
 * running_ is set by Start and cleared by Close, so AddHandler knows whether a new handler must
 * start before it is filed. Register maps the two config types to constructors: an InboundConfig
 * yields an empty Manager, and an InboundHandlerConfig is built by NewHandler.
 */
#include "app/proxyman/inbound/manager.h"

#include "app/proxyman/inbound/handler.h"

#include "common/protocol/sniff.h"
#include "common/registry.h"
#include "zirn/app/proxyman/config.pb.h"

namespace ze::app::inbound {

Status Manager::Start() {
  std::unique_lock lock(mu_);
  running_ = true;
  return handlers_.StartAll();
}

Status Manager::Close() {
  std::unique_lock lock(mu_);
  running_ = false;
  // A value from CloseAll means at least one handler failed to close, and it becomes the base of
  // the returned error.
  if (auto combined = handlers_.CloseAll()) {
    return Fail(errors::New("failed to close all handlers").Base(std::move(*combined)));
  }
  return {};
}

Result<std::shared_ptr<ze::inbound::Handler>> Manager::GetHandler(const Context&, const std::string& tag) {
  std::shared_lock lock(mu_);
  auto h = handlers_.Find(tag);
  if (!h) return Fail(errors::New("handler not found: ", tag));
  return h;
}

Status Manager::AddHandler(const Context& ctx, std::shared_ptr<ze::inbound::Handler> handler) {
  std::unique_lock lock(mu_);
  const std::string tag = handler->Tag();
  // The duplicate check is skipped for an empty tag, so any number of untagged handlers can be
  // filed side by side.
  if (!tag.empty() && handlers_.Contains(tag)) return Fail(errors::New("existing tag found: ", tag));
  if (running_) {
    if (auto st = handler->Start(); !st) {
      // Listeners opened before the failure must not stay open behind a
      // handler nobody can find to remove.
      if (auto closed = handler->Close(); !closed) {
        errors::LogWarningInner(ctx, closed.error(), "failed to close handler ", tag);
      }
      return st;
    }
  }
  handlers_.File(std::move(handler));
  return {};
}

Status Manager::RemoveHandler(const Context& ctx, const std::string& tag) {
  // Untagged handlers cannot be named, so they cannot be removed this way.
  if (tag.empty()) return Fail(protocol::NoClue());
  std::shared_ptr<ze::inbound::Handler> handler;
  {
    std::unique_lock lock(mu_);
    // The handler leaves the set under the lock, but Close runs after the lock is released, so a
    // slow close does not block other lookups.
    handler = handlers_.Take(tag);
    if (!handler) return Fail(protocol::NoClue());
  }
  // Removal succeeds even when closing fails, since the handler is already gone from the set; the
  // failure is only logged.
  if (auto st = handler->Close(); !st) errors::LogWarningInner(ctx, st.error(), "failed to close handler ", tag);
  return {};
}

std::vector<std::shared_ptr<ze::inbound::Handler>> Manager::ListHandlers(const Context&) {
  std::shared_lock lock(mu_);
  return handlers_.List();
}

void Register() {
  MustRegisterConfig<::zirn::app::proxyman::InboundConfig>(
      [](const Context&, const ::zirn::app::proxyman::InboundConfig&) -> Result<ObjectPtr> {
        return std::make_shared<Manager>();
      });
  MustRegisterConfig<::zirn::core::InboundHandlerConfig>(
      [](const Context& ctx, const ::zirn::core::InboundHandlerConfig& config) -> Result<ObjectPtr> {
        auto h = NewHandler(ctx, config);
        if (!h) return Fail(std::move(h.error()));
        return ObjectPtr(std::move(*h));
      });
}

}  // namespace ze::app::inbound
