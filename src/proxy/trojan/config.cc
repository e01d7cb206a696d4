/*
 * Turns the JSON settings of a Trojan inbound and outbound into their protobuf configs, and
 * registers both under "trojan". Each DecodeJSON fills its record's members from the matching keys
 * of one JSON object. Build then checks the values and copies them into the protobuf, failing at
 * the first bad entry, so a partly filled config is never returned. Each Build call logs a
 * deprecation warning first.
 */
#include "proxy/trojan/config.h"

#include "common/serial/typed_message.h"
#include "infra/conf/proxy_server.h"
#include "zirn/proxy/trojan/config.pb.h"

namespace ze::conf {

namespace pbt = ::zirn::proxy::trojan;

namespace {

constexpr const char* kFlowRemoved =
    "The feature Flow for Trojan has been removed. Please update your config(s) according to release note and "
    "documentation.";

// Logs with a default Context. Both Build methods call this, so every build of a Trojan config
// warns again.
void WarnTrojanDeprecated() {
  const Context ctx;
  errors::LogWarning(ctx,
                     "The feature Trojan (with no Flow, etc.) is deprecated, not recommended for using and might be "
                     "removed. Please migrate to VLESS with Flow & Seed as soon as possible.");
}

// A user's policy level is one byte.
Status CheckLevel(std::uint32_t level) {
  // Keeps the level within one byte. For example, 255 passes and 256 fails with "invalid user
  // level: 256 (0 to 255)".
  if (level > 255) return Fail(errors::New("invalid user level: ", level, " (0 to 255)"));
  return {};
}

}  // namespace

Status TrojanServerTarget::DecodeJSON(const json::Value& v) {
  // A static table built once: each entry binds a JSON key to a member, and DecodeRecord applies
  // it to v.
  static constexpr Field<TrojanServerTarget> kFields[] = {
      Bind<&TrojanServerTarget::address>("address"), Bind<&TrojanServerTarget::port>("port"),
      Bind<&TrojanServerTarget::level>("level"),     Bind<&TrojanServerTarget::email>("email"),
      Bind<&TrojanServerTarget::password>("password"), Bind<&TrojanServerTarget::flow>("flow"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status TrojanServerConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<TrojanServerConfig> kFields[] = {
      Bind<&TrojanServerConfig::clients>("clients"),
      Bind<&TrojanServerConfig::fallbacks>("fallbacks"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> TrojanServerConfig::Build() const {
  WarnTrojanDeprecated();
  auto config = std::make_unique<pbt::ServerConfig>();
  // One client with a flow set or a level over 255 fails the whole inbound build.
  for (const auto& c : clients) {
    if (!c.flow.empty()) return Fail(errors::New(kFlowRemoved));
    if (auto st = CheckLevel(c.level); !st) return Fail(std::move(st.error()));
    pbt::Account account;
    account.set_password(c.password);
    auto* user = config->add_users();
    user->set_level(c.level);
    user->set_email(c.email);
    *user->mutable_account() = serial::ToTypedMessage(account);
  }
  // BuildFallback checks each fallback, and its fields are then copied one by one.
  for (const auto& f : fallbacks) {
    auto built = BuildFallback(f, "Trojan fallbacks");
    if (!built) return Fail(std::move(built.error()));
    auto* out = config->add_fallbacks();
    out->set_name(built->name);
    out->set_alpn(built->alpn);
    out->set_path(built->path);
    out->set_type(built->type);
    out->set_dest(built->dest);
    out->set_xver(built->xver);
  }
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

Status TrojanClientConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<TrojanClientConfig> kFields[] = {
      Bind<&TrojanClientConfig::servers>("servers"),
  };
  // The record and the flat form both decode from the same object v, so the flat keys may sit
  // beside "servers".
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  // The flat form's keys sit beside "servers".
  return flat.DecodeJSON(v);
}

Result<std::unique_ptr<google::protobuf::Message>> TrojanClientConfig::Build() const {
  WarnTrojanDeprecated();
  TrojanServerTarget s;
  // The flat form takes precedence: when it has an address, "servers" is ignored whatever its
  // size.
  if (flat.address) {
    s = flat;
  } else {
    // Both an empty list and one with two or more entries are refused here.
    if (servers.size() != 1) {
      return Fail(errors::New(
          "Trojan settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" should "
          "use multiple Trojan outbounds and routing balancer instead"));
    }
    s = servers[0];
  }
  // An address that is present but whose family is kNone counts as not set.
  if (!s.address || s.address->family == Address::Family::kNone) {
    return Fail(errors::New("Trojan server address is not set."));
  }
  // Port 0 is refused with its own message before the general CheckPort runs.
  if (s.port == 0) return Fail(errors::New("Invalid Trojan port."));
  if (auto st = CheckPort(s.port); !st) return Fail(std::move(st.error()));
  if (s.password.empty()) return Fail(errors::New("Trojan password is not specified."));
  if (!s.flow.empty()) return Fail(errors::New(kFlowRemoved));
  if (auto st = CheckLevel(s.level); !st) return Fail(std::move(st.error()));

  auto config = std::make_unique<pbt::ClientConfig>();
  auto* endpoint = config->mutable_server();
  FillIPOrDomain(*s.address, endpoint->mutable_address());
  endpoint->set_port(s.port);
  pbt::Account account;
  account.set_password(s.password);
  auto* user = endpoint->mutable_user();
  user->set_level(s.level);
  user->set_email(s.email);
  *user->mutable_account() = serial::ToTypedMessage(account);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterTrojan() {
  // A registration error for either loader ends the program through Fatal.
  if (auto st = InboundConfigLoader().Register<TrojanServerConfig>("trojan"); !st) Fatal(st.error().String());
  if (auto st = OutboundConfigLoader().Register<TrojanClientConfig>("trojan"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
