/*
 * Builds the routing section into the router configuration message: domain strategy, rules and
 * balancers. RouterConfig::Build sends each raw rule through ParseRule, which decodes the shared
 * head of tags and then the conditions; domain entries become Domain matchers through
 * ParseDomainRule, and IP entries become GeoIP groups through ToCidrList, which loads named lists
 * from data files or parses CIDR text with ParseIP. Each balancer resolves its strategy through a
 * name-keyed loader made on first use, and the strategy record it returns builds into the settings
 * message attached to the balancing rule.
 */
#include "infra/conf/router.h"

#include <algorithm>
#include <charconv>

#include "common/net/address.h"
#include "common/serial/typed_message.h"

namespace ze::conf {

namespace pb = ::zirn::app::router;
namespace pbnet = ::zirn::common::net;

// ---------------------------------------------------------------------------
// Balancers

Status StrategyConfig::DecodeJSON(const json::Value& v) {
  // The settings stay raw JSON until BalancingRule::Build picks the record type from the strategy
  // name.
  static constexpr Field<StrategyConfig> kFields[] = {
      Bind<&StrategyConfig::type>("type"),
      Bind<&StrategyConfig::settings>("settings"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status BalancingRule::DecodeJSON(const json::Value& v) {
  // The JSON key is the singular "selector" though it fills a list.
  static constexpr Field<BalancingRule> kFields[] = {
      Bind<&BalancingRule::tag>("tag"),
      Bind<&BalancingRule::selectors>("selector"),
      Bind<&BalancingRule::strategy>("strategy"),
      Bind<&BalancingRule::fallback_tag>("fallbackTag"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status StrategyWeight::DecodeJSON(const json::Value& v) {
  static constexpr Field<StrategyWeight> kFields[] = {
      Bind<&StrategyWeight::regexp>("regexp"),
      Bind<&StrategyWeight::match>("match"),
      Bind<&StrategyWeight::value>("value"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status StrategyLeastLoadConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<StrategyLeastLoadConfig> kFields[] = {
      Bind<&StrategyLeastLoadConfig::costs>("costs"),
      Bind<&StrategyLeastLoadConfig::baselines>("baselines"),
      Bind<&StrategyLeastLoadConfig::expected>("expected"),
      Bind<&StrategyLeastLoadConfig::max_rtt>("maxRTT"),
      Bind<&StrategyLeastLoadConfig::tolerance>("tolerance"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> StrategyLeastLoadConfig::Build() const {
  auto config = std::make_unique<pb::StrategyLeastLoadConfig>();
  // Weights are copied in order, each value narrowed to float.
  for (const auto& w : costs) {
    pb::StrategyWeight* out = config->add_costs();
    out->set_regexp(w.regexp);
    out->set_match(w.match);
    out->set_value(static_cast<float>(w.value));
  }
  // A baseline of zero or less would admit no node at all.
  for (const auto& b : baselines) {
    if (b.nanoseconds > 0) config->add_baselines(b.nanoseconds);
  }
  // Negative values are raised to zero, and the tolerance is kept within 0 to 1: 1.5 becomes 1.0
  // and -0.2 becomes 0.
  config->set_expected(std::max(expected, 0));
  config->set_maxrtt(std::max<std::int64_t>(max_rtt.nanoseconds, 0));
  config->set_tolerance(static_cast<float>(std::clamp(tolerance, 0.0, 1.0)));
  return config;
}

namespace {

// "random", "roundrobin" and "leastping" have no settings: any object (or
// none) is accepted and nothing is stored.
class EmptyStrategyConfig final : public Buildable {
 public:
  Status DecodeJSON(const json::Value& v) override {
    // A null or any object passes with its contents ignored; arrays, texts and numbers fail as a
    // type mismatch.
    if (!v.is_null() && !v.is_object()) return Fail(v.Mismatch("object"));
    return {};
  }
  // These strategies build no settings message.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override { return nullptr; }
};

}  // namespace

const JSONConfigLoader& StrategyConfigLoader() {
  // Built once, on the first call, by the static initialiser, which runs the lambda a single time
  // even when first calls race. The loader is never freed, so it outlives other static objects;
  // the registration results are ignored because the four names are distinct.
  static const JSONConfigLoader* loader = [] {
    auto* l = new JSONConfigLoader("type", "settings");
    (void)l->Register<EmptyStrategyConfig>("random");
    (void)l->Register<EmptyStrategyConfig>("roundrobin");
    (void)l->Register<EmptyStrategyConfig>("leastping");
    (void)l->Register<StrategyLeastLoadConfig>("leastload");
    return l;
  }();
  return *loader;
}

Result<pb::BalancingRule> BalancingRule::Build() const {
  // A balancer needs a tag and at least one selector.
  if (tag.empty()) return Fail(errors::New("empty balancer tag"));
  if (selectors.values.empty()) return Fail(errors::New("empty selector list"));

  // The name is lower-cased before the lookup and stored that way below: "LeastLoad" becomes
  // "leastload", an empty type becomes "random", and an unknown name is reported as it was
  // written.
  std::string type = text::ToLower(strategy.type);
  if (type.empty()) type = "random";
  const JSONConfigLoader& loader = StrategyConfigLoader();
  if (!loader.Has(type)) return Fail(errors::New("unknown balancing strategy: ", strategy.type));

  // A null "settings" becomes an empty object, so the record decodes with its defaults; the empty
  // object is made once and shared.
  static const json::Value kEmptyObject = json::Value::Object({});
  const json::Value& settings = strategy.settings.is_null() ? kEmptyObject : strategy.settings;
  // Decodes the settings into a fresh record of the type registered under the name.
  auto record = loader.LoadWithID(settings, type);
  if (!record) {
    return Fail(errors::New("failed to parse to strategy config.").Base(std::move(record.error())));
  }
  auto built = (*record)->Build();
  if (!built) return Fail(std::move(built.error()));

  pb::BalancingRule rule;
  rule.set_tag(tag);
  for (const auto& s : selectors.values) rule.add_outbound_selector(s);
  rule.set_strategy(type);
  if (auto tm = serial::ToTypedMessage(built->get())) *rule.mutable_strategy_settings() = std::move(*tm);
  rule.set_fallback_tag(fallback_tag);
  return rule;
}

// ---------------------------------------------------------------------------
// Domain and IP lists

namespace {

// "file:code" after an "ext:" prefix: exactly one colon.
bool SplitExternal(std::string_view rest, std::string_view& file, std::string_view& code) {
  // Exactly one colon: "geo.dat:cn" gives file "geo.dat" and code "cn", while "a:b:c" and "a" are
  // rejected. Either half may still be empty; the callers decide about that.
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  file = rest.substr(0, colon);
  code = rest.substr(colon + 1);
  return true;
}

// The rest of `s` after whichever of `prefixes` it starts with.
std::optional<std::string_view> AfterPrefix(std::string_view s,
                                            std::initializer_list<std::string_view> prefixes) {
  // Prefixes are tried in the order given and the first that matches is cut off.
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return s.substr(p.size());
  }
  return std::nullopt;
}

DomainList OneDomain(pb::Domain::Type type, std::string value) {
  DomainList out;
  pb::Domain* d = out.Add();
  d->set_type(type);
  d->set_value(std::move(value));
  return out;
}

}  // namespace

Result<DomainList> ParseDomainRule(std::string_view entry) {
  // The code is upper-cased and looked up in "geosite.dat": "geosite:cn" loads "CN". One entry can
  // yield many matchers.
  if (auto name = AfterPrefix(entry, {"geosite:"})) {
    std::string code = text::ToUpper(*name);
    auto list = LoadGeositeWithAttr("geosite.dat", code);
    if (!list) return Fail(errors::New("failed to load geosite: ", code).Base(std::move(list.error())));
    return list;
  }
  // Unlike "geosite:", the file and the code are passed to the loader as written, without
  // upper-casing.
  if (auto rest = AfterPrefix(entry, {"ext:", "ext-domain:"})) {
    std::string_view file, name;
    if (!SplitExternal(*rest, file, name)) {
      return Fail(errors::New("invalid external resource: ", entry));
    }
    auto list = LoadGeositeWithAttr(file, name);
    if (!list) {
      return Fail(errors::New("failed to load external sites: ", name, " from ", file)
                      .Base(std::move(list.error())));
    }
    return list;
  }
  // Each typed prefix gives one matcher of its kind; the checks run in this order and stop at the
  // first prefix that fits.
  if (auto expr = AfterPrefix(entry, {"regexp:"})) return OneDomain(pb::Domain::Regex, std::string(*expr));
  if (auto name = AfterPrefix(entry, {"domain:"})) return OneDomain(pb::Domain::RootDomain, std::string(*name));
  if (auto name = AfterPrefix(entry, {"full:"})) return OneDomain(pb::Domain::Full, std::string(*name));
  if (auto word = AfterPrefix(entry, {"keyword:"})) return OneDomain(pb::Domain::Plain, std::string(*word));
  if (auto sub = AfterPrefix(entry, {"dotless:"})) {
    // "dotless:" alone matches names without a dot, and "dotless:ab" gives "^[^.]*ab[^.]*$", a
    // dot-free name containing "ab".
    if (sub->empty()) return OneDomain(pb::Domain::Regex, "^[^.]*$");
    if (sub->find('.') != std::string_view::npos) {
      return Fail(errors::New("substr in dotless rule should not contain a dot: ", *sub));
    }
    // Not escaped: the text may carry expression syntax of its own.
    return OneDomain(pb::Domain::Regex, "^[^.]*" + std::string(*sub) + "[^.]*$");
  }
  // Text with none of the prefixes is a keyword match: "example" matches any domain containing
  // "example".
  return OneDomain(pb::Domain::Plain, std::string(entry));
}

Result<pb::CIDR> ParseIP(std::string_view text) {
  std::string_view addr_text = text;
  std::optional<std::string_view> mask;
  // Only the first slash splits, so "a.b.c.d/24" gives address text "a.b.c.d" and mask "24"; any
  // later slash stays in the mask and fails the digit check.
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr_text = text.substr(0, slash);
    mask = text.substr(slash + 1);
  }
  net::Address addr = net::ParseAddress(addr_text);
  if (!addr.IsIP()) return Fail(errors::New("unsupported address for router: ", text));

  // Without a mask the prefix is the full length, 32 for IPv4 and 128 for IPv6, which matches a
  // single address.
  const std::uint32_t max_bits = addr.IsIPv4() ? 32 : 128;
  std::uint32_t bits = max_bits;
  if (mask) {
    // The digit check comes first because from_chars stops at the first non-digit without an
    // error, so "24x" would otherwise read as 24. An empty mask such as "x/" fails here as not a
    // decimal number.
    bool digits = !mask->empty() && std::all_of(mask->begin(), mask->end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    std::errc ec = std::errc::invalid_argument;
    if (digits) {
      auto r = std::from_chars(mask->data(), mask->data() + mask->size(), bits);
      ec = r.ec;
    }
    if (ec != std::errc()) {
      // Only a digit string too long for uint32, such as "99999999999", is out of range; every
      // other failure is "not a decimal number".
      Error cause = ec == std::errc::result_out_of_range
                        ? Error(errors::New("number out of range: ", *mask))
                        : Error(errors::New("not a decimal number: \"", *mask, "\""));
      return Fail(errors::New("invalid network mask for router: ", *mask).Base(std::move(cause)));
    }
    // "/33" fails for IPv4 but passes for IPv6.
    if (bits > max_bits) return Fail(errors::New("invalid network mask for router: ", bits));
  }
  pb::CIDR cidr;
  auto ip = addr.IP();
  // The address is stored as its raw bytes, 4 for IPv4 or 16 for IPv6.
  cidr.set_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  cidr.set_prefix(bits);
  return cidr;
}

Result<GeoIPEntries> ToCidrList(const std::vector<std::string>& entries) {
  GeoIPEntries out;
  // Plain IP entries all go into one group without a country code, appended after every named
  // group whatever their place in the list.
  pb::GeoIP custom;
  for (const std::string& entry : entries) {
    if (auto code = AfterPrefix(entry, {"geoip:"})) {
      // A leading "!" sets reverse matching: "geoip:!cn" loads "CN" from "geoip.dat" with
      // reverse_match true. "geoip:" or "geoip:!" with nothing after it fails.
      bool reverse = code->starts_with('!');
      if (reverse) code->remove_prefix(1);
      if (code->empty()) return Fail(errors::New("empty country name in rule"));
      std::string upper = text::ToUpper(*code);
      auto cidrs = LoadIP("geoip.dat", upper);
      if (!cidrs) return Fail(errors::New("failed to load GeoIP: ", *code).Base(std::move(cidrs.error())));
      pb::GeoIP* g = out.Add();
      g->set_country_code(std::move(upper));
      g->mutable_cidr()->Swap(&*cidrs);
      g->set_reverse_match(reverse);
      continue;
    }
    if (auto rest = AfterPrefix(entry, {"ext:", "ext-ip:"})) {
      std::string_view file, code;
      if (!SplitExternal(*rest, file, code)) {
        return Fail(errors::New("invalid external resource: ", entry));
      }
      // E.g. "ext:my.dat:!cn" loads "CN" from "my.dat", reversed, and the group is named
      // "MY.DAT_CN"; the file name is passed to the loader as written.
      bool reverse = code.starts_with('!');
      if (reverse) code.remove_prefix(1);
      if (file.empty() || code.empty()) {
        return Fail(errors::New("empty filename or empty country in rule"));
      }
      auto cidrs = LoadIP(file, text::ToUpper(code));
      if (!cidrs) {
        return Fail(errors::New("failed to load IPs: ", code, " from ", file)
                        .Base(std::move(cidrs.error())));
      }
      pb::GeoIP* g = out.Add();
      // Also the key under which matchers share one built set: the file
      // is part of it, so equal codes of different files stay apart.
      g->set_country_code(text::ToUpper(file) + "_" + text::ToUpper(code));
      g->mutable_cidr()->Swap(&*cidrs);
      g->set_reverse_match(reverse);
      continue;
    }
    auto cidr = ParseIP(entry);
    if (!cidr) return Fail(errors::New("invalid IP: ", entry).Base(std::move(cidr.error())));
    *custom.add_cidr() = std::move(*cidr);
  }
  // The custom group is added only when at least one plain IP was given.
  if (custom.cidr_size() > 0) *out.Add() = std::move(custom);
  return out;
}

// ---------------------------------------------------------------------------
// Rules

namespace {

// The part every rule has: its name and where it sends traffic.
struct RouterRule {
  std::string rule_tag;
  std::string outbound_tag;
  std::string balancer_tag;

  // The head is decoded from the same raw object as the conditions; each record reads its own keys
  // from it.
  Status DecodeJSON(const json::Value& v) {
    static constexpr Field<RouterRule> kFields[] = {
        Bind<&RouterRule::rule_tag>("ruleTag"),
        Bind<&RouterRule::outbound_tag>("outboundTag"),
        Bind<&RouterRule::balancer_tag>("balancerTag"),
    };
    return DecodeRecord(*this, v, kFields);
  }
};

struct WebhookRule {
  std::string url;
  std::uint32_t deduplication = 0;
  std::map<std::string, std::string> headers;

  Status DecodeJSON(const json::Value& v) {
    static constexpr Field<WebhookRule> kFields[] = {
        Bind<&WebhookRule::url>("url"),
        Bind<&WebhookRule::deduplication>("deduplication"),
        Bind<&WebhookRule::headers>("headers"),
    };
    return DecodeRecord(*this, v, kFields);
  }
};

// The conditions of a rule. Absent keys stay absent so that "source" can
// stand in for a missing "sourceIP" only.
struct RawFieldRule {
  // "domain" and "domains" are both accepted and their entries are added in that order.
  std::optional<StringList> domain;
  std::optional<StringList> domains;
  std::optional<StringList> ip;
  std::optional<PortList> port;
  std::optional<NetworkList> network;
  std::optional<StringList> source_ip;
  std::optional<StringList> source;
  std::optional<PortList> source_port;
  std::optional<StringList> local_ip;
  std::optional<PortList> local_port;
  std::optional<StringList> user;
  std::optional<PortList> vless_route;
  std::optional<StringList> inbound_tag;
  std::optional<StringList> protocol;
  std::map<std::string, std::string> attrs;
  std::optional<StringList> process;
  std::optional<WebhookRule> webhook;

  Status DecodeJSON(const json::Value& v) {
    static constexpr Field<RawFieldRule> kFields[] = {
        Bind<&RawFieldRule::domain>("domain"),
        Bind<&RawFieldRule::domains>("domains"),
        Bind<&RawFieldRule::ip>("ip"),
        Bind<&RawFieldRule::port>("port"),
        Bind<&RawFieldRule::network>("network"),
        Bind<&RawFieldRule::source_ip>("sourceIP"),
        Bind<&RawFieldRule::source>("source"),
        Bind<&RawFieldRule::source_port>("sourcePort"),
        Bind<&RawFieldRule::local_ip>("localIP"),
        Bind<&RawFieldRule::local_port>("localPort"),
        Bind<&RawFieldRule::user>("user"),
        Bind<&RawFieldRule::vless_route>("vlessRoute"),
        Bind<&RawFieldRule::inbound_tag>("inboundTag"),
        Bind<&RawFieldRule::protocol>("protocol"),
        Bind<&RawFieldRule::attrs>("attrs"),
        Bind<&RawFieldRule::process>("process"),
        Bind<&RawFieldRule::webhook>("webhook"),
    };
    return DecodeRecord(*this, v, kFields);
  }
};

// Each range keeps its from and to values as decoded.
pbnet::PortList ToProto(const PortList& list) {
  pbnet::PortList out;
  for (const auto& r : list.ranges) {
    pbnet::PortRange* pr = out.add_range();
    pr->set_from(r.from);
    pr->set_to(r.to);
  }
  return out;
}

void CopyStrings(const std::optional<StringList>& from,
                 google::protobuf::RepeatedPtrField<std::string>& to) {
  // An absent list leaves the message field empty; present values are appended in order.
  if (!from) return;
  for (const auto& s : from->values) to.Add()->assign(s);
}

Status AddDomains(const std::optional<StringList>& list, pb::RoutingRule& rule) {
  if (!list) return {};
  for (const std::string& entry : list->values) {
    auto parsed = ParseDomainRule(entry);
    if (!parsed) {
      return Fail(errors::New("failed to parse domain rule: ", entry).Base(std::move(parsed.error())));
    }
    // One entry can expand to many matchers, e.g. a whole geosite list.
    for (pb::Domain& d : *parsed) *rule.add_domain() = std::move(d);
  }
  return {};
}

Status SetGeoIPs(const std::optional<StringList>& list, GeoIPEntries& to) {
  if (!list) return {};
  auto geoips = ToCidrList(list->values);
  if (!geoips) return Fail(std::move(geoips.error()));
  // Swap replaces the target's contents; each GeoIP field is filled by one call per rule.
  to.Swap(&*geoips);
  return {};
}

Result<pb::RoutingRule> ParseFieldRule(const json::Value& raw, const RouterRule& head) {
  RawFieldRule f;
  // The conditions are read from the same raw object the head came from.
  if (auto st = Decode(f, raw); !st) return Fail(std::move(st.error()));

  pb::RoutingRule rule;
  // "outboundTag" wins when both are set; "balancerTag" is used only when the outbound tag is
  // empty, and a rule with neither fails.
  if (!head.outbound_tag.empty()) {
    rule.set_tag(head.outbound_tag);
  } else if (!head.balancer_tag.empty()) {
    rule.set_balancing_tag(head.balancer_tag);
  } else {
    return Fail(errors::New("neither outboundTag nor balancerTag is specified in routing rule"));
  }
  rule.set_rule_tag(head.rule_tag);

  if (auto st = AddDomains(f.domain, rule); !st) return Fail(std::move(st.error()));
  if (auto st = AddDomains(f.domains, rule); !st) return Fail(std::move(st.error()));
  if (auto st = SetGeoIPs(f.ip, *rule.mutable_geoip()); !st) return Fail(std::move(st.error()));
  if (f.port) *rule.mutable_port_list() = ToProto(*f.port);
  if (f.network) {
    for (Network n : f.network->Build()) rule.add_networks(static_cast<pbnet::Network>(n));
  }
  // "source" counts only when "sourceIP" is absent; a "sourceIP" that is present, even empty,
  // wins.
  const auto& source_ip = f.source_ip ? f.source_ip : f.source;
  if (auto st = SetGeoIPs(source_ip, *rule.mutable_source_geoip()); !st) {
    return Fail(std::move(st.error()));
  }
  if (f.source_port) *rule.mutable_source_port_list() = ToProto(*f.source_port);
  if (auto st = SetGeoIPs(f.local_ip, *rule.mutable_local_geoip()); !st) {
    return Fail(std::move(st.error()));
  }
  if (f.local_port) *rule.mutable_local_port_list() = ToProto(*f.local_port);
  CopyStrings(f.user, *rule.mutable_user_email());
  if (f.vless_route) *rule.mutable_vless_route_list() = ToProto(*f.vless_route);
  CopyStrings(f.inbound_tag, *rule.mutable_inbound_tag());
  CopyStrings(f.protocol, *rule.mutable_protocol());
  // Attributes are copied in key order, one map entry per key.
  for (const auto& [k, v] : f.attrs) (*rule.mutable_attributes())[k] = v;
  CopyStrings(f.process, *rule.mutable_process());
  // A webhook without a URL is dropped, together with its deduplication value and headers.
  if (f.webhook && !f.webhook->url.empty()) {
    pb::WebhookConfig* w = rule.mutable_webhook();
    w->set_url(f.webhook->url);
    w->set_deduplication(f.webhook->deduplication);
    for (const auto& [k, v] : f.webhook->headers) (*w->mutable_headers())[k] = v;
  }
  return rule;
}

}  // namespace

Result<pb::RoutingRule> ParseRule(const json::Value& raw) {
  RouterRule head;
  // Head errors and condition errors get different context, "invalid router rule" and "invalid
  // field rule", around the same decode error.
  if (auto st = Decode(head, raw); !st) {
    return Fail(errors::New("invalid router rule").Base(std::move(st.error())));
  }
  auto rule = ParseFieldRule(raw, head);
  if (!rule) return Fail(errors::New("invalid field rule").Base(std::move(rule.error())));
  return rule;
}

// ---------------------------------------------------------------------------
// The section

Status RouterConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<RouterConfig> kFields[] = {
      Bind<&RouterConfig::domain_strategy>("domainStrategy"),
      Bind<&RouterConfig::rules>("rules"),
      Bind<&RouterConfig::balancers>("balancers"),
  };
  return DecodeRecord(*this, v, kFields);
}

pb::Config::DomainStrategy ParseDomainStrategy(std::string_view name) {
  // Matched case-blind, so "IPIfNonMatch" gives IpIfNonMatch; an absent, empty or unknown name
  // gives AsIs.
  if (text::EqualFold(name, "ipifnonmatch")) return pb::Config::IpIfNonMatch;
  if (text::EqualFold(name, "ipondemand")) return pb::Config::IpOnDemand;
  return pb::Config::AsIs;
}

Result<pb::Config> RouterConfig::Build() const {
  pb::Config c;
  c.set_domain_strategy(ParseDomainStrategy(domain_strategy.value_or("")));
  // Rules keep their order, and the first rule that fails stops the build with that rule's error.
  for (const json::Value& raw : rules) {
    auto rule = ParseRule(raw);
    if (!rule) return Fail(std::move(rule.error()));
    *c.add_rule() = std::move(*rule);
  }
  // Balancers are built after all rules; the first failure stops the build.
  for (const BalancingRule& b : balancers) {
    auto rule = b.Build();
    if (!rule) return Fail(std::move(rule.error()));
    *c.add_balancing_rule() = std::move(*rule);
  }
  return c;
}

}  // namespace ze::conf
