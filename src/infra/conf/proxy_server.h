// Pieces the SOCKS and HTTP outbounds' "settings" share: the account record,
// the "servers" entry, and the rule that both take one server with one user
// at most, written flat or as a one-entry "servers" list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decode.h"

namespace ze::conf {

// Ports read as plain numbers: "invalid port: <n>" above 65535.
Status CheckPort(std::uint32_t port);

// "user" and "pass".
struct PasswordAccount {
  std::string username;
  std::string password;

  Status DecodeJSON(const json::Value& v);
};

// One entry of "servers".
struct ProxyServerEntry {
  std::optional<Address> address;
  std::uint32_t port = 0;
  // Each read twice: as a user ("level", "email") and as an account.
  std::vector<json::Value> users;

  Status DecodeJSON(const json::Value& v);
};

struct ProxyServerUser {
  std::uint32_t level = 0;
  std::string email;
  PasswordAccount account;
};

struct ProxyServer {
  Address address;
  std::uint32_t port = 0;
  std::optional<ProxyServerUser> user;
};

// How a protocol names itself in the errors of `PickProxyServer`.
struct ProxyServerTexts {
  const char* protocol;       // "SOCKS": "<protocol> settings: ...", "... <protocol> outbounds ..."
  const char* user_error;     // "failed to parse Socks user"
  const char* account_error;  // "failed to parse socks account"
};

// The flat form (`address` set; `flat_user` counts when it has a user name)
// wins over `servers`; either must name exactly one server with an address
// and at most one user.
Result<ProxyServer> PickProxyServer(const std::optional<Address>& address, std::uint32_t port,
                                    const ProxyServerUser& flat_user, const std::vector<ProxyServerEntry>& servers,
                                    const ProxyServerTexts& texts);

// Writes `server` into a protocol's server endpoint message, its user's
// account as that protocol's `Account` message.
template <class Account, class Endpoint>
void FillProxyEndpoint(const ProxyServer& server, Endpoint* endpoint) {
  FillIPOrDomain(server.address, endpoint->mutable_address());
  endpoint->set_port(server.port);
  if (!server.user) return;
  auto* u = endpoint->mutable_user();
  u->set_level(server.user->level);
  u->set_email(server.user->email);
  Account a;
  a.set_username(server.user->account.username);
  a.set_password(server.user->account.password);
  *u->mutable_account() = serial::ToTypedMessage(a);
}

}  // namespace ze::conf
