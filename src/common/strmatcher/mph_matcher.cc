/*
 * Builds, queries and stores compiled domain-rule matchers. Full and domain patterns go into a
 * two-level perfect hash. Level 0 holds one seed per bucket of a 32-bit rolling hash, and level 1
 * is a slot array indexed by a seeded 64-bit hash. Substring patterns go into an automaton that
 * reads text from its end, and regexes go to RE2. MatchAny tries the hash, then the automaton,
 * then the regexes. Serialize and Parse round-trip a group through protobuf, and
 * GetDomainMatcherWithRuleTag loads a cache file and combines the matchers of a tag and its
 * dependencies.
 */
#include "common/strmatcher/mph_matcher.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include <re2/re2.h>
#include <re2/set.h>

#include "zirn/common/strmatcher/cache.pb.h"

namespace ze::strmatcher {

namespace pb = ::zirn::common::strmatcher;

namespace {

constexpr std::uint64_t kPoly64 = 0x9E3779B97F4A7C15ull;

// Maps a byte to an automaton edge. Letters fold case onto 0 to 25, the listed punctuation takes
// 26 to 42 in order, and digits take 43 to 52.
constexpr std::array<std::int8_t, 127> MakeEdgeTable() {
  std::array<std::int8_t, 127> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::int8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::int8_t>(c - 'A');
  const char* punct = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i] != 0; ++i) t[static_cast<unsigned char>(punct[i])] = static_cast<std::int8_t>(26 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(43 + c - '0');
  return t;
}
constexpr std::array<std::int8_t, 127> kEdgeTable = MakeEdgeTable();
static_assert(kEdgeTable['.'] == 40 && kEdgeTable['~'] == 42 && kEdgeTable['9'] == 52);

// P(v): 1 for v <= 1, else the smallest power of two above v.
std::uint32_t PowerAbove(std::uint32_t v) {
  // Example: v = 10 steps p through 1, 2, 4, 8 and 16, returning 16.
  if (v <= 1) return 1;
  std::uint32_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

constexpr std::string_view kPlaceholder = "empty___";

// A bucket that no seed separates can only come from a broken hash; stop
// rather than spin.
constexpr std::uint32_t kMaxSeed = 1u << 22;

}  // namespace

int ACEdgeIndex(std::uint8_t c) { return kEdgeTable[c]; }

// Folds from the last byte to the first, so the result is text[0] + text[1]·P + text[2]·P² + …
// modulo 2^32, where P is kRollingPrime. Prefixing "." therefore gives h·P + '.', the form
// AddPattern and MatchAny rely on.
std::uint32_t RollingHash(std::string_view text) {
  std::uint32_t h = 0;
  for (std::size_t i = text.size(); i-- > 0;) h = h * kRollingPrime + static_cast<std::uint8_t>(text[i]);
  return h;
}

// Uses the same right-to-left fold in 64 bits. Build uses it to spread a bucket's rules over
// slots, so two rules of one bucket with equal values here can never be separated.
std::uint64_t StringHash64(std::string_view text) {
  std::uint64_t h = 0;
  for (std::size_t i = text.size(); i-- > 0;) h = h * kPoly64 + static_cast<std::uint8_t>(text[i]);
  return h;
}

// Mixes the seed into the 64-bit text hash and finishes with xor-shift and multiply rounds, so
// trying another seed moves the same text to another slot. Only the low 32 bits are kept.
std::uint32_t SeededHash(std::uint64_t text_hash, std::uint32_t seed) {
  std::uint64_t x = text_hash ^ (static_cast<std::uint64_t>(seed) * 0xD6E8FEB86659FD93ull + 0x632BE59BD9B4E019ull);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

// ---------------------------------------------------------------------------
// ACAutomaton

ACAutomaton::ACAutomaton() { NewNode(); }

std::uint32_t ACAutomaton::NewNode() {
  trie_.emplace_back();
  trie_.back().fill(0);
  marks_.push_back(0);
  return static_cast<std::uint32_t>(trie_.size() - 1);
}

Status ACAutomaton::Add(std::string_view pattern, Type type) {
  if (!table_.empty()) Fatal("ACAutomaton: Add after Build");
  for (char ch : pattern) {
    // Bytes of 127 or more have no edge in kEdgeTable, so they are refused here, just as Match
    // refuses them.
    if (static_cast<std::uint8_t>(ch) >= 127) return Fail(errors::New("pattern has a byte of 127 or more: ", pattern));
  }
  // A pattern adds at most one node per byte, plus one for a domain's trailing '.' edge, so this
  // bounds the trie before any node is made.
  if (trie_.size() + pattern.size() + 1 > kMaxNodes) return Fail(errors::New("too many keyword patterns"));
  std::uint32_t node = 0;
  auto step = [&](std::uint8_t c) {
    std::uint32_t e = trie_[node][kEdgeTable[c]];
    if ((e & kTrieBit) == 0) {
      std::uint32_t child = NewNode();
      trie_[node][kEdgeTable[c]] = kTrieBit | child;
      node = child;
    } else {
      node = e & ~kTrieBit;
    }
  };
  // Patterns are inserted last byte first, so the trie spells reversed patterns and Match walks
  // text from its end.
  for (std::size_t i = pattern.size(); i-- > 0;) step(static_cast<std::uint8_t>(pattern[i]));
  switch (type) {
    case Type::Substr: marks_[node] |= kSubstrEnd; break;
    // A domain marks both the reversed name, for an exact match, and one '.' step further, so the
    // walk recognizes any text ending in "." plus the name.
    case Type::Domain:
      marks_[node] |= kFullEnd;
      step('.');
      marks_[node] |= kDomainEnd;
      break;
    default: marks_[node] |= kFullEnd; break;
  }
  ++count_;
  return {};
}

std::uint32_t ACAutomaton::Target(std::uint32_t node, int edge) const {
  return (table_[static_cast<std::size_t>(node) * kEdges + edge] & kRowMask) / kEdges;
}

// Turns the trie into a flat transition table of kEdges entries per node, renumbered breadth
// first. Each entry holds the target's row offset (node times kEdges) plus flag bits: kTrieBit for
// a real trie edge, and kOutBit, kDomainBit and kEndBit copied from the target's marks, so Match
// needs no separate mark lookups.
void ACAutomaton::Build() {
  if (!table_.empty()) return;
  const std::size_t n = trie_.size();
  // Breadth-first numbering: a node's fail target, being shallower, then
  // always has a smaller number than the node.
  std::vector<std::uint32_t> order{0}, id(n, 0);
  order.reserve(n);
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (std::uint32_t e : trie_[order[k]]) {
      if (e & kTrieBit) {
        id[e & ~kTrieBit] = static_cast<std::uint32_t>(order.size());
        order.push_back(e & ~kTrieBit);
      }
    }
  }
  std::vector<std::uint8_t> marks(n);
  // First pass: edges hold target numbers (with the trie bit).
  table_.assign(n * kEdges, 0);
  for (std::size_t k = 0; k < n; ++k) {
    marks[k] = marks_[order[k]] & kAnyEnd;
    for (int i = 0; i < kEdges; ++i) {
      std::uint32_t e = trie_[order[k]][i];
      if (e & kTrieBit) table_[k * kEdges + i] = kTrieBit | id[e & ~kTrieBit];
    }
  }
  trie_.clear();
  trie_.shrink_to_fit();
  fail_.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t f = fail_[k];
    // A keyword ends here when one ends at this node or anywhere on its
    // fail chain (a shorter suffix of what was read): without this, a
    // keyword that is also the tail of a longer pattern's path is missed.
    if ((marks[k] & kSubstrEnd) || (k != 0 && (marks[f] & kSubstrOut))) marks[k] |= kSubstrOut;
    for (int i = 0; i < kEdges; ++i) {
      std::uint32_t& e = table_[k * kEdges + i];
      // Masking off kTrieBit marks a transition taken through a fail link, which Match treats as
      // leaving the exact path. Root bytes with no trie child loop back to the root.
      std::uint32_t via_fail = k == 0 ? 0 : table_[static_cast<std::size_t>(f) * kEdges + i] & ~kTrieBit;
      if (e & kTrieBit) {
        // A child's fail target is where its parent's fail target goes on the same byte; that row
        // is complete already, because it comes earlier in breadth-first order.
        fail_[e & ~kTrieBit] = via_fail;
      } else {
        e = via_fail;
      }
    }
  }
  // Second pass: every target's marks are final now.
  for (std::uint32_t& e : table_) {
    std::uint32_t t = e & ~kTrieBit;
    // Target numbers become row offsets here, so Match indexes table_ without a multiply.
    std::uint32_t enc = (e & kTrieBit) | (t * kEdges);
    if (marks[t] & kSubstrOut) enc |= kOutBit;
    if (marks[t] & kDomainEnd) enc |= kDomainBit;
    if (marks[t] & kAnyEnd) enc |= kEndBit;
    e = enc;
  }
  marks_ = std::move(marks);
}

