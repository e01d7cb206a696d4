/*
 * Tests the routing section of the JSON configuration. Single rules go through ParseRule, domain
 * and IP entries through ParseDomainRule and ToCidrList, and balancers and whole sections through
 * RouterConfig, decoded by DecodeText and then Build; durations are covered too. The last test
 * feeds a built config to a real Router and checks which outbounds it picks. Before each test the
 * fixture writes small geodata files into a temporary directory, and geoip:, geosite: and ext:
 * entries are resolved against them. Expected messages are written as protobuf text, parsed with
 * FromText and compared with MessageDifferencer.
 */
#include "infra/conf/router.h"

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "app/router/router.h"
#include "common/net/destination.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "features/routing/session_context.h"
#include "infra/conf/config.h"
#include "routing/fakes.h"
#include "support/run.h"
#include "support/geodata.h"

namespace ze::conf {
namespace {

namespace rpb = ::zirn::app::router;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

template <class M>
M FromText(const std::string& text) {
  M m;
  // Text that fails to parse is flagged here and leaves a default message, so the comparison that
  // follows fails as well.
  EXPECT_TRUE(TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Protobuf text, with the escapes that byte fields need.
std::string ToText(const google::protobuf::Message& m) {
  std::string out;
  TextFormat::Printer p;
  // Single-line mode keeps each side of a got/want report on one line of test output.
  p.SetSingleLineMode(true);
  p.PrintToString(m, &out);
  return out;
}

using testing::AddCidr;
using testing::AddDomain;
using testing::V4;

// A temporary asset directory with small geodata files:
//   geoip.dat    CN: 1.2.0.0/16, 2400:da00::/32;  US: 3.0.0.0/8
//   geosite.dat  CN: cn.example (plain), ads.example (ads), cdn.example (cdn)
//   extra.dat    both kinds: an IP list US (8.8.8.0/24) and a site list
//                CN (full:ext.example, cdn) — codes are per file and type.
class RoutingJSONTest : public testing::GeodataDirTest {
 protected:
  void SetUp() override {
    GeodataDirTest::SetUp();
    WriteGeodata();
  }

  // The wanted messages of many cases below are spelled out from these contents, so changing a
  // code, a CIDR or a domain here means changing those expected texts as well.
  void WriteGeodata() {
    rpb::GeoIPList ips;
    auto* cn = ips.add_entry();
    cn->set_country_code("CN");
    AddCidr(*cn, V4(1, 2, 0, 0), 16);
    AddCidr(*cn, std::string("\x24\x00\xda\x00", 4) + std::string(12, '\0'), 32);
    auto* us = ips.add_entry();
    us->set_country_code("US");
    AddCidr(*us, V4(3, 0, 0, 0), 8);
    WriteFile("geoip.dat", ips.SerializeAsString());

    rpb::GeoSiteList sites;
    auto* scn = sites.add_entry();
    scn->set_country_code("CN");
    AddDomain(*scn, rpb::Domain::Plain, "cn.example", {});
    AddDomain(*scn, rpb::Domain::RootDomain, "ads.example", {"ads"});
    AddDomain(*scn, rpb::Domain::RootDomain, "cdn.example", {"cdn"});
    WriteFile("geosite.dat", sites.SerializeAsString());

    // One file may hold either kind of list; the reader only looks at codes.
    rpb::GeoIPList ext_ips;
    auto* eus = ext_ips.add_entry();
    eus->set_country_code("US");
    AddCidr(*eus, V4(8, 8, 8, 0), 24);
    rpb::GeoSiteList ext_sites;
    auto* ecn = ext_sites.add_entry();
    ecn->set_country_code("CN");
    AddDomain(*ecn, rpb::Domain::Full, "ext.example", {"cdn"});
    AddDomain(*ecn, rpb::Domain::Full, "other.example", {});
    // The two serializations are appended into one file. Cases expect an IP lookup in extra.dat to
    // find US and a site lookup to find CN.
    WriteFile("extra.dat", ext_ips.SerializeAsString() + ext_sites.SerializeAsString());
  }

  // Parses the JSON first, so a broken case text is flagged as a failed expectation and returned
  // as the rule's error; only a parsed value reaches ParseRule.
  static Result<rpb::RoutingRule> Rule(const std::string& json) {
    auto v = json::Parse(json);
    EXPECT_TRUE(v.has_value()) << json;
    if (!v) return Fail(std::move(v.error()));
    return ParseRule(*v);
  }

  // Errors can come from two stages: DecodeText checks field types while reading the text, and
  // Build runs only if that succeeds.
  static Result<rpb::Config> BuildRouting(const std::string& json) {
    RouterConfig r;
    if (auto st = DecodeText(json, r); !st) return Fail(std::move(st.error()));
    return r.Build();
  }

};

// CN of geoip.dat as it appears in a rule.
constexpr const char* kCN =
    R"(country_code: "CN" cidr { ip: "\001\002\000\000" prefix: 16 } )"
    R"(cidr { ip: "\x24\x00\xda\x00\0\0\0\0\0\0\0\0\0\0\0\0" prefix: 32 })";

TEST_F(RoutingJSONTest, RulesBuildIntoRoutingRules) {
  struct Case {
    std::string json;
    std::string want;  // RoutingRule in protobuf text
  };
  const Case cases[] = {
      // No condition: accepted here, the router refuses it.
      {R"({"outboundTag": "out"})", R"(tag: "out")"},
      {R"({"outboundTag": "out", "balancerTag": "b", "ruleTag": "r"})",
       R"(tag: "out" rule_tag: "r")"},
      {R"({"balancerTag": "b", "inboundTag": ["in-1", "in-2"]})",
       R"(balancing_tag: "b" inbound_tag: "in-1" inbound_tag: "in-2")"},
      // Keys match without regard to case; unknown keys are ignored.
      {R"({"OutboundTag": "out", "InboundTag": "in", "type": "field", "extra": [1]})",
       R"(tag: "out" inbound_tag: "in")"},
      // "domain" entries come before "domains" entries, whatever the key order.
      {R"({"outboundTag": "o", "domains": "full:z.example", "domain": ["a.example", "domain:b.example"]})",
       R"(tag: "o" domain { type: Plain value: "a.example" }
          domain { type: RootDomain value: "b.example" } domain { type: Full value: "z.example" })"},
      {R"({"outboundTag": "o", "port": "80, 1000-2000", "sourcePort": 1234, "localPort": "1080",
           "vlessRoute": "7-9"})",
       R"(tag: "o" port_list { range { From: 80 To: 80 } range { From: 1000 To: 2000 } }
          source_port_list { range { From: 1234 To: 1234 } }
          local_port_list { range { From: 1080 To: 1080 } }
          vless_route_list { range { From: 7 To: 9 } })"},
      // Port 0 is a present but empty list.
      {R"({"outboundTag": "o", "port": 0})", R"(tag: "o" port_list {})"},
      {R"({"outboundTag": "o", "network": "tcp,udp"})", R"(tag: "o" networks: TCP networks: UDP)"},
      {R"({"outboundTag": "o", "network": ["UDP", "unix"]})", R"(tag: "o" networks: UDP networks: UNIX)"},
      // An unknown network never matches a dispatched request.
      {R"({"outboundTag": "o", "network": "quic"})", R"(tag: "o" networks: Unknown)"},
      // "source" stands in only for an absent "sourceIP".
      {R"({"outboundTag": "o", "source": "10.0.0.1", "sourceIP": ["192.168.0.0/16"]})",
       R"(tag: "o" source_geoip { cidr { ip: "\300\250\000\000" prefix: 16 } })"},
      {R"({"outboundTag": "o", "source": "10.0.0.1"})",
       R"(tag: "o" source_geoip { cidr { ip: "\n\000\000\001" prefix: 32 } })"},
      {R"({"outboundTag": "o", "localIP": ["127.0.0.1", "::1"]})",
       R"(tag: "o" local_geoip { cidr { ip: "\177\000\000\001" prefix: 32 }
          cidr { ip: "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\001" prefix: 128 } })"},
      {R"({"outboundTag": "o", "ip": ["geoip:cn", "10.0.0.0/8"]})",
       std::string(R"(tag: "o" geoip { )") + kCN +
           R"( } geoip { cidr { ip: "\n\000\000\000" prefix: 8 } })"},
      {R"({"outboundTag": "o", "user": ["a@x", "regexp:^vip-"], "protocol": "http,tls",
           "process": ["curl.exe", "self/"]})",
       R"(tag: "o" user_email: "a@x" user_email: "regexp:^vip-" protocol: "http"
          protocol: "tls" process: "curl.exe" process: "self/")"},
      {R"({"outboundTag": "o", "attrs": {":method": "GET", ":path": "^/api"}})",
       R"(tag: "o" attributes { key: ":method" value: "GET" }
          attributes { key: ":path" value: "^/api" })"},
      {R"({"outboundTag": "o", "webhook": {"url": "http://127.0.0.1:9/hook", "deduplication": 30,
           "headers": {"X-Key": "k"}}})",
       R"(tag: "o" webhook { url: "http://127.0.0.1:9/hook" deduplication: 30
          headers { key: "X-Key" value: "k" } })"},
      // Empty "attrs", "process" and a webhook without URL configure nothing.
      {R"({"outboundTag": "o", "attrs": {}, "process": [], "webhook": {"deduplication": 5}})",
       R"(tag: "o")"},
  };
  // Each case goes through Rule and is compared with its wanted message. For example, "80,
  // 1000-2000" gives a range of 80 to 80 and one of 1000 to 2000. When outboundTag is present,
  // balancerTag is dropped, as the second case shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = Rule(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().String();
    auto want = FromText<rpb::RoutingRule>(c.want);
    EXPECT_TRUE(MessageDifferencer::Equals(*got, want))
        << "got:  " << ToText(*got) << "\nwant: " << ToText(want);
  }
}

