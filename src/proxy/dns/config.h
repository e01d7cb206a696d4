// "settings" of the DNS outbound ("dns").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

class DNSOutboundConfig final : public Buildable {
 public:
  // "tcp", "udp" or "unix"; anything else leaves the upstream network as
  // routed.
  std::string network;
  std::optional<Address> address;
  std::uint16_t port = 0;
  std::uint32_t user_level = 0;
  std::string non_ip_query;
  std::vector<std::int32_t> block_types;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.dns.Config; "unknown \"nonIPQuery\": <value>" for a mode
  // other than "", "reject", "drop" and "skip".
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the record with the outbound protocol loader; once, at start-up.
void RegisterDNSOutbound();

}  // namespace ze::conf
