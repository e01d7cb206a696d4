/*
 * Tests the configuration JSON layer. Parse builds Value trees that keep byte offsets and raw
 * text, and keys can be looked up by exact or case-insensitive name. Other cases cover escape
 * decoding with UTF-8 repair, syntax errors with offsets, the nesting limit, exact numeric
 * conversions, mismatch errors, Write round trips and StripComments. Most tests pass literal
 * documents through Parse, often via MustParse, and then check the accessors of the resulting
 * Value.
 */
#include "infra/conf/json.h"

#include <gtest/gtest.h>

namespace ze::conf::json {
namespace {

// Records a parse failure as a non-fatal expectation with the error text, then returns a default
// Value so the test keeps running; later checks on that value fail instead of dereferencing an
// empty result.
Value MustParse(std::string text) {
  auto v = Parse(std::move(text));
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().String());
  return v ? *v : Value();
}

TEST(JsonParse, KeepsPositionsAndRawText) {
  const std::string text = "{ \"a\" : [1, 2.50, \"x\\u0041\"],\n  \"b\": {\"c\": null} }";
  Value v = MustParse(text);
  ASSERT_TRUE(v.is_object());
  const Value* a = v.Get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Raw(), "[1, 2.50, \"x\\u0041\"]");
  // begin() and end() are byte offsets into the source, so slicing the original text with them
  // must give back the Raw string.
  EXPECT_EQ(text.substr(a->begin(), a->end() - a->begin()), a->Raw());
  // Numbers stay as written; strings are decoded but quoted raw as written.
  EXPECT_EQ(a->items()[1].text(), "2.50");
  EXPECT_EQ(a->items()[2].text(), "xA");
  EXPECT_EQ(a->items()[2].Raw(), "\"x\\u0041\"");
  EXPECT_EQ(v.Get("b")->Raw(), "{\"c\": null}");
  EXPECT_TRUE(v.Get("b")->Get("c")->is_null());
}

TEST(JsonParse, LookupPrefersExactKeyAndLaterDuplicates) {
  Value v = MustParse(R"({"Tag": 1, "tag": 2, "TAG": 3, "x": 4, "x": 5})");
  // An exact key match wins over case-insensitive ones: "tag" exists as written, so Find returns 2
  // rather than the later "TAG" with 3.
  EXPECT_EQ(v.Find("tag")->text(), "2");
  EXPECT_EQ(v.Find("tAg")->text(), "3");  // last case-insensitive match
  // Get matches exact keys only; with the duplicate "x", the later value 5 is the one found.
  EXPECT_EQ(v.Get("x")->text(), "5");
  // No key is spelled tAg exactly, so Get finds nothing where Find succeeded above.
  EXPECT_EQ(v.Get("tAg"), nullptr);
}

TEST(JsonParse, StringEscapes) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},         // surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},                // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},                  // lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},        // high + non-low
      {"\"\xC3\xA9\"", "\xC3\xA9"},                     // UTF-8 as is
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},           // invalid byte replaced
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // truncated sequence
  };
  // Bad input is replaced rather than refused: unpaired surrogates and invalid bytes each turn
  // into one replacement sequence, and the cut-off two-byte start of a three-byte sequence is
  // expected to yield two of them, one per leftover byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Value v = MustParse(c.json);
    EXPECT_EQ(v.text(), c.want);
  }
}

TEST(JsonParse, SyntaxErrorsCarryTheOffsetOfTheFault) {
  // The offset counts the bytes read up to and including the one at fault.
  struct Case {
    std::string json;
    std::int64_t offset;
  } cases[] = {
      {"", 0},
      {"   ", 3},
      {"{\"a\": 1,}", 9},
      {"[1 2]", 4},
      {"{\"a\" 1}", 6},
      {"{a: 1}", 2},
      {"01", 2},
      {"-", 1},
      {"1.", 2},
      {"1e+", 3},
      {"tru", 3},
      {"trux", 4},
      {"\"abc", 4},
      {"\"a\nb\"", 3},
      {"\"\\x\"", 3},
      {"\"\\u12G4\"", 6},
      {"{} x", 4},
      {"[1,]", 4},
      {"'a'", 1},
  };
  // Worked example: in "[1 2]" the parser reads [, 1 and a space, then meets 2 where a comma or ]
  // is required, so the offset is 4. Empty input reads nothing and reports 0, and "   " reports 3
  // because the end is reached after three bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = Parse(c.json);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().offset(), c.offset) << v.error().String();
    // All syntax errors share this prefix ahead of the detail text.
    EXPECT_TRUE(v.error().String().starts_with("infra/conf: json: syntax error: "))
        << v.error().String();
  }
}

TEST(JsonParse, NestingIsBounded) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  // Exactly kMaxDepth nested arrays are accepted. One more level is refused, and the message names
  // the limit of 1000.
  EXPECT_TRUE(Parse(nested(kMaxDepth, '[', ']')).has_value());
  auto deep = Parse(nested(kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().String().find("nesting deeper than 1000"), std::string::npos);

  // A hundred thousand unclosed objects must fail with the nesting error, not an end-of-input
  // error, so the depth check has to fire before the parser reaches the truncated end.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  auto hostile = Parse(objects);
  ASSERT_FALSE(hostile.has_value());
  EXPECT_NE(hostile.error().String().find("nesting"), std::string::npos);
}