TEST_F(RoutingJSONTest, RefusedRulesNameTheirCause) {
  // Errors raised while reading the fields of an object rule start with this. A rule that is not
  // an object fails earlier with "invalid router rule" instead.
  const std::string field = "infra/conf: invalid field rule > infra/conf: ";
  struct Case {
    std::string json;
    std::string error;  // the whole chain, or its start when it ends in a decoder text
    bool prefix = false;
  };
  const Case cases[] = {
      {R"([])", "infra/conf: invalid router rule > infra/conf: json: cannot decode array", true},
      {R"({"outboundTag": 5})", "infra/conf: invalid router rule > ", true},
      {R"({"ip": "1.2.3.4", "ruleTag": "r"})",
       field + "neither outboundTag nor balancerTag is specified in routing rule"},
      // The condition keys are decoded before the target is checked.
      {R"({"port": "x"})", field + "invalid port: x > infra/conf: invalid port range: x"},
      {R"({"outboundTag": "o", "attrs": {"k": 1}})", field + "json: cannot decode number", true},
      {R"({"outboundTag": "o", "domain": 7})", field + "unknown format of a string list: 7"},
      {R"({"outboundTag": "o", "domain": ["dotless:a.b"]})",
       field + "failed to parse domain rule: dotless:a.b > infra/conf: "
               "substr in dotless rule should not contain a dot: a.b"},
      {R"({"outboundTag": "o", "domains": ["a.example", "geosite:nowhere"]})",
       field + "failed to parse domain rule: geosite:nowhere > infra/conf: "
               "failed to load geosite: NOWHERE > infra/conf: code not found in geosite.dat: NOWHERE"},
      {R"({"outboundTag": "o", "domain": ["ext:extra.dat"]})",
       field + "failed to parse domain rule: ext:extra.dat > infra/conf: "
               "invalid external resource: ext:extra.dat"},
      {R"({"outboundTag": "o", "domain": ["ext-domain:a:b:c"]})",
       field + "failed to parse domain rule: ext-domain:a:b:c > infra/conf: "
               "invalid external resource: ext-domain:a:b:c"},
      {R"({"outboundTag": "o", "domain": ["ext:missing.dat:cn"]})",
       field + "failed to parse domain rule: ext:missing.dat:cn > infra/conf: "
               "failed to load external sites: cn from missing.dat > infra/conf: "
               "failed to open file: missing.dat > ",
       true},
      {R"({"outboundTag": "o", "ip": ["1.2.3.4/33"]})",
       field + "invalid IP: 1.2.3.4/33 > infra/conf: invalid network mask for router: 33"},
      {R"({"outboundTag": "o", "ip": ["geoip:"]})", field + "empty country name in rule"},
      {R"({"outboundTag": "o", "sourceIP": ["example.com"]})",
       field + "invalid IP: example.com > infra/conf: unsupported address for router: example.com"},
      // "source" is not even looked at when "sourceIP" is there.
      {R"({"outboundTag": "o", "sourceIP": "10.0.0.1", "source": ["bad"]})", ""},
      {R"({"outboundTag": "o", "localIP": ["geoip:zz"]})",
       field + "failed to load GeoIP: zz > infra/conf: code not found in geoip.dat: ZZ"},
      {R"({"outboundTag": "o", "webhook": {"url": "http://h/", "deduplication": -1}})",
       field + "json: cannot decode number -1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = Rule(c.json);
    // An empty error marks a case that must succeed.
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().String();
      continue;
    }
    // If a refusal was expected but a rule came back, that rule is printed.
    ASSERT_FALSE(r.has_value()) << ToText(*r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().String().starts_with(c.error)) << r.error().String();
    } else {
      EXPECT_EQ(r.error().String(), c.error);
    }
  }
}

