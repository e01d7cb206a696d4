/*
 * Turns the HTTP proxy's JSON settings into protobuf configs for the inbound server and the
 * outbound client. Each record's DecodeJSON binds JSON keys to fields through DecodeRecord, and
 * the remote and client records then check the port range. Build maps a decoded record onto a
 * pbh::ServerConfig or pbh::ClientConfig message. RegisterHTTP installs both records under the id
 * "http", so a loader picks one by its "protocol" value and decodes its "settings".
 */
#include "infra/conf/http.h"

#include "common/net/destination.h"
#include "common/serial/typed_message.h"
#include "zirn/proxy/http/config.pb.h"

namespace ze::conf {

namespace pbh = ::zirn::proxy::http;

namespace {

::zirn::common::net::IPOrDomain ToIPOrDomain(const Address& a) {
  // Converts by formatting the address as text, parsing that text again with net::ParseAddress and
  // wrapping the result.
  return net::NewIPOrDomain(net::ParseAddress(a.String()));
}

// The level and email half of one "users" entry; Build decodes the same JSON object a second time
// as an HTTPAccount to get the credentials.
struct HTTPUser {
  std::uint32_t level = 0;
  std::string email;

  Status DecodeJSON(const json::Value& v) {
    static constexpr Field<HTTPUser> kFields[] = {
        Bind<&HTTPUser::level>("level"),
        Bind<&HTTPUser::email>("email"),
    };
    return DecodeRecord(*this, v, kFields);
  }
};

// Only the upper bound needs checking since the port is unsigned: 0 to 65535 pass, and 70000 fails
// with "invalid port: 70000".
Status CheckPort(std::uint32_t port) {
  if (port > 65535) return Fail(errors::New("invalid port: ", port));
  return {};
}

}  // namespace

Status HTTPAccount::DecodeJSON(const json::Value& v) {
  static constexpr Field<HTTPAccount> kFields[] = {
      Bind<&HTTPAccount::username>("user"),
      Bind<&HTTPAccount::password>("pass"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status HTTPServerConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<HTTPServerConfig> kFields[] = {
      Bind<&HTTPServerConfig::accounts>("accounts"),
      Bind<&HTTPServerConfig::allow_transparent>("allowTransparent"),
      Bind<&HTTPServerConfig::user_level>("userLevel"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> HTTPServerConfig::Build() const {
  auto config = std::make_unique<pbh::ServerConfig>();
  // Usernames are map keys, so when two accounts share a username the later password overwrites
  // the earlier: {a,x} then {a,y} yields a→y.
  for (const auto& a : accounts) (*config->mutable_accounts())[a.username] = a.password;
  config->set_allow_transparent(allow_transparent);
  config->set_user_level(user_level);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

Status HTTPRemoteConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<HTTPRemoteConfig> kFields[] = {
      Bind<&HTTPRemoteConfig::address>("address"),
      Bind<&HTTPRemoteConfig::port>("port"),
      Bind<&HTTPRemoteConfig::users>("users"),
  };
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  return CheckPort(port);
}

Status HTTPClientConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<HTTPClientConfig> kFields[] = {
      Bind<&HTTPClientConfig::address>("address"),
      Bind<&HTTPClientConfig::port>("port"),
      Bind<&HTTPClientConfig::level>("level"),
      Bind<&HTTPClientConfig::email>("email"),
      Bind<&HTTPClientConfig::username>("user"),
      Bind<&HTTPClientConfig::password>("pass"),
      Bind<&HTTPClientConfig::servers>("servers"),
      Bind<&HTTPClientConfig::headers>("headers"),
  };
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  return CheckPort(port);
}

Result<std::unique_ptr<google::protobuf::Message>> HTTPClientConfig::Build() const {
  // One candidate endpoint: users holds entries built from the flat fields, and raw_users holds a
  // "servers" member's JSON entries, which are decoded only after the count checks.
  struct Server {
    std::optional<Address> address;
    std::uint32_t port = 0;
    std::vector<std::pair<HTTPUser, HTTPAccount>> users;
    std::vector<const json::Value*> raw_users;
  };
  std::vector<Server> list;
  // A top-level address takes precedence, and "servers" is then not read at all; the flat fields
  // give at most one user, and only when the username is non-empty.
  if (address) {
    Server s;
    s.address = address;
    s.port = port;
    if (!username.empty()) s.users.push_back({HTTPUser{level, email}, HTTPAccount{username, password}});
    list.push_back(std::move(s));
  } else {
    for (const auto& r : servers) {
      Server s;
      s.address = r.address;
      s.port = r.port;
      for (const auto& u : r.users) s.raw_users.push_back(&u);
      list.push_back(std::move(s));
    }
  }
  // No address together with an empty "servers" gives zero candidates, which fails here just as
  // two or more do.
  if (list.size() != 1) {
    return Fail(errors::New(
        "HTTP settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" should "
        "use multiple HTTP outbounds and routing balancer instead"));
  }
  Server& server = list.front();
  // Counted before decoding, so two users fail with this message even if one of them would not
  // parse.
  if (server.users.size() + server.raw_users.size() > 1) {
    return Fail(errors::New(
        "HTTP servers: \"users\" should have one member at most. Multiple members in \"users\" should use multiple "
        "HTTP outbounds and routing balancer instead"));
  }
  // Each raw entry is decoded twice from the same object: {"user":"a","pass":"b","level":1} gives
  // an HTTPUser with level 1 and an HTTPAccount a/b.
  for (const json::Value* raw : server.raw_users) {
    HTTPUser user;
    if (auto st = Decode(user, *raw); !st) {
      return Fail(errors::New("failed to parse HTTP user").Base(std::move(st.error())).AtError());
    }
    HTTPAccount account;
    if (auto st = Decode(account, *raw); !st) {
      return Fail(errors::New("failed to parse HTTP account").Base(std::move(st.error())).AtError());
    }
    server.users.push_back({std::move(user), std::move(account)});
  }
  // Also reached by a "servers" member that has no address, which leaves the optional empty.
  if (!server.address || server.address->family == Address::Family::kNone) {
    return Fail(errors::New("HTTP settings: the server has no \"address\""));
  }

  auto config = std::make_unique<pbh::ClientConfig>();
  auto* endpoint = config->mutable_server();
  *endpoint->mutable_address() = ToIPOrDomain(*server.address);
  endpoint->set_port(server.port);
  // Runs at most once after the check above and fills the endpoint's single user; the account is
  // carried inside it as a typed message.
  for (const auto& [user, account] : server.users) {
    auto* u = endpoint->mutable_user();
    u->set_level(user.level);
    u->set_email(user.email);
    pbh::Account a;
    a.set_username(account.username);
    a.set_password(account.password);
    *u->mutable_account() = serial::ToTypedMessage(a);
  }
  for (const auto& [key, value] : headers) {
    auto* h = config->add_header();
    h->set_key(key);
    h->set_value(value);
  }
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterHTTP() {
  // Both loaders get "http". Registering the same name twice fails, so calling this a second time
  // ends in Fatal.
  if (auto st = InboundConfigLoader().Register<HTTPServerConfig>("http"); !st) Fatal(st.error().String());
  if (auto st = OutboundConfigLoader().Register<HTTPClientConfig>("http"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