bool ACAutomaton::Match(std::string_view text) const {
  if (table_.empty()) return false;
  const std::uint32_t* t = table_.data();
  // The root's own end mark decides whether empty text matches.
  std::uint32_t e = (marks_[0] & kAnyEnd) ? kTrieBit | kEndBit : kTrieBit;
  bool exact = true;
  bool found = false;
  // Example: a full pattern "ab" is stored as 'b' then 'a'. Text "ab" reaches its node by trie
  // edges only, so exact holds at the end. "xab" needs one more step that leaves the trie, which
  // clears exact and rules out the full match.
  for (std::size_t i = text.size(); i-- > 0;) {
    auto c = static_cast<std::uint8_t>(text[i]);
    // A byte of 127 or more anywhere rejects the whole text, even after a match was found.
    if (c >= 127) return false;
    if (found) continue;  // only looking for bytes without an edge now
    e = t[(e & kRowMask) + kEdgeTable[c]];
    // Full and domain ends count only while the walk has followed trie
    // edges from the root, i.e. the node spells the whole suffix read.
    exact = exact && (e & kTrieBit) != 0;
    if ((e & kOutBit) || (exact && (e & kDomainBit))) found = true;
  }
  return found || (exact && (e & kEndBit) != 0);
}

std::size_t ACAutomaton::MemoryBytes() const {
  return table_.capacity() * 4 + trie_.capacity() * sizeof(trie_[0]) + fail_.capacity() * 4 + marks_.capacity();
}

