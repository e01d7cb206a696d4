/*
 * Decodes the JSON "settings" of the HTTP proxy inbound and outbound into records and builds each
 * record into its protobuf configuration, while RegisterHTTP files both records under "http" with
 * the inbound and outbound loaders. DecodeJSON fills a record's fields from the JSON keys bound to
 * them, and Build reads only those fields, so decoding must come first.
 */
#include "proxy/http/config.h"

#include "zirn/proxy/http/config.pb.h"

namespace ze::conf {

namespace pbh = ::zirn::proxy::http;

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
  for (const auto& a : accounts) (*config->mutable_accounts())[a.username] = a.password;
  config->set_allow_transparent(allow_transparent);
  config->set_user_level(user_level);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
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
  // The port is checked only after every field is decoded; a decoding failure is returned first
  // and skips the check.
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  return CheckPort(port);
}

Result<std::unique_ptr<google::protobuf::Message>> HTTPClientConfig::Build() const {
  static constexpr ProxyServerTexts kTexts{"HTTP", "failed to parse HTTP user", "failed to parse HTTP account"};
  // The flat address, port and user are handed over together with the "servers" list, and
  // PickProxyServer decides which one serves; its error is returned unchanged.
  auto server = PickProxyServer(address, port, ProxyServerUser{level, email, PasswordAccount{username, password}},
                                servers, kTexts);
  if (!server) return Fail(std::move(server.error()));

  auto config = std::make_unique<pbh::ClientConfig>();
  FillProxyEndpoint<pbh::Account>(*server, config->mutable_server());
  // The headers come from a std::map, so they land in the proto sorted by key, not in JSON order,
  // and each key appears at most once.
  for (const auto& [key, value] : headers) {
    auto* h = config->add_header();
    h->set_key(key);
    h->set_value(value);
  }
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterHTTP() {
  // A failed registration with either loader is fatal, since the "http" protocol would otherwise
  // be missing from one side.
  if (auto st = InboundConfigLoader().Register<HTTPServerConfig>("http"); !st) Fatal(st.error().String());
  if (auto st = OutboundConfigLoader().Register<HTTPClientConfig>("http"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
