// A filter of recently seen keys (authentication ids, salts): two sets that
// swap every interval, so a key is remembered for between one and two
// intervals, and memory stays bounded by what arrives in two intervals.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>

namespace ze::antireplay {

class ReplayFilter {
 public:
  using Key = std::array<std::uint8_t, 16>;
  using Clock = std::chrono::steady_clock;

  explicit ReplayFilter(std::chrono::seconds interval) : interval_(interval), last_swap_(Clock::now()) {}

  // True the first time a key is seen; false for a replay.
  bool Check(std::span<const std::uint8_t, 16> key) { return CheckAt(key, Clock::now()); }
  bool CheckAt(std::span<const std::uint8_t, 16> key, Clock::time_point now);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::mutex mu_;
  std::chrono::seconds interval_;
  Clock::time_point last_swap_;
  std::unordered_set<Key, KeyHash> a_;
  std::unordered_set<Key, KeyHash> b_;
};

}  // namespace ze::antireplay