// Writes one row of kEdges edges per node. Before Build these are raw trie edges; after it, each
// is the trie bit plus the target node number recovered from the row offset, the form FromProto
// reads. Fail links are written too, but FromProto does not read them.
void ACAutomaton::ToProto(pb::ACAutomaton* out) const {
  const std::size_t n = marks_.size();
  out->mutable_trie()->Reserve(static_cast<int>(n * kEdges));
  for (std::size_t k = 0; k < n; ++k) {
    for (int i = 0; i < kEdges; ++i) {
      if (table_.empty()) {
        out->add_trie(trie_[k][i]);
      } else {
        out->add_trie((table_[k * kEdges + i] & kTrieBit) | Target(static_cast<std::uint32_t>(k), i));
      }
    }
    out->add_fail(fail_.empty() ? 0 : fail_[k]);
    out->add_exists(marks_[k] & kAnyEnd);
  }
  out->set_count(count_);
}

// Rebuilds from trie edges and end marks only and then runs Build, so the loaded table is exactly
// what Build makes from that trie.
Result<ACAutomaton> ACAutomaton::FromProto(const pb::ACAutomaton& in) {
  std::size_t nodes = static_cast<std::size_t>(in.exists_size());
  if (nodes == 0 || nodes > kMaxNodes || static_cast<std::size_t>(in.trie_size()) != nodes * kEdges) {
    return Fail(errors::New("keyword automaton: ", in.trie_size(), " edges for ", nodes, " nodes"));
  }
  ACAutomaton ac;
  ac.trie_.assign(nodes, {});
  ac.marks_.assign(nodes, 0);
  ac.count_ = in.count();
  // Only the trie edges are taken; they must form a tree rooted at node 0.
  std::vector<std::uint8_t> seen(nodes, 0);
  seen[0] = 1;
  std::vector<std::uint32_t> stack{0};
  std::size_t reached = 1;
  while (!stack.empty()) {
    std::uint32_t n = stack.back();
    stack.pop_back();
    for (int i = 0; i < kEdges; ++i) {
      std::uint32_t e = in.trie(static_cast<int>(n * kEdges + i));
      if ((e & kTrieBit) == 0) continue;
      std::uint32_t child = e & ~kTrieBit;
      // A child out of range or reached twice means the edges do not form a tree; rejecting it
      // also keeps the walk from looping.
      if (child >= nodes || seen[child]) return Fail(errors::New("keyword automaton: bad trie edge to node ", child));
      seen[child] = 1;
      ++reached;
      ac.trie_[n][i] = e;
      stack.push_back(child);
    }
  }
  // Every node must hang off the root, or Build's breadth-first numbering would skip it.
  if (reached != nodes) return Fail(errors::New("keyword automaton: unreachable nodes"));
  for (std::size_t n = 0; n < nodes; ++n) {
    ac.marks_[n] = static_cast<std::uint8_t>(in.exists(static_cast<int>(n)) & kAnyEnd);
  }
  ac.Build();
  return ac;
}

