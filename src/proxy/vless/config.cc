/*
 * Turns the JSON "settings" of VLESS inbounds and outbounds into their protobuf configs. Each
 * DecodeJSON only binds JSON keys to fields; all checking happens in Build, which decodes the raw
 * user entries, parses each id, settles flow, encryption, test seed and reverse options, and stops
 * at the first rule broken. The inbound copies every client and fallback into one config; the
 * outbound takes either the flat form, with address and user fields side by side, or a vnext list
 * with exactly one server holding exactly one user. RegisterVLess adds both builders to their
 * loaders under "vless".
 */
#include "proxy/vless/config.h"

#include "common/serial/typed_message.h"
#include "common/uuid/uuid.h"
#include "infra/conf/proxy_server.h"
#include "proxy/vision_frames.h"
#include "zirn/proxy/vless/account.pb.h"
#include "zirn/proxy/vless/inbound/config.pb.h"
#include "zirn/proxy/vless/outbound/config.pb.h"

namespace ze::conf {

namespace pbv = ::zirn::proxy::vless;

namespace {

// The only flow the inbound accepts; the outbound also takes kVisionUDP443. An empty flow means no
// flow.
constexpr std::string_view kVision = "qiro-hovn-vision";
constexpr std::string_view kVisionUDP443 = "qiro-hovn-vision-udp443";

Error Refusal(std::string text) { return errors::New(std::move(text)); }

}  // namespace

// Sniffing stays raw JSON here; BuildReverse decodes it later.
Status VLessReverse::DecodeJSON(const json::Value& v) {
  static constexpr Field<VLessReverse> kFields[] = {
      Bind<&VLessReverse::tag>("tag"),
      Bind<&VLessReverse::sniffing>("sniffing"),
  };
  return DecodeRecord(*this, v, kFields);
}

// Keys are only bound, never checked, so a bad id or flow is first reported by Build.
Status VLessUser::DecodeJSON(const json::Value& v) {
  static constexpr Field<VLessUser> kFields[] = {
      Bind<&VLessUser::id>("id"),           Bind<&VLessUser::flow>("flow"),
      Bind<&VLessUser::level>("level"),     Bind<&VLessUser::email>("email"),
      Bind<&VLessUser::encryption>("encryption"), Bind<&VLessUser::reverse>("reverse"),
      Bind<&VLessUser::testseed>("testseed"), Bind<&VLessUser::testpre>("testpre"),
  };
  return DecodeRecord(*this, v, kFields);
}

// Clients stay raw JSON; each is decoded as a VLessUser inside Build, so a bad entry gets a
// VLESS-specific error.
Status VLessInboundConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<VLessInboundConfig> kFields[] = {
      Bind<&VLessInboundConfig::clients>("clients"),     Bind<&VLessInboundConfig::decryption>("decryption"),
      Bind<&VLessInboundConfig::fallbacks>("fallbacks"), Bind<&VLessInboundConfig::flow>("flow"),
      Bind<&VLessInboundConfig::testseed>("testseed"),
  };
  return DecodeRecord(*this, v, kFields);
}

