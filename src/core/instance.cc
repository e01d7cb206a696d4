/*
 * Builds and runs an engine instance. Init turns the config's app messages into features, fills in
 * default DNS, policy, routing and stats features, checks that every required callback has fired,
 * and then adds inbound and outbound handlers through their managers. Features wait for each other
 * through Resolution records kept in two pending lists, and AddFeature reruns them. Callbacks run
 * outside resolve_mu_ on a snapshot of the list. Start and Close walk the list in order under
 * status_mu_.
 */
#include "core/instance.h"

#include <fmt/format.h>

#include "common/platform/env.h"
#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "features/dns/dns.h"
#include "features/inbound/inbound.h"
#include "features/outbound/outbound.h"
#include "features/policy/policy.h"
#include "features/routing/router.h"
#include "features/stats/stats.h"
#include "transport/internet/system_dialer.h"

namespace ze::core {
namespace {
// Contexts hold the instance weakly: the instance's own context and every
// feature's context carry it, and a strong reference would keep it alive
// for ever.
constexpr ContextKey<std::weak_ptr<Instance>> kInstanceKey{"core.instance"};
}  // namespace

std::string Version() {
  return fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionPatch);
}

FeatureType Instance::StaticType() {
  // The address of this static is a unique kind key; its value is never read.
  static const char kind = 0;
  return &kind;
}

Instance::~Instance() = default;

Result<std::shared_ptr<Instance>> Instance::NewWithContext(const Context& ctx,
                                                           const pb::Config& config) {
  // Uses plain new because the constructor is private. Init runs only once the shared_ptr exists,
  // since it calls shared_from_this.
  std::shared_ptr<Instance> inst(new Instance(ctx));
  if (auto st = inst->Init(config); !st) return Fail(std::move(st.error()));
  return inst;
}

Status Instance::Init(const pb::Config& config) {
  // The cone flag enters ctx_ before any object is created, so every feature's context carries it.
  ctx_ = session::ContextWithCone(ctx_, ConeFromEnvironment());
  auto self = shared_from_this();

  for (const auto& app : config.app()) {
    auto msg = serial::GetInstance(app);
    if (!msg) return Fail(std::move(msg.error()));
    auto obj = CreateObject(ToContext(ctx_, self), **msg);
    if (!obj) return Fail(std::move(obj.error()));
    // Objects that are not features are created and then dropped.
    if (auto feature = std::dynamic_pointer_cast<Feature>(*obj)) {
      if (auto st = AddFeature(std::move(feature)); !st) return st;
    }
  }

  struct Default {
    FeatureType kind;
    std::function<std::shared_ptr<Feature>()> make;
  };
  const Default defaults[] = {
      {dns::Client::StaticType(), [] { return dns::NewLocalClient(); }},
      {policy::Manager::StaticType(), [] { return policy::NewDefaultManager(); }},
      {routing::Router::StaticType(), [] { return routing::NewDefaultRouter(); }},
      {stats::Manager::StaticType(), [] { return stats::NewNoopManager(); }},
  };
  for (const auto& d : defaults) {
    // A default fills only a kind the config left empty.
    if (GetFeature(d.kind) == nullptr) {
      if (auto st = AddFeature(d.make()); !st) return st;
    }
  }

  // With no outbound manager configured, this passes nullptr.
  internet::InitSystemDialer(GetFeature<dns::Client>(), GetFeature<outbound::Manager>());

  {
    std::shared_lock lk(resolve_mu_);
    // Only required callbacks count here; optional ones may stay pending.
    if (!pending_.empty()) return Fail(errors::New("not all dependencies are resolved."));
  }

  for (const auto& in : config.inbound()) {
    if (auto st = AddInboundHandler(*this, in); !st) return st;
  }
  for (const auto& out : config.outbound()) {
    if (auto st = AddOutboundHandler(*this, out); !st) return st;
  }
  return {};
}

bool Instance::Ready(const Resolution& r) const {
  for (FeatureType kind : r.deps) {
    bool found = std::any_of(features_.begin(), features_.end(),
                             [kind](const auto& f) { return f->Type() == kind; });
    if (!found) return false;
  }
  return true;
}

Status Instance::AddFeature(std::shared_ptr<Feature> feature) {
  if (IsRunning()) {
    // A feature added to a running instance must run like the others, or
    // fail loudly: it is listed only once it has started, so GetFeature and
    // Close see exactly the features that run.
    if (auto st = feature->Start(); !st) {
      return Fail(errors::New("failed to start feature").Base(std::move(st.error())));
    }
  }
  std::vector<Resolution> ready;
  std::vector<std::shared_ptr<Feature>> snapshot;
  {
    std::unique_lock lk(resolve_mu_);
    features_.push_back(std::move(feature));
    // Moves ready records out of a pending list and keeps the rest in their order. Each record is
    // tested against the list that already includes the new feature.
    auto split = [&](std::vector<Resolution>& pending) {
      std::vector<Resolution> keep;
      for (auto& r : pending) {
        if (Ready(r)) {
          ready.push_back(std::move(r));
        } else {
          keep.push_back(std::move(r));
        }
      }
      pending.swap(keep);
    };
    split(pending_);
    split(pending_optional_);
    // The snapshot is taken under the lock, and the callbacks run after it is released. A callback
    // can therefore call GetFeature or AddFeature without blocking on resolve_mu_.
    if (!ready.empty()) snapshot = features_;
  }
  Status result;
  // Every ready callback runs; the returned status is the last one's.
  for (auto& r : ready) result = r.callback(snapshot);
  return result;
}