// ---------------------------------------------------------------------------
// MphMatcherGroup

struct MphMatcherGroup::Regex {
  std::string pattern;
  std::unique_ptr<RE2> re;
  std::uint32_t id;
};

// One RE2::Set over all regexes answers a text in a single pass.
struct MphMatcherGroup::RegexSet {
  RegexSet() : set(Options(), RE2::UNANCHORED) {}
  static RE2::Options Options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2::Set set;
};

MphMatcherGroup::MphMatcherGroup() = default;
MphMatcherGroup::~MphMatcherGroup() = default;

Status MphMatcherGroup::AddRegex(std::string_view pattern, std::uint32_t id) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Fail(Error::Plain(re->error()));
  regexes_.push_back(Regex{std::string(pattern), std::move(re), id});
  return {};
}

// Full and domain patterns are lowercased and keyed by text in rule_map_ with their rolling hash.
// rule_order_ points at the map keys in first-insertion order, so a duplicate is stored once and
// Build numbers rules by first appearance.
Result<std::uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  if (built_) Fatal("MphMatcherGroup: AddPattern after Build");
  auto add_rule = [&](std::string text, std::uint32_t hash) {
    auto [it, inserted] = rule_map_.emplace(std::move(text), hash);
    if (inserted) rule_order_.push_back(&it->first);
  };
  switch (type) {
    case Type::Substr: {
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      if (auto st = ac_->Add(pattern, Type::Substr); !st) return Fail(std::move(st.error()));
      break;
    }
    case Type::Full:
    case Type::Domain: {
      std::string p(pattern);
      for (char& c : p) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      std::uint32_t h = RollingHash(p);
      // Example: "Example.com" becomes "example.com" with hash h, and a domain also adds
      // ".example.com" with h·P + '.', which equals its RollingHash without rehashing.
      if (type == Type::Domain) add_rule("." + p, h * kRollingPrime + '.');
      add_rule(std::move(p), h);
      break;
    }
    case Type::Regex: {
      if (auto st = AddRegex(pattern, count_); !st) return Fail(std::move(st.error()));
      break;
    }
    default: return Fail(errors::New("unk type"));
  }
  return count_;
}

