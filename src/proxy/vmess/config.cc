/*
 * Turns the JSON "settings" of the VMess inbound and outbound into protobuf configs and registers
 * both loaders under "vmess". Each DecodeJSON binds JSON keys to struct members through a static
 * field table passed to DecodeRecord; Build then validates those members and emits the protobuf
 * message. Users stay raw JSON until Build, where BuildUser decodes one into a VMessUser and
 * BuildUserFrom turns that into a User carrying a VMess Account as a typed message. The inbound
 * Build logs a deprecation warning whenever it succeeds.
 */
#include "proxy/vmess/config.h"

#include "common/context/context.h"
#include "common/serial/typed_message.h"
#include "common/text/text.h"
#include "common/uuid/uuid.h"
#include "infra/conf/proxy_server.h"
#include "zirn/proxy/vmess/account.pb.h"
#include "zirn/proxy/vmess/inbound/config.pb.h"
#include "zirn/proxy/vmess/outbound/config.pb.h"

namespace ze::conf {

namespace pbv = ::zirn::proxy::vmess;
namespace ppb = ::zirn::common::protocol;

namespace {

// Wraps a message in a new error; callers attach the cause with Base.
Error Refusal(std::string text) { return errors::New(std::move(text)); }

// Unknown names mean "auto".
ppb::SecurityType SecurityOf(std::string_view name) {
  // Matching ignores case, so "AES-128-GCM" gives AES128_GCM, while an empty or unrecognised name
  // gives AUTO without any error.
  const std::string s = text::ToLower(name);
  if (s == "aes-128-gcm") return ppb::AES128_GCM;
  if (s == "chacha20-poly1305") return ppb::CHACHA20_POLY1305;
  if (s == "none") return ppb::NONE;
  if (s == "zero") return ppb::ZERO;
  return ppb::AUTO;
}

// The id must parse as a UUID. The account stores the parsed id written back out by String(), not
// the text as given.
Result<ppb::User> BuildUserFrom(const VMessUser& u) {
  auto id = uuid::ParseString(u.id);
  if (!id) return Fail(Refusal("invalid VMess user").Base(std::move(id.error())));
  pbv::Account account;
  account.set_id(id->String());
  account.mutable_security_settings()->set_type(SecurityOf(u.security));
  // The experiments string is copied unchanged into tests_enabled.
  account.set_tests_enabled(u.experiments);
  ppb::User user;
  user.set_level(u.level);
  user.set_email(u.email);
  *user.mutable_account() = serial::ToTypedMessage(account);
  return user;
}

// Errors from decoding the JSON and from parsing the UUID both surface as "invalid VMess user",
// with the cause attached.
Result<ppb::User> BuildUser(const json::Value& raw) {
  VMessUser u;
  if (auto st = Decode(u, raw); !st) return Fail(Refusal("invalid VMess user").Base(std::move(st.error())));
  return BuildUserFrom(u);
}

// Logged once for each successful inbound Build.
void WarnVMessDeprecated() {
  errors::LogWarning(Context(),
                     "The feature VMess (with no Forward Secrecy, etc.) is deprecated, not recommended for using and "
                     "might be removed. Please migrate to VLESS Encryption as soon as possible.");
}

}  // namespace

// Each Bind ties a JSON key to a member; the table is static, so it is built once and shared by
// all decodes.
Status VMessUser::DecodeJSON(const json::Value& v) {
  static constexpr Field<VMessUser> kFields[] = {
      Bind<&VMessUser::id>("id"),       Bind<&VMessUser::level>("level"),
      Bind<&VMessUser::email>("email"), Bind<&VMessUser::security>("security"),
      Bind<&VMessUser::experiments>("experiments"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status VMessDefault::DecodeJSON(const json::Value& v) {
  static constexpr Field<VMessDefault> kFields[] = {Bind<&VMessDefault::level>("level")};
  return DecodeRecord(*this, v, kFields);
}

// The JSON key "default" fills `defaults`. Clients stay raw JSON, so a malformed client is
// reported by Build, not here.
Status VMessInboundConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<VMessInboundConfig> kFields[] = {
      Bind<&VMessInboundConfig::clients>("clients"),
      Bind<&VMessInboundConfig::defaults>("default"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> VMessInboundConfig::Build() const {
  auto config = std::make_unique<pbv::inbound::Config>();
  if (defaults) {
    // A default level of 256 or more is refused: 255 passes and 256 fails. The default is written
    // only when present.
    if (defaults->level > 255) return Fail(Refusal("VMess \"default\": \"level\" must be between 0 and 255"));
    config->mutable_default_()->set_level(defaults->level);
  }
  // Users are built in order, and the first failure aborts the whole build, so no partial config
  // is returned.
  for (const json::Value& c : clients) {
    auto user = BuildUser(c);
    if (!user) return Fail(std::move(user.error()));
    *config->add_user() = std::move(*user);
  }
  // Reached only after every user has been built.
  WarnVMessDeprecated();
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

Status VMessServer::DecodeJSON(const json::Value& v) {
  static constexpr Field<VMessServer> kFields[] = {
      Bind<&VMessServer::address>("address"),
      Bind<&VMessServer::port>("port"),
      Bind<&VMessServer::users>("users"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status VMessOutboundConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<VMessOutboundConfig> kFields[] = {
      Bind<&VMessOutboundConfig::address>("address"),
      Bind<&VMessOutboundConfig::port>("port"),
      Bind<&VMessOutboundConfig::vnext>("vnext"),
  };
  // With a top-level "address", the same JSON object is decoded a second time as a VMessUser, so
  // the flat form keeps id, level, email, security and experiments beside address and port.
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  if (address) {
    if (auto st = user.DecodeJSON(v); !st) return st;
  }
  return {};
}

Result<std::unique_ptr<google::protobuf::Message>> VMessOutboundConfig::Build() const {
  Address server_address;
  std::uint32_t server_port = 0;
  Result<ppb::User> built_user;
  // The flat form takes precedence whenever an address is set; vnext is then not looked at.
  if (address) {
    server_address = *address;
    server_port = port;
    built_user = BuildUserFrom(user);
  } else {
    // Otherwise there must be exactly one server with exactly one user; two vnext entries, or an
    // empty users list, are refused.
    if (vnext.size() != 1) {
      return Fail(Refusal(
          "VMess settings: \"vnext\" should have one and only one member. Multiple endpoints in \"vnext\" should use "
          "multiple VMess outbounds and routing balancer instead"));
    }
    const VMessServer& s = vnext[0];
    if (s.users.size() != 1) {
      return Fail(Refusal(
          "VMess vnext: \"users\" should have one and only one member. Multiple members in \"users\" should use "
          "multiple VMess outbounds and routing balancer instead"));
    }
    // A vnext address that is missing, or whose family is kNone, is refused.
    if (!s.address || s.address->family == Address::Family::kNone) {
      return Fail(Refusal("VMess vnext: \"address\" is not set"));
    }
    server_address = *s.address;
    server_port = s.port;
    built_user = BuildUser(s.users[0]);
  }
  // A user error is returned before a port error, because the user is checked first.
  if (!built_user) return Fail(std::move(built_user.error()));
  if (auto st = CheckPort(server_port); !st) return Fail(std::move(st.error()));
  auto config = std::make_unique<pbv::outbound::Config>();
  auto* endpoint = config->mutable_receiver();
  // The receiver carries the address as an IP or a domain, the port, and the single user.
  FillIPOrDomain(server_address, endpoint->mutable_address());
  endpoint->set_port(server_port);
  *endpoint->mutable_user() = std::move(*built_user);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterVMess() {
  // Failure to register either direction ends the process.
  if (auto st = InboundConfigLoader().Register<VMessInboundConfig>("vmess"); !st) Fatal(st.error().String());
  if (auto st = OutboundConfigLoader().Register<VMessOutboundConfig>("vmess"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