TEST_F(RoutingJSONTest, DomainEntrySyntax) {
  struct Case {
    std::string entry;
    std::string want;  // repeated Domain, as the "domain" fields of a RoutingRule
  };
  // Worked example: "dotless:intra" becomes the regex ^[^.]*intra[^.]*$, which forbids dots around
  // the substring. "geosite:CN@cdn@ads" wants no entries, because no CN site in geosite.dat
  // carries both attributes.
  const Case cases[] = {
      {"example.com", R"(domain { type: Plain value: "example.com" })"},
      {"keyword:goo", R"(domain { type: Plain value: "goo" })"},
      {"regexp:^ab+c$", R"(domain { type: Regex value: "^ab+c$" })"},
      {"domain:example.org", R"(domain { type: RootDomain value: "example.org" })"},
      {"full:www.example.org", R"(domain { type: Full value: "www.example.org" })"},
      {"dotless:", R"(domain { type: Regex value: "^[^.]*$" })"},
      {"dotless:intra", R"(domain { type: Regex value: "^[^.]*intra[^.]*$" })"},
      // A prefix it does not know is part of a keyword.
      {"Full:x", R"(domain { type: Plain value: "Full:x" })"},
      {"", R"(domain { type: Plain value: "" })"},
      // Site lists: the code is found whatever its case in the rule; every
      // attribute after an at sign must be carried by the kept entries.
      {"geosite:cn",
       R"(domain { type: Plain value: "cn.example" }
          domain { type: RootDomain value: "ads.example" attribute { key: "ads" bool_value: true } }
          domain { type: RootDomain value: "cdn.example" attribute { key: "cdn" bool_value: true } })"},
      {"geosite:cn@ads",
       R"(domain { type: RootDomain value: "ads.example" attribute { key: "ads" bool_value: true } })"},
      {"geosite:CN@cdn@ads", ""},
      {"ext:extra.dat:cn@cdn",
       R"(domain { type: Full value: "ext.example" attribute { key: "cdn" bool_value: true } })"},
      {"ext-domain:extra.dat:Cn",
       R"(domain { type: Full value: "ext.example" attribute { key: "cdn" bool_value: true } }
          domain { type: Full value: "other.example" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // ParseDomainRule returns only the repeated Domain field. The swap below moves it into an
    // empty RoutingRule, so the wanted text can use the rule's domain syntax.
    auto got = ParseDomainRule(c.entry);
    ASSERT_TRUE(got.has_value()) << got.error().String();
    rpb::RoutingRule have;
    have.mutable_domain()->Swap(&*got);
    auto want = FromText<rpb::RoutingRule>(c.want);
    EXPECT_TRUE(MessageDifferencer::Equals(have, want))
        << "got:  " << ToText(have) << "\nwant: " << ToText(want);
  }
}

TEST_F(RoutingJSONTest, SiteCacheStandsInForTheSiteFile) {
  ::setenv("zirn.mph.cache", dir_.File("matchers.cache").c_str(), 1);
  ::unlink(dir_.File("geosite.dat").c_str());
  // Here the cache path is set through the environment and geosite.dat is removed. The entry must
  // still resolve to exactly one Domain, and that Domain must serialize to zero bytes.
  auto got = ParseDomainRule("geosite:cn@ads");
  ASSERT_TRUE(got.has_value()) << got.error().String();
  ASSERT_EQ(got->size(), 1);
  EXPECT_EQ(got->Get(0).ByteSizeLong(), 0u);
}

TEST_F(RoutingJSONTest, IPEntrySyntax) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;  // repeated GeoIP, as the "geoip" fields of a RoutingRule
  };
  const Case cases[] = {
      // Lists first, in order; addresses gathered into one last entry.
      {{"10.0.0.0/8", "geoip:!cn", "1.2.3.4"},
       std::string(R"(geoip { )") + kCN + R"( reverse_match: true }
          geoip { cidr { ip: "\n\000\000\000" prefix: 8 } cidr { ip: "\001\002\003\004" prefix: 32 } })"},
      {{"geoip:us", "geoip:CN"},
       std::string(R"(geoip { country_code: "US" cidr { ip: "\003\000\000\000" prefix: 8 } } geoip { )") +
           kCN + " }"},
      // External lists are named after their file as well.
      {{"ext:extra.dat:us", "ext-ip:extra.dat:!Us"},
       R"(geoip { country_code: "EXTRA.DAT_US" cidr { ip: "\010\010\010\000" prefix: 24 } }
          geoip { country_code: "EXTRA.DAT_US" cidr { ip: "\010\010\010\000" prefix: 24 }
                  reverse_match: true })"},
      {{"2001:db8::/32", "[::1]", "0.0.0.0/0"},
       R"(geoip { cidr { ip: " \001\r\270\0\0\0\0\0\0\0\0\0\0\0\0" prefix: 32 }
          cidr { ip: "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\001" prefix: 128 }
          cidr { ip: "\0\0\0\0" prefix: 0 } })"},
      // An IPv4-mapped IPv6 address is the IPv4 address, with its masks.
      {{"::ffff:1.2.3.4/24"}, R"(geoip { cidr { ip: "\001\002\003\004" prefix: 24 } })"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    auto got = ToCidrList(c.entries);
    ASSERT_TRUE(got.has_value()) << got.error().String();
    rpb::RoutingRule have;
    have.mutable_geoip()->Swap(&*got);
    auto want = FromText<rpb::RoutingRule>(c.want);
    EXPECT_TRUE(MessageDifferencer::Equals(have, want))
        << "got:  " << ToText(have) << "\nwant: " << ToText(want);
  }
}