// Level 0 has PowerAbove(n/4) buckets chosen by the rolling hash, and level 1 has PowerAbove(n)
// slots. Buckets are placed largest first, and each gets the first seed under which SeededHash
// sends all its members to distinct free slots. Example: 10 rules give 4 buckets and 16 slots.
Status MphMatcherGroup::Build() {
  if (built_) return {};
  if (ac_) ac_->Build();
  CompileRegexSet();
  // A placeholder rule keeps n at least 1, so both levels are non-empty and Find can always index
  // them.
  if (rule_map_.empty()) {
    auto [it, inserted] = rule_map_.emplace(std::string(kPlaceholder), RollingHash(kPlaceholder));
    rule_order_.push_back(&it->first);
  }
  const auto n = static_cast<std::uint32_t>(rule_order_.size());
  const std::uint32_t size0 = PowerAbove(n / 4);
  const std::uint32_t size1 = PowerAbove(n);
  level0_.assign(size0, 0);
  level0_mask_ = size0 - 1;
  level1_mask_ = size1 - 1;

  std::vector<std::string> rules;
  rules.reserve(n);
  std::vector<std::uint64_t> hash64(n);
  // Members of each bucket laid out contiguously (counting sort).
  std::vector<std::uint32_t> bucket_of(n), start(size0 + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string& text = *rule_order_[i];
    hash64[i] = StringHash64(text);
    bucket_of[i] = rule_map_[text] & level0_mask_;
    ++start[bucket_of[i] + 1];
    rules.push_back(text);
  }
  rule_map_.clear();
  rule_order_.clear();
  // Prefix sums turn counts into offsets: bucket b's members are members[start[b]] up to
  // members[start[b + 1]].
  for (std::uint32_t b = 0; b < size0; ++b) start[b + 1] += start[b];
  std::vector<std::uint32_t> members(n), fill(start.begin(), start.end() - 1);
  for (std::uint32_t i = 0; i < n; ++i) members[fill[bucket_of[i]]++] = i;
  std::vector<std::uint32_t> order;
  for (std::uint32_t b = 0; b < size0; ++b) {
    if (start[b + 1] > start[b]) order.push_back(b);
  }
  // Larger buckets are placed while most slots are still free; the stable sort keeps equal sizes
  // in bucket order, so a given input always yields the same seeds.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return start[a + 1] - start[a] > start[b + 1] - start[b];
  });

  std::vector<std::uint32_t> slot_rule(size1, 0);
  std::vector<std::uint8_t> taken(size1, 0);
  std::vector<std::uint32_t> slots;
  for (std::uint32_t b : order) {
    std::span<const std::uint32_t> m(members.data() + start[b], start[b + 1] - start[b]);
    for (std::size_t i = 0; i < m.size(); ++i) {
      for (std::size_t j = i + 1; j < m.size(); ++j) {
        // Equal 64-bit hashes land in the same slot under every seed, so no seed could succeed.
        if (hash64[m[i]] == hash64[m[j]]) {
          return Fail(errors::New("domain patterns ", rules[m[i]], " and ", rules[m[j]], " share a hash"));
        }
      }
    }
    std::uint32_t seed = 0;
    for (;; ++seed) {
      if (seed >= kMaxSeed) return Fail(errors::New("no seed places the domain patterns of bucket ", b));
      slots.clear();
      bool ok = true;
      for (std::uint32_t r : m) {
        std::uint32_t s = SeededHash(hash64[r], seed) & level1_mask_;
        // A slot must be free both of earlier buckets and of this bucket's other members under the
        // same seed.
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (ok) break;
    }
    for (std::size_t i = 0; i < m.size(); ++i) {
      taken[slots[i]] = 1;
      slot_rule[slots[i]] = m[i];
    }
    level0_[b] = seed;
  }
  SetRules(rules);
  level1_.resize(size1);
  // Slots that no rule took keep rule 0; Find still compares the full text, so such a slot matches
  // only rule 0's own text.
  for (std::uint32_t s = 0; s < size1; ++s) {
    std::uint32_t r = slot_rule[s];
    level1_[s] = Slot{r, RollingHash(std::string_view(rule_text_).substr(rule_off_[r], rule_off_[r + 1] - rule_off_[r]))};
  }
  built_ = true;
  return {};
}

// Packs all rules into one string: rule i is rule_text_ from rule_off_[i] up to rule_off_[i + 1],
// so there is one more offset than there are rules.
void MphMatcherGroup::SetRules(const std::vector<std::string>& rules) {
  std::size_t total = 0;
  for (const auto& r : rules) total += r.size();
  rule_text_.clear();
  rule_text_.reserve(total);
  rule_off_.clear();
  rule_off_.reserve(rules.size() + 1);
  for (const auto& r : rules) {
    rule_off_.push_back(static_cast<std::uint32_t>(rule_text_.size()));
    rule_text_ += r;
  }
  rule_off_.push_back(static_cast<std::uint32_t>(rule_text_.size()));
}

// With fewer than two regexes, or when the set refuses a pattern or fails to compile, regex_set_
// stays null and MatchRegex tests each expression in turn.
void MphMatcherGroup::CompileRegexSet() {
  regex_set_.reset();
  if (regexes_.size() < 2) return;
  auto set = std::make_unique<RegexSet>();
  for (const auto& r : regexes_) {
    if (set->set.Add(re2::StringPiece(r.pattern), nullptr) < 0) return;
  }
  if (!set->set.Compile()) return;
  regex_set_ = std::move(set);
}

bool MphMatcherGroup::MatchRegex(std::string_view text) const {
  re2::StringPiece t(text.data(), text.size());
  if (regex_set_) {
    RE2::Set::ErrorInfo info{};
    if (regex_set_->set.Match(t, nullptr, &info)) return true;
    // Out of automaton memory: answer expression by expression instead.
    if (info.kind == RE2::Set::kNoError) return false;
  }
  for (const auto& r : regexes_) {
    if (RE2::PartialMatch(t, *r.re)) return true;
  }
  return false;
}

