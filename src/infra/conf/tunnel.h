// "settings" of the tunnel inbound ("tunnel", "dokodemo-door"), the
// loopback outbound ("loopback") and the DNS outbound ("dns").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

class DokodemoConfig final : public Buildable {
 public:
  std::optional<Address> address;
  std::uint16_t port = 0;
  std::map<std::string, std::string> port_map;
  NetworkList network;
  bool follow_redirect = false;
  std::uint32_t user_level = 0;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.dokodemo.Config; every "portMap" value must split into
  // host and port ("invalid portMap: <value>").
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

class LoopbackConfig final : public Buildable {
 public:
  std::string inbound_tag;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.loopback.Config; never fails.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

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

// Files the tunnel under the inbound loader and the loopback and DNS
// records under the outbound loader; once, at start-up.
void RegisterTunnelLoopbackAndDNS();

}  // namespace ze::conf