TEST_F(RoutingJSONTest, RefusedIPEntries) {
  struct Case {
    std::string entry;
    std::string error;  // whole chain
  };
  const std::string conf = "infra/conf: ";
  const Case cases[] = {
      {"1.2.3.4/33", "invalid IP: 1.2.3.4/33 > infra/conf: invalid network mask for router: 33"},
      {"::1/129", "invalid IP: ::1/129 > infra/conf: invalid network mask for router: 129"},
      {"1.2.3.4/x",
       "invalid IP: 1.2.3.4/x > infra/conf: invalid network mask for router: x > infra/conf: "
       "not a decimal number: \"x\""},
      {"1.2.3.4/", "invalid IP: 1.2.3.4/ > infra/conf: invalid network mask for router:  > "
                   "infra/conf: not a decimal number: \"\""},
      {"1.2.3.4/-1", "invalid IP: 1.2.3.4/-1 > infra/conf: invalid network mask for router: -1 > "
                     "infra/conf: not a decimal number: \"-1\""},
      {"1.2.3.4/99999999999", "invalid IP: 1.2.3.4/99999999999 > infra/conf: invalid network mask "
                              "for router: 99999999999 > infra/conf: number out of range: 99999999999"},
      {"example.com/8",
       "invalid IP: example.com/8 > infra/conf: unsupported address for router: example.com/8"},
      {"", "invalid IP:  > infra/conf: unsupported address for router: "},
      {"geoip:", "empty country name in rule"},
      {"geoip:!", "empty country name in rule"},
      {"geoip:xx", "failed to load GeoIP: xx > infra/conf: code not found in geoip.dat: XX"},
      {"ext:extra.dat", "invalid external resource: ext:extra.dat"},
      {"ext-ip:a:b:c", "invalid external resource: ext-ip:a:b:c"},
      {"ext::us", "empty filename or empty country in rule"},
      {"ext:extra.dat:", "empty filename or empty country in rule"},
      {"ext:extra.dat:!", "empty filename or empty country in rule"},
      {"ext:extra.dat:!de",
       "failed to load IPs: de from extra.dat > infra/conf: code not found in extra.dat: DE"},
  };
  // Masks must be decimal and within the address length. /x, an empty mask and /-1 fail as not
  // decimal, /99999999999 fails as out of range, and /33 or /129 are refused by the mask check
  // itself. Every chain is expected to start with "infra/conf: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // A valid entry first: the failure still ends the whole list.
    auto r = ToCidrList({"10.0.0.1", c.entry});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), conf + c.error);
  }
}

