// SHAKE-128 read as an endless stream: protocols draw a few bytes at a time
// from one seeded stream (chunk-size masks, padding lengths). OpenSSL 3.0
// can squeeze a SHAKE only once, so the sponge is kept here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ze::crypto {

class Shake128 {
 public:
  static constexpr std::size_t kRate = 168;

  // Absorbs the whole seed; reading starts at the first output byte.
  explicit Shake128(std::span<const std::uint8_t> seed);

  void Read(std::span<std::uint8_t> out);
  std::uint16_t NextUint16BE();

 private:
  void Permute();

  std::array<std::uint64_t, 25> state_{};
  std::array<std::uint8_t, kRate> block_{};
  std::size_t offset_ = kRate;
};

}  // namespace ze::crypto
