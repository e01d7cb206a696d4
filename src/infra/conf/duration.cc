/*
 * Parses duration texts into signed nanoseconds and decodes Duration from JSON. ParseDuration
 * strips one sign, then reads number-and-unit pairs in a loop: LeadingInt and LeadingFraction read
 * the digits, UnitNanos turns the unit into a nanosecond factor, and each product and running sum
 * is checked against 2^63. Only the final sign decides whether that magnitude fits in int64.
 * Duration::DecodeJSON accepts only JSON strings and wraps any parse error with the value as
 * written.
 */
#include "infra/conf/duration.h"

#include <limits>

namespace ze::conf {

namespace {

// Sums may reach 2^63 so that a leading "-" can produce INT64_MIN; a positive result is checked
// against kLimit - 1 at the end.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of `s` as an integer; false when it exceeds 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& out, bool& any) {
  out = 0;
  any = false;
  while (!s.empty() && IsDigit(s.front())) {
    // Checking before multiplying keeps out * 10 within 64 bits; a value pushed past 2^63 by the
    // added digit is caught just below.
    if (out > (kLimit - 1) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(s.front() - '0');
    if (out > kLimit) return false;
    s.remove_prefix(1);
    any = true;
  }
  return true;
}

// The digits after a decimal point; digits beyond what 63 bits can hold
// are read but ignored, they are below a nanosecond anyway.
void LeadingFraction(std::string_view& s, std::uint64_t& out, double& scale, bool& any) {
  out = 0;
  scale = 1;
  any = false;
  bool overflow = false;
  while (!s.empty() && IsDigit(s.front())) {
    auto digit = static_cast<std::uint64_t>(s.front() - '0');
    s.remove_prefix(1);
    any = true;
    // After overflow the remaining digits are still consumed, so the unit that follows starts at
    // the right place.
    if (overflow) continue;
    if (out > (kLimit - 1) / 10 || out * 10 + digit > kLimit) {
      overflow = true;
      continue;
    }
    out = out * 10 + digit;
    // scale is ten to the power of the digits kept: ".25" gives out 25 and scale 100.
    scale *= 10;
  }
}

std::uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return std::uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return std::uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<std::int64_t> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", after an optional sign, skips the unit; "00" or "0.0" still need one.
  if (s == "0") return 0;
  if (s.empty()) return Fail(errors::New("empty duration"));
  auto out_of_range = [&] { return Fail(errors::New("duration out of range: ", text)); };

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !IsDigit(s.front())) {
      return Fail(errors::New("malformed duration: ", text));
    }
    std::uint64_t whole = 0;
    bool has_whole = false;
    if (!LeadingInt(s, whole, has_whole)) return out_of_range();
    std::uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      LeadingFraction(s, frac, scale, has_frac);
    }
    // A lone "." has neither part and fails, while ".5s" and "5.s" are accepted.
    if (!has_whole && !has_frac) return Fail(errors::New("malformed duration: ", text));

    // The unit runs up to the next digit or '.', so "2h45m" yields "h" on this pass and "45m" on
    // the next.
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && !IsDigit(s[n])) ++n;
    std::string_view unit = s.substr(0, n);
    s.remove_prefix(n);
    if (unit.empty()) return Fail(errors::New("missing unit in duration: ", text));
    std::uint64_t scale_ns = UnitNanos(unit);
    if (scale_ns == 0) return Fail(errors::New("unknown unit \"", unit, "\" in duration: ", text));

    if (whole > kLimit / scale_ns) return out_of_range();
    std::uint64_t v = whole * scale_ns;
    if (frac > 0) {
      // For "1.5s": whole 1 gives 1e9, and frac 5 with scale 10 adds 5 * (1e9 / 10), for 1.5e9 ns.
      // The fractional part goes through double and is truncated by the cast.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(scale_ns) / scale));
      if (v > kLimit) return out_of_range();
    }
    if (v > kLimit - total) return out_of_range();
    total += v;
  }
  // The subtraction is unsigned before the cast, so a total of 2^63 becomes INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - total);
  if (total > kLimit - 1) return out_of_range();
  return static_cast<std::int64_t>(total);
}

Status Duration::DecodeJSON(const json::Value& v) {
  // Only JSON strings are durations; a bare number such as 5 fails here.
  if (!v.is_string()) return Fail(errors::New("invalid duration: ", v.Raw()));
  auto d = ParseDuration(v.text());
  if (!d) return Fail(errors::New("invalid duration: ", v.Raw()).Base(std::move(d.error())));
  nanoseconds = *d;
  return {};
}

}  // namespace ze::conf
