/*
 * Answers routing queries from a request's inbound, outbound and content session records. Any of
 * the three may be null; then its queries give empty strings, empty lists, default ports or
 * Unknown network. Addresses count as IPs only when the destination is valid and holds an IP.
 */
#include "features/routing/session_context.h"

namespace ze::routing {
namespace {

std::vector<net::Address> IPsOf(const net::Destination& d) {
  // A domain or invalid destination gives an empty list, so domain targets need resolving before
  // IP rules can match.
  if (d.IsValid() && d.address.IsIP()) return {d.address};
  return {};
}

net::Port PortOf(const net::Destination& d) { return d.IsValid() ? d.port : net::Port(); }

// A static empty destination lets each ternary below yield a reference in both branches, without a
// temporary.
const net::Destination& Empty() {
  static const net::Destination none;
  return none;
}

}  // namespace

std::string SessionContext::GetInboundTag() const { return inbound_ ? inbound_->tag : std::string(); }
std::vector<net::Address> SessionContext::GetSourceIPs() const {
  return IPsOf(inbound_ ? inbound_->source : Empty());
}
net::Port SessionContext::GetSourcePort() const { return PortOf(inbound_ ? inbound_->source : Empty()); }
std::vector<net::Address> SessionContext::GetTargetIPs() const {
  return IPsOf(outbound_ ? outbound_->target : Empty());
}
net::Port SessionContext::GetTargetPort() const { return PortOf(outbound_ ? outbound_->target : Empty()); }
std::vector<net::Address> SessionContext::GetLocalIPs() const {
  return IPsOf(inbound_ ? inbound_->local : Empty());
}
net::Port SessionContext::GetLocalPort() const { return PortOf(inbound_ ? inbound_->local : Empty()); }

std::string SessionContext::GetTargetDomain() const {
  if (!outbound_ || !outbound_->target.IsValid()) return {};
  if (outbound_->route_target.IsValid() && outbound_->route_target.address.IsDomain()) {
    return outbound_->route_target.address.Domain();
  }
  // An IP target without a domain route_target gives an empty domain, which is what lets
  // ResolvableContext use the IPs directly.
  if (outbound_->target.address.IsDomain()) return outbound_->target.address.Domain();
  return {};
}

net::Network SessionContext::GetNetwork() const {
  return outbound_ ? outbound_->target.network : net::Network::Unknown;
}
std::string SessionContext::GetProtocol() const { return content_ ? content_->protocol : std::string(); }
// Both the inbound record and its user must exist. Otherwise the user is empty.
std::string SessionContext::GetUser() const {
  return inbound_ && inbound_->user ? inbound_->user->email : std::string();
}
net::Port SessionContext::GetVlessRoute() const { return inbound_ ? inbound_->vless_route : net::Port(); }
std::unordered_map<std::string, std::string> SessionContext::GetAttributes() const {
  return content_ ? content_->attributes : std::unordered_map<std::string, std::string>();
}
// Without a content record, DNS resolving is not skipped.
bool SessionContext::GetSkipDNSResolve() const { return content_ && content_->skip_dns_resolve; }

// Only the last outbound record is routed. With no outbound records the context has a null
// outbound, and target queries come back empty.
std::shared_ptr<RoutingContext> AsRoutingContext(const Context& ctx) {
  auto outbounds = session::OutboundsFromContext(ctx);
  return std::make_shared<SessionContext>(session::InboundFromContext(ctx),
                                          outbounds.empty() ? nullptr : outbounds.back(),
                                          session::ContentFromContext(ctx));
}

}  // namespace ze::routing
