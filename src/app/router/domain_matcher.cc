/*
 * Turns one rule's domain patterns into a single compiled matcher group, or loads a prebuilt group
 * from a cache file named by the environment. It then wraps the group so lookups ignore ASCII
 * letter case. NewDomainMatcher maps each pattern type to a string-matcher type, adds the patterns
 * to the group and builds it once. MphDomainMatcher::ApplyDomain lower-cases the query when needed
 * and asks the shared group for any match.
 */
#include "app/router/domain_matcher.h"

#include <array>
#include <optional>

#include "common/platform/env.h"
#include "common/strmatcher/mph_matcher.h"
#include "zirn/app/router/config.pb.h"

namespace ze::router {

namespace {

namespace pb = ::zirn::app::router;
namespace sm = ::ze::strmatcher;

// Plain maps to a substring match, Regex to a regex and RootDomain to the Domain type. Any other
// value yields nullopt, and the caller then logs and skips that entry.
std::optional<sm::Type> MatcherType(int t) {
  switch (t) {
    case pb::Domain::Plain: return sm::Type::Substr;
    case pb::Domain::Regex: return sm::Type::Regex;
    case pb::Domain::RootDomain: return sm::Type::Domain;
    case pb::Domain::Full: return sm::Type::Full;
    default: return std::nullopt;
  }
}

class MphDomainMatcher final : public DomainMatcher {
 public:
  explicit MphDomainMatcher(std::shared_ptr<const sm::IndexMatcher> m) : m_(std::move(m)) {}

  // The first pass only looks for A–Z, so an all-lower-case domain goes to the matcher as it is,
  // with no copy. Only ASCII letters are folded; every other byte passes through unchanged.
  bool ApplyDomain(std::string_view domain) const override {
    bool upper = false;
    for (char c : domain) upper |= (c >= 'A' && c <= 'Z');
    if (!upper) return m_->MatchAny(domain);
    // Names are short: lower-case on the stack, not the heap.
    std::array<char, 256> small;
    std::string big;
    char* out = small.data();
    // A name longer than 256 bytes, say 300, is folded into a heap string instead, and the stack
    // buffer is left unused.
    if (domain.size() > small.size()) {
      big.resize(domain.size());
      out = big.data();
    }
    for (std::size_t i = 0; i < domain.size(); ++i) {
      char c = domain[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The view spans exactly domain.size() bytes of whichever buffer was written, and both buffers
    // live until MatchAny returns.
    return m_->MatchAny(std::string_view(out, domain.size()));
  }

 private:
  std::shared_ptr<const sm::IndexMatcher> m_;
};

}  // namespace

Result<std::shared_ptr<const DomainMatcher>> NewDomainMatcher(
    const Context& ctx, const google::protobuf::RepeatedPtrField<pb::Domain>& domains,
    const std::string& rule_tag) {
  // A non-empty cache path takes over: `domains` is not read, and a load failure fails the rule
  // instead of falling back to the patterns.
  auto cache = platform::LookupEnv("zirn.mph.cache");
  if (cache && !cache->empty()) {
    auto m = sm::GetDomainMatcherWithRuleTag(ctx, *cache, rule_tag);
    if (!m) {
      return Fail(errors::New("failed to build domain condition from cached MphDomainMatcher")
                      .Base(std::move(m.error())));
    }
    errors::LogDebug(ctx, "MphDomainMatcher loaded from cache for ", rule_tag, " rule tag)");
    return std::make_shared<const MphDomainMatcher>(std::move(*m));
  }

  auto group = std::make_shared<sm::MphMatcherGroup>();
  for (const auto& d : domains) {
    auto type = MatcherType(d.type());
    if (!type) {
      errors::LogError(ctx, "ignore unsupported domain type ", d.ShortDebugString());
      continue;
    }
    // A pattern the group rejects is logged and dropped; the other patterns still go into the
    // build.
    if (auto id = group->AddPattern(d.value(), *type); !id) {
      errors::LogError(ctx, "ignore domain rule ", d.ShortDebugString(), " ", id.error().String());
    }
  }
  // Build runs once, after every AddPattern call, and its failure fails the whole rule.
  if (auto st = group->Build(); !st) {
    return Fail(errors::New("failed to build domain condition with MphDomainMatcher").Base(std::move(st.error())));
  }
  errors::LogDebug(ctx, "MphDomainMatcher is enabled for ", domains.size(), " domain rule(s)");
  return std::make_shared<const MphDomainMatcher>(std::move(group));
}

}  // namespace ze::router