std::shared_ptr<Feature> Instance::GetFeature(FeatureType kind) const {
  std::shared_lock lk(resolve_mu_);
  for (const auto& f : features_) {
    if (f->Type() == kind) return f;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Feature>> Instance::Features() const {
  std::shared_lock lk(resolve_mu_);
  return features_;
}

Status Instance::AddResolution(Resolution r, bool optional) {
  std::vector<std::shared_ptr<Feature>> snapshot;
  {
    std::unique_lock lk(resolve_mu_);
    // A record that is already satisfied skips the queue and runs at once, after the lock is
    // released.
    if (!Ready(r)) {
      (optional ? pending_optional_ : pending_).push_back(std::move(r));
      return {};
    }
    snapshot = features_;
  }
  return r.callback(snapshot);
}

Status Instance::Start() {
  std::lock_guard lk(status_mu_);
  // Set before the snapshot below, so that a feature added from now on is started by AddFeature
  // itself.
  running_.store(true, std::memory_order_release);
  for (const auto& f : Features()) {
    if (auto st = f->Start(); !st) return st;
  }
  errors::LogWarning(ctx_, "Zirn ", Version(), " started");
  return {};
}

Status Instance::Close() {
  std::lock_guard lk(status_mu_);
  running_.store(false, std::memory_order_release);
  std::vector<Error> errs;
  // Every feature is closed even after one fails, and all the messages are joined into one error.
  for (const auto& f : Features()) {
    if (auto st = f->Close(); !st) errs.push_back(std::move(st.error()));
  }
  if (errs.empty()) return {};
  std::string joined;
  for (const auto& e : errs) joined += e.String();
  return Fail(errors::New("failed to close all features").Base(Error::Plain(std::move(joined))));
}

std::shared_ptr<Instance> FromContext(const Context& ctx) {
  const auto* w = ctx.Get(kInstanceKey);
  // A destroyed instance yields nullptr, because the context holds it weakly.
  return w ? w->lock() : nullptr;
}

std::shared_ptr<Instance> MustFromContext(const Context& ctx) {
  auto inst = FromContext(ctx);
  if (!inst) Fatal("Instance is not found in context");
  return inst;
}

Context ToContext(const Context& ctx, const std::shared_ptr<Instance>& instance) {
  // Avoids stacking another context layer when ctx already carries this instance.
  if (FromContext(ctx) == instance) return ctx;
  return ctx.With(kInstanceKey, std::weak_ptr<Instance>(instance));
}

Context ToBackgroundDetachedContext(const Context& ctx) {
  Context bg;
  // Only the instance key is copied; nothing else from ctx carries over.
  if (const auto* w = ctx.Get(kInstanceKey)) return bg.With(kInstanceKey, *w);
  return bg;
}

bool ConeFromEnvironment() {
  return platform::GetEnv("zirn.cone.disabled", "") != "true";
}

Status AddInboundHandler(Instance& instance, const pb::InboundHandlerConfig& config) {
  auto manager = instance.GetFeature<inbound::Manager>();
  if (!manager) return Fail(errors::New("inbound manager is not available"));
  // The handler is created with a context that carries the instance, so it can find features. An
  // object that is not a handler fails.
  auto obj = CreateObject(ToContext(instance.context(), instance.shared_from_this()), config);
  if (!obj) return Fail(std::move(obj.error()));
  auto handler = std::dynamic_pointer_cast<inbound::Handler>(*obj);
  if (!handler) return Fail(errors::New("not an InboundHandler"));
  return manager->AddHandler(instance.context(), std::move(handler));
}

Status AddOutboundHandler(Instance& instance, const pb::OutboundHandlerConfig& config) {
  auto manager = instance.GetFeature<outbound::Manager>();
  if (!manager) return Fail(errors::New("outbound manager is not available"));
  auto obj = CreateObject(ToContext(instance.context(), instance.shared_from_this()), config);
  if (!obj) return Fail(std::move(obj.error()));
  auto handler = std::dynamic_pointer_cast<outbound::Handler>(*obj);
  if (!handler) return Fail(errors::New("not an OutboundHandler"));
  return manager->AddHandler(instance.context(), std::move(handler));
}

}  // namespace ze::core
