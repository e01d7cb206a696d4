/*
 * Builds the browser identity that outgoing requests imitate and applies it to an ordered header
 * list whose names compare without case. ChromeMajorVersion derives one version per process from
 * the clock and a host seed. The user-agent and brand-list builders turn a version into header
 * values, and FindHeader, SetHeader and DeleteHeader edit the list. TryDefaultHeadersWith reads
 * the configured User-Agent to choose a variant, then writes the identity headers and after them
 * those of the request kind. SetHeader appends new names, so the order of its calls there is the
 * order in which absent headers are sent.
 */
#include "transport/internet/browser_headers.h"

#include <array>
#include <chrono>
#include <random>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "common/text/text.h"

namespace ze::internet::browser {

namespace {

// 2026-01-13T00:00:00Z, the release of version 144.
constexpr long long kBaseRelease = 1768262400;
constexpr int kBaseVersion = 144;
constexpr long long kDay = 86400;

// Stable for the host and different between most hosts, so that a fleet
// does not present one version in lockstep.
unsigned long long HostSeed() {
  // On x86 the seed adds the registers of cpuid leaf 0 and the signature word of leaf 1, so
  // machines with the same processor vendor and model signature share a seed. On other
  // architectures it stays 0, and every such host draws the same sequence.
  unsigned long long sum = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) != 0) sum += a + b + c + d;
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) sum += a;
#endif
  return sum;
}

bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

}  // namespace

// Walks releases forward from the base, each gap 25 to 45 days (25 plus rng() % 21), and counts
// only releases strictly before now. With gaps of 30, 40 and 35 days and now 100 days past the
// base, the releases at day 30 and day 70 count and day 105 stops the walk, giving 146. Ten days
// past the base gives 144, and any earlier time gives 143. The same seed replays the same gaps.
int ChromeMajorVersionAt(long long now, unsigned long long seed) {
  if (now < kBaseRelease) return kBaseVersion - 1;
  std::mt19937_64 rng(seed);
  int version = kBaseVersion;
  long long release = kBaseRelease;
  // Bounded: a clock far in the future must not spin for long.
  for (int i = 0; i < 100000; ++i) {
    long long next = release + (25 + static_cast<long long>(rng() % 21)) * kDay;
    // A release falling exactly at now is not yet counted.
    if (next >= now) break;
    release = next;
    ++version;
  }
  return version;
}

int ChromeMajorVersion() {
  // Computed once, on the first call, so a long-running process keeps its start-up version after
  // later release dates pass; the language makes this static initialization thread-safe.
  static const int version = [] {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return ChromeMajorVersionAt(now, HostSeed());
  }();
  return version;
}

std::string ChromeUserAgentFor(int v) {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         std::to_string(v) + ".0.0.0 Safari/537.36";
}

std::string EdgeUserAgentFor(int v) { return ChromeUserAgentFor(v) + "Edg/" + std::to_string(v) + ".0.0.0"; }

std::string ChromeUserAgent() { return ChromeUserAgentFor(ChromeMajorVersion()); }
std::string EdgeUserAgent() { return EdgeUserAgentFor(ChromeMajorVersion()); }

// Derives each varying part from the version, so one version always yields the same list: the two
// separators from v % 11 and (v + 1) % 11, the placeholder's version from v % 3 and the order from
// v % 6. For 144 this gives "Not(A:Brand" with v="8" in identity order. For 147, perm {1, 2, 0}
// puts the browser brand first, the placeholder second and Chromium third.
std::string BrandList(int v, bool edge) {
  static constexpr std::array<std::string_view, 11> kChars = {" ", "(", ":", "-", ".", "/",
                                                               ")", ";", "=", "?", "_"};
  static constexpr std::array<std::string_view, 3> kGrease = {"8", "99", "24"};
  static constexpr std::array<std::array<int, 3>, 6> kPerms = {
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  const unsigned uv = static_cast<unsigned>(v);
  const std::string ver = std::to_string(v);
  auto entry = [](std::string_view brand, std::string_view version) {
    return "\"" + std::string(brand) + "\";v=\"" + std::string(version) + "\"";
  };
  std::array<std::string, 3> entries = {
      entry("Not" + std::string(kChars[uv % 11]) + "A" + std::string(kChars[(uv + 1) % 11]) + "Brand",
            kGrease[uv % 3]),
      entry("Chromium", ver), entry(edge ? "Microsoft Edge" : "Google Chrome", ver)};
  std::array<std::string, 3> placed;
  const auto& perm = kPerms[uv % 6];
  // Entry i goes to position perm[i]; position i does not take entry perm[i].
  for (int i = 0; i < 3; ++i) placed[perm[i]] = std::move(entries[i]);
  return placed[0] + ", " + placed[1] + ", " + placed[2];
}

// Returns the first match. The pointer points into the vector and is invalid after any SetHeader
// or DeleteHeader on the same list.
const std::string* FindHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// A match keeps its position and its original spelling of the name and takes the new value; later
// duplicates are erased, so the name then appears exactly once. An absent name is appended with
// the caller's spelling.
void SetHeader(HeaderList& h, std::string_view name, std::string value) {
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (!EqualFold(it->first, name)) continue;
    it->second = std::move(value);
    // One value per name, as in a header map.
    for (auto jt = it + 1; jt != h.end();) {
      jt = EqualFold(jt->first, name) ? h.erase(jt) : jt + 1;
    }
    return;
  }
  h.emplace_back(std::string(name), std::move(value));
}

