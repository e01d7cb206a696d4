// Per-connection session records carried in the context: created by the
// inbound handler, filled in by protocols and the dispatcher, read by
// routing and outbounds. The records are shared by reference between the
// tasks of one connection and are written only by the step that owns them
// at that moment, so they hold no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/destination.h"
#include "common/protocol/user.h"

namespace ze::net {
class Connection;
}
namespace ze::signal {
class ActivityTimer;
}
namespace ze::routing {
class Dispatcher;
}
namespace ze::outbound {
class Handler;
}

namespace re2 {
class RE2;
}

namespace ze::session {

// A connection's identifier in logs; 0 means none.
using ID = std::uint32_t;

// A random non-zero identifier.
ID NewID();
Context ContextWithID(const Context& ctx, ID id);
ID IDFromContext(const Context& ctx);

// Values of CanSpliceCopy: whether the two raw connections may be joined by
// a kernel-level copy.
inline constexpr int kSpliceNow = 1;
// Once the protocol layer has finished its framing; that layer then sets 1.
inline constexpr int kSpliceAfterFraming = 2;
// Never: the stream is transformed.
inline constexpr int kSpliceNever = 3;

// One per accepted connection.
struct Inbound {
  // The client.
  net::Destination source;
  // The local socket the connection arrived on.
  net::Destination local;
  // The inbound's listening address and port.
  net::Destination gateway;
  std::string tag;
  // The inbound protocol's name, set by the protocol.
  std::string name;
  // Set once authenticated.
  std::shared_ptr<const protocol::MemoryUser> user;
  // A routing value carried in VLESS requests.
  net::Port vless_route;
  // The raw accepted connection, for splicing.
  std::shared_ptr<net::Connection> conn;
  std::shared_ptr<signal::ActivityTimer> timer;
  int can_splice_copy = 0;
};

// One per proxy hop.
struct Outbound {
  // As requested, before sniffing changed it.
  net::Destination original_target;
  net::Destination target;
  // Used only for routing, when sniffing runs in route-only mode.
  net::Destination route_target;
  // The address to send through.
  net::Address gateway;
  // The chosen outbound handler's tag.
  std::string tag;
  // The outbound protocol's name, set by the protocol client.
  std::string name;
  std::shared_ptr<net::Connection> conn;
  int can_splice_copy = 0;
  // Set by an outbound that sends a UDP flow's datagrams itself: the dialer
  // then resolves a domain target in the family of the flow's original
  // (IP) target, so that replies keep the family the client used.
  bool udp_keeps_original_family = false;
};

// The chain of hops; the last one is the hop being dispatched.
using Outbounds = std::vector<std::shared_ptr<Outbound>>;

struct SniffingRequest {
  // Domains for which a sniffed domain must not replace the target.
  std::vector<std::string> exclude_for_domain;
  // The "regexp:" entries of exclude_for_domain compiled once, where the
  // handler's settings were read: one per entry, null for plain names and
  // for patterns that do not compile. Absent: compiled per request.
  std::shared_ptr<const std::vector<std::shared_ptr<const re2::RE2>>> exclude_regexps;
  // Protocols whose sniffed domain replaces the target.
  std::vector<std::string> override_destination_for_protocol;
  bool enabled = false;
  bool metadata_only = false;
  bool route_only = false;
};

// The attribute through which a handler forces the outbound of the next
// dispatch; the dispatcher honours and clears it.
inline constexpr std::string_view kForcedOutboundTagAttribute = "forcedOutboundTag";

struct Content {
  // The protocol found by sniffing.
  std::string protocol;
  SniffingRequest sniffing_request;
  // Written only by the dispatching task.
  std::unordered_map<std::string, std::string> attributes;
  bool skip_dns_resolve = false;

  void SetAttribute(std::string key, std::string value) { attributes[std::move(key)] = std::move(value); }
  // "" when absent.
  std::string Attribute(const std::string& key) const;
};

struct Sockopt {
  std::int32_t mark = 0;
};

// Receives the error of a failed outbound dial for whoever started it.
class ErrorTracker {
 public:
  virtual ~ErrorTracker() = default;
  virtual void SubmitError(const Error& err) = 0;
};

// Getters give null, an empty list, false, Unknown or "" when the entry is
// absent.
Context ContextWithInbound(const Context& ctx, std::shared_ptr<Inbound> inbound);
std::shared_ptr<Inbound> InboundFromContext(const Context& ctx);

Context ContextWithOutbounds(const Context& ctx, Outbounds outbounds);
Outbounds OutboundsFromContext(const Context& ctx);

Context ContextWithContent(const Context& ctx, std::shared_ptr<Content> content);
std::shared_ptr<Content> ContentFromContext(const Context& ctx);

// The connection belongs to a reverse-proxy mux.
Context ContextWithIsReverseMux(const Context& ctx, bool value);
bool IsReverseMuxFromContext(const Context& ctx);

Context ContextWithSockopt(const Context& ctx, Sockopt sockopt);
std::optional<Sockopt> SockoptFromContext(const Context& ctx);

Context TrackedConnectionError(const Context& ctx, std::shared_ptr<ErrorTracker> tracker);
// Hands the error to the context's tracker; nothing without one.
void SubmitOutboundErrorToOriginator(const Context& ctx, const Error& err);

// For handlers that dispatch sub-connections themselves.
Context ContextWithDispatcher(const Context& ctx, std::shared_ptr<routing::Dispatcher> dispatcher);
std::shared_ptr<routing::Dispatcher> DispatcherFromContext(const Context& ctx);

// Whether UDP flows are full cone: replies from any address reach the
// client. The instance sets it for everything it runs.
Context ContextWithCone(const Context& ctx, bool cone);
bool ConeFromContext(const Context& ctx);

// The connection may only end by idle time-out: set by transports that
// carry many requests on one connection.
Context ContextWithTimeoutOnly(const Context& ctx, bool value);
bool TimeoutOnlyFromContext(const Context& ctx);

// When set, a request for another network is refused.
Context ContextWithAllowedNetwork(const Context& ctx, net::Network network);
net::Network AllowedNetworkFromContext(const Context& ctx);

// The outbound handler being built.
Context ContextWithFullHandler(const Context& ctx, std::shared_ptr<outbound::Handler> handler);
std::shared_ptr<outbound::Handler> FullHandlerFromContext(const Context& ctx);

// Read when the TCP transport dials with TLS.
Context ContextWithMitmAlpn11(const Context& ctx, bool value);
bool MitmAlpn11FromContext(const Context& ctx);
Context ContextWithMitmServerName(const Context& ctx, std::string name);
std::string MitmServerNameFromContext(const Context& ctx);

// Sets the forced outbound tag in the context's Content, adding an empty
// Content first when there is none.
Context SetForcedOutboundTagToContext(const Context& ctx, std::string tag);

// The context of one sub-connection of a multiplexed connection: a fresh
// outbounds list holding one empty Outbound and a copy of the parent's
// Content (an empty one without). A parent Content with attributes is a
// programming error: they belong to one dispatch, not to every stream.
Context SubContextFromMuxInbound(const Context& ctx);

}  // namespace ze::session
