/*
 * Tests that JSON settings for the "dns" outbound are loaded into the proxy's Config message. It
 * checks each given key, that omitted server fields stay unset, and that bad values are refused.
 */
#include <gtest/gtest.h>

#include "infra/conf/loader.h"
#include "support/settings.h"
#include "zirn/proxy/dns/config.pb.h"

namespace ze::conf {
namespace {

namespace pb = ::zirn::proxy::dns;

// Loads json through the outbound loader under the protocol name "dns" and returns the built
// message or its error.
Result<pb::Config> Build(const std::string& json) {
  return testing::BuildSettingsAs<pb::Config>(OutboundConfigLoader(), "dns", json);
}

TEST(DnsOutboundSettings, BuildFromJSON) {
  auto c = Build(R"({"network": "TCP", "address": "192.0.2.53", "port": 5353, "userLevel": 1,
                     "nonIPQuery": "skip", "blockTypes": [65, 28]})");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->server().network(), ::zirn::common::net::TCP);
  // The dotted address is stored as its four raw bytes.
  EXPECT_EQ(c->server().address().ip(), std::string("\xC0\x00\x02\x35", 4));
  EXPECT_EQ(c->server().port(), 5353u);
  EXPECT_EQ(c->user_level(), 1u);
  EXPECT_EQ(c->non_ip_query(), "skip");
  ASSERT_EQ(c->block_types_size(), 2);
  EXPECT_EQ(c->block_types(0), 65);
  EXPECT_EQ(c->block_types(1), 28);

  // Unset parts stay unset, so the routed destination keeps them.
  struct Case {
    std::string json;
    int network;
    bool address;
  } cases[] = {
      {"{}", 0, false},
      {R"({"network": "udp"})", ::zirn::common::net::UDP, false},
      {R"({"network": "unix", "address": "/run/dns.sock"})", ::zirn::common::net::UNIX, true},
      {R"({"network": "quic"})", 0, false},
  };
  // Network names match without regard to case. An unrecognized one such as quic leaves the
  // network at 0 without an error, and a unix path is kept as the address.
  for (const auto& k : cases) {
    auto r = Build(k.json);
    ASSERT_TRUE(r) << k.json;
    EXPECT_EQ(r->server().network(), k.network) << k.json;
    EXPECT_EQ(r->server().has_address(), k.address) << k.json;
    EXPECT_EQ(r->server().port(), 0u);
    EXPECT_EQ(r->non_ip_query(), "");
  }

  // nonIPQuery accepts "skip" but refuses "forward". A port of 65536, one past the 16-bit range,
  // also fails.
  auto bad = Build(R"({"nonIPQuery": "forward"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown \"nonIPQuery\": forward");
  EXPECT_FALSE(Build(R"({"port": 65536})"));
}

}  // namespace
}  // namespace ze::conf
