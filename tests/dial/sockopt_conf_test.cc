/*
 * Tests that socket-option JSON is decoded into the configuration type and then built into the
 * SocketConfig message. It checks that each key lands in its field, the defaults for absent or
 * partial happy-eyeballs settings, the accepted forms of tcpFastOpen, case-insensitive enum names
 * and the refusal of wrongly typed values. Every case goes through BuildText, so a failure in
 * either decoding or building shows up as an error result.
 */
#include <gtest/gtest.h>

#include "infra/conf/sockopt.h"

namespace ze::conf {
namespace {

namespace pb = ::zirn::transport::internet;

// Runs two stages in order: decoding fills the options from the text, then Build converts them. A
// decode error is returned as is and Build is never reached, so the error messages checked below
// can come from either stage.
Result<pb::SocketConfig> BuildText(std::string text) {
  SocketConfig c;
  if (auto st = DecodeText(std::move(text), c); !st) return Fail(std::move(st.error()));
  return c.Build();
}

TEST(SockoptJSON, EveryKeyReachesItsField) {
  // Sets every supported key once to a non-default value, so a key wired to the wrong field shows
  // up as a mismatch below. The second customSockopt entry leaves out system and network.
  auto c = BuildText(R"({
    "mark": 255, "tcpFastOpen": true, "tproxy": "TProxy", "acceptProxyProtocol": true,
    "domainStrategy": "UseIPv4v6", "dialerProxy": "chain", "tcpKeepAliveInterval": 15,
    "tcpKeepAliveIdle": 30, "tcpCongestion": "bbr", "tcpWindowClamp": 600, "tcpMaxSeg": 1400,
    "penetrate": true, "tcpUserTimeout": 10000, "v6only": true, "interface": "eth0",
    "tcpMptcp": true,
    "customSockopt": [{"system": "linux", "network": "tcp", "level": "6", "opt": "1", "value": "1", "type": "int"},
                      {"opt": "13", "value": "reno", "type": "str"}],
    "addressPortStrategy": "SrvPortAndAddress",
    "happyEyeballs": {"prioritizeIPv6": true, "tryDelayMs": 250, "interleave": 2, "maxConcurrentTry": 3},
    "trustedXForwardedFor": ["CF-Connecting-IP", "X-Real-IP"]
  })");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->mark(), 255);
  // A true tcpFastOpen becomes 256, matching the TcpFastOpenForms table, not a plain 1.
  EXPECT_EQ(c->tfo(), 256);
  EXPECT_EQ(c->tproxy(), pb::SocketConfig::TProxy);
  EXPECT_TRUE(c->accept_proxy_protocol());
  // The mixed-case name UseIPv4v6 selects USE_IP46.
  EXPECT_EQ(c->domain_strategy(), pb::USE_IP46);
  EXPECT_EQ(c->dialer_proxy(), "chain");
  EXPECT_EQ(c->tcp_keep_alive_interval(), 15);
  EXPECT_EQ(c->tcp_keep_alive_idle(), 30);
  EXPECT_EQ(c->tcp_congestion(), "bbr");
  EXPECT_EQ(c->tcp_window_clamp(), 600);
  EXPECT_EQ(c->tcp_max_seg(), 1400);
  EXPECT_TRUE(c->penetrate());
  EXPECT_EQ(c->tcp_user_timeout(), 10000);
  EXPECT_TRUE(c->v6only());
  EXPECT_EQ(c->interface(), "eth0");
  EXPECT_TRUE(c->tcp_mptcp());
  ASSERT_EQ(c->customsockopt_size(), 2);
  EXPECT_EQ(c->customsockopt(0).system(), "linux");
  EXPECT_EQ(c->customsockopt(0).network(), "tcp");
  EXPECT_EQ(c->customsockopt(0).level(), "6");
  EXPECT_EQ(c->customsockopt(0).opt(), "1");
  EXPECT_EQ(c->customsockopt(0).value(), "1");
  EXPECT_EQ(c->customsockopt(0).type(), "int");
  EXPECT_EQ(c->customsockopt(1).opt(), "13");
  EXPECT_EQ(c->customsockopt(1).type(), "str");
  EXPECT_EQ(c->address_port_strategy(), pb::SrvPortAndAddress);
  EXPECT_TRUE(c->happy_eyeballs().prioritize_ipv6());
  EXPECT_EQ(c->happy_eyeballs().try_delayms(), 250u);
  EXPECT_EQ(c->happy_eyeballs().interleave(), 2u);
  EXPECT_EQ(c->happy_eyeballs().max_concurrent_try(), 3u);
  ASSERT_EQ(c->trusted_x_forwarded_for_size(), 2);
  EXPECT_EQ(c->trusted_x_forwarded_for(1), "X-Real-IP");
}

TEST(SockoptJSON, HappyEyeballsDefaultsWhenAbsentOrPartial) {
  // Absent, empty and null all still yield a present happy_eyeballs message, filled with no delay,
  // interleave 1 and at most 4 concurrent tries.
  for (const char* text : {"{}", R"({"happyEyeballs": {}})", R"({"happyEyeballs": null})"}) {
    SCOPED_TRACE(text);
    auto c = BuildText(text);
    ASSERT_TRUE(c) << c.error().String();
    ASSERT_TRUE(c->has_happy_eyeballs());
    EXPECT_FALSE(c->happy_eyeballs().prioritize_ipv6());
    EXPECT_EQ(c->happy_eyeballs().try_delayms(), 0u);
    EXPECT_EQ(c->happy_eyeballs().interleave(), 1u);
    EXPECT_EQ(c->happy_eyeballs().max_concurrent_try(), 4u);
  }
  // A partial object sets only the keys it names; the rest keep the same defaults.
  auto c = BuildText(R"({"happyEyeballs": {"tryDelayMs": 100}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->happy_eyeballs().try_delayms(), 100u);
  EXPECT_EQ(c->happy_eyeballs().interleave(), 1u);
  EXPECT_EQ(c->happy_eyeballs().max_concurrent_try(), 4u);
}

TEST(SockoptJSON, TcpFastOpenForms) {
  struct Case {
    const char* json;
    std::int32_t want;
  };
  // Absent and null leave 0, true gives 256, false gives -1 and integers pass through. 99999999999
  // is clamped to 2147483647, the largest int32.
  const Case cases[] = {
      {"{}", 0},
      {R"({"tcpFastOpen": null})", 0},
      {R"({"tcpFastOpen": true})", 256},
      {R"({"tcpFastOpen": false})", -1},
      {R"({"tcpFastOpen": 5})", 5},
      {R"({"tcpFastOpen": -1})", -1},
      {R"({"tcpFastOpen": 99999999999})", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = BuildText(c.json);
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(r->tfo(), c.want);
  }
  // Any JSON type other than boolean, integer or null is refused with the same message, whatever
  // its contents.
  for (const char* bad : {R"({"tcpFastOpen": "yes"})", R"({"tcpFastOpen": [1]})", R"({"tcpFastOpen": {}})"}) {
    auto r = BuildText(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "tcpFastOpen: only boolean and integer value is acceptable");
  }
}

TEST(SockoptJSON, EnumNamesIgnoreCase) {
  // Names match without regard to case, and an empty string picks AS_IS.
  const std::pair<const char*, pb::DomainStrategy> ds[] = {
      {"", pb::AS_IS},          {"AsIs", pb::AS_IS},         {"UseIP", pb::USE_IP},
      {"useipv4", pb::USE_IP4}, {"USEIPV6", pb::USE_IP6},    {"UseIPv4v6", pb::USE_IP46},
      {"UseIPv6v4", pb::USE_IP64}, {"ForceIP", pb::FORCE_IP}, {"ForceIPv4", pb::FORCE_IP4},
      {"ForceIPv6", pb::FORCE_IP6}, {"ForceIPv4v6", pb::FORCE_IP46}, {"ForceIPv6v4", pb::FORCE_IP64},
  };
  for (const auto& [name, want] : ds) {
    auto r = BuildText(std::string(R"({"domainStrategy": ")") + name + "\"}");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->domain_strategy(), want) << name;
  }
  const std::pair<const char*, pb::AddressPortStrategy> aps[] = {
      {"", pb::None},
      {"None", pb::None},
      {"SrvPortOnly", pb::SrvPortOnly},
      {"srvaddressonly", pb::SrvAddressOnly},
      {"SRVPORTANDADDRESS", pb::SrvPortAndAddress},
      {"TxtPortOnly", pb::TxtPortOnly},
      {"TxtAddressOnly", pb::TxtAddressOnly},
      {"TxtPortAndAddress", pb::TxtPortAndAddress},
  };
  for (const auto& [name, want] : aps) {
    auto r = BuildText(std::string(R"({"addressPortStrategy": ")") + name + "\"}");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->address_port_strategy(), want) << name;
  }
  // Unlike the other two enums, an unrecognized tproxy name is not an error and falls back to Off.
  const std::pair<const char*, pb::SocketConfig::TProxyMode> tp[] = {
      {"tproxy", pb::SocketConfig::TProxy},
      {"REDIRECT", pb::SocketConfig::Redirect},
      {"off", pb::SocketConfig::Off},
      {"anything", pb::SocketConfig::Off},
  };
  for (const auto& [name, want] : tp) {
    auto r = BuildText(std::string(R"({"tproxy": ")") + name + "\"}");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->tproxy(), want) << name;
  }

  // Unknown domain-strategy and address-port-strategy names fail, and the message quotes the name
  // as given.
  auto r = BuildText(R"({"domainStrategy": "UseIPv5"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported domain strategy: UseIPv5");
  r = BuildText(R"({"addressPortStrategy": "SrvSomething"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported address and port strategy: SrvSomething");
}

TEST(SockoptJSON, WrongTypesAreRefused) {
  // A string for the numeric mark, a number for the string opt and a negative count for the
  // unsigned interleave are each refused.
  EXPECT_FALSE(BuildText(R"({"mark": "1"})"));
  EXPECT_FALSE(BuildText(R"({"customSockopt": [{"opt": 1}]})"));
  EXPECT_FALSE(BuildText(R"({"happyEyeballs": {"interleave": -1}})"));
}

}  // namespace
}  // namespace ze::conf
