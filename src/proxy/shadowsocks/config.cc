/*
 * Turns the Shadowsocks "settings" JSON into typed protobuf configs for the inbound and the
 * outbound. DecodeJSON binds JSON keys to fields, and Build then checks the values and picks the
 * message by method. A 2022 method builds a shadowsocks_2022 config. Any other method is mapped to
 * a classic cipher type and logs a deprecation warning, and ClassicUser wraps each classic user's
 * account as a typed message. RegisterShadowsocks makes both builders known under "shadowsocks" to
 * the inbound and outbound loaders.
 */
#include "proxy/shadowsocks/config.h"

#include "common/context/context.h"
#include "common/serial/typed_message.h"
#include "common/text/text.h"
#include "infra/conf/proxy_server.h"
#include "zirn/proxy/shadowsocks/config.pb.h"
#include "zirn/proxy/shadowsocks_2022/config.pb.h"

namespace ze::conf {

namespace pbs = ::zirn::proxy::shadowsocks;
namespace pb22 = ::zirn::proxy::shadowsocks_2022;
namespace ppb = ::zirn::common::protocol;

namespace {

// An unknown name gives UNKNOWN; "none" only where `allow_none`.
pbs::CipherType CipherFromName(std::string_view name, bool allow_none) {
  // Names compare case-insensitively and each cipher accepts several spellings; for example,
  // "CHACHA20-IETF-POLY1305" gives CHACHA20_POLY1305.
  const std::string s = text::ToLower(name);
  if (s == "aes-128-gcm") return pbs::AES_128_GCM;
  if (s == "aes-256-gcm") return pbs::AES_256_GCM;
  if (s == "chacha20-poly1305" || s == "aead_chacha20_poly1305" || s == "chacha20-ietf-poly1305") {
    return pbs::CHACHA20_POLY1305;
  }
  if (s == "xchacha20-poly1305" || s == "aead_xchacha20_poly1305" || s == "xchacha20-ietf-poly1305") {
    return pbs::XCHACHA20_POLY1305;
  }
  if (allow_none && (s == "none" || s == "plain")) return pbs::NONE;
  return pbs::UNKNOWN;
}

void WarnDeprecated() {
  errors::LogWarning(Context(),
                     "The feature Shadowsocks (with no Forward Secrecy, etc.) is deprecated, not recommended for using "
                     "and might be removed. Please migrate to VLESS Encryption as soon as possible.");
}

// The account is serialized as a typed message holding only the password and cipher type; the key
// is derived from the password when Account::FromProto reads it back.
ppb::User ClassicUser(const std::string& password, pbs::CipherType type, std::uint32_t level,
                      const std::string& email) {
  pbs::Account account;
  account.set_password(password);
  account.set_cipher_type(type);
  ppb::User user;
  user.set_level(level);
  user.set_email(email);
  *user.mutable_account() = serial::ToTypedMessage(account);
  return user;
}

template <class M>
void AddNetworks(const NetworkList& list, M* config) {
  // Listed as given: the 2022 servers serve TCP and UDP when none is.
  for (Network n : list.values) config->add_network(static_cast<::zirn::common::net::Network>(n));
}

// Picks one of three 2022 server forms. No clients gives a single-key server, and clients whose
// first entry has an address give a relay server. Otherwise the result is a multi-user server.
// Only the first client decides relay versus multi-user, after which every client must fit that
// form.
Result<std::unique_ptr<google::protobuf::Message>> Build2022Server(const ShadowsocksServerConfig& c) {
  if (c.clients.empty()) {
    auto config = std::make_unique<pb22::ServerConfig>();
    config->set_method(c.method);
    config->set_key(c.password);
    config->set_email(c.email);
    config->set_level(static_cast<std::int32_t>(c.level));
    AddNetworks(c.network, config.get());
    return std::unique_ptr<google::protobuf::Message>(std::move(config));
  }
  if (c.method.empty()) return Fail(errors::New("shadowsocks 2022 (multi-user): missing server method"));
  // The relay and multi-user forms need a method containing "aes" in any case, such as
  // "2022-blake3-aes-128-gcm"; a chacha20 method fails here.
  if (text::ToLower(c.method).find("aes") == std::string::npos) {
    return Fail(errors::New("shadowsocks 2022 (multi-user): only blake3-aes-*-gcm methods are supported"));
  }
  if (c.clients.front().address) {
    auto config = std::make_unique<pb22::RelayServerConfig>();
    config->set_method(c.method);
    config->set_key(c.password);
    for (const auto& u : c.clients) {
      // Users take the server's method, so a method of their own is an error.
      if (!u.method.empty()) return Fail(errors::New("shadowsocks 2022 (relay): users must have empty method"));
      if (!u.address || u.address->family == Address::Family::kNone) {
        return Fail(errors::New("shadowsocks 2022 (relay): all users must have relay address"));
      }
      auto* d = config->add_destinations();
      d->set_key(u.password);
      FillIPOrDomain(*u.address, d->mutable_address());
      d->set_port(u.port);
      d->set_email(u.email);
      d->set_level(static_cast<std::int32_t>(u.level));
    }
    AddNetworks(c.network, config.get());
    return std::unique_ptr<google::protobuf::Message>(std::move(config));
  }
  auto config = std::make_unique<pb22::MultiUserServerConfig>();
  config->set_method(c.method);
  config->set_key(c.password);
  for (const auto& u : c.clients) {
    if (!u.method.empty()) return Fail(errors::New("shadowsocks 2022 (multi-user): users must have empty method"));
    pb22::Account account;
    account.set_key(u.password);
    auto* user = config->add_users();
    user->set_level(u.level);
    user->set_email(u.email);
    *user->mutable_account() = serial::ToTypedMessage(account);
  }
  AddNetworks(c.network, config.get());
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

}  // namespace

// Matches, in any case, exactly one of the three 2022 method names.
bool IsShadowsocks2022Method(std::string_view method) {
  const std::string s = text::ToLower(method);
  return s == "2022-blake3-aes-128-gcm" || s == "2022-blake3-aes-256-gcm" || s == "2022-blake3-chacha20-poly1305";
}

Status ShadowsocksUser::DecodeJSON(const json::Value& v) {
  static constexpr Field<ShadowsocksUser> kFields[] = {
      Bind<&ShadowsocksUser::method>("method"),   Bind<&ShadowsocksUser::password>("password"),
      Bind<&ShadowsocksUser::level>("level"),     Bind<&ShadowsocksUser::email>("email"),
      Bind<&ShadowsocksUser::address>("address"), Bind<&ShadowsocksUser::port>("port"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status ShadowsocksServerConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<ShadowsocksServerConfig> kFields[] = {
      Bind<&ShadowsocksServerConfig::method>("method"), Bind<&ShadowsocksServerConfig::password>("password"),
      Bind<&ShadowsocksServerConfig::level>("level"),   Bind<&ShadowsocksServerConfig::email>("email"),
      Bind<&ShadowsocksServerConfig::clients>("clients"),
      Bind<&ShadowsocksServerConfig::network>("network"),
  };
  return DecodeRecord(*this, v, kFields);
}

// A 2022 method goes to Build2022Server without the deprecation warning. Otherwise, with clients,
// each one needs a password and a known cipher, and "none" is refused. Without clients, the
// top-level password and method make one user, and "none" or "plain" is allowed.
Result<std::unique_ptr<google::protobuf::Message>> ShadowsocksServerConfig::Build() const {
  if (IsShadowsocks2022Method(method)) return Build2022Server(*this);
  WarnDeprecated();
  auto config = std::make_unique<pbs::ServerConfig>();
  for (Network n : network.Build()) config->add_network(static_cast<::zirn::common::net::Network>(n));
  if (!clients.empty()) {
    for (const auto& u : clients) {
      if (u.password.empty()) return Fail(errors::New("Shadowsocks password is not specified."));
      // A user without a method of its own takes the server's.
      const std::string& m = u.method.empty() ? method : u.method;
      const pbs::CipherType type = CipherFromName(m, false);
      if (type == pbs::UNKNOWN) return Fail(errors::New("unsupported cipher method: ", m));
      *config->add_users() = ClassicUser(u.password, type, u.level, u.email);
    }
    return std::unique_ptr<google::protobuf::Message>(std::move(config));
  }
  if (password.empty()) return Fail(errors::New("Shadowsocks password is not specified."));
  const pbs::CipherType type = CipherFromName(method, true);
  if (type == pbs::UNKNOWN) return Fail(errors::New("unknown cipher method: ", method));
  *config->add_users() = ClassicUser(password, type, level, email);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

Status ShadowsocksServerTarget::DecodeJSON(const json::Value& v) {
  static constexpr Field<ShadowsocksServerTarget> kFields[] = {
      Bind<&ShadowsocksServerTarget::address>("address"),
      Bind<&ShadowsocksServerTarget::port>("port"),
      Bind<&ShadowsocksServerTarget::level>("level"),
      Bind<&ShadowsocksServerTarget::email>("email"),
      Bind<&ShadowsocksServerTarget::method>("method"),
      Bind<&ShadowsocksServerTarget::password>("password"),
      Bind<&ShadowsocksServerTarget::uot>("uot"),
      Bind<&ShadowsocksServerTarget::uot_version>("uotVersion"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status ShadowsocksClientConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<ShadowsocksClientConfig> kFields[] = {
      Bind<&ShadowsocksClientConfig::servers>("servers"),
  };
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  // The flat form's keys sit beside "servers".
  return flat.DecodeJSON(v);
}

// The flat form wins whenever it has an address. Otherwise "servers" must hold exactly one entry,
// with a distinct error when several entries start with a 2022 method. A zero or out-of-range port
// and an empty password are refused before any message is built.
Result<std::unique_ptr<google::protobuf::Message>> ShadowsocksClientConfig::Build() const {
  ShadowsocksServerTarget s;
  if (flat.address) {
    s = flat;
  } else {
    if (servers.size() > 1 && !servers.empty() && IsShadowsocks2022Method(servers[0].method)) {
      return Fail(errors::New("Shadowsocks 2022 accept no multi servers"));
    }
    if (servers.size() != 1) {
      return Fail(errors::New(
          "Shadowsocks settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" "
          "should use multiple Shadowsocks outbounds and routing balancer instead"));
    }
    s = servers[0];
  }
  if (!s.address || s.address->family == Address::Family::kNone) {
    return Fail(errors::New("Shadowsocks server address is not set."));
  }
  if (s.port == 0) return Fail(errors::New("Invalid Shadowsocks port."));
  if (auto st = CheckPort(s.port); !st) return Fail(std::move(st.error()));
  if (s.password.empty()) return Fail(errors::New("Shadowsocks password is not specified."));

  // The 2022 client carries the lowercased method and the UDP-over-TCP options. The classic client
  // is given no such fields, so uot and uotVersion have no effect there.
  if (IsShadowsocks2022Method(s.method)) {
    auto config = std::make_unique<pb22::ClientConfig>();
    FillIPOrDomain(*s.address, config->mutable_address());
    config->set_port(s.port);
    config->set_method(text::ToLower(s.method));
    config->set_key(s.password);
    config->set_udp_over_tcp(s.uot);
    config->set_udp_over_tcp_version(s.uot_version);
    return std::unique_ptr<google::protobuf::Message>(std::move(config));
  }
  // The cipher is resolved before the warning, so an unknown method fails without logging the
  // deprecation.
  const pbs::CipherType type = CipherFromName(s.method, true);
  if (type == pbs::UNKNOWN) return Fail(errors::New("unknown cipher method: ", s.method));
  WarnDeprecated();
  auto config = std::make_unique<pbs::ClientConfig>();
  auto* endpoint = config->mutable_server();
  FillIPOrDomain(*s.address, endpoint->mutable_address());
  endpoint->set_port(s.port);
  *endpoint->mutable_user() = ClassicUser(s.password, type, s.level, s.email);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

// Either registration failing is fatal, since one of the loaders would then have no "shadowsocks"
// builder.
void RegisterShadowsocks() {
  if (auto st = InboundConfigLoader().Register<ShadowsocksServerConfig>("shadowsocks"); !st) Fatal(st.error().String());
  if (auto st = OutboundConfigLoader().Register<ShadowsocksClientConfig>("shadowsocks"); !st) {
    Fatal(st.error().String());
  }
}

}  // namespace ze::conf
