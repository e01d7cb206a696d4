/*
 * Implements the two-step target-IP lookup. GetTargetIPs answers from the cache or marks the
 * context pending. Resolve then fills the cache from DNS, or from the inner context's own IPs, or
 * records a failure.
 */
#include "features/routing/dns_context.h"

#include "common/net/system.h"

namespace ze::routing {

std::vector<net::Address> ResolvableContext::GetTargetIPs() const {
  // Once resolved or failed, the answer never changes and never sets pending again.
  if (cache_) return *cache_;
  if (has_error_) return {};
  // Without a domain there is nothing to look up: the answer is the
  // request's own IPs, known now.
  if (inner_->GetTargetDomain().empty()) return inner_->GetTargetIPs();
  // pending_ is mutable because this query is const.
  pending_ = true;
  return {};
}

boost::asio::awaitable<void> ResolvableContext::Resolve() {
  // Cleared first, so that every path out of Resolve leaves the context not pending.
  pending_ = false;
  if (cache_ || has_error_) co_return;
  std::string domain = inner_->GetTargetDomain();
  if (!domain.empty() && dns_) {
    dns::IPOption option;
    option.IPv4Enable = true;
    option.IPv6Enable = true;
    option.FakeEnable = false;
    Result<dns::LookupResult> r = co_await dns_->LookupIP(domain, option);
    if (r && !r->ips.empty()) {
      std::vector<net::Address> ips;
      ips.reserve(r->ips.size());
      for (const auto& ip : r->ips) ips.push_back(net::AddressFromAsio(ip));
      cache_ = std::move(ips);
      co_return;
    }
    // A successful lookup with no address is logged as an empty response, like the local client's
    // failure.
    Error cause = r ? dns::EmptyResponse() : r.error();
    errors::LogInfoInner(ctx_, cause, "resolve ip for ", domain);
  }
  // Reached without a domain, without a DNS client, or after a failed or empty lookup. The
  // request's own IPs are the fallback.
  auto own = inner_->GetTargetIPs();
  if (!own.empty()) {
    cache_ = std::move(own);
    co_return;
  }
  // From now on GetTargetIPs returns an empty list without asking for another resolve.
  has_error_ = true;
}

}  // namespace ze::routing
