// How long the tests wait for something that should happen: long enough
// that only a fault makes a wait run out, on the slowest machine we build on.
#pragma once

#include <chrono>

namespace ze::testing {

inline constexpr auto kPatience = std::chrono::seconds(20);

}  // namespace ze::testing
