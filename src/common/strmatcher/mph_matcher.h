// The matcher group that routing rules use: exact and domain-suffix
// patterns under a minimal perfect hash (cost independent of their number),
// keyword patterns in one automaton pass, regular expressions last. It only
// tells whether something matched (identifier 1), not which pattern.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/strmatcher/strmatcher.h"

namespace zirn::common::strmatcher {
class ACAutomaton;
class MphMatcherGroup;
}  // namespace zirn::common::strmatcher

namespace ze::strmatcher {

// Texts are hashed from their last byte to their first, so extending the
// hash one byte to the left is one multiply-add: every "."-prefixed suffix
// of a name is hashed in a single right-to-left pass.
inline constexpr std::uint32_t kRollingPrime = 16777619;
std::uint32_t RollingHash(std::string_view text);
// The seeded hash that places texts in second-level slots: a 64-bit
// polynomial hash of the text (also built right to left, so a lookup per
// "." costs constant time) finished with the seed. Part of the cache file
// format: changing it invalidates prepared files.
std::uint64_t StringHash64(std::string_view text);
std::uint32_t SeededHash(std::uint64_t text_hash, std::uint32_t seed);
inline std::uint32_t SeededHash(std::string_view text, std::uint32_t seed) {
  return SeededHash(StringHash64(text), seed);
}

// Keyword automaton over 53 edge indexes (letters folded to one case).
// Patterns and texts are processed from their last byte to their first.
class ACAutomaton {
 public:
  static constexpr int kEdges = 53;

  ACAutomaton();
  // Full: the text equals the pattern. Substr: the text contains it.
  // Domain: the text equals it or ends with "." + it. Bytes of 127 or more
  // have no edge: such patterns are refused. Only before Build.
  Status Add(std::string_view pattern, Type type);
  // Fail edges, fail links and the keyword output of every node.
  void Build();
  // False before Build.
  bool Match(std::string_view text) const;

  std::size_t nodes() const { return marks_.size(); }
  std::size_t MemoryBytes() const;

  void ToProto(::zirn::common::strmatcher::ACAutomaton* out) const;
  static Result<ACAutomaton> FromProto(const ::zirn::common::strmatcher::ACAutomaton& in);

 private:
  // Pattern-end marks of a node; kSubstrOut: a keyword ends here or on the
  // node's fail chain.
  enum : std::uint8_t { kFullEnd = 1, kSubstrEnd = 2, kDomainEnd = 4, kSubstrOut = 8 };
  static constexpr std::uint8_t kAnyEnd = kFullEnd | kSubstrEnd | kDomainEnd;
  static constexpr std::uint32_t kTrieBit = 0x80000000u;
  // Built edges carry what the walk needs of their target, so a step is
  // one load: the trie bit, the target's marks, and the target's row.
  static constexpr std::uint32_t kOutBit = 0x40000000u;
  static constexpr std::uint32_t kDomainBit = 0x20000000u;
  static constexpr std::uint32_t kEndBit = 0x10000000u;
  static constexpr std::uint32_t kRowMask = 0x0FFFFFFFu;
  static constexpr std::size_t kMaxNodes = kRowMask / kEdges;

  std::uint32_t NewNode();
  std::uint32_t Target(std::uint32_t node, int edge) const;

  // While adding: per node, 0 or kTrieBit | child. Dropped by Build.
  std::vector<std::array<std::uint32_t, kEdges>> trie_;
  // Built: kEdges encoded edges per node, nodes in breadth-first order so
  // that the shallow nodes a walk mostly visits share cache lines.
  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint8_t> marks_;
  std::uint32_t count_ = 0;
};

// Edge index of a byte below 127.
int ACEdgeIndex(std::uint8_t c);

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup();
  ~MphMatcherGroup() override;
  MphMatcherGroup(const MphMatcherGroup&) = delete;
  MphMatcherGroup& operator=(const MphMatcherGroup&) = delete;

  // Full and Domain patterns are lower-cased. A keyword with a byte of 127
  // or more and a regular expression that does not compile are refused.
  Result<std::uint32_t> AddPattern(std::string_view pattern, Type type);
  // Call once, after the last AddPattern.
  Status Build();

  // Expects lower-case text (the router lower-cases names first).
  std::vector<std::uint32_t> Match(std::string_view text) const override;
  bool MatchAny(std::string_view text) const override;
  std::uint32_t Size() const override { return count_; }
  // Whether text, whose rolling hash is `hash`, is one of the hashed texts.
  bool Lookup(std::uint32_t hash, std::string_view text) const;

  std::size_t rules() const { return rule_off_.empty() ? 0 : rule_off_.size() - 1; }
  std::size_t MemoryBytes() const;

  // Encoded MphMatcherGroup message of the cache file.
  std::string Serialize() const;
  // Checks every index so that a damaged file cannot make a lookup read
  // out of bounds.
  static Result<std::unique_ptr<MphMatcherGroup>> Parse(std::string_view bytes);

 private:
  struct Regex;
  struct RegexSet;
  Status AddRegex(std::string_view pattern, std::uint32_t id);
  void CompileRegexSet();
  bool MatchRegex(std::string_view text) const;
  bool Find(std::uint32_t hash, std::uint64_t hash64, std::string_view text) const;
  // Fills the rule texts and their slots from lists already checked.
  void SetRules(const std::vector<std::string>& rules);

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<Regex> regexes_;
  // All regular expressions as one automaton, when it compiles.
  std::unique_ptr<RegexSet> regex_set_;
  // Rules as one block of text: rule i is [rule_off_[i], rule_off_[i + 1]).
  std::string rule_text_;
  std::vector<std::uint32_t> rule_off_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0_mask_ = 0;
  // Per slot: rule index and that rule's rolling hash, so that most misses
  // are decided without touching the rule text.
  struct Slot {
    std::uint32_t rule;
    std::uint32_t hash;
  };
  std::vector<Slot> level1_;
  std::uint32_t level1_mask_ = 0;
  std::uint32_t count_ = 1;
  // Only while building: text -> rolling hash, and the order of addition.
  std::unordered_map<std::string, std::uint32_t> rule_map_;
  std::vector<const std::string*> rule_order_;
  bool built_ = false;
};

// The matcher stored under `tag` in a prepared cache file, together with
// those of the tags it depends on (depth first, each tag once).
Result<std::shared_ptr<const IndexMatcher>> GetDomainMatcherWithRuleTag(
    const Context& ctx, const std::string& path, const std::string& tag);

// Writes a cache file: sites are tag -> group, deps tag -> tags.
struct CacheContents {
  std::vector<std::pair<std::string, const MphMatcherGroup*>> sites;
  std::vector<std::pair<std::string, std::vector<std::string>>> deps;
  std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
};
std::string SerializeCache(const CacheContents& contents);

}  // namespace ze::strmatcher