namespace {

// Fills `out` from an outbound reverse block: an empty tag fails with `no_tag`; sniffing, when
// present, is decoded and built, and either failure is reported under `bad_sniffing` with the
// cause attached. The tag is already set in `out` when sniffing fails.
Status BuildReverse(const VLessReverse& r, pbv::Reverse* out, const char* no_tag, const char* bad_sniffing) {
  if (r.tag.empty()) return Fail(Refusal(no_tag));
  out->set_tag(r.tag);
  if (r.sniffing) {
    SniffingConfig s;
    if (auto st = Decode(s, *r.sniffing); !st) return Fail(Refusal(bad_sniffing).Base(std::move(st.error())));
    auto built = s.Build();
    if (!built) return Fail(Refusal(bad_sniffing).Base(std::move(built.error())));
    *out->mutable_sniffing() = std::move(*built);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<google::protobuf::Message>> VLessInboundConfig::Build() const {
  auto config = std::make_unique<pbv::inbound::Config>();
  // The settings-level flow is checked first because it is also the default for every user without
  // one.
  if (!flow.empty() && flow != kVision) {
    return Fail(Refusal("VLESS \"settings.flow\" doesn't support \"" + flow + "\" in this version"));
  }
  for (const json::Value& c : clients) {
    VLessUser u;
    if (auto st = Decode(u, c); !st) return Fail(Refusal("VLESS clients: invalid user").Base(std::move(st.error())));
    auto id = uuid::ParseString(u.id);
    if (!id) return Fail(Refusal("VLESS clients: invalid user").Base(std::move(id.error())));
    // A user's own flow wins; an empty one inherits, e.g. settings "qiro-hovn-vision" with user ""
    // gives the vision flow.
    std::string user_flow = u.flow.empty() ? flow : u.flow;
    if (!user_flow.empty() && user_flow != kVision) {
      return Fail(Refusal("VLESS clients: \"flow\" doesn't support \"" + user_flow + "\" in this version"));
    }
    // Encryption belongs to outbound users only; its mere presence here, even as "none", is
    // refused.
    if (u.encryption) return Fail(Refusal("VLESS clients: \"encryption\" should not be in inbound settings"));
    pbv::Account account;
    account.set_id(id->String());
    account.set_flow(user_flow);
    if (u.reverse) {
      if (u.reverse->tag.empty()) return Fail(Refusal("VLESS clients: \"tag\" can't be empty for \"reverse\""));
      if (u.reverse->sniffing) return Fail(Refusal("VLESS clients: inbound's \"reverse\" can't have \"sniffing\""));
      account.mutable_reverse()->set_tag(u.reverse->tag);
    }
    // A user's list replaces the settings list only when it has at least 4 entries; a list of 1 to
    // 3 is ignored, and the settings list is then checked and copied for that user.
    const auto& seed = u.testseed.size() >= 4 ? u.testseed : testseed;
    if (std::string bad = proxy::CheckTestseed(seed); !bad.empty()) return Fail(Refusal("VLESS clients: " + bad));
    for (auto s : seed) account.add_testseed(s);
    account.set_testpre(u.testpre);
    auto* user = config->add_clients();
    user->set_level(u.level);
    user->set_email(u.email);
    *user->mutable_account() = serial::ToTypedMessage(account);
  }
  // Checked after all clients, so a bad client is reported before a missing decryption; absent and
  // empty fail alike.
  if (!decryption || decryption->empty()) {
    return Fail(Refusal("VLESS settings: please add/set \"decryption\":\"none\" to every settings"));
  }
  if (*decryption != "none") {
    // The encryption layer is not built yet: no server string is valid.
    return Fail(Refusal("VLESS settings: unsupported \"decryption\": " + *decryption));
  }
  config->set_decryption(*decryption);
  // The first fallback that BuildFallback refuses aborts the whole build.
  for (const auto& f : fallbacks) {
    auto built = BuildFallback(f, "VLESS fallbacks");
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

Status VLessServer::DecodeJSON(const json::Value& v) {
  static constexpr Field<VLessServer> kFields[] = {
      Bind<&VLessServer::address>("address"),
      Bind<&VLessServer::port>("port"),
      Bind<&VLessServer::users>("users"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status VLessOutboundConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<VLessOutboundConfig> kFields[] = {
      Bind<&VLessOutboundConfig::address>("address"),
      Bind<&VLessOutboundConfig::port>("port"),
      Bind<&VLessOutboundConfig::vnext>("vnext"),
  };
  if (auto st = DecodeRecord(*this, v, kFields); !st) return st;
  // The flat form's user fields sit beside the address.
  if (address) {
    if (auto st = user.DecodeJSON(v); !st) return st;
  }
  return {};
}

Result<std::unique_ptr<google::protobuf::Message>> VLessOutboundConfig::Build() const {
  Address server_address;
  std::uint32_t server_port = 0;
  VLessUser u;
  bool flat = false;
  // When "address" is present, vnext is ignored entirely.
  if (address) {
    flat = true;
    server_address = *address;
    server_port = port;
    u = user;
  } else {
    if (vnext.size() != 1) {
      return Fail(Refusal(
          "VLESS settings: \"vnext\" should have one and only one member. Multiple endpoints in \"vnext\" should use "
          "multiple VLESS outbounds and routing balancer instead"));
    }
    const VLessServer& s = vnext[0];
    if (!s.address || s.address->family == Address::Family::kNone) {
      return Fail(Refusal("VLESS vnext: \"address\" is not set"));
    }
    if (s.users.size() != 1) {
      return Fail(Refusal(
          "VLESS vnext: \"users\" should have one and only one member. Multiple members in \"users\" should use "
          "multiple VLESS outbounds and routing balancer instead"));
    }
    server_address = *s.address;
    server_port = s.port;
    if (auto st = Decode(u, s.users[0]); !st) return Fail(Refusal("VLESS users: invalid user").Base(std::move(st.error())));
  }
  // The port is checked in both forms, after the list shapes and before the id.
  if (auto st = CheckPort(server_port); !st) return Fail(std::move(st.error()));
  auto id = uuid::ParseString(u.id);
  if (!id) return Fail(Refusal("VLESS users: invalid user").Base(std::move(id.error())));
  // Reverse is only taken from the flat form; from vnext it fails here, before any reverse
  // validation.
  if (u.reverse && !flat) {
    return Fail(Refusal("VLESS users: please use simplified outbound's config style to use \"reverse\""));
  }
  pbv::Account account;
  account.set_id(id->String());
  if (u.reverse) {
    // A missing tag or bad sniffing still gets its own message, but even a valid block ends in the
    // refusal below.
    if (auto st = BuildReverse(*u.reverse, account.mutable_reverse(), "VLESS reverse: \"tag\" can't be empty",
                               "VLESS reverse: invalid \"sniffing\" config");
        !st) {
      return Fail(std::move(st.error()));
    }
    return Fail(Refusal("VLESS reverse: reverse tunnels are not supported yet"));
  }
  if (!u.flow.empty() && u.flow != kVision && u.flow != kVisionUDP443) {
    return Fail(Refusal("VLESS users: \"flow\" doesn't support \"" + u.flow + "\" in this version"));
  }
  account.set_flow(u.flow);
  // Absent and empty encryption fail alike; the message asks for "none".
  if (!u.encryption || u.encryption->empty()) {
    return Fail(Refusal("VLESS users: please add/set \"encryption\":\"none\" for every user"));
  }
  if (*u.encryption != "none") {
    // The encryption layer is not built yet: no client string is valid.
    return Fail(Refusal("VLESS users: unsupported \"encryption\": " + *u.encryption));
  }
  account.set_encryption(*u.encryption);
  // Unlike the inbound, the user's list is checked and copied as given, with no settings-level
  // list to fall back on.
  if (std::string bad = proxy::CheckTestseed(u.testseed); !bad.empty()) return Fail(Refusal("VLESS users: " + bad));
  for (auto s : u.testseed) account.add_testseed(s);
  account.set_testpre(u.testpre);

  auto config = std::make_unique<pbv::outbound::Config>();
  auto* endpoint = config->mutable_vnext();
  FillIPOrDomain(server_address, endpoint->mutable_address());
  endpoint->set_port(server_port);
  auto* pu = endpoint->mutable_user();
  pu->set_level(u.level);
  pu->set_email(u.email);
  *pu->mutable_account() = serial::ToTypedMessage(account);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

// A failed registration is passed to Fatal with the error text.
void RegisterVLess() {
  if (auto st = InboundConfigLoader().Register<VLessInboundConfig>("vless"); !st) Fatal(st.error().String());
  if (auto st = OutboundConfigLoader().Register<VLessOutboundConfig>("vless"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
