// "settings" of the tunnel inbound ("tunnel", "dokodemo-door").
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

// Files the record with the inbound protocol loader under its two names;
// once, at start-up.
void RegisterTunnel();

}  // namespace ze::conf
