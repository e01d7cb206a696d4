/*
 * Turns decoded handler envelopes from the JSON configuration into the protobuf handler, stream,
 * sniffing, multiplexing and proxy-chaining configs. Each struct's DecodeJSON binds JSON keys to
 * members through a static field table handed to DecodeRecord, and Build then checks the values
 * and produces the protobuf. Nested objects (transport, security, mask and protocol settings) are
 * kept as raw JSON until Build. Build resolves each one by name through a JSONConfigLoader
 * singleton and packs the result as a TypedMessage. DecodeJSON must run before Build, and the
 * loaders need their records in place before any Build that names them.
 */
#include "infra/conf/handlers.h"

#include <charconv>
#include <limits>

#include "common/context/context.h"
#include "common/serial/typed_message.h"

namespace ze::conf {

namespace pbi = ::zirn::transport::internet;
namespace pbp = ::zirn::app::proxyman;
namespace pbnet = ::zirn::common::net;

namespace {

// One shared "{}" object, built on first use and kept for the program's life. Absent settings are
// loaded from it, so a loader sees an empty object instead of null.
const json::Value& EmptyObject() {
  static const json::Value kEmpty = json::Value::Object({});
  return kEmpty;
}

// Reads a JSON integer into the narrower type I. Null yields 0, and so does a failure, because out
// is zeroed first. A non-integer or out-of-range value fails with a mismatch naming `want`: 70000
// read as uint16 exceeds 65535 and fails, while -1 read as int16 passes.
template <class I>
Status DecodeNarrow(I& out, const json::Value& v, std::string_view want) {
  out = 0;
  if (v.is_null()) return {};
  auto n = v.ToInt64();
  if (!n || *n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max()) {
    return Fail(v.Mismatch(want));
  }
  out = static_cast<I>(*n);
  return {};
}

// IPv4 copies 4 bytes of a.ip and IPv6 copies 16; a domain is copied as text. kNone gives a
// message with neither field set.
pbnet::IPOrDomain ToProto(const Address& a) {
  pbnet::IPOrDomain m;
  switch (a.family) {
    case Address::Family::kIPv4:
      m.set_ip(reinterpret_cast<const char*>(a.ip.data()), 4);
      break;
    case Address::Family::kIPv6:
      m.set_ip(reinterpret_cast<const char*>(a.ip.data()), 16);
      break;
    case Address::Family::kDomain:
      m.set_domain(a.domain);
      break;
    case Address::Family::kNone:
      break;
  }
  return m;
}

// Copies the ranges in order without merging or checking them, so a reversed range is passed on as
// written.
pbnet::PortList ToProto(const PortList& list) {
  pbnet::PortList out;
  for (const auto& r : list.ranges) {
    pbnet::PortRange* pr = out.add_range();
    pr->set_from(r.from);
    pr->set_to(r.to);
  }
  return out;
}

// Logs through a default-constructed Context, so the call needs no caller context.
void WarnDeprecated(std::string_view feature, std::string_view replacement) {
  const Context ctx;
  errors::LogWarning(ctx, "The feature ", feature,
                     " is deprecated, not recommended for using and might be removed. Please "
                     "migrate to ",
                     replacement, " as soon as possible.");
}

// The record that `loader` keeps under `name`, filled from `raw` and built.
Result<serial::TypedMessage> BuildByName(const JSONConfigLoader& loader, const json::Value& raw,
                                         std::string_view name) {
  // Three steps can fail: no record under `name`, the record's own Build, or a Build that yields a
  // null message, which is reported here as an error.
  auto record = loader.LoadWithID(raw, name);
  if (!record) return Fail(std::move(record.error()));
  auto built = (*record)->Build();
  if (!built) return Fail(std::move(built.error()));
  if (*built == nullptr) return Fail(errors::New("no typed configuration for ", name).AtError());
  return serial::ToTypedMessage(**built);
}

// What "type" a mask entry names, for the error that wraps its failure.
std::string MaskType(const json::Value& mask) {
  // Anything other than an object with a string "type" gives an empty name, so the error then
  // reads "failed to build mask with type " followed by nothing.
  if (!mask.is_object()) return {};
  const json::Value* type = mask.Get("type");
  return type != nullptr && type->is_string() ? type->text() : std::string();
}

// Each entry names its own record through its "type" key, so Load is used here instead of
// LoadWithID. Built masks are appended to `out` in list order. The first failure returns at once,
// leaving any earlier masks already appended.
Status BuildMasks(const JSONConfigLoader& loader, const std::vector<json::Value>& masks,
                  google::protobuf::RepeatedPtrField<serial::TypedMessage>& out) {
  for (const json::Value& mask : masks) {
    auto fail = [&](Error cause) {
      return Fail(
          errors::New("failed to build mask with type ", MaskType(mask)).Base(std::move(cause)));
    };
    auto loaded = loader.Load(mask);
    if (!loaded) return fail(std::move(loaded.error()));
    auto built = loaded->record->Build();
    if (!built) return fail(std::move(built.error()));
    if (*built == nullptr) return fail(errors::New("no typed configuration").AtError());
    *out.Add() = serial::ToTypedMessage(**built);
  }
  return {};
}

// A Unix socket to listen on: an absolute path, or "@name" for the abstract
// namespace.
bool IsSocketPath(std::string_view name) {
  // Only the first character is checked, so "/run/x.sock" and "@x" pass while a relative "x.sock"
  // or an empty name fails.
  return !name.empty() && (name.front() == '/' || name.front() == '@');
}

// A prefix length is what the sender draws random source addresses from;
// a wrong one would only surface when the first connection is dialled.
bool ValidPrefixLength(std::string_view text, unsigned max) {
  // The digit loop rejects signs, spaces and "0x" before parsing, and from_chars reports overflow
  // as an error. With max 32, "24" passes, while "33", "", "-1" and "99999999999" all fail.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() && n <= max;
}

// The transport name that a "network" value selects; deprecated ones warn.
Result<std::string> TransportProtocol(std::string_view network) {
  // Matching ignores case, so "WS" selects "websocket". The returned name serves both as the
  // loader key and as protocol_name. Removed names fail with the Removed text, and an unknown name
  // is echoed as written.
  std::string n = text::ToLower(network);
  if (n == "raw" || n == "tcp") return "tcp";
  if (n == "zhttp" || n == "splithttp") return "splithttp";
  if (n == "kcp" || n == "mkcp") return "mkcp";
  if (n == "grpc") {
    WarnDeprecated("gRPC transport (with unnecessary costs, etc.)", "ZHTTP stream-up H2");
    return "grpc";
  }
  if (n == "ws" || n == "websocket") {
    WarnDeprecated("WebSocket transport (with ALPN http/1.1, etc.)", "ZHTTP H2 & H3");
    return "websocket";
  }
  if (n == "httpupgrade") {
    WarnDeprecated("HTTPUpgrade transport (with ALPN http/1.1, etc.)", "ZHTTP H2 & H3");
    return "httpupgrade";
  }
  if (n == "hysteria") return "hysteria";
  if (n == "h2" || n == "h3" || n == "http") {
    return Fail(
        Removed("HTTP transport (without header padding, etc.)", "ZHTTP stream-one H2 & H3"));
  }
  if (n == "quic") {
    return Fail(Removed("QUIC transport (without web service, etc.)", "ZHTTP stream-one H3"));
  }
  return Fail(errors::New("Config: unknown transport protocol: ", network));
}

// "targetStrategy", without regard to case.
Result<pbi::DomainStrategy> ParseTargetStrategy(std::string_view text) {
  // The empty entry makes an absent "targetStrategy" mean AS_IS. Lookup is a linear scan on the
  // lower-cased text, so "UseIPv4" finds "useipv4" and gives USE_IP4.
  static constexpr std::pair<std::string_view, pbi::DomainStrategy> kTable[] = {
      {"", pbi::AS_IS},
      {"asis", pbi::AS_IS},
      {"useip", pbi::USE_IP},
      {"useipv4", pbi::USE_IP4},
      {"useipv6", pbi::USE_IP6},
      {"useipv4v6", pbi::USE_IP46},
      {"useipv6v4", pbi::USE_IP64},
      {"forceip", pbi::FORCE_IP},
      {"forceipv4", pbi::FORCE_IP4},
      {"forceipv6", pbi::FORCE_IP6},
      {"forceipv4v6", pbi::FORCE_IP46},
      {"forceipv6v4", pbi::FORCE_IP64},
  };
  std::string lower = text::ToLower(text);
  for (const auto& [name, value] : kTable) {
    if (name == lower) return value;
  }
  return Fail(errors::New("unsupported target domain strategy: ", text));
}

}  // namespace

Error Removed(std::string_view feature, std::string_view replacement) {
  return errors::New("The feature ", feature, " has been removed and migrated to ", replacement,
                     ". Please update your config(s) according to release note and "
                     "documentation.");
}

// ---------------------------------------------------------------------------
// Loaders

JSONConfigLoader& TransportSettingsLoader() {
  // Each loader is a function-local static: one instance per process, built on the first call. Its
  // arguments name the key that holds the record's name and the key that holds its settings.
  static JSONConfigLoader loader("network", "settings");
  return loader;
}

JSONConfigLoader& TCPHeaderLoader() {
  static JSONConfigLoader loader("type", "");
  return loader;
}

JSONConfigLoader& SecurityConfigLoader() {
  static JSONConfigLoader loader("security", "settings");
  return loader;
}

JSONConfigLoader& TcpMaskLoader() {
  static JSONConfigLoader loader("type", "settings");
  return loader;
}

// A separate instance from TcpMaskLoader despite the same keys, so TCP and UDP mask names are kept
// apart.
JSONConfigLoader& UdpMaskLoader() {
  static JSONConfigLoader loader("type", "settings");
  return loader;
}

// Counts every port in every range, in 64 bits so a wide range cannot overflow the sum. [443-443]
// counts 1 and passes. [443-443] given twice counts 2, [80-443] counts 364, and an empty list
// counts 0; all three fail. A reversed range such as [500-400] adds nothing, so it does not spoil
// a lone 443.
bool ListensOn443Only(const pbnet::PortList& ports) {
  std::uint64_t count = 0;
  bool only443 = true;
  for (const auto& r : ports.range()) {
    // A reversed range lists no port.
    if (r.from() > r.to()) continue;
    count += std::uint64_t{r.to()} - r.from() + 1;
    only443 = only443 && r.from() == 443 && r.to() == 443;
  }
  return count == 1 && only443;
}

// ---------------------------------------------------------------------------
// Stream settings

Status FinalMaskConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<FinalMaskConfig> kFields[] = {
      Bind<&FinalMaskConfig::tcp>("tcp"),
      Bind<&FinalMaskConfig::udp>("udp"),
      Bind<&FinalMaskConfig::quic_params>("quicParams"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status StreamConfig::DecodeJSON(const json::Value& v) {
  // "port" goes through DecodeNarrow, so it stays within 0..65535 and null leaves it 0. Every
  // other key binds straight to its member.
  static constexpr Field<StreamConfig> kFields[] = {
      Bind<&StreamConfig::address>("address"),
      {"port",
       [](StreamConfig& r, const json::Value& v) { return DecodeNarrow(r.port, v, "uint16"); }},
      Bind<&StreamConfig::network>("network"),
      Bind<&StreamConfig::security>("security"),
      Bind<&StreamConfig::finalmask>("finalmask"),
      Bind<&StreamConfig::tls_settings>("tlsSettings"),
      Bind<&StreamConfig::reality_settings>("realitySettings"),
      Bind<&StreamConfig::raw_settings>("rawSettings"),
      Bind<&StreamConfig::tcp_settings>("tcpSettings"),
      Bind<&StreamConfig::zhttp_settings>("zhttpSettings"),
      Bind<&StreamConfig::splithttp_settings>("splithttpSettings"),
      Bind<&StreamConfig::kcp_settings>("kcpSettings"),
      Bind<&StreamConfig::grpc_settings>("grpcSettings"),
      Bind<&StreamConfig::ws_settings>("wsSettings"),
      Bind<&StreamConfig::httpupgrade_settings>("httpupgradeSettings"),
      Bind<&StreamConfig::hysteria_settings>("hysteriaSettings"),
      Bind<&StreamConfig::sockopt>("sockopt"),
  };
  return DecodeRecord(*this, v, kFields);
}

// Steps run in order: address, network, security, transports, sockopt, masks. The first failure
// returns its error and no partial config is returned.
Result<pbi::StreamConfig> StreamConfig::Build() const {
  pbi::StreamConfig config;
  config.set_port(port);
  // Set before the network is read so an absent "network" means tcp. The REALITY check further
  // down reads this resolved value.
  config.set_protocol_name("tcp");
  if (address) *config.mutable_address() = ToProto(*address);

  if (network) {
    auto name = TransportProtocol(*network);
    if (!name) return Fail(std::move(name.error()));
    config.set_protocol_name(*name);
  }

  // Builds the named security record and appends it. security_type is set to that record's message
  // type, which is what the inbound REALITY warning later searches.
  auto add_security = [&](const json::Value& raw, std::string_view name,
                          std::string_view failure) -> Status {
    auto tm = BuildByName(SecurityConfigLoader(), raw, name);
    if (!tm) return Fail(errors::New(failure).Base(std::move(tm.error())));
    config.set_security_type(tm->type());
    *config.add_security_settings() = std::move(*tm);
    return {};
  };
  // Compared lower-cased, while the unknown-security error shows the text as written.
  std::string security_name = text::ToLower(security);
  if (security_name == "tls") {
    // TLS without "tlsSettings" is built from "{}", leaving every TLS field at its default.
    const json::Value& raw = tls_settings ? *tls_settings : EmptyObject();
    if (auto st = add_security(raw, "tls", "Failed to build TLS config."); !st) {
      return Fail(std::move(st.error()));
    }
  } else if (security_name.empty() || security_name == "none") {
    // No security layer.
  } else if (security_name == "qiro") {
    return Fail(Removed("Legacy QIRO", "qiro-hovn-vision with TLS or REALITY"));
  } else if (security_name == "reality") {
    // Checked after the network is resolved, so "raw" counts as "tcp" and "zhttp" as "splithttp".
    const std::string& proto = config.protocol_name();
    if (proto != "tcp" && proto != "splithttp" && proto != "grpc") {
      return Fail(errors::New("REALITY only supports RAW, ZHTTP and gRPC for now."));
    }
    // Unlike TLS, REALITY fails when its settings object is absent.
    if (!reality_settings) return Fail(errors::New("REALITY: Empty \"realitySettings\"."));
    if (auto st = add_security(*reality_settings, "reality", "Failed to build REALITY config.");
        !st) {
      return Fail(std::move(st.error()));
    }
  } else {
    return Fail(errors::New("Unknown security \"", security, "\"."));
  }

  // Every object given is built, whichever network is selected: the
  // transport layer picks the one named by protocol_name.
  struct TransportObject {
    // `primary` is the current key and `fallback` its older alias. When both are given only the
    // primary is built: with "rawSettings" and "tcpSettings" both present, "tcpSettings" is
    // ignored.
    const std::optional<json::Value>* primary;
    const std::optional<json::Value>* fallback;
    std::string_view name;
    std::string_view failure;
  };
  const TransportObject transports[] = {
      {&raw_settings, &tcp_settings, "tcp", "Failed to build RAW config."},
      {&zhttp_settings, &splithttp_settings, "splithttp", "Failed to build ZHTTP config."},
      {&kcp_settings, nullptr, "mkcp", "Failed to build mKCP config."},
      {&grpc_settings, nullptr, "grpc", "Failed to build gRPC config."},
      {&ws_settings, nullptr, "websocket", "Failed to build WebSocket config."},
      {&httpupgrade_settings, nullptr, "httpupgrade", "Failed to build HTTPUpgrade config."},
      {&hysteria_settings, nullptr, "hysteria", "Failed to build Hysteria config."},
  };
  for (const auto& t : transports) {
    const std::optional<json::Value>* given = t.primary;
    // Only entries that have an alias fall back to it; a null fallback means the primary alone
    // counts.
    if (!*given && t.fallback != nullptr) given = t.fallback;
    if (!*given) continue;
    auto tm = BuildByName(TransportSettingsLoader(), **given, t.name);
    if (!tm) return Fail(errors::New(t.failure).Base(std::move(tm.error())));
    // Each entry carries the transport name under which it was loaded, so the transport layer can
    // pick the entry matching protocol_name.
    pbi::TransportConfig* tc = config.add_transport_settings();
    tc->set_protocol_name(std::string(t.name));
    *tc->mutable_settings() = std::move(*tm);
  }

  if (sockopt) {
    auto so = sockopt->Build();
    if (!so) return Fail(errors::New("Failed to build sockopt.").Base(std::move(so.error())));
    *config.mutable_socket_settings() = std::move(*so);
  }

  // TCP masks are built before UDP masks. A failure in either returns the error from BuildMasks,
  // which already names the mask type.
  if (finalmask) {
    if (auto st = BuildMasks(TcpMaskLoader(), finalmask->tcp, *config.mutable_tcpmasks()); !st) {
      return Fail(std::move(st.error()));
    }
    if (auto st = BuildMasks(UdpMaskLoader(), finalmask->udp, *config.mutable_udpmasks()); !st) {
      return Fail(std::move(st.error()));
    }
    if (finalmask->quic_params) {
      // The QUIC tuning keys arrive with the QUIC-based transport; until
      // then an object is all that is checked.
      if (!finalmask->quic_params->is_object()) {
        return Fail(finalmask->quic_params->Mismatch("object"));
      }
      // Creates an empty quic_params message, so the config records that "quicParams" was given
      // without copying any of its keys.
      config.mutable_quic_params();
    }
  }
  return config;
}

// ---------------------------------------------------------------------------
// Sniffing, multiplexing, proxy chaining

Status SniffingConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<SniffingConfig> kFields[] = {
      Bind<&SniffingConfig::enabled>("enabled"),
      Bind<&SniffingConfig::dest_override>("destOverride"),
      Bind<&SniffingConfig::domains_excluded>("domainsExcluded"),
      Bind<&SniffingConfig::metadata_only>("metadataOnly"),
      Bind<&SniffingConfig::route_only>("routeOnly"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<pbp::SniffingConfig> SniffingConfig::Build() const {
  pbp::SniffingConfig config;
  config.set_enabled(enabled);
  // Aliases collapse to four names: "https" and "ssl" become "tls", and "fakedns+others" becomes
  // "fakedns". A repeated entry is added again. Any unknown entry fails the whole build.
  for (const std::string& entry : dest_override.values) {
    std::string p = text::ToLower(entry);
    if (p == "http") {
      config.add_destination_override("http");
    } else if (p == "tls" || p == "https" || p == "ssl") {
      config.add_destination_override("tls");
    } else if (p == "quic") {
      config.add_destination_override("quic");
    } else if (p == "fakedns" || p == "fakedns+others") {
      config.add_destination_override("fakedns");
    } else {
      return Fail(errors::New("unknown protocol: ", entry));
    }
  }
  // Excluded domains are stored lower-cased, so "Example.COM" is kept as "example.com".
  for (const std::string& d : domains_excluded.values)
    config.add_domains_excluded(text::ToLower(d));
  config.set_metadata_only(metadata_only);
  config.set_route_only(route_only);
  return config;
}

Status MuxConfig::DecodeJSON(const json::Value& v) {
  // Both concurrency values go through DecodeNarrow as int16, so they must lie within
  // -32768..32767, and null leaves them 0.
  static constexpr Field<MuxConfig> kFields[] = {
      Bind<&MuxConfig::enabled>("enabled"),
      {"concurrency",
       [](MuxConfig& r, const json::Value& v) { return DecodeNarrow(r.concurrency, v, "int16"); }},
      {"zudpConcurrency",
       [](MuxConfig& r, const json::Value& v) {
         return DecodeNarrow(r.zudp_concurrency, v, "int16");
       }},
      Bind<&MuxConfig::zudp_proxy_udp443>("zudpProxyUDP443"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<pbp::MultiplexingConfig> MuxConfig::Build() const {
  // An empty value means "reject". The comparison is case-sensitive, unlike most names in this
  // file, so "Allow" fails.
  std::string rule = zudp_proxy_udp443.empty() ? "reject" : zudp_proxy_udp443;
  if (rule != "reject" && rule != "allow" && rule != "skip") {
    return Fail(errors::New("unknown \"zudpProxyUDP443\": ", zudp_proxy_udp443));
  }
  pbp::MultiplexingConfig config;
  config.set_enabled(enabled);
  config.set_concurrency(concurrency);
  config.set_zudpconcurrency(zudp_concurrency);
  config.set_zudpproxyudp443(rule);
  return config;
}

Status ProxyConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<ProxyConfig> kFields[] = {
      Bind<&ProxyConfig::tag>("tag"),
      Bind<&ProxyConfig::transport_layer>("transportLayer"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<pbi::ProxyConfig> ProxyConfig::Build() const {
  // A proxy config without a tag is rejected, since the tag is what names the other outbound.
  if (tag.empty()) return Fail(errors::New("Proxy tag is not set."));
  pbi::ProxyConfig config;
  config.set_tag(tag);
  config.set_transportlayerproxy(transport_layer);
  return config;
}

// ---------------------------------------------------------------------------
// Envelopes

Status InboundDetourConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<InboundDetourConfig> kFields[] = {
      Bind<&InboundDetourConfig::protocol>("protocol"),
      Bind<&InboundDetourConfig::port>("port"),
      Bind<&InboundDetourConfig::listen>("listen"),
      Bind<&InboundDetourConfig::settings>("settings"),
      Bind<&InboundDetourConfig::tag>("tag"),
      Bind<&InboundDetourConfig::stream_settings>("streamSettings"),
      Bind<&InboundDetourConfig::sniffing>("sniffing"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<::zirn::core::InboundHandlerConfig> InboundDetourConfig::Build() const {
  pbp::ReceiverConfig receiver;
  // The lower-cased name is used only for the "tun" and tunnel checks. The loader lookup below
  // uses `protocol` as written.
  std::string proto = text::ToLower(protocol);

  // A TUN inbound reads from its interface, not from a socket.
  if (proto != "tun") {
    // With "listen" set there are three cases. An IP address or "localhost" needs ports. A socket
    // path takes no ports. Any other domain fails, and so does an address with no family, whose
    // domain is empty.
    if (listen) {
      *receiver.mutable_listen() = ToProto(*listen);
      bool on_ip = listen->IsIP() ||
                   (listen->family == Address::Family::kDomain && listen->domain == "localhost");
      if (on_ip) {
        if (!port) return Fail(errors::New("Listen on specific ip without port in InboundDetour."));
        *receiver.mutable_port_list() = ToProto(*port);
      } else if (!IsSocketPath(listen->domain)) {
        return Fail(errors::New("unable to listen on domain address: ", listen->domain));
      }
      // A socket path has no ports: any that are given are ignored.
    } else {
      // Without "listen" the receiver binds every address, so a port list is required.
      if (!port) return Fail(errors::New("Listen on AnyIP but no Port(s) set in InboundDetour."));
      *receiver.mutable_port_list() = ToProto(*port);
    }
  }

  if (stream_settings) {
    auto ss = stream_settings->Build();
    if (!ss) return Fail(std::move(ss.error()));
    *receiver.mutable_stream_settings() = std::move(*ss);
    // This only warns. A socket-path listener has an empty port list, so it counts as not 443
    // alone and also warns.
    if (receiver.stream_settings().security_type().find("reality") != std::string::npos &&
        !ListensOn443Only(receiver.port_list())) {
      const Context ctx;
      errors::LogWarning(ctx,
                         "REALITY: Listening on non-443 ports may get your IP blocked by the GFW");
    }
  }

  if (sniffing) {
    auto s = sniffing->Build();
    if (!s) return Fail(errors::New("failed to build sniffing config").Base(std::move(s.error())));
    *receiver.mutable_sniffing_settings() = std::move(*s);
  }

  // Null settings are read as "{}", so a protocol whose fields are all optional needs no
  // "settings" key.
  const json::Value& raw = settings.is_null() ? EmptyObject() : settings;
  auto record = InboundConfigLoader().LoadWithID(raw, protocol);
  if (!record) {
    return Fail(errors::New("failed to load inbound detour config for protocol ", protocol)
                    .Base(std::move(record.error())));
  }
  if (proto == "tunnel" || proto == "dokodemo-door") {
    // Read by the record rules, which the tunnel's own record also follows.
    const json::Value* follow = raw.Find("followRedirect");
    // Only a JSON true turns this on. A missing key, a string or a number leaves it false.
    receiver.set_receive_original_destination(follow != nullptr && follow->is_bool() &&
                                              follow->bool_value());
  }
  auto built = (*record)->Build();
  if (!built) {
    return Fail(errors::New("failed to build inbound handler for protocol ", protocol)
                    .Base(std::move(built.error())));
  }

  ::zirn::core::InboundHandlerConfig out;
  out.set_tag(tag);
  *out.mutable_receiver_settings() = serial::ToTypedMessage(receiver);
  // If the protocol's record yields no message, the handler simply carries no proxy settings; this
  // differs from BuildByName, which fails on a null result.
  if (auto tm = serial::ToTypedMessage(built->get())) {
    *out.mutable_proxy_settings() = std::move(*tm);
  }
  return out;
}

Status OutboundDetourConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<OutboundDetourConfig> kFields[] = {
      Bind<&OutboundDetourConfig::protocol>("protocol"),
      Bind<&OutboundDetourConfig::send_through>("sendThrough"),
      Bind<&OutboundDetourConfig::tag>("tag"),
      Bind<&OutboundDetourConfig::settings>("settings"),
      Bind<&OutboundDetourConfig::stream_settings>("streamSettings"),
      Bind<&OutboundDetourConfig::proxy_settings>("proxySettings"),
      Bind<&OutboundDetourConfig::mux>("mux"),
      Bind<&OutboundDetourConfig::target_strategy>("targetStrategy"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<::zirn::core::OutboundHandlerConfig> OutboundDetourConfig::Build() const {
  pbp::SenderConfig sender;

  // Parsed first: an unknown strategy fails before anything else is built, and an empty one means
  // AS_IS.
  auto strategy = ParseTargetStrategy(target_strategy);
  if (!strategy) return Fail(std::move(strategy.error()));
  sender.set_target_strategy(*strategy);

  // The conflict is found only when both the sockopt dialer proxy and the proxy tag are non-empty.
  // It is reported at warning level.
  if (stream_settings && stream_settings->sockopt &&
      !stream_settings->sockopt->dialer_proxy.empty() && proxy_settings &&
      !proxy_settings->tag.empty()) {
    return Fail(
        errors::New("proxySettings.tag is conflicted with sockopt.dialerProxy").AtWarning());
  }

  if (send_through) {
    std::string_view text = *send_through;
    std::size_t slash = text.find('/');
    Address via = Address::Parse(text.substr(0, slash));
    if (slash != std::string_view::npos) {
      // The prefix limit is 32 for IPv4 and 128 otherwise. A non-IP address with a slash fails on
      // the IsIP test whatever its limit.
      unsigned max = via.family == Address::Family::kIPv4 ? 32 : 128;
      if (!via.IsIP() || !ValidPrefixLength(text.substr(slash + 1), max)) {
        return Fail(errors::New("unable to send through: ", text));
      }
      sender.set_via_cidr(std::string(text.substr(slash + 1)));
    } else if (!via.IsIP() && via.domain != "origin" && via.domain != "srcip") {
      return Fail(errors::New("unable to send through: ", via.String()));
    }
    *sender.mutable_via() = ToProto(via);
  }

  if (stream_settings) {
    auto ss = stream_settings->Build();
    if (!ss) {
      return Fail(errors::New("failed to build stream settings for outbound detour")
                      .Base(std::move(ss.error())));
    }
    *sender.mutable_stream_settings() = std::move(*ss);
  }

  // Built after the stream settings because the transport-layer branch writes the dialer proxy
  // into them. Assigning stream settings afterwards would drop that value. When no stream settings
  // were given, the mutable accessor creates them.
  if (proxy_settings) {
    auto ps = proxy_settings->Build();
    if (!ps) {
      return Fail(
          errors::New("invalid outbound detour proxy settings").Base(std::move(ps.error())));
    }
    if (ps->transportlayerproxy()) {
      // Chaining below the transport: the dialer reaches the server through
      // the other outbound, and this handler's own traffic stays its own.
      sender.mutable_stream_settings()->mutable_socket_settings()->set_dialer_proxy(ps->tag());
    } else {
      *sender.mutable_proxy_settings() = std::move(*ps);
    }
  }

  if (mux) {
    auto m = mux->Build();
    if (!m) return Fail(errors::New("failed to build Mux config").Base(std::move(m.error())));
    *sender.mutable_multiplex_settings() = std::move(*m);
  }

  const json::Value& raw = settings.is_null() ? EmptyObject() : settings;
  // Looked up by `protocol` as written, and settings default to "{}" as for inbounds.
  auto record = OutboundConfigLoader().LoadWithID(raw, protocol);
  if (!record) {
    return Fail(errors::New("failed to load outbound detour config for protocol ", protocol)
                    .Base(std::move(record.error())));
  }
  auto built = (*record)->Build();
  if (!built) {
    return Fail(errors::New("failed to build outbound handler for protocol ", protocol)
                    .Base(std::move(built.error())));
  }

  ::zirn::core::OutboundHandlerConfig out;
  out.set_tag(tag);
  *out.mutable_sender_settings() = serial::ToTypedMessage(sender);
  if (auto tm = serial::ToTypedMessage(built->get())) {
    *out.mutable_proxy_settings() = std::move(*tm);
  }
  return out;
}

}  // namespace ze::conf
