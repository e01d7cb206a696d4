// Domain matching against a 100,000-rule mixed set (exact names, domain
// suffixes, keywords and a few regular expressions), single thread:
// lookups per second and the time to build the set.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/strmatcher/mph_matcher.h"

namespace {

using ze::strmatcher::MphMatcherGroup;
using ze::strmatcher::Type;

// 45000 exact names + 50000 domains + 4995 keywords + 5 regexes make 100000 rules.
constexpr int kFull = 45000;
constexpr int kDomain = 50000;
constexpr int kKeyword = 4995;
const char* const kRegexes[] = {
    "^ad[sx]?[0-9]*\\.", "(^|\\.)tracking\\.[a-z]+\\.com$", "^[0-9]+\\.[0-9]+\\.",
    "(^|\\.)metrics[0-9]*\\.", "^cdn-[a-z0-9]+\\.",
};

struct RuleSet {
  std::vector<std::pair<Type, std::string>> rules;
  // Lower-case names: a third under domain rules, a third exact names,
  // a third that match nothing (the slowest path: every stage runs).
  std::vector<std::string> queries;
};

// The set is built once, on first call (a function-local static), from fixed seed 12345, so every
// run sees the same rules and queries.
const RuleSet& Rules() {
  static const RuleSet set = [] {
    RuleSet s;
    std::mt19937_64 rng(12345);
    const char* tlds[] = {"com", "net", "org", "cn", "io", "ru", "de", "co.uk", "jp", "info"};
    // A random label of lo..hi characters drawn from the 26 letters and 10 digits.
    auto word = [&](int lo, int hi) {
      std::string w(std::uniform_int_distribution<int>(lo, hi)(rng), 'a');
      for (char& c : w) c = "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
      return w;
    };
    // One label plus a suffix from tlds; "co.uk" gives a two-label suffix.
    auto name = [&] { return word(4, 12) + "." + tlds[rng() % std::size(tlds)]; };
    std::vector<std::string> fulls, domains;
    for (int i = 0; i < kFull; ++i) {
      // About half the exact names get an extra leading label, so both two- and three-label names
      // appear.
      fulls.push_back(rng() % 2 ? word(2, 6) + "." + name() : name());
      s.rules.push_back({Type::Full, fulls.back()});
    }
    for (int i = 0; i < kDomain; ++i) {
      domains.push_back(name());
      s.rules.push_back({Type::Domain, domains.back()});
    }
    for (int i = 0; i < kKeyword; ++i) {
      // Keywords use letters only and are 6 to 10 characters long.
      std::string k(std::uniform_int_distribution<int>(6, 10)(rng), 'a');
      for (char& c : k) c = static_cast<char>('a' + rng() % 26);
      s.rules.push_back({Type::Substr, k});
    }
    for (const char* re : kRegexes) s.rules.push_back({Type::Regex, re});
    // Shuffling interleaves the four kinds in insertion order, so the build sees them mixed.
    std::shuffle(s.rules.begin(), s.rules.end(), rng);
    // 65536 queries chosen by i % 3: a new label under a known domain rule, an existing exact
    // name, or a new random name that hits only by chance.
    for (int i = 0; i < 1 << 16; ++i) {
      switch (i % 3) {
        case 0: s.queries.push_back(word(3, 8) + "." + domains[rng() % domains.size()]); break;
        case 1: s.queries.push_back(fulls[rng() % fulls.size()]); break;
        default: s.queries.push_back(word(2, 6) + "." + name()); break;
      }
    }
    std::shuffle(s.queries.begin(), s.queries.end(), rng);
    return s;
  }();
  return set;
}

// Aborts if any pattern is rejected or the build fails, so no benchmark ever runs on a partial
// set.
std::unique_ptr<MphMatcherGroup> BuildGroup() {
  auto g = std::make_unique<MphMatcherGroup>();
  for (const auto& [t, p] : Rules().rules) {
    if (!g->AddPattern(p, t)) std::abort();
  }
  if (!g->Build()) std::abort();
  return g;
}

void BM_MphBuild100k(benchmark::State& state) {
  // Generating the rules happens here, outside the timed loop, so only adding patterns and
  // building are measured.
  Rules();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto g = BuildGroup();
    // Reports the memory of the last build, shown as MiB = bytes / 1048576.
    bytes = g->MemoryBytes();
    benchmark::DoNotOptimize(g.get());
  }
  state.counters["rules"] = static_cast<double>(Rules().rules.size());
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_MphBuild100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Built once and shared by both match benchmarks; the first call builds it before any timed loop
// starts.
const MphMatcherGroup& Group() {
  static const auto group = BuildGroup();
  return *group;
}

// Walks the queries in order and wraps back to 0 at the end; hit_ratio is the sum of MatchAny
// results divided by iterations.
void RunQueries(benchmark::State& state, const std::vector<std::string>& queries) {
  const auto& group = Group();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += group.MatchAny(queries[i]);
    if (++i == queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// The mixed query stream (about two thirds hits).
void BM_MphMatch100kMixed(benchmark::State& state) { RunQueries(state, Rules().queries); }
BENCHMARK(BM_MphMatch100kMixed);

// Three random labels under an unknown suffix: every stage runs and fails.
void BM_MphMatch100kMisses(benchmark::State& state) {
  // Fixed seed 777 gives 16384 queries shaped like "abcdef.ghijkl.mnopqr.example".
  std::mt19937_64 rng(777);
  std::vector<std::string> queries;
  for (int i = 0; i < 1 << 14; ++i) {
    std::string w;
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 6; ++k) w += "abcdefghijklmnopqrstuvwxyz"[rng() % 26];
      w += '.';
    }
    queries.push_back(w + "example");
  }
  RunQueries(state, queries);
}
BENCHMARK(BM_MphMatch100kMisses);

}  // namespace
