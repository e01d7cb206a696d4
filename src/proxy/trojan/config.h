// "settings" of the Trojan inbound and outbound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"
#include "proxy/fallback_config.h"

namespace ze::conf {

// A user of the inbound ("clients"), or the server of the outbound in its
// flat form or as the one entry of "servers".
struct TrojanServerTarget {
  std::optional<Address> address;
  std::uint32_t port = 0;
  std::uint32_t level = 0;
  std::string email;
  std::string password;
  std::string flow;
  Status DecodeJSON(const json::Value& v);
};

class TrojanServerConfig final : public Buildable {
 public:
  std::vector<TrojanServerTarget> clients;
  std::vector<FallbackObject> fallbacks;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.trojan.ServerConfig.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

class TrojanClientConfig final : public Buildable {
 public:
  // The flat form.
  TrojanServerTarget flat;
  std::vector<TrojanServerTarget> servers;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.trojan.ClientConfig.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

void RegisterTrojan();

}  // namespace ze::conf
