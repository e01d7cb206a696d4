/*
 * Tests the GeoIP matcher that BuildOptimizedGeoIPMatcher makes from protobuf GeoIP entries.
 * Helpers turn address text into 4- or 16-byte strings, wrap those as net::Address values and
 * append CIDR rules, so each test writes its ranges as text. The checks show that Match reports
 * plain membership whatever the reverse flag, while AnyMatch, Matches and FilterIPs apply it.
 * Further tests cover invalid prefixes, which are logged and skipped, and country-coded groups. A
 * random property test compares the matcher with a shift-and-compare membership check.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>
#include <string>
#include <vector>

#include "app/router/geoip_matcher.h"
#include "support/log_capture.h"
#include "zirn/app/router/config.pb.h"

namespace ze::router {
namespace {

namespace pb = ::zirn::app::router;
using u128 = unsigned __int128;
using Entries = google::protobuf::RepeatedPtrField<pb::GeoIP>;

std::string IPBytes(const std::string& text) {
  std::uint8_t b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), b), 1) << text;
  return std::string(reinterpret_cast<char*>(b), 16);
}

// Size 4 gives an IPv4 address and any other size is read as 16 bytes, so callers pass only 4- or
// 16-byte strings.
net::Address Addr(const std::string& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() == 4) return net::Address::IPv4(std::span<const std::uint8_t, 4>(p, 4));
  return net::Address::IPv6(std::span<const std::uint8_t, 16>(p, 16));
}
net::Address IP(const std::string& text) { return Addr(IPBytes(text)); }

// Bytes and prefix go into the proto unchecked, so tests can write prefixes and byte lengths that
// the builder has to reject.
void AddCIDR(pb::GeoIP* g, const std::string& ip_bytes, std::uint32_t prefix) {
  auto* c = g->add_cidr();
  c->set_ip(ip_bytes);
  c->set_prefix(prefix);
}

// "10.0.0.0/8" entries, inline unless a country code is given.
pb::GeoIP* AddEntry(Entries& e, std::vector<std::string> cidrs, bool reverse = false, std::string code = "") {
  auto* g = e.Add();
  g->set_country_code(code);
  g->set_reverse_match(reverse);
  for (const auto& c : cidrs) {
    auto slash = c.find('/');
    AddCIDR(g, IPBytes(c.substr(0, slash)), static_cast<std::uint32_t>(std::stoul(c.substr(slash + 1))));
  }
  return g;
}

// A failed build is recorded as a test failure and yields nullptr.
std::shared_ptr<GeoIPMatcher> Build(const Entries& e) {
  auto m = BuildOptimizedGeoIPMatcher(Context(), e);
  EXPECT_TRUE(m) << m.error().String();
  return m ? *m : nullptr;
}

TEST(GeoIP, InlineListsReverseAndMappedAddresses) {
  Entries e;
  AddEntry(e, {"10.0.0.0/8", "2001:db8::/32"});
  auto m = Build(e);
  Entries r;
  AddEntry(r, {"10.0.0.0/8", "2001:db8::/32"}, true);
  auto rev = Build(r);
  struct Case {
    const char* ip;
    bool member;
  };
  const Case cases[] = {
      {"10.1.2.3", true},  {"11.0.0.1", false},     {"9.255.255.255", false}, {"10.255.255.255", true},
      {"::ffff:10.9.9.9", true}, {"::ffff:11.0.0.1", false}, {"2001:db8:ffff::1", true}, {"2001:db9::", false},
      {"::a01:203", false},  // 10.1.2.3 in the low bits, but not mapped
  };
  for (const auto& c : cases) {
    net::Address ip = IP(c.ip);
    EXPECT_EQ(m->Match(ip), c.member) << c.ip;
    EXPECT_EQ(m->AnyMatch(std::span(&ip, 1)), c.member) << c.ip;
    // The reversed matcher gives the same Match answers as the plain one; only its AnyMatch
    // answers flip.
    EXPECT_EQ(rev->Match(ip), c.member) << c.ip;
    EXPECT_EQ(rev->AnyMatch(std::span(&ip, 1)), !c.member) << c.ip;
  }
  std::vector<net::Address> both = {IP("10.0.0.1"), IP("11.0.0.1")};
  EXPECT_TRUE(m->AnyMatch(both));
  EXPECT_TRUE(rev->AnyMatch(both));
  EXPECT_FALSE(m->Matches(both));
  EXPECT_EQ(m->FilterIPs(both), std::vector<net::Address>{IP("10.0.0.1")});
  EXPECT_EQ(rev->FilterIPs(both), std::vector<net::Address>{IP("11.0.0.1")});
  EXPECT_FALSE(m->AnyMatch({}));
  EXPECT_FALSE(rev->AnyMatch({}));
  // An empty list is false for Matches as well as AnyMatch.
  EXPECT_FALSE(m->Matches({}));
  // A domain-name address is never a member, even when its text looks like an IP.
  EXPECT_FALSE(m->Match(net::Address::Domain("10.0.0.1")));
  // Toggling reverses the matcher in place, so two addresses outside the ranges now satisfy
  // Matches; SetReverse(false) below restores plain membership.
  m->ToggleReverse();
  EXPECT_TRUE(m->Matches(std::vector<net::Address>{IP("11.0.0.1"), IP("1.1.1.1")}));
  m->SetReverse(false);
  EXPECT_FALSE(m->AnyMatch(std::vector<net::Address>{IP("11.0.0.1")}));
}

// Each bad rule is dropped on its own, while valid rules in the same entry still load.
TEST(GeoIP, InvalidCIDRsAreLoggedAndSkipped) {
  ze::testing::LogCapture logs;
  Entries e;
  auto* g = AddEntry(e, {"10.0.0.0/33", "192.168.0.0/16", "2001:db8::/129"});
  AddCIDR(g, std::string("\x01\x02\x03", 3), 8);
  AddCIDR(g, IPBytes("::ffff:172.16.0.0"), 108);  // 172.16.0.0/12
  AddCIDR(g, IPBytes("::ffff:1.0.0.0"), 40);
  auto m = Build(e);
  EXPECT_TRUE(m->Match(IP("192.168.3.4")));
  EXPECT_TRUE(m->Match(IP("172.31.0.1")));
  EXPECT_FALSE(m->Match(IP("172.32.0.1")));
  EXPECT_FALSE(m->Match(IP("10.0.0.0")));
  EXPECT_FALSE(m->Match(IP("1.0.0.1")));
  EXPECT_TRUE(logs.Contains("[Error] app/router: ignore created invalid prefix from addr 10.0.0.0 and length 33"));
  EXPECT_TRUE(logs.Contains("[Error] app/router: ignore created invalid prefix from addr 2001:db8:: and length 129"));
  EXPECT_TRUE(logs.Contains("[Error] app/router: ignore invalid IP byte slice: [1 2 3]"));
  EXPECT_TRUE(logs.Contains("ignore created invalid prefix from addr 1.0.0.0 and length 40"));
}

// Building from no entries fails with a fixed message.
TEST(GeoIP, BuildErrorsAndCountryGroups) {
  Entries none;
  auto err = BuildOptimizedGeoIPMatcher(Context(), none);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no geoip configs provided");

  // Codes are sorted and taken once, so both lists name the same set: the
  // second list's CIDRs are not read.
  Entries first;
  AddEntry(first, {"1.0.0.0/8"}, false, "ZQB");
  AddEntry(first, {"2.0.0.0/8"}, false, "ZQA");
  auto m1 = Build(first);
  Entries second;
  AddEntry(second, {"3.0.0.0/8"}, false, "ZQA");
  AddEntry(second, {"3.0.0.0/8"}, true, "ZQB");
  AddEntry(second, {"3.0.0.0/8"}, false, "ZQB");
  AddEntry(second, {"3.0.0.0/8"}, false, "ZQA");
  auto m2 = Build(second);
  for (auto* m : {m1.get(), m2.get()}) {
    EXPECT_TRUE(m->AnyMatch(std::vector<net::Address>{IP("1.2.3.4")}));
    EXPECT_TRUE(m->AnyMatch(std::vector<net::Address>{IP("2.2.3.4")}));
  }
  EXPECT_FALSE(m1->AnyMatch(std::vector<net::Address>{IP("3.2.3.4")}));
  // In the second list the reversed "ZQB" group is a set of its own, and
  // it matches whatever lies outside 3.0.0.0/8.
  EXPECT_TRUE(m2->AnyMatch(std::vector<net::Address>{IP("4.4.4.4")}));
  EXPECT_FALSE(m2->AnyMatch(std::vector<net::Address>{IP("3.2.3.4")}));

  // Inline lists, a country group and a reversed group together: any
  // member decides.
  Entries mixed;
  AddEntry(mixed, {"10.0.0.0/8"});
  AddEntry(mixed, {"20.0.0.0/8"}, false, "ZQC");
  AddEntry(mixed, {"0.0.0.0/0"}, true, "ZQD");  // matches no IPv4 address
  auto m = Build(mixed);
  EXPECT_TRUE(m->AnyMatch(std::vector<net::Address>{IP("10.0.0.1")}));
  EXPECT_TRUE(m->AnyMatch(std::vector<net::Address>{IP("20.0.0.1")}));
  EXPECT_FALSE(m->AnyMatch(std::vector<net::Address>{IP("30.0.0.1")}));
  // No IPv6 ranges in the reversed set: every IPv6 address lies outside.
  EXPECT_TRUE(m->AnyMatch(std::vector<net::Address>{IP("2001:db8::1")}));
  // Match ignores reverse, so the address still counts as a member of the reversed set.
  EXPECT_TRUE(m->Match(IP("30.0.0.1")));  // member of the 0.0.0.0/0 set
  EXPECT_EQ(m->FilterIPs(std::vector<net::Address>{IP("30.0.0.1"), IP("10.0.0.1")}),
            std::vector<net::Address>{IP("10.0.0.1")});
}

// base is the address as an integer with the first byte most significant; prefix counts leading
// bits.
struct NaiveCIDR {
  bool v4;
  u128 base;
  int prefix;
};

// A big-endian fold: bytes 10,0,0,1 give 0x0A000001.
u128 Value(const std::string& b) {
  u128 v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

bool NaiveContains(const std::vector<NaiveCIDR>& cidrs, const std::string& ip) {
  bool v4 = ip.size() == 4;
  int bits = v4 ? 32 : 128;
  u128 v = Value(ip);
  for (const auto& c : cidrs) {
    if (c.v4 != v4) continue;
    // Prefix 0 is answered before the shift, because shifting a u128 by 128 is undefined.
    if (c.prefix == 0) return true;
    int shift = bits - c.prefix;
    if ((v >> shift) == (c.base >> shift)) return true;
  }
  return false;
}

// Random CIDR lists against the definition, on addresses at and around
// every range edge; lists of several addresses give the same answer as
// testing each address, whether or not the /24 and /64 grouping applies.
TEST(GeoIP, AgreesWithNaiveMembership) {
  // A fixed seed makes a failing round repeat exactly.
  std::mt19937_64 rng(99);
  auto rand_bytes = [&](int n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    // A narrow address space so that ranges overlap and touch.
    s[0] = static_cast<char>(10 + (rng() % 3));
    // The second IPv6 byte is zeroed as well, which packs IPv6 ranges closer still.
    if (n == 16) s[1] = 0;
    return s;
  };
  // The inverse of Value: writes the low n bytes big-endian and drops any higher bits.
  auto with_value = [](u128 v, int n) {
    std::string s(n, '\0');
    for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
    return s;
  };
  for (int round = 0; round < 60; ++round) {
    // Even rounds keep prefixes short enough for grouping.
    const bool coarse = round % 2 == 0;
    Entries e;
    auto* g = e.Add();
    // Rounds 0, 3, 6 and so on are reversed, so both coarse and fine rounds get reversed runs.
    g->set_reverse_match(round % 3 == 0);
    std::vector<NaiveCIDR> naive;
    std::vector<std::string> probes;
    for (int i = 0; i < 40; ++i) {
      bool v4 = rng() % 2 == 0;
      int n = v4 ? 4 : 16;
      int max = v4 ? (coarse ? 24 : 32) : (coarse ? 64 : 128);
      // rng() % (max - 7) lies in 0..max-8, which puts the prefix in 8..max; coarse IPv4 gets
      // 8..24.
      int prefix = static_cast<int>(rng() % (max - 7)) + 8;
      std::string ip = rand_bytes(n);
      AddCIDR(g, ip, static_cast<std::uint32_t>(prefix));
      u128 v = Value(ip);
      int shift = (v4 ? 32 : 128) - prefix;
      u128 lo = shift >= 128 ? 0 : (v >> shift) << shift;
      u128 hi = lo | (shift == 0 ? 0 : ((~u128(0)) >> (128 - shift)));
      naive.push_back({v4, lo, prefix});
      // Both edges and one step past each. lo-1 and hi+1 can wrap in u128, and the mask brings
      // IPv4 values back to 32 bits.
      for (u128 p : {lo - 1, lo, lo + 1, hi - 1, hi, hi + 1}) {
        if (v4) p &= 0xffffffffu;
        probes.push_back(with_value(p, n));
      }
      probes.push_back(rand_bytes(n));
    }
    auto m = Build(e);
    // Read back from the proto so the expectations follow the flag set above.
    bool reverse = g->reverse_match();
    std::vector<net::Address> addrs;
    for (const auto& p : probes) {
      bool want = NaiveContains(naive, p);
      net::Address a = Addr(p);
      ASSERT_EQ(m->Match(a), want) << "round " << round;
      // AnyMatch on one address is membership XOR reverse.
      ASSERT_EQ(m->AnyMatch(std::span(&a, 1)), want != reverse);
      addrs.push_back(a);
      if (p.size() == 4) {
        // The same address as IPv4-mapped IPv6.
        net::Address mapped = Addr(std::string(10, '\0') + "\xff\xff" + p);
        ASSERT_EQ(m->Match(mapped), want);
      }
    }
    // Windows of consecutive probes (neighbours share /24 and /64 blocks).
    for (std::size_t i = 0; i + 7 <= addrs.size(); i += 3) {
      std::span<const net::Address> w(addrs.data() + i, 7);
      bool want = false;
      // The expected answer is the OR of the per-address answers; FilterIPs must also keep the
      // input order.
      for (const auto& a : w) want |= m->Match(a) != reverse;
      ASSERT_EQ(m->AnyMatch(w), want) << "round " << round << " window " << i;
      std::vector<net::Address> filtered;
      for (const auto& a : w) {
        if (m->Match(a) != reverse) filtered.push_back(a);
      }
      ASSERT_EQ(m->FilterIPs(w), filtered);
    }
  }
}

// One /24 block, reversed: the other addresses of a group must not hide
// the one outside it.
TEST(GeoIP, GroupingKeepsTheOddAddressOut) {
  Entries e;
  AddEntry(e, {"10.0.0.0/24", "2001:db8::/64"}, true);
  auto m = Build(e);
  std::vector<net::Address> inside = {IP("10.0.0.1"), IP("10.0.0.2"), IP("10.0.0.3"), IP("2001:db8::5"),
                                      IP("2001:db8::ffff")};
  EXPECT_FALSE(m->AnyMatch(inside));
  inside.push_back(IP("10.0.1.0"));
  EXPECT_TRUE(m->AnyMatch(inside));
  inside.back() = IP("2001:db8:0:1::");
  EXPECT_TRUE(m->AnyMatch(inside));
}

}  // namespace
}  // namespace ze::router
