/*
 * Stores and reads the per-connection session records under typed context keys, one private key
 * per kind of record. Each ContextWith* call returns a context carrying the value. Each
 * *FromContext getter looks the key up and, through ValueOr, falls back to a default when it is
 * absent. Records held by shared_ptr (Inbound, Content, dispatcher, handler) are shared objects,
 * so a write through one reaches every context holding that pointer. SetForcedOutboundTagToContext
 * and SubContextFromMuxInbound build on the Content accessors.
 */
#include "common/session/session.h"

#include <random>

#include <algorithm>

#include <openssl/rand.h>

namespace ze::session {
namespace {
constexpr ContextKey<ID> kIDKey{"session.id"};
constexpr ContextKey<std::shared_ptr<Inbound>> kInboundKey{"session.inbound"};
constexpr ContextKey<Outbounds> kOutboundsKey{"session.outbounds"};
constexpr ContextKey<std::shared_ptr<Content>> kContentKey{"session.content"};
constexpr ContextKey<bool> kReverseMuxKey{"session.reverse_mux"};
constexpr ContextKey<Sockopt> kSockoptKey{"session.sockopt"};
constexpr ContextKey<std::shared_ptr<ErrorTracker>> kErrorTrackerKey{"session.error_tracker"};
constexpr ContextKey<std::shared_ptr<routing::Dispatcher>> kDispatcherKey{"session.dispatcher"};
constexpr ContextKey<bool> kTimeoutOnlyKey{"session.timeout_only"};
constexpr ContextKey<bool> kConeKey{"session.cone"};
constexpr ContextKey<net::Network> kAllowedNetworkKey{"session.allowed_network"};
constexpr ContextKey<std::shared_ptr<outbound::Handler>> kFullHandlerKey{"session.full_handler"};
constexpr ContextKey<bool> kMitmAlpn11Key{"session.mitm_alpn11"};
constexpr ContextKey<std::string> kMitmServerNameKey{"session.mitm_server_name"};

// Returns a copy of the stored value, or fallback when ctx has no entry for key.
template <class T>
T ValueOr(const Context& ctx, const ContextKey<T>& key, T fallback) {
  const T* v = ctx.Get(key);
  return v ? *v : fallback;
}
}  // namespace

// Only logs read it: a generator per thread seeded once keeps the system's
// random source (and its checks on every call) off the path of every
// connection.
ID NewID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  // Zero is drawn again because ID 0 means no identifier; each thread has its own generator state,
  // so no lock is needed.
  ID id = 0;
  while (id == 0) id = static_cast<ID>(rng());
  return id;
}

Context ContextWithID(const Context& ctx, ID id) { return ctx.With(kIDKey, id); }
// Gives 0 when no ID was set, the same value that means no identifier.
ID IDFromContext(const Context& ctx) { return ValueOr<ID>(ctx, kIDKey, 0); }

std::string Content::Attribute(const std::string& key) const {
  auto it = attributes.find(key);
  // An absent key and a key set to "" read the same.
  return it == attributes.end() ? std::string() : it->second;
}

Context ContextWithInbound(const Context& ctx, std::shared_ptr<Inbound> inbound) {
  return ctx.With(kInboundKey, std::move(inbound));
}
std::shared_ptr<Inbound> InboundFromContext(const Context& ctx) {
  return ValueOr<std::shared_ptr<Inbound>>(ctx, kInboundKey, nullptr);
}

Context ContextWithOutbounds(const Context& ctx, Outbounds outbounds) {
  return ctx.With(kOutboundsKey, std::move(outbounds));
}
Outbounds OutboundsFromContext(const Context& ctx) { return ValueOr<Outbounds>(ctx, kOutboundsKey, {}); }

Context ContextWithContent(const Context& ctx, std::shared_ptr<Content> content) {
  return ctx.With(kContentKey, std::move(content));
}
std::shared_ptr<Content> ContentFromContext(const Context& ctx) {
  return ValueOr<std::shared_ptr<Content>>(ctx, kContentKey, nullptr);
}

Context ContextWithIsReverseMux(const Context& ctx, bool value) { return ctx.With(kReverseMuxKey, value); }
bool IsReverseMuxFromContext(const Context& ctx) { return ValueOr(ctx, kReverseMuxKey, false); }

Context ContextWithSockopt(const Context& ctx, Sockopt sockopt) { return ctx.With(kSockoptKey, sockopt); }
// Returns an optional instead of using ValueOr, so an absent entry stays distinct from a set mark
// of 0.
std::optional<Sockopt> SockoptFromContext(const Context& ctx) {
  const Sockopt* s = ctx.Get(kSockoptKey);
  if (s == nullptr) return std::nullopt;
  return *s;
}

