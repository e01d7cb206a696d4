/*
 * Implements one matcher for each of the four pattern types, and the groups that answer with
 * identifiers. MatcherGroup numbers each added matcher from 1 and sorts it by type: Full patterns
 * go into a map from pattern to identifiers, Domain patterns go into a trie of labels keyed from
 * the right, and the other matchers stay in a list that is tested one by one. IndexMatcherGroup
 * joins whole groups into one and answers from the first member that matches.
 */
#include "common/strmatcher/strmatcher.h"

#include <algorithm>

#include <re2/re2.h>

namespace ze::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view text) const override { return text == p_; }
  std::string String() const override { return "full:" + p_; }
  Type type() const override { return Type::Full; }
  const std::string& pattern() const override { return p_; }

 private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view text) const override {
    return text.find(p_) != std::string_view::npos;
  }
  std::string String() const override { return "keyword:" + p_; }
  Type type() const override { return Type::Substr; }
  const std::string& pattern() const override { return p_; }

 private:
  std::string p_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view text) const override {
    // With pattern "b.c", the text "a.b.c" passes the suffix test, and the byte just before the
    // suffix is at 5 - 3 - 1 = 1 and is '.', so it matches. "ab.c" fails because that byte is 'a'.
    // The size check comes first, so the index never underflows.
    if (!text.ends_with(p_)) return false;
    if (text.size() == p_.size()) return true;
    return text[text.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }
  Type type() const override { return Type::Domain; }
  const std::string& pattern() const override { return p_; }

 private:
  std::string p_;
};

class RegexMatcher final : public Matcher {
 public:
  RegexMatcher(std::string p, std::unique_ptr<RE2> re) : p_(std::move(p)), re_(std::move(re)) {}
  bool Match(std::string_view text) const override {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }
  std::string String() const override { return "regexp:" + p_; }
  Type type() const override { return Type::Regex; }
  const std::string& pattern() const override { return p_; }

 private:
  std::string p_;
  std::unique_ptr<RE2> re_;
};

}  // namespace

Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  std::string p(pattern);
  switch (type) {
    case Type::Full: return std::make_unique<FullMatcher>(std::move(p));
    case Type::Substr: return std::make_unique<SubstrMatcher>(std::move(p));
    case Type::Domain: return std::make_unique<DomainMatcher>(std::move(p));
    case Type::Regex: {
      RE2::Options opts;
      // A compile error comes back through Fail and is not also logged by RE2.
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(p, opts);
      if (!re->ok()) return Fail(Error::Plain(re->error()));
      return std::make_unique<RegexMatcher>(std::move(p), std::move(re));
    }
  }
  // Reached only for a Type value outside the four enumerators, such as one cast from an integer.
  return Fail(errors::New("unk type"));
}

void FullMatcherGroup::Add(std::string_view pattern, std::uint32_t id) {
  auto it = matchers_.find(pattern);
  // A repeated pattern keeps one entry, which collects every identifier given to it in order of
  // addition.
  if (it == matchers_.end()) it = matchers_.emplace(std::string(pattern), std::vector<std::uint32_t>{}).first;
  it->second.push_back(id);
}

void FullMatcherGroup::Match(std::string_view text, std::vector<std::uint32_t>& out) const {
  auto it = matchers_.find(text);
  if (it != matchers_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
}

struct DomainMatcherGroup::Node {
  std::vector<std::uint32_t> values;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> sub;
};

DomainMatcherGroup::DomainMatcherGroup() : root_(std::make_unique<Node>()) {}
DomainMatcherGroup::~DomainMatcherGroup() = default;
DomainMatcherGroup::DomainMatcherGroup(DomainMatcherGroup&&) noexcept = default;
DomainMatcherGroup& DomainMatcherGroup::operator=(DomainMatcherGroup&&) noexcept = default;

namespace {

// Labels of a name from the right: "a.b.c" gives c, b, a.
template <class F>
void ForEachLabelFromRight(std::string_view s, F&& f) {
  std::size_t end = s.size();
  for (;;) {
    // Worked cases: "a.b" gives "b" then "a"; "" gives one empty label; "a." gives "" then "a";
    // ".a" gives "a" then "". A false return from the callback ends the walk early.
    std::size_t dot = end == 0 ? std::string_view::npos : s.rfind('.', end - 1);
    std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
    if (!f(s.substr(begin, end - begin))) return;
    if (dot == std::string_view::npos) return;
    end = dot;
  }
}

}  // namespace

void DomainMatcherGroup::Add(std::string_view pattern, std::uint32_t id) {
  Node* n = root_.get();
  ForEachLabelFromRight(pattern, [&](std::string_view label) {
    auto it = n->sub.find(label);
    if (it == n->sub.end()) it = n->sub.emplace(std::string(label), std::make_unique<Node>()).first;
    n = it->second.get();
    return true;
  });
  // The identifier is stored on the node of the leftmost label, so the pattern covers every name
  // whose walk reaches that node.
  n->values.push_back(id);
}

void DomainMatcherGroup::Match(std::string_view text, std::vector<std::uint32_t>& out) const {
  std::vector<const Node*> passed;
  const Node* n = root_.get();
  ForEachLabelFromRight(text, [&](std::string_view label) {
    auto it = n->sub.find(label);
    // A missing label ends the walk, since no pattern stored deeper can cover the text.
    if (it == n->sub.end()) return false;
    n = it->second.get();
    if (!n->values.empty()) passed.push_back(n);
    return true;
  });
  // The list is read in reverse so that deeper nodes come first. With "c" as 1 and "b.c" as 2, the
  // text "a.b.c" passes both nodes and yields 2, then 1.
  for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
    out.insert(out.end(), (*it)->values.begin(), (*it)->values.end());
  }
}

std::uint32_t MatcherGroup::Add(std::unique_ptr<Matcher> m) {
  // The pre-increment makes the first identifier 1. Full and Domain patterns are copied into their
  // groups, and their Matcher is freed on return; the other types keep their Matcher in others_.
  std::uint32_t id = ++count_;
  switch (m->type()) {
    case Type::Full: full_.Add(m->pattern(), id); break;
    case Type::Domain: domain_.Add(m->pattern(), id); break;
    default: others_.push_back(Entry{std::move(m), id}); break;
  }
  return id;
}

std::vector<std::uint32_t> MatcherGroup::Match(std::string_view text) const {
  std::vector<std::uint32_t> out;
  full_.Match(text, out);
  domain_.Match(text, out);
  for (const auto& e : others_) {
    if (e.m->Match(text)) out.push_back(e.id);
  }
  return out;
}

IndexMatcherGroup::IndexMatcherGroup(std::vector<std::shared_ptr<const IndexMatcher>> members)
    : members_(std::move(members)) {
  for (const auto& m : members_) size_ += m->Size();
}

std::vector<std::uint32_t> IndexMatcherGroup::Match(std::string_view text) const {
  std::uint32_t offset = 0;
  for (const auto& m : members_) {
    auto ids = m->Match(text);
    if (!ids.empty()) {
      // Example: with members of sizes 3 and 5, identifier 2 from the second member is returned as
      // 5.
      for (auto& id : ids) id += offset;
      return ids;
    }
    offset += m->Size();
  }
  return {};
}

bool IndexMatcherGroup::MatchAny(std::string_view text) const {
  // Uses each member's own MatchAny and stops at the first true, so members that override it build
  // no identifier list.
  return std::any_of(members_.begin(), members_.end(),
                     [&](const auto& m) { return m->MatchAny(text); });
}

}  // namespace ze::strmatcher
