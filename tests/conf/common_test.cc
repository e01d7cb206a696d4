/*
 * Exercises the conf decoding layer, where DecodeText parses JSON text into a target whose
 * DecodeJSON hook, for records, hands a static table of Bind entries to DecodeRecord. Each test
 * decodes literal JSON through DecodeAs and checks either the decoded members or the exact error
 * chain, in which each expected message starts with "infra/conf: " and a wrapped cause follows
 * after " > ". Cases cover record key matching and duplicates, string lists, addresses with env
 * indirection, network names, port ranges and lists, and int32 ranges. Tests that call setenv
 * change process-wide state, so each uses its own variable names.
 */
#include "infra/conf/common.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ze::conf {
namespace {

// Fields that differ only in case show which match wins.
struct Fixture {
  // Bound to "name"; it gets an exact "name" key, or a key with no exact match that folds to it,
  // because it is listed first.
  std::string lower;
  std::string upper;
  std::int32_t n = 0;
  // Optional so a JSON null can be told apart from an empty array: null after [1,2] leaves it
  // disengaged.
  std::optional<std::vector<std::uint32_t>> list;
  // Map entries follow the later-wins rule too: a repeated key inside the object overwrites the
  // earlier value.
  std::map<std::string, bool> flags;

  Status DecodeJSON(const json::Value& v) {
    // Table order decides case-folded matches: a key with no exact match goes to the first entry
    // equal to it ignoring case, so "NAME" fills lower, not upper.
    static constexpr Field<Fixture> kFields[] = {
        Bind<&Fixture::lower>("name"),
        Bind<&Fixture::upper>("Name"),
        Bind<&Fixture::n>("count"),
        Bind<&Fixture::list>("list"),
        Bind<&Fixture::flags>("flags"),
    };
    // Keys absent from kFields are skipped without error, as the "unknown" key in the first test
    // shows.
    return DecodeRecord(*this, v, kFields);
  }
};

// Adapts the Status-returning DecodeText to a Result so tests check has_value() and read error()
// from one object.
template <class T>
Result<T> DecodeAs(std::string text) {
  // Value-initialised so members the text never names stay zero or empty, which the null and
  // missing-key checks rely on.
  T out{};
  if (auto st = DecodeText(std::move(text), out); !st) return Fail(std::move(st.error()));
  return out;
}

// Exact spellings win regardless of key order: "Name" comes before "name" in the text yet each
// lands in its own field, while "COUNT" reaches count only by folding.
TEST(DecodeRecord, MatchesExactNameFirstThenIgnoringCase) {
  auto f = DecodeAs<Fixture>(R"({"Name": "U", "name": "L", "COUNT": 3, "unknown": [1]})");
  ASSERT_TRUE(f.has_value()) << f.error().String();
  EXPECT_EQ(f->lower, "L");
  EXPECT_EQ(f->upper, "U");
  EXPECT_EQ(f->n, 3);

  // "NAME" matches neither exactly and goes to the first field that folds.
  f = DecodeAs<Fixture>(R"({"NAME": "x"})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->lower, "x");
  EXPECT_EQ(f->upper, "");
}

// "count" and "Count" both reach n, so the later 2 overwrites 1; the later null for list resets it
// instead of being ignored.
TEST(DecodeRecord, LaterDuplicateWinsAndNullLeavesZero) {
  auto f = DecodeAs<Fixture>(
      R"({"count": 1, "Count": 2, "list": [1,2], "list": null, "flags": {"a": true, "a": false}})");
  ASSERT_TRUE(f.has_value()) << f.error().String();
  EXPECT_EQ(f->n, 2);
  EXPECT_FALSE(f->list.has_value());
  EXPECT_EQ(f->flags, (std::map<std::string, bool>{{"a", false}}));

  // A null for a plain int32 leaves the value-initialised 0 in place.
  f = DecodeAs<Fixture>(R"({"count": null, "list": [7]})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->n, 0);
  EXPECT_EQ(f->list, (std::vector<std::uint32_t>{7}));

  // A top-level null decodes as an untouched record rather than failing.
  EXPECT_TRUE(DecodeAs<Fixture>("null").has_value());
}

// Each mismatch names the JSON value and the target type; 1.5 and 2147483648, one past the int32
// maximum, are refused rather than truncated or wrapped, and -1 is refused for uint32.
TEST(DecodeRecord, TypeMismatchesFailWithPosition) {
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"({"count": "3"})", "json: cannot decode string \"3\" as int32"},
      {R"({"count": 1.5})", "json: cannot decode number 1.5 as int32"},
      {R"({"count": 2147483648})", "json: cannot decode number 2147483648 as int32"},
      {R"({"list": [-1]})", "json: cannot decode number -1 as uint32"},
      {R"({"list": {}})", "json: cannot decode object as array"},
      {R"({"name": false})", "json: cannot decode boolean false as string"},
      {R"({"flags": {"a": 1}})", "json: cannot decode number 1 as boolean"},
      {R"([])", "json: cannot decode array as object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto f = DecodeAs<Fixture>(c.json);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().String(), "infra/conf: " + c.text);
    // Each failure here must carry a positive offset into the text, the top-level array case
    // included.
    EXPECT_GT(f.error().offset(), 0);
  }
}

// A string list is either a JSON array of strings or one string split on commas; pieces are not
// trimmed, so "a, b," gives "a", " b" and a trailing empty string.
TEST(StringList, AcceptsListOrCommaText) {
  EXPECT_EQ(DecodeAs<StringList>(R"(["a", "b c"])")->values,
            (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(DecodeAs<StringList>(R"("a, b,")")->values,
            (std::vector<std::string>{"a", " b", ""}));
  // Numbers, objects, booleans and nested arrays fail with the raw JSON echoed after the message.
  for (std::string bad : {"1", "[1]", "{}", "true", R"(["a", ["b"]])"}) {
    SCOPED_TRACE(bad);
    auto r = DecodeAs<StringList>(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), "infra/conf: unknown format of a string list: " + bad);
  }
}

TEST(Address, ParsesIPsAndDomains) {
  struct Case {
    std::string json;
    Address::Family family;
    std::string text;
  } cases[] = {
      {R"("1.2.3.4")", Address::Family::kIPv4, "1.2.3.4"},
      {R"("[::1]")", Address::Family::kIPv6, "[::1]"},
      {R"("2001:DB8::1")", Address::Family::kIPv6, "[2001:db8::1]"},
      {R"("::ffff:1.2.3.4")", Address::Family::kIPv4, "1.2.3.4"},
      {R"(" example.com ")", Address::Family::kDomain, "example.com"},
      {R"("Example.COM")", Address::Family::kDomain, "Example.COM"},
      {R"("01.2.3.4")", Address::Family::kDomain, "01.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = DecodeAs<Address>(c.json);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->family, c.family);
    EXPECT_EQ(a->String(), c.text);
  }
  // A number is not an address: the outer message wraps the string decode error, and Root()
  // reaches that inner cause, whose offset is 4 for this text with a newline and two spaces before
  // 123.
  auto bad = DecodeAs<Address>("\n  123");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(),
            "infra/conf: invalid address: 123 > infra/conf: json: cannot decode number 123 as string");
  EXPECT_EQ(bad.error().Root().offset(), 4);
}

TEST(Address, EnvIndirection) {
  ::setenv("ZIRN_TEST_ADDR", "10.0.0.1", 1);
  ::setenv("ZIRN_TEST_DOTTED_ADDR", "example.org", 1);
  ::unsetenv("zirn.test.unset.addr");
  ::unsetenv("ZIRN_TEST_UNSET_ADDR");
  // "env:" reads the named variable and parses its value as the address.
  EXPECT_EQ(DecodeAs<Address>(R"("env:ZIRN_TEST_ADDR")")->String(), "10.0.0.1");
  // A dotted name falls back to its upper-case, underscored form.
  EXPECT_EQ(DecodeAs<Address>(R"("env:zirn.test.dotted.addr")")->String(), "example.org");
  // Neither the dotted name nor its upper-case form is set, so the result is an empty domain
  // rather than an error.
  auto unset = DecodeAs<Address>(R"("env:zirn.test.unset.addr")");
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(unset->family, Address::Family::kDomain);
  EXPECT_EQ(unset->domain, "");
}

// ParseNetwork ignores case and maps any other name to Unknown instead of failing; UNIX is pinned
// at 4 so renumbering the enum shows up here.
TEST(Network, NamesAndLists) {
  EXPECT_EQ(ParseNetwork("TCP"), Network::TCP);
  EXPECT_EQ(ParseNetwork("udp"), Network::UDP);
  EXPECT_EQ(ParseNetwork("Unix"), Network::UNIX);
  EXPECT_EQ(ParseNetwork("sctp"), Network::Unknown);
  EXPECT_EQ(static_cast<int>(Network::UNIX), 4);

  // Each comma-separated name is parsed on its own, and "x" stays in the built list as Unknown.
  auto list = DecodeAs<NetworkList>(R"("tcp,UDP,x")");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Build(), (std::vector<Network>{Network::TCP, Network::UDP, Network::Unknown}));
  EXPECT_EQ(NetworkList{}.Build(), std::vector<Network>{Network::TCP});
  auto bad = DecodeAs<NetworkList>("2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(), "infra/conf: unknown format of a string list: 2");
}

// PortRange accepts a bare number from 0 to 65535, a quoted port, a quoted "a-b" with a not above
// b, and an env: reference holding either form.
TEST(PortRange, AcceptedAndRefusedForms) {
  ::setenv("ZIRN_TEST_PORTS", "8000-8010", 1);
  struct Ok {
    std::string json;
    std::uint32_t from, to;
  } ok[] = {
      {"0", 0, 0},          {"65535", 65535, 65535}, {R"("80")", 80, 80},
      {R"("80-90")", 80, 90}, {R"("90-90")", 90, 90},  {R"("env:ZIRN_TEST_PORTS")", 8000, 8010},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.json);
    auto r = DecodeAs<PortRange>(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(*r, (PortRange{c.from, c.to}));
  }
  // The outer "invalid port range: <json>" wraps the inner cause, except for a reversed range and
  // a boolean, which give one message; "1-2-3" splits at the first dash and fails on the remainder
  // "2-3".
  struct Bad {
    std::string json;
    std::string text;
  } bad[] = {
      {R"("2000-1000")", "invalid port range 2000 -> 1000"},
      {"65536", "invalid port range: 65536 > infra/conf: invalid port range: 65536"},
      {"-1", "invalid port range: -1 > infra/conf: json: cannot decode number -1 as uint32"},
      {"80.5", "invalid port range: 80.5 > infra/conf: json: cannot decode number 80.5 as uint32"},
      {R"("70000")", "invalid port range: \"70000\" > infra/conf: invalid port range: 70000"},
      {R"("1-2-3")", "invalid port range: \"1-2-3\" > infra/conf: invalid port range: 2-3"},
      {R"("a")", "invalid port range: \"a\" > infra/conf: invalid port range: a"},
      {R"("")", "invalid port range: \"\" > infra/conf: invalid port range: "},
      {"true", "invalid port range: true"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    auto r = DecodeAs<PortRange>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), "infra/conf: " + c.text);
  }
}

// A PortList is a comma string whose items are trimmed and skipped when empty, or one JSON number,
// where 0 means no ports; env: works per item.
TEST(PortList, AcceptedAndRefusedForms) {
  ::setenv("ZIRN_TEST_PORT_ONE", "443", 1);
  struct Ok {
    std::string json;
    std::vector<PortRange> ranges;
  } ok[] = {
      {R"("1000-1010,2000")", {{1000, 1010}, {2000, 2000}}},
      {R"(" 80 , ,443-443, ")", {{80, 80}, {443, 443}}},
      {"0", {}},
      {"8080", {{8080, 8080}}},
      {R"("env:ZIRN_TEST_PORT_ONE,22")", {{443, 443}, {22, 22}}},
      {R"("")", {}},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.json);
    auto r = DecodeAs<PortList>(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(r->ranges, c.ranges);
  }
  // Item errors say "invalid port" for single ports and "invalid port range" for dashed items,
  // each wrapping the PortRange cause; a JSON array gets no inner cause.
  struct Bad {
    std::string json;
    std::string text;
  } bad[] = {
      {R"("70000")", "invalid port: 70000 > infra/conf: invalid port range: 70000"},
      {R"("80,2000-1000")",
       "invalid port range: 2000-1000 > infra/conf: invalid port range 2000 -> 1000"},
      {R"("1-x")", "invalid port range: 1-x > infra/conf: invalid port range: x"},
      {R"("http")", "invalid port: http > infra/conf: invalid port range: http"},
      {"70000", "invalid port: 70000 > infra/conf: invalid port range: 70000"},
      {"[80]", "invalid port: [80]"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    auto r = DecodeAs<PortList>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), "infra/conf: " + c.text);
  }
}

// Int32Range keeps left and right as written and sorts them into from and to, so "9-3" gives left
// 9, right 3, from 3, to 9; a leading minus belongs to the first number, so "-10-5" is -10 to 5,
// and "" gives all zeros.
TEST(Int32Range, Forms) {
  struct Ok {
    std::string json;
    std::int32_t left, right, from, to;
  } ok[] = {
      {"7", 7, 7, 7, 7},
      {"-7", -7, -7, -7, -7},
      {R"("")", 0, 0, 0, 0},
      {R"("5")", 5, 5, 5, 5},
      {R"("-5")", -5, -5, -5, -5},
      {R"("1-2")", 1, 2, 1, 2},
      {R"("9-3")", 9, 3, 3, 9},
      {R"("-10-5")", -10, 5, -10, 5},
      {R"("-2147483648-2147483647")", INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.json);
    auto r = DecodeAs<Int32Range>(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(*r, (Int32Range{c.left, c.right, c.from, c.to}));
  }
  // Quoted strings with a plus sign, a leading space, a trailing or doubled dash, three parts, or
  // a value past int32 share one message that echoes the string.
  for (std::string bad : {"a", "1-", "1--2", "1-2-3", " 1", "2147483648", "1-2147483648", "+1"}) {
    SCOPED_TRACE(bad);
    auto r = DecodeAs<Int32Range>("\"" + bad + "\"");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), "infra/conf: invalid range string: " + bad);
  }
  // Unquoted non-integers, an int32 overflow, booleans, arrays and objects get the generic form
  // message instead.
  for (std::string bad : {"1.5", "2147483648", "true", "[1]", "{}"}) {
    SCOPED_TRACE(bad);
    auto r = DecodeAs<Int32Range>(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(),
              "infra/conf: Invalid integer range, expected either string of form \"1-2\" or "
              "plain integer.");
  }
}

}  // namespace
}  // namespace ze::conf
