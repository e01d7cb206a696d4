// Size-class pools of byte arrays: 2048, 8192, 32768 and 131072 bytes.
// Arrays are recycled through a small cache per thread backed by a bounded
// shared list, so the data path allocates almost nothing in steady state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ze::bytespool {

inline constexpr std::size_t kClassCount = 4;
inline constexpr std::size_t kClassSizes[kClassCount] = {2048, 8192, 32768, 131072};

struct Bytes {
  std::uint8_t* data = nullptr;
  std::size_t cap = 0;
};

// An array from the smallest class of at least n bytes (its capacity is the
// class size); above the largest class a fresh array of exactly n bytes.
Bytes Alloc(std::size_t n);
// Returns an array to the largest class not above its capacity; arrays
// smaller than the smallest class are freed.
void Free(Bytes b);

// Frees the shared lists' arrays beyond `keep_bytes` per class: after a
// peak has ended (thousands of connections or flows gone at once), so that
// the memory they held can go back to the system. The per-thread caches
// stay.
void ReleaseShared(std::size_t keep_bytes = 1u << 20);

// The 8192 class, used by standard buffers.
std::uint8_t* AllocStandard();
void FreeStandard(std::uint8_t* p);

}  // namespace ze::bytespool