TEST_F(RoutingJSONTest, BalancersBuildWithTheirStrategies) {
  struct Case {
    std::string json;
    std::string want;           // BalancingRule without strategy_settings
    // A single space marks settings that must exist but be empty. An empty string means no
    // settings are expected, and FromText of a space gives an empty message.
    std::string least_load = {};  // StrategyLeastLoadConfig when settings are expected
  };
  // Strategy names are stored in lower case, and without a strategy the type is random. In the
  // clamping case, the baselines -1s and 0s are dropped, expected -3 and maxRTT -1m become 0, and
  // tolerance 1.5 becomes 1; in the next case tolerance -0.25 becomes 0.
  const Case cases[] = {
      {R"({"tag": "b", "selector": ["px-", "py-"]})",
       R"(tag: "b" outbound_selector: "px-" outbound_selector: "py-" strategy: "random")"},
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "RoundRobin"}, "fallbackTag": "direct"})",
       R"(tag: "b" outbound_selector: "px-" strategy: "roundrobin" fallback_tag: "direct")"},
      // Types without settings accept any object.
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "leastPing", "settings": {"x": [1]}}})",
       R"(tag: "b" outbound_selector: "px-" strategy: "leastping")"},
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "random", "settings": null}})",
       R"(tag: "b" outbound_selector: "px-" strategy: "random")"},
      // Out-of-range settings are brought back into range rather than refused.
      {R"j({"tag": "b", "selector": "px-", "strategy": {"type": "leastload", "settings": {
           "costs": [{"regexp": true, "match": "^px-(a|b)", "value": 0.5}, {"match": "slow"}],
           "baselines": ["1s", "-1s", "0s", "300ms"], "expected": -3, "maxRTT": "-1m",
           "tolerance": 1.5}}})j",
       R"(tag: "b" outbound_selector: "px-" strategy: "leastload")",
       R"j(costs { regexp: true match: "^px-(a|b)" value: 0.5 } costs { match: "slow" }
          baselines: 1000000000 baselines: 300000000 expected: 0 maxRTT: 0 tolerance: 1)j"},
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "LeastLoad", "settings": {
           "expected": 2, "maxRTT": "1.5s", "tolerance": -0.25}}})",
       R"(tag: "b" outbound_selector: "px-" strategy: "leastload")",
       R"(expected: 2 maxRTT: 1500000000 tolerance: 0)"},
      // Without settings the least-load message is still there, empty.
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "leastload"}})",
       R"(tag: "b" outbound_selector: "px-" strategy: "leastload")", " "},
  };
  // Each balancer is wrapped in a section of one balancer and built. The settings are stored as a
  // typed message, so they are unpacked and compared on their own, then cleared so the rest
  // compares as plain fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = BuildRouting(R"({"balancers": [)" + c.json + "]}");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().String();
    ASSERT_EQ(cfg->balancing_rule_size(), 1);
    rpb::BalancingRule got = cfg->balancing_rule(0);
    if (c.least_load.empty()) {
      EXPECT_FALSE(got.has_strategy_settings()) << ToText(got);
    } else {
      auto settings = serial::GetInstanceAs<rpb::StrategyLeastLoadConfig>(got.strategy_settings());
      ASSERT_TRUE(settings.has_value()) << settings.error().String();
      auto want = FromText<rpb::StrategyLeastLoadConfig>(c.least_load);
      EXPECT_TRUE(MessageDifferencer::Equals(**settings, want))
          << "got:  " << ToText(**settings) << "\nwant: " << ToText(want);
    }
    got.clear_strategy_settings();
    auto want = FromText<rpb::BalancingRule>(c.want);
    EXPECT_TRUE(MessageDifferencer::Equals(got, want))
        << "got:  " << ToText(got) << "\nwant: " << ToText(want);
  }
}

