/*
 * Remembers 16-byte keys in two sets under one lock: new keys go into a_, a check fails if either
 * set holds the key, and the first check an interval or more after the last swap moves a_ into b_,
 * dropping the old b_.
 */
#include "common/antireplay/replay_filter.h"

#include <cstring>

namespace ze::antireplay {

std::size_t ReplayFilter::KeyHash::operator()(const Key& k) const noexcept {
  // Keys are random or encrypted values: their bytes are a fine hash.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

bool ReplayFilter::CheckAt(std::span<const std::uint8_t, 16> key, Clock::time_point now) {
  Key k;
  std::memcpy(k.data(), key.data(), k.size());
  std::lock_guard lk(mu_);
  if (now - last_swap_ >= interval_) {
    b_ = std::move(a_);
    a_ = {};
    last_swap_ = now;
  }
  if (a_.contains(k) || b_.contains(k)) return false;
  a_.insert(k);
  return true;
}

}  // namespace ze::antireplay
