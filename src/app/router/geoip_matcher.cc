/*
 * Compiles CIDR lists into sorted, merged range sets per address family and answers membership
 * with a binary search. BuildOptimizedGeoIPMatcher gives each entry without a country code its own
 * set. Entries with a code are grouped by reverse flag and keyed by their sorted, de-duplicated
 * codes, so the process-wide GeoIPSetFactory hands one set to every rule with that key. Each set
 * becomes a HeuristicGeoIPMatcher, and several are combined in a HeuristicMultiGeoIPMatcher.
 * Before lookup an address is reduced to an IPKey, with IPv4-mapped IPv6 folded into IPv4.
 */
#include "app/router/geoip_matcher.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zirn/app/router/config.pb.h"

namespace ze::router {

namespace {

namespace pb = ::zirn::app::router;
using u128 = unsigned __int128;

// Merged, sorted, non-overlapping inclusive ranges.
template <class T>
class RangeSet {
 public:
  // Add only appends; Contains relies on Normalize having sorted and merged the ranges first.
  void Add(T lo, T hi) { ranges_.push_back({lo, hi}); }
  void Normalize() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<T, T>> out;
    // The first test in the condition guards the +1: when the last range already ends at the
    // type's maximum, +1 would wrap to 0, so every later range merges into it. Example:
    // [0,4],[3,7],[9,9] gives [0,7],[9,9], because 3 <= 5 but 9 > 8.
    for (const auto& r : ranges_) {
      // Adjacent ranges merge too: [0,4] and [5,9] are [0,9].
      if (!out.empty() && (out.back().second == static_cast<T>(~T(0)) || r.first <= out.back().second + 1)) {
        out.back().second = std::max(out.back().second, r.second);
      } else {
        out.push_back(r);
      }
    }
    out.shrink_to_fit();
    ranges_ = std::move(out);
  }
  // upper_bound finds the first range starting after v, so only the range before it can hold v.
  // With [0,7],[9,9], v=8 lands before [9,9], and 8 > 7 gives false. A v below every range yields
  // begin(), which is also false.
  bool Contains(T v) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                               [](T x, const std::pair<T, T>& r) { return x < r.first; });
    return it != ranges_.begin() && v <= std::prev(it)->second;
  }
  std::size_t size() const { return ranges_.size(); }

 private:
  std::vector<std::pair<T, T>> ranges_;
};

struct GeoIPSet {
  RangeSet<std::uint32_t> v4;
  RangeSet<u128> v6;
  // These hold the longest prefix length added per family, or 0 if none was added. AnyMatch uses
  // them to decide whether checking one address per block is exact.
  int max4 = 0;
  int max6 = 0;
};

// An IP as its family (4, 6, or 0 for anything else) and value; IPv4-mapped
// IPv6 addresses are IPv4.
struct IPKey {
  int family = 0;
  u128 value = 0;
  auto operator<=>(const IPKey&) const = default;
};

// True only for 16 bytes of the form ::ffff:a.b.c.d, that is ten zero bytes followed by two 0xff
// bytes. A 4-byte input is never mapped.
bool IsMapped(std::span<const std::uint8_t> b) {
  if (b.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::uint32_t Load4(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Bytes are read big-endian, so the numeric order of values matches address order, which the range
// sets rely on.
u128 Load16(const std::uint8_t* p) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | p[i];
  return v;
}

// A domain address, or IP bytes of any length other than 4 or 16, gives family 0, and Contains
// never matches family 0.
IPKey KeyOf(const net::Address& a) {
  if (!a.IsIP()) return {};
  auto b = a.IP();
  if (b.size() == 4) return {4, Load4(b.data())};
  if (IsMapped(b)) return {4, Load4(b.data() + 12)};
  if (b.size() == 16) return {6, Load16(b.data())};
  return {};
}

bool Contains(const GeoIPSet& s, const IPKey& k) {
  if (k.family == 4) return s.v4.Contains(static_cast<std::uint32_t>(k.value));
  if (k.family == 6) return s.v6.Contains(k.value);
  return false;
}

// Renders raw bytes as decimal numbers for the log, e.g. bytes 1,2,3 give "[1 2 3]".
std::string ByteListText(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
  }
  return out + "]";
}

// Used only for log text; both callers have already checked that the size is 4 or 16.
std::string AddressText(const std::string& ip) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(ip.data());
  if (ip.size() == 4 || IsMapped({p, ip.size()})) {
    const std::uint8_t* q = ip.size() == 4 ? p : p + 12;
    return fmt::format("{}.{}.{}.{}", q[0], q[1], q[2], q[3]);
  }
  return net::IPv6Text(std::span<const std::uint8_t, 16>(p, 16));
}

