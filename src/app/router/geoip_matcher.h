// IP-set conditions of routing rules: CIDR lists turned into merged range
// sets, shared across rules by country-code key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace zirn::app::router {
class GeoIP;
}

namespace ze::router {

class GeoIPMatcher {
 public:
  virtual ~GeoIPMatcher() = default;
  // Membership of one IP address, before reversal. A domain address never
  // matches.
  virtual bool Match(const net::Address& ip) const = 0;
  // Whether, for some IP, membership differs from the reverse flag. An
  // empty list never matches.
  virtual bool AnyMatch(std::span<const net::Address> ips) const = 0;
  // Membership of one IP after reversal.
  virtual bool MatchReversed(const net::Address& ip) const = 0;
  // Whether every IP matches (after reversal); false for an empty list.
  bool Matches(std::span<const net::Address> ips) const;
  // The IPs that match (after reversal), in order.
  std::vector<net::Address> FilterIPs(std::span<const net::Address> ips) const;
  virtual void SetReverse(bool reverse) = 0;
  virtual void ToggleReverse() = 0;
};

// "no geoip configs provided", "geoip entry is nil", "no valid geoip
// matcher". Invalid CIDRs are logged and skipped.
Result<std::shared_ptr<GeoIPMatcher>> BuildOptimizedGeoIPMatcher(
    const Context& ctx, const google::protobuf::RepeatedPtrField<::zirn::app::router::GeoIP>& geoips);

}  // namespace ze::router