void DeleteHeader(HeaderList& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void TryDefaultHeadersWith(HeaderList& headers, std::string_view variant) {
  // Uses the per-process version, so every caller without an explicit version presents the same
  // one.
  TryDefaultHeadersWith(headers, variant, ChromeMajorVersion());
}

void TryDefaultHeadersWith(HeaderList& headers, std::string_view variant, int v) {
  enum class B { chrome, firefox, edge };
  B browser = B::chrome;
  // The keywords compare exactly and with case. Any other configured value, such as a real
  // user-agent string, leaves the list untouched.
  if (const std::string* ua = FindHeader(headers, "User-Agent")) {
    if (*ua == "chrome") {
      browser = B::chrome;
    } else if (*ua == "firefox") {
      browser = B::firefox;
    } else if (*ua == "edge") {
      browser = B::edge;
    } else if (*ua == kOwnUserAgentKeyword) {
      DeleteHeader(headers, "User-Agent");
      return;
    } else {
      return;
    }
  }
  // Keeps a value the caller configured, unlike SetHeader, which overrides it.
  auto set_if_absent = [&](std::string_view name, std::string value) {
    if (FindHeader(headers, name) == nullptr) SetHeader(headers, name, std::move(value));
  };
  if (browser == B::firefox) {
    SetHeader(headers, "User-Agent", std::string(kFirefoxUserAgent));
    SetHeader(headers, "DNT", "1");
    SetHeader(headers, "Accept-Language", "en-US,en;q=0.5");
  } else {
    const bool edge = browser == B::edge;
    SetHeader(headers, "Sec-CH-UA", BrandList(v, edge));
    SetHeader(headers, "Sec-CH-UA-Mobile", "?0");
    SetHeader(headers, "Sec-CH-UA-Platform", "\"Windows\"");
    SetHeader(headers, "DNT", "1");
    SetHeader(headers, "User-Agent", edge ? EdgeUserAgentFor(v) : ChromeUserAgentFor(v));
    SetHeader(headers, "Accept-Language", "en-US,en;q=0.9");
  }
  // Any other variant gets only the identity headers above.
  if (variant == "ws") {
    SetHeader(headers, "Sec-Fetch-Mode", "websocket");
    SetHeader(headers, "Sec-Fetch-Dest", "empty");
    SetHeader(headers, "Sec-Fetch-Site", "same-origin");
    set_if_absent("Cache-Control", "no-cache");
    set_if_absent("Pragma", "no-cache");
    set_if_absent("Accept", "*/*");
  } else if (variant == "fetch") {
    SetHeader(headers, "Sec-Fetch-Mode", "cors");
    SetHeader(headers, "Sec-Fetch-Dest", "empty");
    SetHeader(headers, "Sec-Fetch-Site", "same-origin");
    set_if_absent("Priority", browser == B::firefox ? "u=4" : "u=1, i");
    set_if_absent("Cache-Control", "no-cache");
    set_if_absent("Pragma", "no-cache");
    set_if_absent("Accept", "*/*");
  } else if (variant == "nav") {
    // Only the chrome and edge variants add this header on navigation.
    if (browser != B::firefox) set_if_absent("Cache-Control", "max-age=0");
    SetHeader(headers, "Upgrade-Insecure-Requests", "1");
    set_if_absent("Accept", browser == B::firefox
                                ? "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
                                : "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,"
                                  "image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7");
    SetHeader(headers, "Sec-Fetch-Site", "none");
    SetHeader(headers, "Sec-Fetch-Mode", "navigate");
    SetHeader(headers, "Sec-Fetch-User", "?1");
    SetHeader(headers, "Sec-Fetch-Dest", "document");
    SetHeader(headers, "Priority", "u=0, i");
  }
}

}  // namespace ze::internet::browser
