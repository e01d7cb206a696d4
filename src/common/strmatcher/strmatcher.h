// String matchers for domain rules: exact, domain-suffix, keyword and
// regular-expression patterns, one at a time or grouped under identifiers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace ze::strmatcher {

enum class Type : int {
  // The whole text equals the pattern.
  Full = 0,
  // The pattern occurs anywhere in the text ("keyword" in configuration).
  Substr = 1,
  // The text equals the pattern or ends with "." + pattern.
  Domain = 2,
  // The expression finds a match anywhere in the text.
  Regex = 3,
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" followed by the pattern.
  virtual std::string String() const = 0;
  virtual Type type() const = 0;
  virtual const std::string& pattern() const = 0;
};

// A regular expression that does not compile gives the compiler's error;
// an unknown type gives "unk type".
Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

// A set of patterns answering with the identifiers of those that match.
class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // Identifiers of the matching patterns; empty when nothing matches.
  virtual std::vector<std::uint32_t> Match(std::string_view text) const = 0;
  virtual std::uint32_t Size() const = 0;
  // Whether Match would give a non-empty list, without building it.
  virtual bool MatchAny(std::string_view text) const { return !Match(text).empty(); }
};

// Exact patterns: one hash lookup per text.
class FullMatcherGroup {
 public:
  void Add(std::string_view pattern, std::uint32_t id);
  // Appends the identifiers of the pattern equal to text.
  void Match(std::string_view text, std::vector<std::uint32_t>& out) const;

 private:
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> matchers_;
};

// Domain-suffix patterns in a trie of labels walked from the right.
class DomainMatcherGroup {
 public:
  DomainMatcherGroup();
  ~DomainMatcherGroup();
  DomainMatcherGroup(DomainMatcherGroup&&) noexcept;
  DomainMatcherGroup& operator=(DomainMatcherGroup&&) noexcept;

  void Add(std::string_view pattern, std::uint32_t id);
  // Appends the identifiers of every pattern covering text, the longest
  // (deepest) pattern's first.
  void Match(std::string_view text, std::vector<std::uint32_t>& out) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

// Any mix of matchers; identifiers are given in order of addition from 1.
class MatcherGroup final : public IndexMatcher {
 public:
  std::uint32_t Add(std::unique_ptr<Matcher> m);
  // Full matches, then domain matches, then the other matchers in order of
  // addition.
  std::vector<std::uint32_t> Match(std::string_view text) const override;
  std::uint32_t Size() const override { return count_; }

 private:
  struct Entry {
    std::unique_ptr<Matcher> m;
    std::uint32_t id;
  };
  std::uint32_t count_ = 0;
  FullMatcherGroup full_;
  DomainMatcherGroup domain_;
  std::vector<Entry> others_;
};

// Several groups as one: the first member with a match answers, its
// identifiers shifted past the sizes of the members before it.
class IndexMatcherGroup final : public IndexMatcher {
 public:
  explicit IndexMatcherGroup(std::vector<std::shared_ptr<const IndexMatcher>> members);
  std::vector<std::uint32_t> Match(std::string_view text) const override;
  bool MatchAny(std::string_view text) const override;
  std::uint32_t Size() const override { return size_; }
  std::size_t members() const { return members_.size(); }

 private:
  std::vector<std::shared_ptr<const IndexMatcher>> members_;
  std::uint32_t size_ = 0;
};

}  // namespace ze::strmatcher
