/*
 * Checks how the JSON loader turns freedom and blackhole outbound settings into their protobuf
 * configs. Accepted inputs are compared field by field with the expected config written in
 * protobuf text form. Refused inputs are compared with the message of the outermost error only.
 * Every build goes through OutboundConfigLoader under one of the protocol's names, and the name
 * alone picks the config type.
 */
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/serial/typed_message.h"
#include "infra/conf/loader.h"
#include "proxy/freedom/config.h"
#include "support/settings.h"
#include "zirn/proxy/blackhole/config.pb.h"
#include "zirn/proxy/freedom/config.pb.h"

namespace ze::conf {
namespace {

namespace pbf = ::zirn::proxy::freedom;
namespace pbb = ::zirn::proxy::blackhole;

// The lookup matches names regardless of case ("Freedom", "BLOCK"), and the two freedom names
// build equal configs from the same JSON.
TEST(FreedomJSON, BothNamesLoadTheSameRecords) {
  for (const char* name : {"freedom", "direct", "Freedom", "blackhole", "block", "BLOCK"}) {
    EXPECT_TRUE(OutboundConfigLoader().Has(name)) << name;
  }
  auto a = testing::BuildSettings(OutboundConfigLoader(), "freedom", R"({"domainStrategy": "UseIP"})");
  auto b = testing::BuildSettings(OutboundConfigLoader(), "direct", R"({"domainStrategy": "UseIP"})");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**a, **b));
}

TEST(FreedomJSON, AcceptedForms) {
  struct Case {
    const char* json;
    const char* want;  // zirn.proxy.freedom.Config in text form
  };
  // targetStrategy wins over domainStrategy when it is non-empty, and AsIs leaves the field at its
  // default. "tlshello" means packets 0 to 1. Reversed ranges such as "9-4" are swapped, and an
  // interval of 0 leaves the interval unset. Noise applyTo defaults to and folds "all" into "ip".
  // A str packet is trimmed, hex is decoded, and base64 is accepted both padded and in URL-safe
  // unpadded form.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"noise": null})", ""},
      {R"({"domainStrategy": "UseIPv4"})", "domain_strategy: USE_IP4"},
      {R"({"targetStrategy": "forceipv6v4", "domainStrategy": "useip"})", "domain_strategy: FORCE_IP64"},
      {R"({"targetStrategy": "", "domainStrategy": "ForceIP"})", "domain_strategy: FORCE_IP"},
      {R"({"domainStrategy": "AsIs"})", ""},
      {R"({"redirect": "127.0.0.1:53"})",
       R"(destination_override { server { address { ip: "\177\000\000\001" } port: 53 } })"},
      {R"({"redirect": ":8080"})", "destination_override { server { port: 8080 } }"},
      {R"({"redirect": "[::1]:443"})",
       R"(destination_override { server { address { ip: "\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\001" } port: 443 } })"},
      {R"({"redirect": "example.com:80"})",
       R"(destination_override { server { address { domain: "example.com" } port: 80 } })"},
      {R"({"userLevel": 2, "proxyProtocol": 3})", "user_level: 2 proxy_protocol: 3"},
      {R"({"fragment": {"packets": "tlshello", "length": "100-200", "interval": "10-20"}})",
       "fragment { packets_from: 0 packets_to: 1 length_min: 100 length_max: 200 interval_min: 10 interval_max: 20 }"},
      {R"({"fragment": {"packets": "TLSHello", "length": 5, "interval": 0, "maxSplit": "3-1"}})",
       "fragment { packets_to: 1 length_min: 5 length_max: 5 max_split_min: 1 max_split_max: 3 }"},
      {R"({"fragment": {"packets": "", "length": "7", "interval": "0"}})",
       "fragment { length_min: 7 length_max: 7 }"},
      {R"({"fragment": {"packets": "2-3", "length": "9-4", "interval": 1}})",
       "fragment { packets_from: 2 packets_to: 3 length_min: 4 length_max: 9 interval_min: 1 interval_max: 1 }"},
      {R"({"fragment": {"packets": "4", "length": 1, "interval": 1}})",
       "fragment { packets_from: 4 packets_to: 4 length_min: 1 length_max: 1 interval_min: 1 interval_max: 1 }"},
      {R"({"noises": [{"type": "rand", "packet": " 10-20 ", "delay": "5-10"}]})",
       R"(noises { length_min: 10 length_max: 20 delay_min: 5 delay_max: 10 apply_to: "ip" })"},
      {R"({"noises": [{"type": "RAND", "packet": "20-10", "applyTo": "all"}]})",
       R"(noises { length_min: 10 length_max: 20 apply_to: "ip" })"},
      {R"({"noises": [{"type": "str", "packet": " abc ", "applyTo": "IPv4"}]})",
       R"(noises { packet: "abc" apply_to: "ipv4" })"},
      {R"({"noises": [{"type": "hex", "packet": "0aFF", "applyTo": "ipv6", "delay": 3}]})",
       R"(noises { packet: "\n\377" delay_min: 3 delay_max: 3 apply_to: "ipv6" })"},
      {R"({"noises": [{"type": "base64", "packet": "+/8="}, {"type": "base64", "packet": "-_8"}]})",
       R"(noises { packet: "\373\377" apply_to: "ip" } noises { packet: "\373\377" apply_to: "ip" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto built = testing::BuildSettings(OutboundConfigLoader(), "freedom", c.json);
    ASSERT_TRUE(built) << built.error().String();
    // The expected config is parsed from text, and an empty text gives the default config.
    auto want = testing::FromText<pbf::Config>(c.want);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**built, want))
        << (*built)->ShortDebugString() << "\nwant " << want.ShortDebugString();
  }
}

