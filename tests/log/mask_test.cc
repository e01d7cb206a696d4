/*
 * Table-driven tests for parsing log-mask settings and for applying them to text. ParseMask
 * accepts named presets or "v4+v6" bit counts, each optionally led by a slash, and returns
 * MaskWidths or an error message. MaskAddresses rewrites the IPv4 and IPv6 addresses found in text
 * according to those widths.
 */
#include "common/log/mask.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ze::log {
namespace {

TEST(ParseMask, Widths) {
  struct Case {
    std::string param;
    MaskWidths want;
  };
  // A width is the number of leading bits kept; a lone number sets only IPv4 and leaves IPv6 at 0,
  // so "24" gives {24, 0}.
  const Case cases[] = {
      {"full", {0, 0}},     {"half", {16, 32}},    {"quarter", {8, 16}},
      {"8+64", {8, 64}},    {"/16+/48", {16, 48}}, {"24", {24, 0}},
      {"/0", {0, 0}},       {"32+128", {32, 128}},
  };
  for (const auto& c : cases) {
    auto got = ParseMask(c.param);
    ASSERT_TRUE(got) << c.param << ": " << got.error().String();
    EXPECT_EQ(*got, c.want) << c.param;
  }
}

TEST(ParseMask, Refusals) {
  const std::string v4 = "Log Mask: ipv4 mask must be divisible by 8 and between 0-32";
  const std::string v6 = "Log Mask: ipv6 mask must be between 0-128";
  struct Case {
    std::string param;
    std::string error;
  };
  // IPv4 widths must be a multiple of 8 from 0 to 32, and IPv6 widths 0 to 128; a second '+'
  // leaves "16+32" as an unparseable IPv6 part.
  const Case cases[] = {
      {"/12", v4},
      {"40", v4},
      {"-8", v4},
      {"8+129", v6},
      {"8+-1", v6},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"8+x", "parsing \"x\": invalid syntax"},
      {"8+16+32", "parsing \"16+32\": invalid syntax"},
      {"99999999999", "parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseMask(c.param);
    ASSERT_FALSE(got) << c.param;
    EXPECT_EQ(got.error().String(), c.error) << c.param;
  }
}

TEST(MaskAddresses, Texts) {
  struct Case {
    MaskWidths widths;
    std::string text;
    std::string want;
  };
  // Width 0 swaps in a placeholder, and a full width (32 or 128) keeps the address as it is. For
  // {32, 12}, 2001 is 0010 0000 0000 0001 in bits; keeping 12 leaves 0010 0000 0000, so the result
  // is 2000::/12.
  const Case cases[] = {
      {{16, 32},
       "from 10.1.2.3:5000 accepted tcp:example.com:443",
       "from 10.1.*.*:5000 accepted tcp:example.com:443"},
      {{8, 16}, "8.8.4.4", "8.*.*.*"},
      {{24, 64}, "192.168.1.20", "192.168.1.*"},
      {{32, 0}, "kept 192.168.1.20", "kept 192.168.1.20"},
      {{0, 0},
       "from 1.2.3.4:1 to [2001:db8::1]:53",
       "from [Masked IPv4]:1 to [Masked IPv6]:53"},
      // Partial IPv6: the leading bits in canonical text, then the width.
      {{32, 16}, "2001:db8:85a3::8a2e:370:7334", "2001::/16"},
      {{32, 64}, "2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::/64"},
      {{32, 12}, "[2001:db8::1]:443", "[2000::/12]:443"},
      {{32, 128}, "2001:db8::1", "2001:db8::1"},
      // Looks like an address to the pattern but does not parse: kept,
      // unless everything is masked.
      {{32, 32}, "at 12:34:56", "at 12:34:56"},
      {{32, 0}, "at 12:34:56", "at Masked IPv6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskAddresses(c.text, c.widths), c.want)
        << c.text << " at " << c.widths.ipv4 << "+" << c.widths.ipv6;
  }
}

}  // namespace
}  // namespace ze::log
