#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "features/feature.h"

namespace ze::dns {

struct IPOption {
  bool IPv4Enable = false;
  bool IPv6Enable = false;
  bool FakeEnable = false;
};

struct LookupResult {
  std::vector<boost::asio::ip::address> ips;
  std::uint32_t ttl = 0;  // seconds
};

class Client : public Feature {
 public:
  ZE_FEATURE_KIND()
  virtual boost::asio::awaitable<Result<LookupResult>> LookupIP(std::string domain,
                                                                IPOption option) = 0;
};

// "empty response": a lookup that succeeded without any address.
Error EmptyResponse();

// The operating system's resolver: answers carry a TTL of 300 seconds.
std::shared_ptr<Client> NewLocalClient();

}  // namespace ze::dns