TEST(JsonParse, EveryTruncationOfADocumentFailsCleanly) {
  const std::string doc =
      R"({"log": {"loglevel": "debug", "n": [1, -2.5e3, true, false, null]}, "s": "\u00e9\n"})";
  ASSERT_TRUE(Parse(doc).has_value());
  // Every proper prefix of a valid document must fail, from the empty string up to one byte short.
  // This covers cuts inside strings, escapes, numbers and literals, and the offset must stay
  // within the bytes given.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    auto v = Parse(doc.substr(0, n));
    ASSERT_FALSE(v.has_value());
    EXPECT_GE(v.error().offset(), 0);
    EXPECT_LE(v.error().offset(), static_cast<std::int64_t>(n));
  }
}

TEST(JsonValue, IntegerConversionsAreExact) {
  struct Case {
    std::string json;
    bool i32, u32, i64, u64;
  } cases[] = {
      {"0", true, true, true, true},
      {"-1", true, false, true, false},
      {"2147483647", true, true, true, true},
      {"2147483648", false, true, true, true},
      {"-2147483648", true, false, true, false},
      {"-2147483649", false, false, true, false},
      {"4294967295", false, true, true, true},
      {"4294967296", false, false, true, true},
      {"9223372036854775807", false, false, true, true},
      {"9223372036854775808", false, false, false, true},
      {"18446744073709551616", false, false, false, false},
      {"1.0", false, false, false, false},
      {"1e2", false, false, false, false},
      {"\"1\"", false, false, false, false},
      {"true", false, false, false, false},
  };
  // Each value is tried at all four widths. A conversion succeeds only for an integer written
  // without a fraction or exponent that is in range, so 2147483648 fits uint32 but not int32,
  // while 1.0 and 1e2 fail even though their values are whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Value v = MustParse(c.json);
    EXPECT_EQ(v.ToInt32().has_value(), c.i32);
    EXPECT_EQ(v.ToUint32().has_value(), c.u32);
    EXPECT_EQ(v.ToInt64().has_value(), c.i64);
    EXPECT_EQ(v.ToUint64().has_value(), c.u64);
  }
  EXPECT_EQ(*MustParse("-2147483648").ToInt32(), INT32_MIN);
  EXPECT_EQ(*MustParse("18446744073709551615").ToUint64(), UINT64_MAX);
  EXPECT_DOUBLE_EQ(*MustParse("-2.5e3").ToDouble(), -2500.0);
  // 1e400 exceeds the double range, and the conversion is expected to report no value.
  EXPECT_FALSE(MustParse("1e400").ToDouble().has_value());
}

TEST(JsonValue, MismatchNamesTheValueAndItsPosition) {
  Value v = MustParse("{\"a\":  \"text\"}");
  // The Mismatch error names the value's kind, its raw text and the wanted type. Its offset counts
  // bytes up to the value's first character, the same way syntax errors do.
  Error e = v.Get("a")->Mismatch("int32");
  EXPECT_EQ(e.String(), "infra/conf: json: cannot decode string \"text\" as int32");
  EXPECT_EQ(e.offset(), 8);  // the opening quote is the 8th byte
  // An object is named by its kind alone, without its text.
  EXPECT_EQ(v.Mismatch("string").String(), "infra/conf: json: cannot decode object as string");
}

TEST(JsonWrite, RoundTripsParsedAndBuiltValues) {
  const std::string compact =
      R"({"a":[1,-2.5e3,true,false,null],"s":"q\"\\\n\u0001\u00e9","o":{}})";
  Value v = MustParse(compact);
  Value again = MustParse(Write(v));
  EXPECT_EQ(Write(again), Write(v));
  EXPECT_EQ(again.Get("s")->text(), "q\"\\\n\x01\xC3\xA9");

  // Values built in code are written compactly with no spaces, and since they have no source
  // position, begin() reports -1.
  Value built = Value::Object({{"k", Value::Array({Value::Number(7), Value::String("x\ty"),
                                                   Value::Bool(true), Value()})}});
  EXPECT_EQ(built.Raw(), R"({"k":[7,"x\ty",true,null]})");
  EXPECT_EQ(built.begin(), -1);
}

TEST(StripComments, RemovesCommentsButKeepsLineEndsAndQuotedText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"{\"a\": 1} // tail", "{\"a\": 1} "},
      {"{\"a\": 1} # hash\n}", "{\"a\": 1} \n}"},
      {"a/* x\ny */b", "a\nb"},
      {"a/* x **/b", "ab"},
      {"a/* x *\n*/b", "a\nb"},
      {"\"http://x#y\"", "\"http://x#y\""},
      {"\"a\\\"//b\"", "\"a\\\"//b\""},
      {"'it''s // x'", "'it''s // x'"},
      {"'\\'#'", "'\\'#'"},
      {"a / b", "a / b"},
      {"\\#x", "\\#x"},      // an escape outside quotes protects the next byte
      {"a/", "a"},           // a lone slash at the end is still pending
      {"//c\r\nx", "\nx"},  // the line comment swallows the CR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripComments(c.in), c.want);
  }
}

}  // namespace
}  // namespace ze::conf::json
