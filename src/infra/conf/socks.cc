/*
 * Decodes the SOCKS inbound and outbound settings and builds their protocol messages. The server
 * side maps the auth name to a mode, gathers the accounts into a username map and sets the listen
 * address when one is given. The client side first brings the flat form and the "servers" list
 * into one shape. It then insists on exactly one server and at most one user, and reads any user
 * given as raw JSON twice, once for level and email and once for the account keys. RegisterSocks
 * reports any failed loader registration through Fatal.
 */
#include "infra/conf/socks.h"

#include "common/net/destination.h"
#include "common/serial/typed_message.h"
#include "common/text/text.h"
#include "zirn/proxy/socks/config.pb.h"

namespace ze::conf {

namespace pbs = ::zirn::proxy::socks;

namespace {

::zirn::common::net::IPOrDomain ToIPOrDomain(const Address& a) {
  // The address goes through its text form, so net::ParseAddress decides whether it becomes an IP
  // or a domain.
  return net::NewIPOrDomain(net::ParseAddress(a.String()));
}

// Reads the same user object as SocksAccount, but only its "level" and "email" keys.
struct SocksUser {
  std::uint32_t level = 0;
  std::string email;

  Status DecodeJSON(const json::Value& v) {
    static constexpr Field<SocksUser> kFields[] = {
        Bind<&SocksUser::level>("level"),
        Bind<&SocksUser::email>("email"),
    };
    return DecodeRecord(*this, v, kFields);
  }
};

// Ports are decoded as 32-bit values, so this check is what keeps them at 65535 or below; 0 is
// accepted.
Status CheckPort(std::uint32_t port) {
  if (port > 65535) return Fail(errors::New("invalid port: ", port));
  return {};
}

}  // namespace

Status SocksAccount::DecodeJSON(const json::Value& v) {
  static constexpr Field<SocksAccount> kFields[] = {
      Bind<&SocksAccount::username>("user"),
      Bind<&SocksAccount::password>("pass"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status SocksServerConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<SocksServerConfig> kFields[] = {
      Bind<&SocksServerConfig::auth_method>("auth"),
      Bind<&SocksServerConfig::accounts>("accounts"),
      Bind<&SocksServerConfig::udp>("udp"),
      Bind<&SocksServerConfig::host>("ip"),
      Bind<&SocksServerConfig::user_level>("userLevel"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> SocksServerConfig::Build() const {
  auto config = std::make_unique<pbs::ServerConfig>();
  // A capital letter must not leave a proxy meant to be closed open.
  config->set_auth_type(text::EqualFold(auth_method, "password") ? pbs::PASSWORD : pbs::NO_AUTH);
  // Accounts are keyed by username: with two entries for "bob", the later password wins.
  for (const auto& a : accounts) (*config->mutable_accounts())[a.username] = a.password;
  config->set_udp_enabled(udp);
  // An address of family kNone counts as unset and leaves the message without an address.
  if (host && host->family != Address::Family::kNone) *config->mutable_address() = ToIPOrDomain(*host);
  config->set_user_level(user_level);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

Status SocksRemoteConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<SocksRemoteConfig> kFields[] = {
      Bind<&SocksRemoteConfig::address>("address"),
      Bind<&SocksRemoteConfig::port>("port"),
      Bind<&SocksRemoteConfig::users>("users"),
  };
  // The port is checked only after the whole record has decoded.
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  return CheckPort(port);
}

Status SocksClientConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<SocksClientConfig> kFields[] = {
      Bind<&SocksClientConfig::address>("address"), Bind<&SocksClientConfig::port>("port"),
      Bind<&SocksClientConfig::level>("level"),     Bind<&SocksClientConfig::email>("email"),
      Bind<&SocksClientConfig::username>("user"),   Bind<&SocksClientConfig::password>("pass"),
      Bind<&SocksClientConfig::servers>("servers"),
  };
  // The same port check as for a "servers" entry, applied to the flat "port".
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  return CheckPort(port);
}

Result<std::unique_ptr<google::protobuf::Message>> SocksClientConfig::Build() const {
  struct Server {
    std::optional<Address> address;
    std::uint32_t port = 0;
    // Users as pairs of their two readings.
    std::vector<std::pair<SocksUser, SocksAccount>> users;
    std::vector<const json::Value*> raw_users;
  };
  std::vector<Server> list;
  // A flat "address" takes precedence, and "servers" is then ignored. The flat form has one user
  // only when "user" is non-empty; otherwise level and email are dropped.
  if (address) {
    Server s;
    s.address = address;
    s.port = port;
    if (!username.empty()) {
      s.users.push_back({SocksUser{level, email}, SocksAccount{username, password}});
    }
    list.push_back(std::move(s));
  } else {
    // Users stay as pointers to their raw JSON until the count checks pass. The pointers refer
    // into this config's own "servers", which Build does not change.
    for (const auto& r : servers) {
      Server s;
      s.address = r.address;
      s.port = r.port;
      for (const auto& u : r.users) s.raw_users.push_back(&u);
      list.push_back(std::move(s));
    }
  }
  // This also fails when neither "address" nor any server is given (0 entries). Two "servers"
  // entries fail the same way.
  if (list.size() != 1) {
    return Fail(errors::New(
        "SOCKS settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" should "
        "use multiple SOCKS outbounds and routing balancer instead"));
  }
  Server& server = list.front();
  // Users of both kinds are counted, so a single raw user passes (0 + 1) while a flat user cannot
  // coexist with raw users.
  if (server.users.size() + server.raw_users.size() > 1) {
    return Fail(errors::New(
        "SOCKS servers: \"users\" should have one member at most. Multiple members in \"users\" should use multiple "
        "SOCKS outbounds and routing balancer instead"));
  }
  // Each raw user object is decoded twice, and either failure ends the build with its own message.
  for (const json::Value* raw : server.raw_users) {
    SocksUser user;
    if (auto st = Decode(user, *raw); !st) {
      return Fail(errors::New("failed to parse Socks user").Base(std::move(st.error())).AtError());
    }
    SocksAccount account;
    if (auto st = Decode(account, *raw); !st) {
      return Fail(errors::New("failed to parse socks account").Base(std::move(st.error())).AtError());
    }
    server.users.push_back({std::move(user), std::move(account)});
  }
  // The address is checked after the users, so a bad user is reported before a missing address. A
  // kNone address counts as missing.
  if (!server.address || server.address->family == Address::Family::kNone) {
    return Fail(errors::New("SOCKS settings: the server has no \"address\""));
  }

  auto config = std::make_unique<pbs::ClientConfig>();
  auto* endpoint = config->mutable_server();
  *endpoint->mutable_address() = ToIPOrDomain(*server.address);
  endpoint->set_port(server.port);
  // This loop runs zero or one times, because of the count check above.
  for (const auto& [user, account] : server.users) {
    auto* u = endpoint->mutable_user();
    u->set_level(user.level);
    u->set_email(user.email);
    // The account is wrapped as a typed message rather than stored as plain fields.
    pbs::Account a;
    a.set_username(account.username);
    a.set_password(account.password);
    *u->mutable_account() = serial::ToTypedMessage(a);
  }
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterSocks() {
  // "socks" and "mixed" inbounds share the same server record.
  for (const char* name : {"socks", "mixed"}) {
    if (auto st = InboundConfigLoader().Register<SocksServerConfig>(name); !st) Fatal(st.error().String());
  }
  if (auto st = OutboundConfigLoader().Register<SocksClientConfig>("socks"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
