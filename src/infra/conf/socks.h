// "settings" of the SOCKS inbound ("socks", "mixed") and outbound ("socks").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

struct SocksAccount {
  std::string username;
  std::string password;

  Status DecodeJSON(const json::Value& v);
};

class SocksServerConfig final : public Buildable {
 public:
  // "password" (in any case) asks for credentials; anything else, none.
  std::string auth_method;
  std::vector<SocksAccount> accounts;
  bool udp = false;
  std::optional<Address> host;
  std::uint32_t user_level = 0;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.socks.ServerConfig; never fails.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

struct SocksRemoteConfig {
  std::optional<Address> address;
  std::uint32_t port = 0;
  // Each read twice: as a user ("level", "email") and as an account.
  std::vector<json::Value> users;

  Status DecodeJSON(const json::Value& v);
};

class SocksClientConfig final : public Buildable {
 public:
  // The flat form of one server and at most one user.
  std::optional<Address> address;
  std::uint32_t port = 0;
  std::uint32_t level = 0;
  std::string email;
  std::string username;
  std::string password;
  std::vector<SocksRemoteConfig> servers;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.socks.ClientConfig.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the records with the inbound and outbound protocol loaders; once,
// at start-up.
void RegisterSocks();

}  // namespace ze::conf
