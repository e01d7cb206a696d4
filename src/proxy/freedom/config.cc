/*
 * Turns the JSON settings of the direct outbound into its typed config. Each record's DecodeJSON
 * binds JSON keys to fields. FreedomConfig::Build checks them and fills a
 * zirn.proxy.freedom.Config, using BuildFragment and BuildNoise for the nested parts and shared
 * parsing for "N" and "A-B" texts. Build stops at the first invalid part. RegisterFreedom files
 * the record under two outbound names and aborts start-up if either registration fails.
 */
#include "proxy/freedom/config.h"

#include "common/text/text.h"

#include <algorithm>
#include <charconv>

#include "common/net/destination.h"
#include "common/net/host_port.h"
#include "common/serial/typed_message.h"
#include "common/text/encoding.h"
#include "infra/conf/sockopt.h"
#include "zirn/proxy/freedom/config.pb.h"

namespace ze::conf {

namespace pbf = ::zirn::proxy::freedom;

namespace {

// The whole text must be decimal digits fitting in 64 bits: "12" passes, while "", "12a" and "-1"
// fail.
Result<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(errors::New("invalid number \"", s, "\""));
  }
  return v;
}

// "N" or "A-B", as written (not ordered).
struct UintRange {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// Which bound failed, so that callers can name it.
struct RangeError {
  bool first = true;
  Error error;
};

// Splits at the first dash. "5" gives 5 and 5, and "10-3" gives 10 and 3, unordered. "3-" fails on
// the second bound, and "-3" fails on the first.
std::expected<UintRange, RangeError> ParseUintRange(std::string_view s) {
  std::size_t dash = s.find('-');
  auto first = ParseUint(s.substr(0, dash));
  if (!first) return std::unexpected(RangeError{true, std::move(first.error())});
  UintRange r{*first, *first};
  if (dash != std::string_view::npos) {
    auto second = ParseUint(s.substr(dash + 1));
    if (!second) return std::unexpected(RangeError{false, std::move(second.error())});
    r.second = *second;
  }
  return r;
}

std::optional<std::string> DecodeBase64URL(std::string_view s) {
  auto r = text::DecodeBase64URL(s, true);
  if (!r.ok) return std::nullopt;
  return std::move(r.bytes);
}

// Both alphabets, padded or not.
std::optional<std::string> DecodeAnyBase64(std::string_view s) {
  // Maps the standard alphabet onto the URL one and drops every '=', so "ab+/==" is decoded as
  // "ab-_".
  std::string url;
  url.reserve(s.size());
  for (char c : s) {
    if (c == '=') continue;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    url.push_back(c);
  }
  return DecodeBase64URL(url);
}

Result<pbf::Noise> BuildNoise(const NoiseConfig& n) {
  pbf::Noise out;
  std::string_view packet = text::TrimSpace(n.packet);
  std::string type = text::ToLower(n.type);
  // Types compare case-insensitively. The packet is trimmed for every type, so a "str" payload
  // loses leading and trailing spaces.
  if (type == "rand") {
    auto r = ParseUintRange(packet);
    if (!r) return Fail(errors::New("invalid value for rand Length").Base(std::move(r.error().error)));
    if (r->first == 0 || r->second == 0) return Fail(errors::New("rand lengthMin or lengthMax cannot be 0"));
    // Stored ordered: "20-10" gives min 10 and max 20. A zero in either bound is refused.
    out.set_length_min(std::min(r->first, r->second));
    out.set_length_max(std::max(r->first, r->second));
  } else if (type == "str") {
    out.set_packet(std::string(packet));
  } else if (type == "hex") {
    auto bytes = text::DecodeHex(packet);
    if (!bytes) return Fail(errors::New("Invalid hex string"));
    out.set_packet(std::move(*bytes));
  } else if (type == "base64") {
    auto bytes = DecodeAnyBase64(packet);
    if (!bytes) return Fail(errors::New("Invalid base64 string"));
    out.set_packet(std::move(*bytes));
  } else {
    return Fail(errors::New("Invalid packet, only rand/str/hex/base64 are supported"));
  }
  if (n.delay) {
    // Only the lower bound is checked; both bounds are stored as written.
    if (n.delay->from < 0) return Fail(errors::New("Delay can't be negative"));
    out.set_delay_min(static_cast<std::uint64_t>(n.delay->from));
    out.set_delay_max(static_cast<std::uint64_t>(n.delay->to));
  }
  std::string apply_to = text::ToLower(n.apply_to);
  // Empty, "ip" and "all" are all stored as "ip".
  if (apply_to.empty() || apply_to == "ip" || apply_to == "all") {
    out.set_apply_to("ip");
  } else if (apply_to == "ipv4" || apply_to == "ipv6") {
    out.set_apply_to(apply_to);
  } else {
    return Fail(errors::New("Invalid applyTo, only ip/ipv4/ipv6 are supported"));
  }
  return out;
}

Result<pbf::Fragment> BuildFragment(const FragmentConfig& f) {
  pbf::Fragment out;
  // "tlshello", in any case, stores packets 0 to 1. Empty leaves both unset. Otherwise bounds are
  // stored as written, e.g. "1-3" gives 1 and 3, and "from" must not be 0.
  if (text::EqualFold(f.packets, "tlshello")) {
    out.set_packets_from(0);
    out.set_packets_to(1);
  } else if (!f.packets.empty()) {
    auto r = ParseUintRange(f.packets);
    if (!r) {
      // RangeError.first tells which bound failed to parse.
      const char* which = r.error().first ? "Invalid PacketsFrom" : "Invalid PacketsTo";
      return Fail(errors::New(which).Base(std::move(r.error().error)));
    }
    if (r->first == 0) return Fail(errors::New("PacketsFrom can't be 0"));
    out.set_packets_from(r->first);
    out.set_packets_to(r->second);
  }

  // Length and interval are required. Only their lower bounds are checked before the unsigned
  // casts; length may not start at 0, but interval may.
  if (!f.length) return Fail(errors::New("Length can't be empty"));
  if (f.length->from < 0) return Fail(errors::New("Length can't be negative"));
  if (f.length->from == 0) return Fail(errors::New("LengthMin can't be 0"));
  out.set_length_min(static_cast<std::uint64_t>(f.length->from));
  out.set_length_max(static_cast<std::uint64_t>(f.length->to));

  if (!f.interval) return Fail(errors::New("Interval can't be empty"));
  if (f.interval->from < 0) return Fail(errors::New("Interval can't be negative"));
  out.set_interval_min(static_cast<std::uint64_t>(f.interval->from));
  out.set_interval_max(static_cast<std::uint64_t>(f.interval->to));

  // MaxSplit is optional; when absent, both fields stay unset.
  if (f.max_split) {
    if (f.max_split->from < 0) return Fail(errors::New("MaxSplit can't be negative"));
    out.set_max_split_min(static_cast<std::uint64_t>(f.max_split->from));
    out.set_max_split_max(static_cast<std::uint64_t>(f.max_split->to));
  }
  return out;
}

}  // namespace