// Finds the only slot the text could occupy and then checks it. The 32-bit hash is a cheap filter,
// and length and bytes decide, so a text that is not a rule is rejected even though it lands on
// some slot.
bool MphMatcherGroup::Find(std::uint32_t hash, std::uint64_t hash64, std::string_view text) const {
  std::uint32_t seed = level0_[hash & level0_mask_];
  const Slot& s = level1_[SeededHash(hash64, seed) & level1_mask_];
  if (s.hash != hash) return false;
  std::uint32_t off = rule_off_[s.rule];
  std::uint32_t len = rule_off_[s.rule + 1] - off;
  return len == text.size() && std::memcmp(rule_text_.data() + off, text.data(), len) == 0;
}

bool MphMatcherGroup::Lookup(std::uint32_t hash, std::string_view text) const {
  if (!built_) return false;
  return Find(hash, StringHash64(text), text);
}

// Walks text from its end, keeping both hashes of the suffix read so far, so each suffix that
// starts with '.' is tested as a domain rule without rehashing. It then tries the whole text, then
// substring patterns, then regexes. Example: for "a.example.com" the suffixes ".com" and
// ".example.com" are looked up, and the latter matches a domain rule for "example.com".
bool MphMatcherGroup::MatchAny(std::string_view text) const {
  if (!built_) return false;
  std::uint32_t h = 0;
  std::uint64_t h64 = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    auto c = static_cast<std::uint8_t>(text[i]);
    h = h * kRollingPrime + c;
    h64 = h64 * kPoly64 + c;
    // The hash now covers "." + the rest: a domain pattern covering text.
    if (c == '.' && Find(h, h64, text.substr(i))) return true;
  }
  if (Find(h, h64, text)) return true;
  if (ac_ && ac_->Match(text)) return true;
  return !regexes_.empty() && MatchRegex(text);
}

std::vector<std::uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  if (MatchAny(text)) return {count_};
  return {};
}

std::size_t MphMatcherGroup::MemoryBytes() const {
  return (ac_ ? ac_->MemoryBytes() : 0) + rule_text_.capacity() + rule_off_.capacity() * 4 +
         level0_.capacity() * 4 + level1_.capacity() * sizeof(Slot);
}

// Writes rules in their packed order and level 1 as rule numbers only; Parse recomputes each
// slot's hash from the rule text.
std::string MphMatcherGroup::Serialize() const {
  pb::MphMatcherGroup g;
  if (ac_) ac_->ToProto(g.mutable_ac());
  for (const auto& r : regexes_) {
    auto* e = g.add_other_matchers();
    e->set_pattern(r.pattern);
    e->set_id(r.id);
  }
  for (std::size_t i = 0; i + 1 < rule_off_.size(); ++i) {
    g.add_rules(rule_text_.substr(rule_off_[i], rule_off_[i + 1] - rule_off_[i]));
  }
  for (std::uint32_t s : level0_) g.add_level0(s);
  g.set_level0_mask(level0_mask_);
  for (const Slot& s : level1_) g.add_level1(s.rule);
  g.set_level1_mask(level1_mask_);
  g.set_count(count_);
  return g.SerializeAsString();
}