void AddCIDR(const Context& ctx, GeoIPSet& set, const pb::CIDR& c) {
  const std::string& ip = c.ip();
  // An entry of any other byte length is logged and dropped without touching the set.
  if (ip.size() != 4 && ip.size() != 16) {
    errors::LogError(ctx, "ignore invalid IP byte slice: ", ByteListText(ip));
    return;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(ip.data());
  std::uint32_t prefix = c.prefix();
  bool v4 = ip.size() == 4;
  if (!v4 && IsMapped({p, 16})) {
    // ::ffff:a.b.c.d/(96+n) is a.b.c.d/n; a shorter prefix would reach
    // outside the mapped block and is not an IPv4 prefix at all.
    if (prefix < 96) {
      errors::LogError(ctx, "ignore created invalid prefix from addr ", AddressText(ip), " and length ", prefix);
      return;
    }
    v4 = true;
    p += 12;
    prefix -= 96;
  }
  // This check runs after the mapped adjustment, so ::ffff:a.b.c.d/130 becomes /34 and is rejected
  // as IPv4. The message reports the prefix as configured.
  if (prefix > (v4 ? 32u : 128u)) {
    errors::LogError(ctx, "ignore created invalid prefix from addr ", AddressText(ip), " and length ", c.prefix());
    return;
  }
  if (v4) {
    std::uint32_t a = Load4(p);
    std::uint32_t host = prefix == 0 ? ~0u : (prefix == 32 ? 0u : (~0u >> prefix));
    set.v4.Add(a & ~host, a | host);
    set.max4 = std::max(set.max4, static_cast<int>(prefix));
  } else {
    u128 a = Load16(p);
    // Same mask as for IPv4, on 128 bits; prefix 128 avoids the full-width shift.
    u128 host = prefix == 0 ? ~u128(0) : (prefix == 128 ? u128(0) : (~u128(0) >> prefix));
    set.v6.Add(a & ~host, a | host);
    set.max6 = std::max(set.max6, static_cast<int>(prefix));
  }
}

// Normalize runs once, after the CIDRs of every entry are added, so ranges from different entries
// merge into one sorted list.
std::shared_ptr<const GeoIPSet> BuildSet(const Context& ctx, std::span<const pb::GeoIP* const> entries) {
  auto set = std::make_shared<GeoIPSet>();
  for (const pb::GeoIP* g : entries) {
    for (const auto& c : g->cidr()) AddCIDR(ctx, *set, c);
  }
  set->v4.Normalize();
  set->v6.Normalize();
  return set;
}

// Sets built from country lists, shared by every rule naming the same
// countries.
class GeoIPSetFactory {
 public:
  // A function-local static, so there is one factory per process, created on first use; no shown
  // code ever removes a stored set.
  static GeoIPSetFactory& Instance() {
    static GeoIPSetFactory f;
    return f;
  }
  // If two callers miss on the same key at once, both build. emplace keeps the set stored first
  // and discards the other, so every caller gets the stored one.
  template <class Build>
  std::shared_ptr<const GeoIPSet> GetOrCreate(const std::string& key, Build&& build) {
    {
      std::lock_guard lk(mu_);
      if (auto it = sets_.find(key); it != sets_.end()) return it->second;
    }
    // Built outside the lock: a large country list takes a while and other
    // rules' keys need not wait for it.
    auto set = build();
    std::lock_guard lk(mu_);
    return sets_.emplace(key, std::move(set)).first->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const GeoIPSet>> sets_;
};

class HeuristicGeoIPMatcher final : public GeoIPMatcher {
 public:
  HeuristicGeoIPMatcher(std::shared_ptr<const GeoIPSet> set, bool reverse) : set_(std::move(set)), reverse_(reverse) {}

  // Match ignores reverse_. MatchReversed flips the result when reverse_ is set, because != acts
  // as an XOR.
  bool Match(const net::Address& ip) const override { return Contains(*set_, KeyOf(ip)); }
  bool MatchReversed(const net::Address& ip) const override { return Match(ip) != reverse_; }

  bool AnyMatch(std::span<const net::Address> ips) const override {
    // Lists of up to two IPs are checked one by one, with no keys built.
    if (ips.size() <= 2) {
      for (const auto& ip : ips) {
        if (MatchReversed(ip)) return true;
      }
      return false;
    }
    // With no prefix longer than /24 (IPv4) or /64 (IPv6) every range
    // boundary falls on such a block, so one IP per block answers for all.
    const bool group4 = set_->max4 <= 24;
    const bool group6 = set_->max6 <= 64;
    std::vector<IPKey> keys;
    keys.reserve(ips.size());
    for (const auto& ip : ips) {
      IPKey k = KeyOf(ip);
      if (k.family == 4 && group4) k.value &= ~u128(0xff);
      // Keeps only the top 64 bits, which is the /64 network of the address.
      if (k.family == 6 && group6) k.value &= ~u128(0) << 64;
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    // unique needs sorted input; the defaulted <=> orders keys by family, then by value.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& k : keys) {
      if (Contains(*set_, k) != reverse_) return true;
    }
    return false;
  }



  // Only this matcher's flag changes. The set may be shared with other rules through the factory
  // and is left untouched.
  void SetReverse(bool reverse) override { reverse_ = reverse; }
  void ToggleReverse() override { reverse_ = !reverse_; }

 private:
  std::shared_ptr<const GeoIPSet> set_;
  bool reverse_;
};

class HeuristicMultiGeoIPMatcher final : public GeoIPMatcher {
 public:
  explicit HeuristicMultiGeoIPMatcher(std::vector<std::shared_ptr<HeuristicGeoIPMatcher>> m) : m_(std::move(m)) {}

  // True if any member matches. In AnyMatch each member applies its own reverse flag.
  bool Match(const net::Address& ip) const override {
    return std::any_of(m_.begin(), m_.end(), [&](const auto& m) { return m->Match(ip); });
  }
  bool AnyMatch(std::span<const net::Address> ips) const override {
    return std::any_of(m_.begin(), m_.end(), [&](const auto& m) { return m->AnyMatch(ips); });
  }
  void SetReverse(bool reverse) override {
    for (auto& m : m_) m->SetReverse(reverse);
  }
  void ToggleReverse() override {
    for (auto& m : m_) m->ToggleReverse();
  }

 private:
  bool MatchReversed(const net::Address& ip) const override {
    return std::any_of(m_.begin(), m_.end(), [&](const auto& m) { return m->MatchReversed(ip); });
  }
  std::vector<std::shared_ptr<HeuristicGeoIPMatcher>> m_;
};

}  // namespace

bool GeoIPMatcher::Matches(std::span<const net::Address> ips) const {
  if (ips.empty()) return false;
  return std::all_of(ips.begin(), ips.end(), [&](const net::Address& ip) { return MatchReversed(ip); });
}

std::vector<net::Address> GeoIPMatcher::FilterIPs(std::span<const net::Address> ips) const {
  std::vector<net::Address> out;
  for (const auto& ip : ips) {
    if (MatchReversed(ip)) out.push_back(ip);
  }
  return out;
}

Result<std::shared_ptr<GeoIPMatcher>> BuildOptimizedGeoIPMatcher(
    const Context& ctx, const google::protobuf::RepeatedPtrField<pb::GeoIP>& geoips) {
  if (geoips.empty()) return Fail(errors::New("no geoip configs provided"));
  std::vector<std::shared_ptr<HeuristicGeoIPMatcher>> matchers;
  // groups[1] collects the entries with reverse_match set, and groups[0] the others.
  std::vector<const pb::GeoIP*> groups[2];  // normal, reversed
  for (const pb::GeoIP& g : geoips) {
    if (g.country_code().empty()) {
      const pb::GeoIP* one[] = {&g};
      matchers.push_back(std::make_shared<HeuristicGeoIPMatcher>(BuildSet(ctx, one), g.reverse_match()));
    } else {
      groups[g.reverse_match() ? 1 : 0].push_back(&g);
    }
  }
  for (int reversed = 0; reversed < 2; ++reversed) {
    auto& group = groups[reversed];
    if (group.empty()) continue;
    // Sorting and skipping repeated codes make the key independent of order and duplicates: codes
    // b, a, b give the key "a,b,".
    std::stable_sort(group.begin(), group.end(),
                     [](const pb::GeoIP* a, const pb::GeoIP* b) { return a->country_code() < b->country_code(); });
    std::string key;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i != 0 && group[i]->country_code() == group[i - 1]->country_code()) continue;
      key += group[i]->country_code();
      key += ',';
    }
    // The builder runs only on a miss. On a hit the stored set for this key is used, and this
    // group's CIDRs are not read.
    auto set = GeoIPSetFactory::Instance().GetOrCreate(key, [&] { return BuildSet(ctx, group); });
    matchers.push_back(std::make_shared<HeuristicGeoIPMatcher>(std::move(set), reversed == 1));
  }
  if (matchers.empty()) return Fail(errors::New("no valid geoip matcher"));
  // A single matcher is returned directly; two or more are wrapped so that a match in any of them
  // counts.
  if (matchers.size() == 1) return std::shared_ptr<GeoIPMatcher>(std::move(matchers.front()));
  return std::shared_ptr<GeoIPMatcher>(std::make_shared<HeuristicMultiGeoIPMatcher>(std::move(matchers)));
}

}  // namespace ze::router
