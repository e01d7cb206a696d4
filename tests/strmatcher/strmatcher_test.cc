/*
 * Tests string matching for Full, Domain, Substr and Regex patterns. It covers single matchers
 * from New, MatcherGroup with its ordered identifiers, the ACAutomaton, and the hashing
 * MphMatcherGroup with its Serialize/Parse round trip. Each is compared with NaiveMatch, a
 * one-pattern definition of every kind, on fixed cases and on random patterns and texts. Reference
 * rebuilds MatcherGroup's output order, so group results are compared as whole identifier vectors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "common/strmatcher/mph_matcher.h"
#include "common/strmatcher/strmatcher.h"
#include "common/text/text.h"

namespace ze::strmatcher {
namespace {

// The unit that NaiveMatch and Reference work on: a kind and its text.
struct Pattern {
  Type type;
  std::string text;
};

// The obvious definition of each pattern kind, one pattern at a time.
bool NaiveMatch(const Pattern& p, std::string_view text, const RE2* re) {
  switch (p.type) {
    case Type::Full: return text == p.text;
    case Type::Domain:
      // "x.p.q" matches "p.q" because the character before the suffix is '.', while "xp.q" does
      // not.
      return text == p.text || (text.size() > p.text.size() && text.ends_with(p.text) &&
                                text[text.size() - p.text.size() - 1] == '.');
    case Type::Substr: return text.find(p.text) != std::string_view::npos;
    // A partial match, so an unanchored pattern matches anywhere; with no compiled regex a Regex
    // pattern matches nothing.
    case Type::Regex: return re != nullptr && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
  }
  // Reached only for values outside the four kinds.
  return false;
}

TEST(Matcher, KindsTextsAndErrors) {
  struct Case {
    Type type;
    const char* pattern;
    const char* string;
    std::vector<std::pair<const char*, bool>> texts;
  };
  // Each case holds a kind, its pattern, the String() form with its kind prefix, and texts with
  // expected answers; Full is case-sensitive here ("P.Q" fails).
  const Case cases[] = {
      {Type::Full, "p.q", "full:p.q", {{"p.q", true}, {"x.p.q", false}, {"p.qq", false}, {"P.Q", false}}},
      {Type::Domain, "p.q", "domain:p.q", {{"p.q", true}, {"x.p.q", true}, {"xp.q", false}, {"q", false}, {"p.q.x", false}}},
      {Type::Substr, "ab", "keyword:ab", {{"xaby", true}, {"ab", true}, {"a.b", false}, {"", false}}},
      {Type::Regex, "^a+\\.[0-9]$", "regexp:^a+\\.[0-9]$", {{"aa.7", true}, {"ba.7", false}, {"a.77", false}}},
      {Type::Regex, "b.c", "regexp:b.c", {{"xxbzcxx", true}, {"bc", false}}},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->String(), c.string);
    for (const auto& [text, want] : c.texts) EXPECT_EQ((*m)->Match(text), want) << c.string << " on " << text;
  }
  // The error carries RE2's own "missing )" text.
  auto bad = New(Type::Regex, "a(");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().String().find("missing )"), std::string::npos) << bad.error().String();
  // An out-of-range kind is refused with "unk type".
  auto unk = New(static_cast<Type>(7), "x");
  ASSERT_FALSE(unk);
  EXPECT_EQ(unk.error().Message(), "unk type");
}

TEST(MatcherGroup, IdentifiersInOrderFullThenDeepestDomainThenOthers) {
  MatcherGroup g;
  auto add = [&](Type t, const char* p) { return g.Add(std::move(*New(t, p))); };
  // Identifiers are 1-based in order of addition, and the duplicate "p.q" gets its own id, 6.
  EXPECT_EQ(add(Type::Domain, "q"), 1u);
  EXPECT_EQ(add(Type::Substr, "p"), 2u);
  EXPECT_EQ(add(Type::Domain, "p.q"), 3u);
  EXPECT_EQ(add(Type::Full, "x.p.q"), 4u);
  EXPECT_EQ(add(Type::Regex, "^x"), 5u);
  EXPECT_EQ(add(Type::Domain, "p.q"), 6u);
  EXPECT_EQ(g.Size(), 6u);
  // Full 4 comes first, then the deeper domain "p.q" (3, then 6 in order of addition), then "q"
  // (1), then the keyword 2 and the regex 5.
  EXPECT_EQ(g.Match("x.p.q"), (std::vector<std::uint32_t>{4, 3, 6, 1, 2, 5}));
  EXPECT_EQ(g.Match("y.q"), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(g.Match("r").empty());
  // A label without a node ends the walk: "p" alone under "z" is not q's.
  EXPECT_EQ(g.Match("p.z"), (std::vector<std::uint32_t>{2}));
}

TEST(ACAutomaton, KeywordSharingAPathWithALongerOneIsFound) {
  // "ab" is a tail of the longer keyword "xabz" read right to left: the walk
  // for "abz" sits on the longer keyword's path when "ab" completes, and a
  // matcher that only looks at the node reached lets such texts through.
  ACAutomaton ac;
  ASSERT_TRUE(ac.Add("ab", Type::Substr));
  ASSERT_TRUE(ac.Add("xabz", Type::Substr));
  // Build follows every Add and comes before any Match.
  ac.Build();
  const std::pair<const char*, bool> cases[] = {
      {"abz", true}, {"zabz", true}, {"qabzq", true}, {"AbZ", true}, {"xabz", true}, {"xab", true},
      {"ab", true},  {"xaz", false}, {"ba", false},   {"a", false},   {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ac.Match(text), want) << text;

  // The same keywords in the other order; Match reports id 1 for any hit, as EdgeCases shows.
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("xabz", Type::Substr));
  ASSERT_TRUE(g.AddPattern("ab", Type::Substr));
  ASSERT_TRUE(g.Build());
  EXPECT_TRUE(g.MatchAny("abz.example"));
  EXPECT_EQ(g.Match("www.abz.example"), std::vector<std::uint32_t>{1});
}

// Mixed kinds in one automaton: full and domain ends count only while the
// walk is exact; several kinds may end on one node.
TEST(ACAutomaton, AgreesWithNaiveMatchingOnMixedKinds) {
  std::mt19937 rng(7);
  const std::string alpha = "abc.-1";
  auto word = [&](int lo, int hi) {
    std::string s(std::uniform_int_distribution<int>(lo, hi)(rng), 'a');
    for (char& c : s) c = alpha[std::uniform_int_distribution<std::size_t>(0, alpha.size() - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    ACAutomaton ac;
    std::vector<Pattern> ps;
    for (int i = 0; i < 12; ++i) {
      // Only the first three values of Type go in, and NaiveMatch gets no regex.
      Type t = static_cast<Type>(std::uniform_int_distribution<int>(0, 2)(rng));
      ps.push_back({t, word(1, 4)});
      ASSERT_TRUE(ac.Add(ps.back().text, t));
    }
    ac.Build();
    for (int i = 0; i < 300; ++i) {
      // Short texts over the same six-character alphabet make hits common.
      std::string text = word(0, 8);
      bool want = std::any_of(ps.begin(), ps.end(), [&](const Pattern& p) { return NaiveMatch(p, text, nullptr); });
      ASSERT_EQ(ac.Match(text), want) << "round " << round << " text " << text;
      // Letter case does not matter to the automaton.
      std::string upper = text;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ASSERT_EQ(ac.Match(upper), want) << upper;
    }
  }
}

TEST(MphMatcherGroup, EdgeCases) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("p.q", Type::Domain));
  // Mixed case still matches "ex.com" and "a.ex.com", because domain patterns are case-folded.
  ASSERT_TRUE(g.AddPattern("Ex.COM", Type::Domain));
  ASSERT_TRUE(g.AddPattern("only.org", Type::Full));
  ASSERT_TRUE(g.AddPattern("KeY", Type::Substr));
  ASSERT_TRUE(g.AddPattern("^re[0-9]+\\.net$", Type::Regex));
  ASSERT_TRUE(g.AddPattern("zz$", Type::Regex));
  // A keyword with bytes above 0x7f is refused, as is an unparsable regex; the group still builds
  // without them.
  EXPECT_FALSE(g.AddPattern("k\xc3\xa9y", Type::Substr));
  EXPECT_FALSE(g.AddPattern("(", Type::Regex));
  ASSERT_TRUE(g.Build());
  // The whole group counts as one matcher, so Match yields {1} on any hit.
  EXPECT_EQ(g.Size(), 1u);
  const std::pair<const char*, bool> cases[] = {
      {"p.q", true},         {"x.p.q", true},      {"a.b.p.q", true},     {"xp.q", false},
      {"q", false},          {"p.q.r", false},     {"ex.com", true},      {"a.ex.com", true},
      {"only.org", true},    {"a.only.org", false}, {"nly.org", false},   {"monkey.io", true},
      {"re12.net", true},    {"are12.net", false}, {"buzz", true},        {"zzb", false},
      {"\xff" "key", false}, {"key\xff", false},   {"\xff.p.q", true},    {"", false},
      {"empty___", false},   {".p.q", true},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(g.MatchAny(text), want) << text;
    EXPECT_EQ(g.Match(text), want ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{}) << text;
  }
  // Lookup takes a hash with its text; it finds both "p.q" and ".p.q" and the folded "ex.com", but
  // not the prefix "only.or".
  EXPECT_TRUE(g.Lookup(RollingHash("p.q"), "p.q"));
  EXPECT_TRUE(g.Lookup(RollingHash(".p.q"), ".p.q"));
  EXPECT_TRUE(g.Lookup(RollingHash("ex.com"), "ex.com"));
  EXPECT_FALSE(g.Lookup(RollingHash("only.or"), "only.or"));
}

TEST(MphMatcherGroup, EmptyGroupHoldsOnlyThePlaceholder) {
  // With no patterns, Build leaves a single placeholder rule.
  MphMatcherGroup g;
  ASSERT_TRUE(g.Build());
  EXPECT_EQ(g.rules(), 1u);
  EXPECT_TRUE(g.MatchAny("empty___"));
  // The placeholder matches only "empty___" exactly: not as a domain ("x.empty___") and not a
  // shorter name.
  for (const char* t : {"", "x", "x.empty___", "empty__", "example.com"}) EXPECT_FALSE(g.MatchAny(t)) << t;
}

TEST(MphMatcherGroup, RollingHashExtendsToTheLeft) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  // Prepending character c gives hash(s) * kRollingPrime + c: "ba" is 97 * prime + 98. A domain's
  // hash therefore extends to ".domain" in one step.
  EXPECT_EQ(RollingHash("ba"), 97u * kRollingPrime + 98u);
  EXPECT_EQ(RollingHash(".p.q"), RollingHash("p.q") * kRollingPrime + '.');
  // StringHash64 extends to the left the same way, with its own multiplier.
  EXPECT_EQ(StringHash64(".p.q"), StringHash64("p.q") * 0x9E3779B97F4A7C15ull + '.');
  EXPECT_NE(SeededHash("p.q", 0), SeededHash("p.q", 1));
}

// Thousands of random patterns against the one-at-a-time definitions, on
// random names and on names derived from the patterns (the names
// themselves, subdomains, near misses, embedded keywords, case changes).
class PropertyTest : public ::testing::Test {
 protected:
  // Builds 3000 full, 3000 domain, 400 keyword and 5 regex patterns, then shuffles them so
  // identifiers interleave the kinds. regexes_ stays index-aligned with patterns_ and is null for
  // non-regex entries.
  void SetUp() override {
    rng_.seed(20240611);
    for (int i = 0; i < 3000; ++i) patterns_.push_back({Type::Full, Name()});
    for (int i = 0; i < 3000; ++i) patterns_.push_back({Type::Domain, Name()});
    // Short keywords over a small alphabet overlap each other a lot.
    for (int i = 0; i < 400; ++i) patterns_.push_back({Type::Substr, Word("abcde.-9", 2, 5)});
    for (const char* re : {"^q+[0-9]\\.", "x[a-c]y$", "^(aa|bb)\\.cc\\.", "z{3}", "^[0-9]+$"}) {
      patterns_.push_back({Type::Regex, re});
    }
    std::shuffle(patterns_.begin(), patterns_.end(), rng_);
    for (const auto& p : patterns_) {
      regexes_.push_back(p.type == Type::Regex ? std::make_unique<RE2>(p.text) : nullptr);
    }
    texts_ = Texts();
  }

  std::string Word(const std::string& alpha, int lo, int hi) {
    std::string s(std::uniform_int_distribution<int>(lo, hi)(rng_), 'a');
    for (char& c : s) c = alpha[std::uniform_int_distribution<std::size_t>(0, alpha.size() - 1)(rng_)];
    return s;
  }
  // One to four labels: a long last label from a wide alphabet and short labels from "abcdefgh" in
  // front, so domain suffixes recur often.
  std::string Name() {
    int labels = std::uniform_int_distribution<int>(1, 4)(rng_);
    std::string s = Word("abcdefghijklmnopqrstuvwxyz0123456789-", 1, 7);
    for (int i = 1; i < labels; ++i) s = Word("abcdefgh", 1, 3) + "." + s;
    return s;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (int i = 0; i < 2500; ++i) out.push_back(Name());
    for (int i = 0; i < 1200; ++i) {
      const auto& p = patterns_[std::uniform_int_distribution<std::size_t>(0, patterns_.size() - 1)(rng_)];
      // Regex sources are not names, so no variants are derived from them.
      if (p.type == Type::Regex) continue;
      std::string t = p.text;
      out.push_back(t);
      out.push_back("x." + t);
      out.push_back("x" + t);
      out.push_back(Word("abc", 1, 2) + "." + t + "." + Word("abc", 1, 2));
      if (t.size() > 1) {
        out.push_back(t.substr(1));
        out.push_back(t.substr(0, t.size() - 1));
        std::string changed = t;
        changed[std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(rng_)] = 'k';
        out.push_back(changed);
      }
      if (auto dot = t.find('.'); dot != std::string::npos) out.push_back(t.substr(dot + 1));
      if (p.type == Type::Substr) out.push_back(Word("abcde.", 0, 3) + t + Word("abcde.", 0, 3));
    }
    // Texts aimed at the five regexes, such as "q1.x" for ^q+[0-9]\. and "bzzz.b" for z{3}.
    for (const char* t : {"q1.x", "qq7.ab", "axcy", "aa.cc.d", "bzzz.b", "12345", "123a"}) out.push_back(t);
    return out;
  }

  // Rebuilds MatcherGroup's order: full ids first, then domain ids by dot count, deepest first,
  // then keyword and regex ids in order of addition.
  std::vector<std::uint32_t> Reference(std::string_view text) const {
    std::vector<std::uint32_t> full, domain, other;
    std::vector<std::pair<std::size_t, std::uint32_t>> domain_depth;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      const auto& p = patterns_[i];
      if (!NaiveMatch(p, text, regexes_[i].get())) continue;
      // i + 1 matches the group's 1-based identifiers.
      auto id = static_cast<std::uint32_t>(i + 1);
      if (p.type == Type::Full) {
        full.push_back(id);
      } else if (p.type == Type::Domain) {
        // Depth is the pattern's dot count, so "p.q" (1) sorts before "q" (0); the stable sort
        // keeps ties in order of addition.
        domain_depth.push_back({std::count(p.text.begin(), p.text.end(), '.'), id});
      } else {
        other.push_back(id);
      }
    }
    // Deepest (most labels) first, then in order of addition.
    std::stable_sort(domain_depth.begin(), domain_depth.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& d : domain_depth) domain.push_back(d.second);
    full.insert(full.end(), domain.begin(), domain.end());
    full.insert(full.end(), other.begin(), other.end());
    return full;
  }

  std::mt19937_64 rng_;
  std::vector<Pattern> patterns_;
  std::vector<std::unique_ptr<RE2>> regexes_;
  std::vector<std::string> texts_;
};

TEST_F(PropertyTest, GroupsAgreeWithNaiveMatching) {
  MatcherGroup group;
  MphMatcherGroup mph;
  for (const auto& p : patterns_) {
    auto m = New(p.type, p.text);
    ASSERT_TRUE(m) << p.text;
    group.Add(std::move(*m));
    // Patterns are added in upper case to the hashing group: it folds
    // exact and domain patterns, and its automaton ignores case.
    ASSERT_TRUE(mph.AddPattern(p.type == Type::Regex ? p.text : text::ToUpper(p.text), p.type));
  }
  ASSERT_TRUE(mph.Build());
  // The parsed copy must answer every text like the group it came from.
  auto parsed = MphMatcherGroup::Parse(mph.Serialize());
  ASSERT_TRUE(parsed) << parsed.error().String();

  std::size_t hits = 0;
  for (const auto& text : texts_) {
    auto want = Reference(text);
    hits += !want.empty();
    ASSERT_EQ(group.Match(text), want) << text;
    ASSERT_EQ(mph.MatchAny(text), !want.empty()) << text;
    ASSERT_EQ((*parsed)->MatchAny(text), !want.empty()) << text;
  }
  // The derived names must exercise both answers.
  EXPECT_GT(hits, texts_.size() / 5);
  // Between 20% and 80% of the texts are hits.
  EXPECT_LT(hits, texts_.size() * 4 / 5);
}

}  // namespace
}  // namespace ze::strmatcher
