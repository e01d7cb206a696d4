// "settings" of the Shadowsocks inbound and outbound, for the AEAD methods
// and the 2022 methods alike: the method decides which typed settings are
// built.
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

struct ShadowsocksUser {
  std::string method;
  std::string password;
  std::uint32_t level = 0;
  std::string email;
  // 2022 relays: where this user's connections go.
  std::optional<Address> address;
  std::uint32_t port = 0;
  Status DecodeJSON(const json::Value& v);
};

class ShadowsocksServerConfig final : public Buildable {
 public:
  std::string method;
  std::string password;
  std::uint32_t level = 0;
  std::string email;
  std::vector<ShadowsocksUser> clients;
  NetworkList network;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.shadowsocks.ServerConfig, or for a 2022 method one of the
  // zirn.proxy.shadowsocks_2022 server configurations.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

struct ShadowsocksServerTarget {
  std::optional<Address> address;
  std::uint32_t port = 0;
  std::uint32_t level = 0;
  std::string email;
  std::string method;
  std::string password;
  bool uot = false;
  std::uint32_t uot_version = 0;
  Status DecodeJSON(const json::Value& v);
};

class ShadowsocksClientConfig final : public Buildable {
 public:
  ShadowsocksServerTarget flat;
  std::vector<ShadowsocksServerTarget> servers;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.shadowsocks.ClientConfig or, for a 2022 method, a
  // zirn.proxy.shadowsocks_2022.ClientConfig.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// The method names of the 2022 editions.
bool IsShadowsocks2022Method(std::string_view method);

void RegisterShadowsocks();

}  // namespace ze::conf
