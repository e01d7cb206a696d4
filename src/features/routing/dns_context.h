// A routing context whose target IPs come from resolving the target domain
// when a rule asks for them.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "features/dns/dns.h"
#include "features/routing/context.h"

namespace ze::routing {

// Queries are synchronous, resolution is not: a GetTargetIPs that would
// need the resolver returns nothing and marks the context pending; the
// caller then awaits Resolve() and asks again. The router re-evaluates the
// rule that asked, so the outcome is as if the lookup had been made inline.
class ResolvableContext final : public RoutingContext {
 public:
  ResolvableContext(Context ctx, std::shared_ptr<RoutingContext> inner, std::shared_ptr<dns::Client> dns)
      : ctx_(std::move(ctx)), inner_(std::move(inner)), dns_(std::move(dns)) {}

  std::string GetInboundTag() const override { return inner_->GetInboundTag(); }
  std::vector<net::Address> GetSourceIPs() const override { return inner_->GetSourceIPs(); }
  net::Port GetSourcePort() const override { return inner_->GetSourcePort(); }
  std::vector<net::Address> GetTargetIPs() const override;
  net::Port GetTargetPort() const override { return inner_->GetTargetPort(); }
  std::vector<net::Address> GetLocalIPs() const override { return inner_->GetLocalIPs(); }
  net::Port GetLocalPort() const override { return inner_->GetLocalPort(); }
  std::string GetTargetDomain() const override { return inner_->GetTargetDomain(); }
  net::Network GetNetwork() const override { return inner_->GetNetwork(); }
  std::string GetProtocol() const override { return inner_->GetProtocol(); }
  std::string GetUser() const override { return inner_->GetUser(); }
  net::Port GetVlessRoute() const override { return inner_->GetVlessRoute(); }
  std::unordered_map<std::string, std::string> GetAttributes() const override {
    return inner_->GetAttributes();
  }
  bool GetSkipDNSResolve() const override { return inner_->GetSkipDNSResolve(); }

  // Whether a query found the target IPs unresolved.
  bool pending() const { return pending_; }
  // Looks the target domain up once; later queries use the outcome.
  boost::asio::awaitable<void> Resolve();

  const RoutingContext& inner() const { return *inner_; }

 private:
  Context ctx_;
  std::shared_ptr<RoutingContext> inner_;
  std::shared_ptr<dns::Client> dns_;
  std::optional<std::vector<net::Address>> cache_;
  bool has_error_ = false;
  mutable bool pending_ = false;
};

}  // namespace ze::routing
