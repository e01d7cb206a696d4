// Health observations of outbound handlers, as balancing strategies read
// them. The engine ships no observatory; strategies that need one report
// that it is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "features/feature.h"

namespace ze::extension {

struct HealthPingStats {
  std::int64_t all = 0;   // samples
  std::int64_t fail = 0;  // failed samples
  std::int64_t average = 0;    // nanoseconds
  std::int64_t deviation = 0;  // nanoseconds
};

struct OutboundStatus {
  std::string outbound_tag;
  bool alive = false;
  // Milliseconds.
  std::int64_t delay = 0;
  std::optional<HealthPingStats> health_ping;
};

struct ObservationResult {
  std::vector<OutboundStatus> status;
};

class Observatory : public Feature {
 public:
  ZE_FEATURE_KIND()
  virtual Result<ObservationResult> GetObservation(const Context& ctx) = 0;
};

}  // namespace ze::extension
