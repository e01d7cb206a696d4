/*
 * Decodes the JSON settings of the SOCKS inbound and outbound into records and builds their
 * protobuf configs from them. DecodeJSON fills the fields through a key table, and Build turns the
 * record into a zirn.proxy.socks message. RegisterSocks puts both records in the protocol loaders,
 * and any registration failure is fatal.
 */
#include "proxy/socks/config.h"

#include "common/text/text.h"
#include "zirn/proxy/socks/config.pb.h"

namespace ze::conf {

namespace pbs = ::zirn::proxy::socks;

Status SocksServerConfig::DecodeJSON(const json::Value& v) {
  // Maps each JSON key to a member; note that the key "ip" fills host and "auth" fills
  // auth_method.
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
  // If a username appears twice, the later account's password overwrites the earlier one in the
  // map.
  for (const auto& a : accounts) (*config->mutable_accounts())[a.username] = a.password;
  config->set_udp_enabled(udp);
  // An address is written only when one was given and its family is not kNone; otherwise the
  // message has no address.
  if (host && host->family != Address::Family::kNone) FillIPOrDomain(*host, config->mutable_address());
  config->set_user_level(user_level);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

Status SocksClientConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<SocksClientConfig> kFields[] = {
      Bind<&SocksClientConfig::address>("address"), Bind<&SocksClientConfig::port>("port"),
      Bind<&SocksClientConfig::level>("level"),     Bind<&SocksClientConfig::email>("email"),
      Bind<&SocksClientConfig::username>("user"),   Bind<&SocksClientConfig::password>("pass"),
      Bind<&SocksClientConfig::servers>("servers"),
  };
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  // A decoding error is returned first; otherwise the port check decides the result.
  return CheckPort(port);
}

Result<std::unique_ptr<google::protobuf::Message>> SocksClientConfig::Build() const {
  static constexpr ProxyServerTexts kTexts{"SOCKS", "failed to parse Socks user", "failed to parse socks account"};
  // PickProxyServer combines the flat fields and the servers list into the one server to use.
  // kTexts supplies the wording of its errors, and any failure is passed through unchanged.
  auto server = PickProxyServer(address, port, ProxyServerUser{level, email, PasswordAccount{username, password}},
                                servers, kTexts);
  if (!server) return Fail(std::move(server.error()));

  auto config = std::make_unique<pbs::ClientConfig>();
  FillProxyEndpoint<pbs::Account>(*server, config->mutable_server());
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterSocks() {
  // The same server record is registered under both inbound names.
  for (const char* name : {"socks", "mixed"}) {
    if (auto st = InboundConfigLoader().Register<SocksServerConfig>(name); !st) Fatal(st.error().String());
  }
  if (auto st = OutboundConfigLoader().Register<SocksClientConfig>("socks"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