TEST(FreedomJSON, RefusedFormsSayWhy) {
  struct Case {
    const char* json;
    const char* want;  // the message of the outermost error
  };
  // Errors come from whichever strategy field is in effect, so a bad targetStrategy is reported
  // even next to a valid domainStrategy. "0-10" fails on its zero minimum, and "-5-3" fails as
  // negative.
  const Case cases[] = {
      {R"({"domainStrategy": "fast"})", "unsupported domain strategy: fast"},
      {R"({"targetStrategy": "UseIPv5", "domainStrategy": "useip"})", "unsupported domain strategy: UseIPv5"},
      {R"({"noise": {}})",
       "The feature noise = { ... } has been removed and migrated to noises = [ { ... } ]. Please update your "
       "config(s) according to release note and documentation."},
      {R"({"fragment": {"packets": "tlshello", "interval": "1"}})", "Length can't be empty"},
      {R"({"fragment": {"packets": "tlshello", "length": "0-10", "interval": "1"}})", "LengthMin can't be 0"},
      {R"({"fragment": {"packets": "tlshello", "length": "-5-3", "interval": "1"}})", "Length can't be negative"},
      {R"({"fragment": {"packets": "tlshello", "length": "10"}})", "Interval can't be empty"},
      {R"({"fragment": {"packets": "x-3", "length": 1, "interval": 1}})", "Invalid PacketsFrom"},
      {R"({"fragment": {"packets": "1-y", "length": 1, "interval": 1}})", "Invalid PacketsTo"},
      {R"({"fragment": {"packets": "0-3", "length": 1, "interval": 1}})", "PacketsFrom can't be 0"},
      {R"({"fragment": {"length": true, "interval": 1}})",
       "Invalid integer range, expected either string of form \"1-2\" or plain integer."},
      {R"({"fragment": {"length": "a-b", "interval": 1}})", "invalid range string: a-b"},
      {R"({"noises": [{"type": "bin", "packet": "x"}]})", "Invalid packet, only rand/str/hex/base64 are supported"},
      {R"({"noises": [{"packet": "x"}]})", "Invalid packet, only rand/str/hex/base64 are supported"},
      {R"({"noises": [{"type": "rand", "packet": "x"}]})", "invalid value for rand Length"},
      {R"({"noises": [{"type": "rand", "packet": "0-5"}]})", "rand lengthMin or lengthMax cannot be 0"},
      {R"({"noises": [{"type": "hex", "packet": "zz"}]})", "Invalid hex string"},
      {R"({"noises": [{"type": "hex", "packet": "abc"}]})", "Invalid hex string"},
      {R"({"noises": [{"type": "base64", "packet": "a"}]})", "Invalid base64 string"},
      {R"({"noises": [{"type": "base64", "packet": "@@@@"}]})", "Invalid base64 string"},
      {R"({"noises": [{"type": "str", "packet": "x", "applyTo": "ipv5"}]})",
       "Invalid applyTo, only ip/ipv4/ipv6 are supported"},
      {R"({"redirect": "1.2.3.4"})", "invalid redirect address: 1.2.3.4: address 1.2.3.4: missing port in address"},
      {R"({"redirect": "1.2.3.4:http"})", "invalid redirect port: 1.2.3.4:http: invalid port range: http"},
      {R"({"redirect": "1.2.3.4:70000"})", "invalid redirect port: 1.2.3.4:70000: invalid port range: 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The alias name is used here, so refusals are checked through that entry too.
    auto built = testing::BuildSettings(OutboundConfigLoader(), "direct", c.json);
    ASSERT_FALSE(built);
    // Only the outermost message is compared; the full chain is printed to help when the
    // comparison fails.
    EXPECT_EQ(built.error().Message(), c.want) << built.error().String();
  }
}

TEST(BlackholeJSON, ResponseTypes) {
  struct Case {
    const char* json;
    const char* want_type;  // "" for no response
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"response": null})", ""},
      {R"({"response": {"type": "none"}})", "zirn.proxy.blackhole.NoneResponse"},
      {R"({"response": {"type": "HTTP"}})", "zirn.proxy.blackhole.HTTPResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Response type names match regardless of case, and each stored type name is the full message
    // name.
    auto built = testing::BuildSettings(OutboundConfigLoader(), "block", c.json);
    ASSERT_TRUE(built) << built.error().String();
    auto* config = dynamic_cast<pbb::Config*>(built->get());
    ASSERT_NE(config, nullptr);
    // A response is present exactly when a type is expected.
    EXPECT_EQ(config->has_response(), *c.want_type != '\0');
    EXPECT_EQ(config->response().type(), c.want_type);
    if (config->has_response()) {
      // The stored typed message must be buildable, not just named.
      EXPECT_TRUE(serial::GetInstance(config->response()));
    }
  }
  // An unknown type, a missing type and a non-object value all fail with the same outer message.
  for (const char* bad : {R"({"response": {"type": "teapot"}})", R"({"response": {}})", R"({"response": "http"})"}) {
    SCOPED_TRACE(bad);
    auto built = testing::BuildSettings(OutboundConfigLoader(), "blackhole", bad);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Message(), "Config: Failed to parse Blackhole response config.");
  }
}

}  // namespace
}  // namespace ze::conf