TEST_F(RoutingJSONTest, RefusedBalancers) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string parse = "infra/conf: failed to parse to strategy config. > infra/conf: ";
  const Case cases[] = {
      {R"({"selector": ["px-"]})", "infra/conf: empty balancer tag"},
      {R"({"tag": "b"})", "infra/conf: empty selector list"},
      {R"({"tag": "b", "selector": []})", "infra/conf: empty selector list"},
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "Fastest"}})",
       "infra/conf: unknown balancing strategy: Fastest"},
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "random", "settings": 3}})",
       parse + "json: cannot decode number 3 as object"},
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "leastload", "settings": {"maxRTT": 5}}})",
       parse + "invalid duration: 5"},
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "leastload",
           "settings": {"baselines": ["1s", "1x"]}}})",
       parse + "invalid duration: \"1x\" > infra/conf: unknown unit \"x\" in duration: 1x"},
      {R"({"tag": "b", "selector": "px-", "strategy": {"type": "leastload",
           "settings": {"expected": 1.5}}})",
       parse + "json: cannot decode number 1.5"},
  };
  // Only the start of each error is compared. Settings are checked against an object shape even
  // for random, so the number 3 is refused there, and maxRTT must be a JSON string, not a number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = BuildRouting(R"({"balancers": [)" + c.json + "]}");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().String().starts_with(c.error)) << r.error().String();
  }
}

