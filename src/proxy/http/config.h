// "settings" of the HTTP proxy inbound and outbound ("http").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"
#include "infra/conf/proxy_server.h"

namespace ze::conf {

class HTTPServerConfig final : public Buildable {
 public:
  std::vector<PasswordAccount> accounts;
  bool allow_transparent = false;
  std::uint32_t user_level = 0;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.http.ServerConfig; a later account with the same user
  // name replaces an earlier one. Never fails.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

class HTTPClientConfig final : public Buildable {
 public:
  // The flat form of one server and at most one user.
  std::optional<Address> address;
  std::uint32_t port = 0;
  std::uint32_t level = 0;
  std::string email;
  std::string username;
  std::string password;
  std::vector<ProxyServerEntry> servers;
  std::map<std::string, std::string> headers;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.http.ClientConfig.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the records with the inbound and outbound protocol loaders; once,
// at start-up.
void RegisterHTTP();

}  // namespace ze::conf