Context TrackedConnectionError(const Context& ctx, std::shared_ptr<ErrorTracker> tracker) {
  return ctx.With(kErrorTrackerKey, std::move(tracker));
}
void SubmitOutboundErrorToOriginator(const Context& ctx, const Error& err) {
  const auto* t = ctx.Get(kErrorTrackerKey);
  // Skips both an absent entry and an entry holding a null tracker.
  if (t != nullptr && *t != nullptr) (*t)->SubmitError(err);
}

Context ContextWithDispatcher(const Context& ctx, std::shared_ptr<routing::Dispatcher> dispatcher) {
  return ctx.With(kDispatcherKey, std::move(dispatcher));
}
std::shared_ptr<routing::Dispatcher> DispatcherFromContext(const Context& ctx) {
  return ValueOr<std::shared_ptr<routing::Dispatcher>>(ctx, kDispatcherKey, nullptr);
}

Context ContextWithCone(const Context& ctx, bool cone) { return ctx.With(kConeKey, cone); }

bool ConeFromContext(const Context& ctx) {
  const bool* c = ctx.Get(kConeKey);
  // An absent entry reads as false; cone holds only when it was set to true.
  return c != nullptr && *c;
}

Context ContextWithTimeoutOnly(const Context& ctx, bool value) { return ctx.With(kTimeoutOnlyKey, value); }
bool TimeoutOnlyFromContext(const Context& ctx) { return ValueOr(ctx, kTimeoutOnlyKey, false); }

Context ContextWithAllowedNetwork(const Context& ctx, net::Network network) {
  return ctx.With(kAllowedNetworkKey, network);
}
net::Network AllowedNetworkFromContext(const Context& ctx) {
  return ValueOr(ctx, kAllowedNetworkKey, net::Network::Unknown);
}

Context ContextWithFullHandler(const Context& ctx, std::shared_ptr<outbound::Handler> handler) {
  return ctx.With(kFullHandlerKey, std::move(handler));
}
std::shared_ptr<outbound::Handler> FullHandlerFromContext(const Context& ctx) {
  return ValueOr<std::shared_ptr<outbound::Handler>>(ctx, kFullHandlerKey, nullptr);
}

Context ContextWithMitmAlpn11(const Context& ctx, bool value) { return ctx.With(kMitmAlpn11Key, value); }
bool MitmAlpn11FromContext(const Context& ctx) { return ValueOr(ctx, kMitmAlpn11Key, false); }

Context ContextWithMitmServerName(const Context& ctx, std::string name) {
  return ctx.With(kMitmServerNameKey, std::move(name));
}
std::string MitmServerNameFromContext(const Context& ctx) {
  return ValueOr<std::string>(ctx, kMitmServerNameKey, {});
}

Context SetForcedOutboundTagToContext(const Context& ctx, std::string tag) {
  // An existing Content is changed in place, so the tag reaches every context sharing that pointer
  // and a copy of ctx is returned. Only a missing Content needs the new context, so callers must
  // use the result.
  Context out = ctx;
  auto content = ContentFromContext(ctx);
  if (content == nullptr) {
    content = std::make_shared<Content>();
    out = ContextWithContent(ctx, content);
  }
  content->SetAttribute(std::string(kForcedOutboundTagAttribute), std::move(tag));
  return out;
}

Context SubContextFromMuxInbound(const Context& ctx) {
  // Each sub-connection starts with its own hop list holding one empty Outbound, so routing one
  // stream leaves the parent's and other streams' hops alone.
  Context out = ContextWithOutbounds(ctx, Outbounds{std::make_shared<Outbound>()});
  auto parent = ContentFromContext(ctx);
  // A cleared entry (the dispatcher empties the forced outbound tag once it
  // used it) carries nothing on.
  if (parent != nullptr && std::any_of(parent->attributes.begin(), parent->attributes.end(),
                                       [](const auto& kv) { return !kv.second.empty(); })) {
    // The whole process stops on the first stream that meets a live attribute, such as
    // forcedOutboundTag still holding a tag; an entry emptied to "" passes.
    Fatal("content.Attributes != nil");
  }
  // The Content is copied, not shared by pointer, so later writes to one stream's Content stay out
  // of the parent's and the other streams'.
  auto content = parent != nullptr ? std::make_shared<Content>(*parent) : std::make_shared<Content>();
  return ContextWithContent(out, std::move(content));
}

}  // namespace ze::session