// Rules in order, then balancers; the first failure ends the build.
TEST_F(RoutingJSONTest, SectionBuildsRulesThenBalancers) {
  // The rules keep their input order. The geosite entry narrowed by @ads resolves to its single
  // matching domain, ads.example.
  auto cfg = BuildRouting(R"({"domainStrategy": "IPIfNonMatch",
      "rules": [{"outboundTag": "a", "ruleTag": "1", "network": "udp"},
                {"balancerTag": "b", "ruleTag": "2", "domain": "geosite:cn@ads"}],
      "balancers": [{"tag": "b", "selector": "px-"}, {"tag": "c", "selector": "py-"}]})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().String();
  EXPECT_EQ(cfg->domain_strategy(), rpb::Config::IpIfNonMatch);
  ASSERT_EQ(cfg->rule_size(), 2);
  EXPECT_EQ(cfg->rule(0).rule_tag(), "1");
  EXPECT_EQ(cfg->rule(1).balancing_tag(), "b");
  ASSERT_EQ(cfg->rule(1).domain_size(), 1);
  EXPECT_EQ(cfg->rule(1).domain(0).value(), "ads.example");
  ASSERT_EQ(cfg->balancing_rule_size(), 2);
  EXPECT_EQ(cfg->balancing_rule(1).tag(), "c");

  // The second rule has no target, so the build stops there and the bad /40 mask of the third rule
  // is never reported.
  auto bad = BuildRouting(R"({"rules": [{"outboundTag": "a", "network": "udp"}, {"ip": "1.1.1.1"},
                                       {"outboundTag": "c", "ip": "1.2.3.4/40"}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(),
            "infra/conf: invalid field rule > infra/conf: neither outboundTag nor balancerTag is "
            "specified in routing rule");

  // A balancer that does not decode fails with the document, not later.
  RouterConfig r;
  // A tag that is not a string fails in DecodeText itself, before Build could run.
  EXPECT_FALSE(DecodeText(R"({"balancers": [{"tag": 5}]})", r).has_value());
}

TEST(RouterBuild, DomainStrategy) {
  struct Case {
    std::string json;
    rpb::Config::DomainStrategy want;
  } cases[] = {
      {R"({})", rpb::Config::AsIs},
      {R"({"domainStrategy": "AsIs"})", rpb::Config::AsIs},
      {R"({"domainStrategy": "as_is"})", rpb::Config::AsIs},
      {R"({"domainStrategy": "IPIfNonMatch"})", rpb::Config::IpIfNonMatch},
      {R"({"domainStrategy": "ipifnonmatch"})", rpb::Config::IpIfNonMatch},
      {R"({"DomainStrategy": "IpIfNonMatch"})", rpb::Config::IpIfNonMatch},
      {R"({"domainStrategy": "IPOnDemand"})", rpb::Config::IpOnDemand},
      {R"({"domainStrategy": "ip_on_demand"})", rpb::Config::AsIs},
      {R"({"domainStrategy": "bogus"})", rpb::Config::AsIs},
      {R"({"domainStrategy": "AsIs", "rules": [], "balancers": []})", rpb::Config::AsIs},
  };
  // Names match without regard to case, the key can be spelled DomainStrategy, and as_is is
  // accepted as AsIs. Unknown names, including ip_on_demand, decode fine and build as AsIs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    RouterConfig r;
    ASSERT_TRUE(DecodeText(c.json, r).has_value());
    auto b = r.Build();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->domain_strategy(), c.want);
  }
}

TEST(Duration, ParsesTheUsualNotation) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Nanoseconds per second; every expected value is in nanoseconds.
  constexpr std::int64_t kS = 1000 * 1000 * 1000;
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1.5s", kS + kS / 2},
      {"300ms", 300 * 1000 * 1000},
      {"2h45m", (2 * 3600 + 45 * 60) * kS},
      {"1h2m3s4ms5us6ns", 3723 * kS + 4 * 1000 * 1000 + 5 * 1000 + 6},
      {"-1.5h", -5400 * kS},
      {"+2s", 2 * kS},
      {".5s", kS / 2},
      {"5.s", 5 * kS},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"0.000000001s", 1},
      {"1.0000000001s", kS},  // below a nanosecond is dropped
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  // Worked example: 2h45m is 7200 s plus 2700 s, giving 9900 × kS. 2562047h47m16.854775807s is
  // exactly INT64_MAX nanoseconds, while 2562048h goes past it and is refused below.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().String();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // A number needs a unit unless it is 0, and units are case-sensitive. Surrounding spaces and
  // doubled signs or points are refused. Two parts of 5000000000000000000ns each fit in int64 but
  // their sum does not, so overflow is checked on the total.
  for (const char* bad : {"", "-", "1", "s", "1x", ".s", "1..5s", "--1s", "1s ", " 1s", "1S",
                          "9223372036854775808ns", "2562048h", "5000000000000000000ns5000000000000000000ns",
                          "99999999999999999999s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(Duration, OnlyJSONTextIsADuration) {
  struct Case {
    std::string json;
    std::string error;  // "" when it decodes
    std::int64_t want = 0;
  };
  const Case cases[] = {
      {R"("1m")", "", 60'000'000'000},
      {R"(null)", "", 0},
      {R"(5)", "infra/conf: invalid duration: 5"},
      {R"(true)", "infra/conf: invalid duration: true"},
      {R"(["1s"])", "infra/conf: invalid duration: [\"1s\"]"},
      {R"({"s": 1})", "infra/conf: invalid duration: {\"s\": 1}"},
      {R"("10")", "infra/conf: invalid duration: \"10\" > infra/conf: missing unit in duration: 10"},
  };
  // Only a JSON string is parsed as a duration, and null is accepted, leaving nanoseconds at 0.
  // Numbers, booleans, arrays and objects are refused with their raw text, and a string without a
  // unit adds the parser's own error after " > ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Duration d;
    auto st = DecodeText(c.json, d);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().String();
      EXPECT_EQ(d.nanoseconds, c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().String(), c.error);
    }
  }
}

