// Durations written the usual way: "300ms", "1.5s", "2h45m".
#pragma once

#include <cstdint>
#include <string_view>

#include "infra/conf/decode.h"

namespace ze::conf {

// An optionally signed sequence of decimal numbers (a fraction allowed),
// each followed by its unit: "ns", "us" (also "µs", "μs"), "ms", "s", "m",
// "h". "0" alone needs no unit. The result is in nanoseconds and must fit
// in 64 signed bits.
Result<std::int64_t> ParseDuration(std::string_view text);

// A JSON text holding a duration; any other value, or text that does not
// parse, fails with "invalid duration: " and the value as written.
struct Duration {
  std::int64_t nanoseconds = 0;

  Status DecodeJSON(const json::Value& v);
  bool operator==(const Duration&) const = default;
};

}  // namespace ze::conf
