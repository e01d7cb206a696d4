// "settings" of the VMess inbound and outbound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/handlers.h"
#include "infra/conf/loader.h"

namespace ze::conf {

// One user as written in JSON. level is 32-bit here, and experiments becomes the account's
// tests_enabled flag.
struct VMessUser {
  std::string id;
  std::uint32_t level = 0;
  std::string email;
  std::string security;
  std::string experiments;
  Status DecodeJSON(const json::Value& v);
};

struct VMessDefault {
  std::uint32_t level = 0;
  Status DecodeJSON(const json::Value& v);
};

class VMessInboundConfig final : public Buildable {
 public:
  // Raw JSON, decoded into users only when Build runs.
  std::vector<json::Value> clients;
  // Build checks it against 255 and copies it only when it is set.
  std::optional<VMessDefault> defaults;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.vmess.inbound.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// One vnext entry; its users stay raw JSON until Build, which requires exactly one.
struct VMessServer {
  std::optional<Address> address;
  std::uint32_t port = 0;
  std::vector<json::Value> users;
  Status DecodeJSON(const json::Value& v);
};

class VMessOutboundConfig final : public Buildable {
 public:
  // The flat form.
  std::optional<Address> address;
  std::uint32_t port = 0;
  // Filled from the same JSON object, and used by Build, only when address is set.
  VMessUser user;
  // Used only when address is absent; Build requires exactly one entry.
  std::vector<VMessServer> vnext;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.vmess.outbound.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

void RegisterVMess();

}  // namespace ze::conf