// What the JSON builds is what the router accepts: rules by geodata, a
// balancer and a plain condition pick the expected outbounds.
TEST_F(RoutingJSONTest, BuiltConfigDrivesTheRouter) {
  auto cfg = BuildRouting(R"({
    "domainStrategy": "AsIs",
    "rules": [
      {"ruleTag": "cn", "outboundTag": "cn-out", "ip": ["geoip:cn"]},
      {"ruleTag": "pool", "balancerTag": "pool", "domain": ["domain:example.com"]},
      {"ruleTag": "least", "balancerTag": "least", "domain": ["geosite:cn@cdn"]},
      {"ruleTag": "udp", "outboundTag": "direct", "network": "udp", "port": "53"}
    ],
    "balancers": [
      {"tag": "pool", "selector": ["proxy-"], "strategy": {"type": "roundRobin"}},
      {"tag": "least", "selector": ["proxy-"], "fallbackTag": "direct",
       "strategy": {"type": "leastLoad", "settings": {"expected": 1, "baselines": ["50ms"]}}}
    ]})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().String();

  // The outbounds are registered as direct, proxy-b, proxy-a, and both balancers select by the
  // proxy- prefix.
  auto ohm = std::make_shared<::ze::testing::FakeOutboundManager>();
  ohm->Add("direct");
  ohm->Add("proxy-b");
  ohm->Add("proxy-a");
  auto router = router::Router::NewWith(Context(), *cfg, nullptr, ohm);
  ASSERT_TRUE(router.has_value()) << router.error().String();

  // This io_context only drives the asynchronous PickRoute calls made inside pick.
  boost::asio::io_context io;
  // Builds a session with a fixed TCP source and the given target, and runs PickRoute to
  // completion. It returns "outboundTag/ruleTag", or the error text behind "error: ".
  auto pick = [&](const std::string& target) -> std::string {
    auto in = std::make_shared<session::Inbound>();
    in->source = *net::ParseDestination("tcp:10.0.0.1:1234");
    auto out = std::make_shared<session::Outbound>();
    out->target = *net::ParseDestination(target);
    auto ctx = std::make_shared<routing::SessionContext>(in, out, std::make_shared<session::Content>());
    auto r = ::ze::testing::RunAsync(io, (*router)->PickRoute(ctx));
    if (!r) return "error: " + r.error().String();
    return (*r)->GetOutboundTag() + "/" + (*r)->GetRuleTag();
  };
  EXPECT_EQ(pick("tcp:1.2.200.1:443"), "cn-out/cn");
  // The round-robin pool is expected to give proxy-a on its first pick and proxy-b on the next, so
  // these two checks depend on running in this order.
  EXPECT_EQ(pick("tcp:www.example.com:443"), "proxy-a/pool");
  EXPECT_EQ(pick("tcp:example.com:80"), "proxy-b/pool");
  // No observatory: least load has no candidate and falls back.
  EXPECT_EQ(pick("tcp:img.cdn.example:443"), "direct/least");
  // UDP to port 53 matches the last rule. Port 54 matches no rule, and the test expects an error,
  // not a default outbound.
  EXPECT_EQ(pick("udp:9.9.9.9:53"), "direct/udp");
  EXPECT_EQ(pick("udp:9.9.9.9:54").substr(0, 7), "error: ");
  (void)(*router)->Close();
}

}  // namespace
}  // namespace ze::conf