Status FragmentConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<FragmentConfig> kFields[] = {
      Bind<&FragmentConfig::packets>("packets"),
      Bind<&FragmentConfig::length>("length"),
      Bind<&FragmentConfig::interval>("interval"),
      Bind<&FragmentConfig::max_split>("maxSplit"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status NoiseConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<NoiseConfig> kFields[] = {
      Bind<&NoiseConfig::type>("type"),
      Bind<&NoiseConfig::packet>("packet"),
      Bind<&NoiseConfig::delay>("delay"),
      Bind<&NoiseConfig::apply_to>("applyTo"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status FreedomConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<FreedomConfig> kFields[] = {
      Bind<&FreedomConfig::target_strategy>("targetStrategy"),
      Bind<&FreedomConfig::domain_strategy>("domainStrategy"),
      Bind<&FreedomConfig::redirect>("redirect"),
      Bind<&FreedomConfig::user_level>("userLevel"),
      Bind<&FreedomConfig::fragment>("fragment"),
      Bind<&FreedomConfig::noise>("noise"),
      Bind<&FreedomConfig::noises>("noises"),
      Bind<&FreedomConfig::proxy_protocol>("proxyProtocol"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> FreedomConfig::Build() const {
  auto config = std::make_unique<pbf::Config>();

  // targetStrategy, when set, wins over domainStrategy. If both are empty, the empty name is
  // passed on to ParseDomainStrategyName.
  const std::string& strategy_name = target_strategy.empty() ? domain_strategy : target_strategy;
  auto strategy = ParseDomainStrategyName(strategy_name);
  if (!strategy) return Fail(std::move(strategy.error()));
  config->set_domain_strategy(*strategy);

  if (fragment) {
    auto f = BuildFragment(*fragment);
    if (!f) return Fail(std::move(f.error()));
    *config->mutable_fragment() = std::move(*f);
  }

  // Any presence of the old key is refused, whatever its value.
  if (noise) {
    return Fail(errors::New(
        "The feature noise = { ... } has been removed and migrated to noises = [ { ... } ]. Please update your "
        "config(s) according to release note and documentation."));
  }
  // Noises are built in order, and the first failure ends Build.
  for (const auto& n : noises) {
    auto built = BuildNoise(n);
    if (!built) return Fail(std::move(built.error()));
    *config->add_noises() = std::move(*built);
  }

  config->set_user_level(user_level);

  if (!redirect.empty()) {
    auto hp = net::SplitHostPort(redirect);
    if (!hp) return Fail(errors::New("invalid redirect address: ", redirect, ": ", hp.error().Message()));
    auto port = net::PortFromString(hp->port);
    if (!port) return Fail(errors::New("invalid redirect port: ", redirect, ": ", port.error().Message()));
    auto* server = config->mutable_destination_override()->mutable_server();
    server->set_port(port->Value());
    // An empty host overrides the port alone.
    if (!hp->host.empty()) *server->mutable_address() = net::NewIPOrDomain(net::ParseAddress(hp->host));
  }

  config->set_proxy_protocol(proxy_protocol);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterFreedom() {
  // Both names load the same record type.
  for (const char* name : {"freedom", "direct"}) {
    if (auto st = OutboundConfigLoader().Register<FreedomConfig>(name); !st) Fatal(st.error().String());
  }
}

}  // namespace ze::conf
