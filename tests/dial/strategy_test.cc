/*
 * Tests the helpers that interpret a domain strategy and the rewrite of the generic USE_IP and
 * FORCE_IP strategies by the family of the original address. It also covers the interleaving of
 * resolved IPv4 and IPv6 addresses and the splitting of an SRV-style domain into its parts.
 */
#include <gtest/gtest.h>

#include "transport/internet/system_dialer.h"

namespace ze::internet {
namespace {

TEST(DomainStrategy, EveryValueMapsToItsRow) {
  // Each row encodes a strategy as kind (0 none, 1 use, 2 force), preferred family (0 either, 4 or
  // 6) and fallback family (0 none). For example, USE_IP46 expects PreferIP4 but not PreferIP6,
  // and FallbackIP6 but not FallbackIP4.
  struct Row {
    pb::DomainStrategy s;
    int kind, prefer, fallback;
  };
  const Row rows[] = {
      {pb::AS_IS, 0, 0, 0},      {pb::USE_IP, 1, 0, 0},     {pb::USE_IP4, 1, 4, 0},    {pb::USE_IP6, 1, 6, 0},
      {pb::USE_IP46, 1, 4, 6},   {pb::USE_IP64, 1, 6, 4},   {pb::FORCE_IP, 2, 0, 0},   {pb::FORCE_IP4, 2, 4, 0},
      {pb::FORCE_IP6, 2, 6, 0},  {pb::FORCE_IP46, 2, 4, 6}, {pb::FORCE_IP64, 2, 6, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(pb::DomainStrategy_Name(r.s));
    EXPECT_EQ(HasStrategy(r.s), r.kind != 0);
    EXPECT_EQ(ForceIP(r.s), r.kind == 2);
    // A preferred family of 0 makes both PreferIP4 and PreferIP6 hold, so AS_IS, USE_IP and
    // FORCE_IP favour neither family.
    EXPECT_EQ(PreferIP4(r.s), r.prefer == 0 || r.prefer == 4);
    EXPECT_EQ(PreferIP6(r.s), r.prefer == 0 || r.prefer == 6);
    EXPECT_EQ(HasFallback(r.s), r.fallback != 0);
    EXPECT_EQ(FallbackIP4(r.s), r.fallback == 4);
    EXPECT_EQ(FallbackIP6(r.s), r.fallback == 6);
  }
  // A value from a newer peer's schema behaves as AS_IS.
  auto unknown = static_cast<pb::DomainStrategy>(99);
  EXPECT_FALSE(HasStrategy(unknown));
  EXPECT_TRUE(PreferIP4(unknown));
  EXPECT_TRUE(PreferIP6(unknown));
}

TEST(DomainStrategy, DynamicStrategyFollowsTheOriginalFamily) {
  using F = net::AddressFamily;
  // An IPv4 original turns the generic strategy into its v4-then-v6 form and an IPv6 original into
  // its v6-then-v4 form. A domain original leaves it as is.
  EXPECT_EQ(GetDynamicStrategy(pb::USE_IP, F::IPv4), pb::USE_IP46);
  EXPECT_EQ(GetDynamicStrategy(pb::USE_IP, F::IPv6), pb::USE_IP64);
  EXPECT_EQ(GetDynamicStrategy(pb::USE_IP, F::Domain), pb::USE_IP);
  EXPECT_EQ(GetDynamicStrategy(pb::FORCE_IP, F::IPv4), pb::FORCE_IP46);
  EXPECT_EQ(GetDynamicStrategy(pb::FORCE_IP, F::IPv6), pb::FORCE_IP64);
  EXPECT_EQ(GetDynamicStrategy(pb::FORCE_IP, F::Domain), pb::FORCE_IP);
  // Every other value from 0 to 10 comes back unchanged for both families.
  for (int v = 0; v <= 10; ++v) {
    auto s = static_cast<pb::DomainStrategy>(v);
    if (s == pb::USE_IP || s == pb::FORCE_IP) continue;
    EXPECT_EQ(GetDynamicStrategy(s, F::IPv4), s);
    EXPECT_EQ(GetDynamicStrategy(s, F::IPv6), s);
  }
}

// Parses each text into an address, keeping the given order.
std::vector<net::Address> Addrs(std::initializer_list<const char*> texts) {
  std::vector<net::Address> out;
  for (const char* t : texts) out.push_back(net::ParseAddress(t));
  return out;
}

TEST(SortIPs, InterleavesFamiliesInResolverOrder) {
  struct Case {
    const char* name;
    std::vector<net::Address> in;
    bool v6_first;
    std::uint32_t interleave;
    std::vector<net::Address> want;
  };
  auto mixed = Addrs({"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2"});
  // interleave is how many addresses of one family are taken before switching, and 0 never
  // switches, so the whole preferred family comes first. When one family runs out, the rest of the
  // other follows in order, and addresses within a family are never reordered.
  const Case cases[] = {
      {"v4 first, one at a time", mixed, false, 1, Addrs({"10.0.0.1", "2001:db8::1", "10.0.0.2", "2001:db8::2"})},
      {"v4 first, two at a time", mixed, false, 2, Addrs({"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2"})},
      {"v6 first", mixed, true, 1, Addrs({"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2"})},
      {"never switches", mixed, true, 0, Addrs({"2001:db8::1", "2001:db8::2", "10.0.0.1", "10.0.0.2"})},
      {"rest of the longer family appended",
       Addrs({"2001:db8::1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}), true, 1,
       Addrs({"2001:db8::1", "10.0.0.1", "10.0.0.2", "10.0.0.3"})},
      {"one family keeps its order", Addrs({"10.0.0.3", "10.0.0.1"}), true, 1, Addrs({"10.0.0.3", "10.0.0.1"})},
      {"v6 only", Addrs({"2001:db8::2", "2001:db8::1"}), false, 1, Addrs({"2001:db8::2", "2001:db8::1"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SortIPs(c.in, c.v6_first, c.interleave), c.want);
  }
}

TEST(AddressPortStrategy, SplitsServiceProtocolAndName) {
  // The first two labels lose their leading underscores, and everything after the second dot is
  // kept whole as the name.
  auto p = SplitSrvDomain("_svc._tcp.example");
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_EQ((*p)[0], "svc");
  EXPECT_EQ((*p)[1], "tcp");
  EXPECT_EQ((*p)[2], "example");

  p = SplitSrvDomain("_svc._udp.a.example.com");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[2], "a.example.com");

  // Names without the two underscore labels, or with an empty label, fail, and the message ends
  // with the input as given.
  for (const char* bad : {"example.com", "example", ".x.y", "a..b"}) {
    auto r = SplitSrvDomain(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid address format ") + bad);
  }
}

}  // namespace
}  // namespace ze::internet
