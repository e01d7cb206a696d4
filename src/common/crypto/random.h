// Draws from the system's cryptographic random source, for the lengths,
// delays and padding that must not be predictable by an observer.
#pragma once

#include <cstdint>
#include <span>

namespace ze::crypto {

// `from` when both bounds are equal; otherwise uniform over
// [min(from, to), max(from, to)): the larger bound itself is never drawn.
std::int64_t RandBetween(std::int64_t from, std::int64_t to);

// Fills out; stops the process when the system has no random source.
void RandomBytes(std::span<std::uint8_t> out);

}  // namespace ze::crypto