// Checks shapes before any table is used: at least one rule, each level's size equal to its mask
// plus one and a power of two, and each slot's rule number below the rule count.
Result<std::unique_ptr<MphMatcherGroup>> MphMatcherGroup::Parse(std::string_view bytes) {
  pb::MphMatcherGroup g;
  if (!g.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail(errors::New("invalid MphMatcherGroup encoding"));
  }
  const auto n = static_cast<std::uint64_t>(g.rules_size());
  if (n == 0) return Fail(errors::New("MphMatcherGroup without rules"));
  if (!IsPowerOfTwo(static_cast<std::uint64_t>(g.level0_mask()) + 1) ||
      static_cast<std::uint64_t>(g.level0_size()) != static_cast<std::uint64_t>(g.level0_mask()) + 1 ||
      !IsPowerOfTwo(static_cast<std::uint64_t>(g.level1_mask()) + 1) ||
      static_cast<std::uint64_t>(g.level1_size()) != static_cast<std::uint64_t>(g.level1_mask()) + 1) {
    return Fail(errors::New("MphMatcherGroup: level sizes do not match their masks"));
  }
  auto out = std::make_unique<MphMatcherGroup>();
  if (g.has_ac()) {
    auto ac = ACAutomaton::FromProto(g.ac());
    if (!ac) return Fail(std::move(ac.error()));
    out->ac_ = std::make_unique<ACAutomaton>(std::move(*ac));
  }
  for (const auto& e : g.other_matchers()) {
    if (auto st = out->AddRegex(e.pattern(), e.id()); !st) return Fail(std::move(st.error()));
  }
  out->CompileRegexSet();
  std::vector<std::string> rules(g.rules().begin(), g.rules().end());
  out->SetRules(rules);
  out->level0_.assign(g.level0().begin(), g.level0().end());
  out->level0_mask_ = g.level0_mask();
  out->level1_mask_ = g.level1_mask();
  out->level1_.resize(g.level1_size());
  for (int s = 0; s < g.level1_size(); ++s) {
    std::uint32_t r = g.level1(s);
    if (r >= n) return Fail(errors::New("MphMatcherGroup: slot ", s, " names rule ", r, " of ", n));
    out->level1_[s] = Slot{r, RollingHash(rules[r])};
  }
  out->count_ = g.count();
  out->built_ = true;
  // A file written with another seeded hash would silently miss rules.
  for (const auto& r : rules) {
    if (!out->Lookup(RollingHash(r), r)) {
      return Fail(errors::New("MphMatcherGroup: rule ", r, " is not reachable by this build's hash"));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cache file

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  return data;
}

}  // namespace

// Loads the cache, then collects the matchers of tag and of each tag it depends on, transitively.
// Tags with no site entry, or with an undecodable one, are skipped, and the call fails only when
// no matcher results. A single matcher is returned as it is; several are wrapped in one
// IndexMatcherGroup.
Result<std::shared_ptr<const IndexMatcher>> GetDomainMatcherWithRuleTag(
    const Context& ctx, const std::string& path, const std::string& tag) {
  auto data = ReadWholeFile(path);
  if (!data) return Fail(errors::New("failed to load file: ", path).Base(std::move(data.error())));
  pb::MatcherCache cache;
  if (!cache.ParseFromString(*data)) {
    return Fail(errors::New("failed to load file:", path).Base(errors::New("invalid matcher cache encoding")));
  }
  data->clear();

  // Depth first in list order, each tag once; an explicit stack so that a
  // long dependency chain cannot exhaust the call stack.
  std::vector<std::shared_ptr<const IndexMatcher>> matchers;
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{tag};
  while (!stack.empty()) {
    std::string t = std::move(stack.back());
    stack.pop_back();
    // A tag reached again, whether through a cycle or by a second path, is skipped, so each site
    // is parsed at most once.
    if (!visited.insert(t).second) {
      errors::LogDebug(ctx, "cyclic dependency: ", t);
      continue;
    }
    if (auto it = cache.sites().find(t); it != cache.sites().end()) {
      auto g = MphMatcherGroup::Parse(it->second);
      if (g) {
        matchers.push_back(std::shared_ptr<const IndexMatcher>(std::move(*g)));
      } else {
        errors::LogDebugInner(ctx, g.error(), "skip undecodable matcher of ", t);
      }
    }
    if (auto it = cache.deps().find(t); it != cache.deps().end()) {
      const auto& deps = it->second.value();
      // Pushing in reverse makes the first listed dependency pop first.
      for (int i = deps.size(); i-- > 0;) stack.push_back(deps.Get(i));
    }
  }
  if (matchers.empty()) {
    return Fail(errors::New("failed to load file:", path).Base(errors::New("matcher not found for: ", tag)));
  }
  if (matchers.size() == 1) return std::move(matchers.front());
  return std::shared_ptr<const IndexMatcher>(std::make_shared<IndexMatcherGroup>(std::move(matchers)));
}

// Stores each site's matcher in serialized form, the form GetDomainMatcherWithRuleTag parses back,
// with the dependency and host lists kept per tag.
std::string SerializeCache(const CacheContents& contents) {
  pb::MatcherCache cache;
  for (const auto& [tag, g] : contents.sites) (*cache.mutable_sites())[tag] = g->Serialize();
  for (const auto& [tag, deps] : contents.deps) {
    auto& l = (*cache.mutable_deps())[tag];
    for (const auto& d : deps) l.add_value(d);
  }
  for (const auto& [tag, hosts] : contents.hosts) {
    auto& l = (*cache.mutable_hosts())[tag];
    for (const auto& h : hosts) l.add_value(h);
  }
  std::string out;
  cache.SerializeToString(&out);
  return out;
}

}  // namespace ze::strmatcher
