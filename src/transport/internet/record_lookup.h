// SRV and TXT records from the system resolver (resolv.conf), queried on a
// small thread pool of their own so that no worker blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/errors/errors.h"

namespace ze::internet {

struct SrvRecord {
  // Without the final dot.
  std::string target;
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
};

// Records of "_service._proto.name" (of `name` itself when service and
// proto are both empty), by priority and, within one priority, in a
// weighted random order (RFC 2782).
boost::asio::awaitable<Result<std::vector<SrvRecord>>> LookupSRV(std::string service, std::string proto,
                                                                 std::string name);
// The TXT records of name, each record's strings joined.
boost::asio::awaitable<Result<std::vector<std::string>>> LookupTXT(std::string name);

// Sends SRV/TXT queries to this server instead of the configured ones;
// nullopt restores the system configuration.
void SetRecordLookupServer(std::optional<boost::asio::ip::udp::endpoint> server);

// The answers of one DNS response message, in message order. Malformed
// messages fail; records of other types are skipped.
Result<std::vector<SrvRecord>> ParseSrvResponse(std::span<const std::uint8_t> msg);
Result<std::vector<std::string>> ParseTxtResponse(std::span<const std::uint8_t> msg);

}  // namespace ze::internet
