// The routing context of a dispatched request, read from its session
// records; the last hop of the outbounds list is the one being routed.
#pragma once

#include <memory>

#include "common/context/context.h"
#include "common/session/session.h"
#include "features/routing/context.h"

namespace ze::routing {

class SessionContext final : public RoutingContext {
 public:
  SessionContext(std::shared_ptr<session::Inbound> inbound, std::shared_ptr<session::Outbound> outbound,
                 std::shared_ptr<session::Content> content)
      : inbound_(std::move(inbound)), outbound_(std::move(outbound)), content_(std::move(content)) {}

  std::string GetInboundTag() const override;
  std::vector<net::Address> GetSourceIPs() const override;
  net::Port GetSourcePort() const override;
  std::vector<net::Address> GetTargetIPs() const override;
  net::Port GetTargetPort() const override;
  std::vector<net::Address> GetLocalIPs() const override;
  net::Port GetLocalPort() const override;
  std::string GetTargetDomain() const override;
  net::Network GetNetwork() const override;
  std::string GetProtocol() const override;
  std::string GetUser() const override;
  net::Port GetVlessRoute() const override;
  std::unordered_map<std::string, std::string> GetAttributes() const override;
  bool GetSkipDNSResolve() const override;

  // Null when the request has no such record.
  const session::Inbound* inbound() const { return inbound_.get(); }
  const session::Outbound* outbound() const { return outbound_.get(); }

 private:
  std::shared_ptr<session::Inbound> inbound_;
  std::shared_ptr<session::Outbound> outbound_;
  std::shared_ptr<session::Content> content_;
};

std::shared_ptr<RoutingContext> AsRoutingContext(const Context& ctx);

}  // namespace ze::routing
