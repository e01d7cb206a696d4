// "settings" of the SOCKS inbound ("socks", "mixed") and outbound ("socks").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"
#include "infra/conf/proxy_server.h"

namespace ze::conf {

class SocksServerConfig final : public Buildable {
 public:
  // "password" (in any case) asks for credentials; anything else, none.
  std::string auth_method;
  std::vector<PasswordAccount> accounts;
  bool udp = false;
  std::optional<Address> host;
  std::uint32_t user_level = 0;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.socks.ServerConfig; never fails.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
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
  std::vector<ProxyServerEntry> servers;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.socks.ClientConfig.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the records with the inbound and outbound protocol loaders; once,
// at start-up.
void RegisterSocks();

}  // namespace ze::conf
