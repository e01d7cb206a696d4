#include "app/proxyman/inbound/manager.h"

#include "common/protocol/sniff.h"
#include "common/registry.h"
#include "zirn/app/proxyman/config.pb.h"

namespace ze::app::inbound {

Status Manager::Start() {
  std::unique_lock lock(mu_);
  running_ = true;
  for (auto& [tag, h] : tagged_) {
    if (auto st = h->Start(); !st) return st;
  }
  for (auto& h : untagged_) {
    if (auto st = h->Start(); !st) return st;
  }
  return {};
}

Status Manager::Close() {
  std::unique_lock lock(mu_);
  running_ = false;
  std::vector<Error> errs;
  for (auto& [tag, h] : tagged_) {
    if (auto st = h->Close(); !st) errs.push_back(st.error());
  }
  for (auto& h : untagged_) {
    if (auto st = h->Close(); !st) errs.push_back(st.error());
  }
  if (auto combined = errors::Combine(errs)) {
    return Fail(errors::New("failed to close all handlers").Base(std::move(*combined)));
  }
  return {};
}

Result<std::shared_ptr<ze::inbound::Handler>> Manager::GetHandler(const Context&, const std::string& tag) {
  std::shared_lock lock(mu_);
  auto it = tagged_.find(tag);
  if (it == tagged_.end()) return Fail(errors::New("handler not found: ", tag));
  return it->second;
}

Status Manager::AddHandler(const Context& ctx, std::shared_ptr<ze::inbound::Handler> handler) {
  std::unique_lock lock(mu_);
  const std::string tag = handler->Tag();
  if (!tag.empty() && tagged_.contains(tag)) return Fail(errors::New("existing tag found: ", tag));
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
  if (tag.empty()) {
    untagged_.push_back(std::move(handler));
  } else {
    tagged_.emplace(tag, std::move(handler));
  }
  return {};
}

Status Manager::RemoveHandler(const Context& ctx, const std::string& tag) {
  if (tag.empty()) return Fail(protocol::NoClue());
  std::shared_ptr<ze::inbound::Handler> handler;
  {
    std::unique_lock lock(mu_);
    auto it = tagged_.find(tag);
    if (it == tagged_.end()) return Fail(protocol::NoClue());
    handler = std::move(it->second);
    tagged_.erase(it);
  }
  if (auto st = handler->Close(); !st) errors::LogWarningInner(ctx, st.error(), "failed to close handler ", tag);
  return {};
}

std::vector<std::shared_ptr<ze::inbound::Handler>> Manager::ListHandlers(const Context&) {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ze::inbound::Handler>> out = untagged_;
  for (const auto& [tag, h] : tagged_) out.push_back(h);
  return out;
}

void Register() {
  MustRegisterConfig<::zirn::app::proxyman::InboundConfig>(
      [](const Context&, const ::zirn::app::proxyman::InboundConfig&) -> Result<ObjectPtr> {
        return std::make_shared<Manager>();
      });
}

}  // namespace ze::app::inbound
