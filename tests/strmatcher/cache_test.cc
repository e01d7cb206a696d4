/*
 * Tests the MPH matcher cache file and the router's domain matcher that can use it. The fixture
 * serializes three MphMatcherGroups together with a dependency graph and host list, damages one
 * entry, and writes the result to a temporary file. GetDomainMatcherWithRuleTag then loads a tag
 * and its dependencies from that file. Other tests damage single fields of a serialized group to
 * check that Parse refuses inconsistent data. The rest build router matchers from Domain entries,
 * or from the file named by an environment variable.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/router/domain_matcher.h"
#include "common/strmatcher/mph_matcher.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zirn/app/router/config.pb.h"
#include "zirn/common/strmatcher/cache.pb.h"

namespace ze::strmatcher {
namespace {

namespace rpb = ::zirn::app::router;
namespace cpb = ::zirn::common::strmatcher;

// A pattern that cannot be added, or a failed build, fails the test but still returns the group,
// so later checks also report.
std::unique_ptr<MphMatcherGroup> Group(std::vector<std::pair<Type, std::string>> patterns) {
  auto g = std::make_unique<MphMatcherGroup>();
  for (const auto& [t, p] : patterns) EXPECT_TRUE(g->AddPattern(p, t)) << p;
  EXPECT_TRUE(g->Build());
  return g;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // setenv overwrites any existing value, and the destructor unsets the variable rather than
  // restoring an earlier value. The name is kept as a pointer, so it must outlive the object;
  // string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class CacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Group({{Type::Domain, "a.com"}});
    b_ = Group({{Type::Full, "b.com"}});
    c_ = Group({{Type::Substr, "ccc"}, {Type::Regex, "^r[0-9]$"}});
    CacheContents contents;
    // E uses B's group object. Its stored bytes are damaged after serialization, so its own entry
    // cannot be loaded.
    contents.sites = {{"A", a_.get()}, {"B", b_.get()}, {"C", c_.get()}, {"E", b_.get()}};
    // B and A depend on each other; D has no group and only a missing
    // dependency.
    contents.deps = {{"A", {"B", "C"}}, {"B", {"A"}}, {"D", {"nowhere"}}, {"E", {"C"}}};
    contents.hosts = {{"A", {"h.a.com"}}};
    std::string data = SerializeCache(contents);
    // E's own group is damaged; its dependency still counts.
    cpb::MatcherCache cache;
    // The file is parsed back so E's group entry can be overwritten with bytes that do not parse,
    // while SerializeCache only sees intact groups.
    ASSERT_TRUE(cache.ParseFromString(data));
    (*cache.mutable_sites())["E"] = "\xff\xff\xff";
    path_ = dir_.File("zirn.mph.cache");
    WriteFile(path_, cache.SerializeAsString());
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<MphMatcherGroup> a_, b_, c_;
};

TEST_F(CacheFile, LoadsTheTagThenItsDependenciesDepthFirst) {
  struct Case {
    const char* tag;
    std::uint32_t size;
    std::vector<std::pair<const char*, std::vector<std::uint32_t>>> texts;
  };
  // Size counts the groups loaded. Match returns 1-based indices in load order; for A these are
  // A=1, B=2, C=3. "x.b.com" misses because B holds a Full pattern. E's own group fails to load,
  // so only its dependency C counts, at index 1.
  const Case cases[] = {
      // A, then B (whose dependency A is already loaded), then C.
      {"A", 3, {{"x.a.com", {1}}, {"b.com", {2}}, {"xcccx", {3}}, {"r7", {3}}, {"x.b.com", {}}}},
      // B, then A, then A's dependency C; A's dependency B is the cycle.
      {"B", 3, {{"b.com", {1}}, {"a.com", {2}}, {"ccc", {3}}}},
      {"C", 1, {{"ccc", {1}}, {"a.com", {}}}},
      {"E", 1, {{"ccc", {1}}, {"b.com", {}}}},
  };
  for (const auto& c : cases) {
    auto m = GetDomainMatcherWithRuleTag(Context(), path_, c.tag);
    ASSERT_TRUE(m) << c.tag << ": " << m.error().String();
    EXPECT_EQ((*m)->Size(), c.size) << c.tag;
    for (const auto& [text, want] : c.texts) {
      EXPECT_EQ((*m)->Match(text), want) << c.tag << " on " << text;
      EXPECT_EQ((*m)->MatchAny(text), !want.empty()) << c.tag << " on " << text;
    }
  }
}

TEST_F(CacheFile, FailuresNameTheFileAndTheCause) {
  struct Case {
    std::string path;
    const char* tag;
    std::string text;
  };
  std::string garbage = dir_.File("garbage");
  WriteFile(garbage, "\x0a\xff\xff\xff\x0f");
  std::string missing = dir_.File("missing");
  // D has no group and its only dependency is missing, so it fails the same way as an unknown tag.
  // The garbage file fails to parse. The missing file adds the system error text.
  const Case cases[] = {
      {path_, "D", "common/strmatcher: failed to load file:" + path_ + " > common/strmatcher: matcher not found for: D"},
      {path_, "nothing", "common/strmatcher: failed to load file:" + path_ + " > common/strmatcher: matcher not found for: nothing"},
      {garbage, "A", "common/strmatcher: failed to load file:" + garbage},
      {missing, "A", "common/strmatcher: failed to load file: " + missing + " > No such file or directory"},
  };
  for (const auto& c : cases) {
    auto m = GetDomainMatcherWithRuleTag(Context(), c.path, c.tag);
    ASSERT_FALSE(m) << c.tag;
    // Only a prefix is compared, since messages may continue with more detail. Each expectation
    // keeps the exact spacing its variant uses after "file:".
    EXPECT_EQ(m.error().String().substr(0, c.text.size()), c.text);
  }
}

TEST_F(CacheFile, RouterTakesTheRuleTagsMatcherFromTheFile) {
  ze::testing::LogCapture logs;
  google::protobuf::RepeatedPtrField<rpb::Domain> ignored;
  {
    // While the variable names the file, the tag alone chooses the matcher and the domain list is
    // ignored.
    ScopedEnv env("zirn.mph.cache", path_);
    auto m = router::NewDomainMatcher(Context(), ignored, "A");
    ASSERT_TRUE(m) << m.error().String();
    // Matching ignores case, and B's "b.com" matches because B is loaded as a dependency of A.
    EXPECT_TRUE((*m)->ApplyDomain("WWW.A.Com"));
    EXPECT_TRUE((*m)->ApplyDomain("b.com"));
    EXPECT_FALSE((*m)->ApplyDomain("c.com"));
    EXPECT_TRUE(logs.Contains("MphDomainMatcher loaded from cache for A rule tag)"));

    auto bad = router::NewDomainMatcher(Context(), ignored, "D");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "failed to build domain condition from cached MphDomainMatcher");
    // The inner error carries the load failure without the strmatcher prefix.
    EXPECT_EQ(bad.error().inner()->Message(), "failed to load file:" + path_);
  }
  // The upper-case name of the setting works too.
  ScopedEnv env("ZIRN_MPH_CACHE", dir_.File("missing"));
  // The variable in upper case is read as well, and this one names a file that does not exist.
  auto bad = router::NewDomainMatcher(Context(), ignored, "A");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().inner()->Message(), "failed to load file: " + dir_.File("missing"));
}

// A damaged group must be refused, never read out of bounds.
TEST(MphParse, RefusesInconsistentGroups) {
  // Domain, Full and Substr patterns make the levels, the rules and the automaton all non-empty,
  // so each damage below has a field to change.
  auto g = Group({{Type::Domain, "a.com"}, {Type::Full, "b.org"}, {Type::Substr, "kw"}});
  cpb::MphMatcherGroup good;
  // The undamaged group must parse, so each refusal below comes from its damage alone.
  ASSERT_TRUE(good.ParseFromString(g->Serialize()));
  ASSERT_TRUE(MphMatcherGroup::Parse(good.SerializeAsString()));

  struct Case {
    const char* what;
    std::function<void(cpb::MphMatcherGroup&)> damage;
  };
  // Each case changes one aspect of a valid group. The case names treat trie entries with the high
  // bit set as edges, with 53 entries per node.
  const Case cases[] = {
      {"slot beyond the rules", [](auto& m) { m.set_level1(0, 1000); }},
      {"level size not its mask", [](auto& m) { m.set_level1_mask(m.level1_mask() * 2 + 1); }},
      {"mask not a power of two less one", [](auto& m) { m.set_level0_mask(2); m.add_level0(0); m.add_level0(0); }},
      {"no rules", [](auto& m) { m.clear_rules(); }},
      {"another hash's seeds", [](auto& m) { for (int i = 0; i < m.level0_size(); ++i) m.set_level0(i, m.level0(i) + 1); }},
      {"edge to a missing node", [](auto& m) { m.mutable_ac()->set_trie(3, 0x80000000u | 999); }},
      {"two edges to one node",
       [](auto& m) {
         auto* ac = m.mutable_ac();
         for (int i = 0; i < 53; ++i) {
           // Copies each flagged entry in the first 53 slots into the following slot, so two slots
           // lead to the same node.
           if (ac->trie(i) & 0x80000000u) ac->set_trie((i + 1) % 53, ac->trie(i));
         }
       }},
      {"edge count not nodes times 53", [](auto& m) { m.mutable_ac()->add_trie(0); }},
      {"invalid expression", [](auto& m) { m.add_other_matchers()->set_pattern("a("); }},
  };
  for (const auto& c : cases) {
    cpb::MphMatcherGroup bad = good;
    c.damage(bad);
    EXPECT_FALSE(MphMatcherGroup::Parse(bad.SerializeAsString())) << c.what;
  }
}

// Fail edges and outputs are rebuilt on load, so a file whose automaton
// lacks the keyword outputs along fail links still finds every keyword.
TEST(MphParse, RebuildsKeywordOutputsFromTheTrie) {
  auto g = Group({{Type::Substr, "xabz"}, {Type::Substr, "ab"}});
  cpb::MphMatcherGroup m;
  ASSERT_TRUE(m.ParseFromString(g->Serialize()));
  for (int i = 0; i < m.ac().trie_size(); ++i) {
    // Clears every trie entry without the high bit and keeps only the edges. Parse must rebuild
    // the rest for the matches below to hold.
    if ((m.ac().trie(i) & 0x80000000u) == 0) m.mutable_ac()->set_trie(i, 0);
  }
  auto parsed = MphMatcherGroup::Parse(m.SerializeAsString());
  ASSERT_TRUE(parsed) << parsed.error().String();
  // "abz" contains "ab", and "q.xabz.r" contains both keywords. "azb" contains neither.
  EXPECT_TRUE((*parsed)->MatchAny("abz"));
  EXPECT_TRUE((*parsed)->MatchAny("q.xabz.r"));
  EXPECT_FALSE((*parsed)->MatchAny("azb"));
}

TEST(RouterDomainMatcher, BuildsFromEntriesSkippingBadOnes) {
  ::unsetenv("zirn.mph.cache");
  ::unsetenv("ZIRN_MPH_CACHE");
  ze::testing::LogCapture logs;
  google::protobuf::RepeatedPtrField<rpb::Domain> domains;
  auto add = [&](int type, const std::string& value) {
    auto* d = domains.Add();
    d->set_type(static_cast<rpb::Domain::Type>(type));
    d->set_value(value);
  };
  add(rpb::Domain::Plain, "Tracker");
  add(rpb::Domain::Regex, "^ads[0-9]+\\.");
  add(rpb::Domain::RootDomain, "Example.com");
  add(rpb::Domain::Full, "exact.org");
  // Three entries are skipped: type 9 is unknown, "a(" is not a valid regex, and the last has a
  // byte of 127 or more.
  add(9, "unknown.kind");
  add(rpb::Domain::Regex, "a(");
  add(rpb::Domain::Plain, "caf\xc3\xa9");
  auto m = router::NewDomainMatcher(Context(), domains, "r1");
  ASSERT_TRUE(m) << m.error().String();
  // Plain matches a substring regardless of case ("TRACKERS"). RootDomain matches the domain and
  // its subdomains but not "notexample.com". Full matches only the exact name. An empty string
  // matches nothing.
  const std::pair<const char*, bool> cases[] = {
      {"x.TRACKERS.net", true}, {"ads12.cdn.io", true}, {"EXAMPLE.COM", true},  {"a.b.example.com", true},
      {"notexample.com", false}, {"Exact.Org", true},   {"a.exact.org", false}, {"unknown.kind", false},
      {"caf\xc3\xa9.fr", false}, {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ((*m)->ApplyDomain(text), want) << text;
  EXPECT_TRUE(logs.Contains("[Error] app/router: ignore unsupported domain type type: 9 value: \"unknown.kind\""));
  EXPECT_TRUE(logs.Contains("[Error] app/router: ignore domain rule type: Regex value: \"a(\" missing )"));
  // Text format leaves out the default type (Plain).
  EXPECT_TRUE(logs.Contains("ignore domain rule value: \"caf\\303\\251\" common/strmatcher: pattern has a byte of 127 or more"));
  // The debug line reports seven rules, the number of entries given, including the three that were
  // skipped.
  EXPECT_TRUE(logs.Contains("[Debug] app/router: MphDomainMatcher is enabled for 7 domain rule(s)"));

  // Nothing left after skipping still builds and matches nothing real.
  google::protobuf::RepeatedPtrField<rpb::Domain> none;
  // An empty list still builds a matcher, and it matches no domain.
  auto empty = router::NewDomainMatcher(Context(), none, "r2");
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->ApplyDomain("example.com"));
}

}  // namespace
}  // namespace ze::strmatcher
