#pragma once

#include <cstdint>

namespace ze::stats {

// A traffic counter. The interface lives below the buffers so that readers
// and writers can count what they move; the statistics feature registers
// and names the counters.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual std::int64_t Value() const = 0;
  virtual std::int64_t Set(std::int64_t v) = 0;
  virtual std::int64_t Add(std::int64_t delta) = 0;
};

}  // namespace ze::stats
