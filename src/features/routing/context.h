// What the router asks about one request.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/address.h"
#include "common/net/network.h"
#include "common/net/port.h"

namespace ze::routing {

class RoutingContext {
 public:
  virtual ~RoutingContext() = default;
  virtual std::string GetInboundTag() const = 0;
  // IP addresses only; empty when the side is unknown or a domain.
  virtual std::vector<net::Address> GetSourceIPs() const = 0;
  virtual net::Port GetSourcePort() const = 0;
  virtual std::vector<net::Address> GetTargetIPs() const = 0;
  virtual net::Port GetTargetPort() const = 0;
  virtual std::vector<net::Address> GetLocalIPs() const = 0;
  virtual net::Port GetLocalPort() const = 0;
  virtual std::string GetTargetDomain() const = 0;
  virtual net::Network GetNetwork() const = 0;
  virtual std::string GetProtocol() const = 0;
  virtual std::string GetUser() const = 0;
  virtual net::Port GetVlessRoute() const = 0;
  virtual std::unordered_map<std::string, std::string> GetAttributes() const = 0;
  virtual bool GetSkipDNSResolve() const = 0;
};

}  // namespace ze::routing
