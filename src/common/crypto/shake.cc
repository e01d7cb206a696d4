#include "common/crypto/shake.h"

#include <bit>
#include <cstring>

namespace ze::crypto {

namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull,
    0x000000000000808Bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008Aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000Aull,
    0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

constexpr std::array<int, 24> kRotations = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kLanes = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                        15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

void KeccakF1600(std::array<std::uint64_t, 25>& a) {
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    std::uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kLanes[i];
      const std::uint64_t next = a[j];
      a[j] = std::rotl(t, kRotations[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      std::uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

// Lanes are little-endian on the wire.
void XorIntoState(std::array<std::uint64_t, 25>& state, const std::uint8_t* block) {
  for (std::size_t i = 0; i < Shake128::kRate / 8; ++i) {
    std::uint64_t lane = 0;
    for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + b];
    state[i] ^= lane;
  }
}

}  // namespace

Shake128::Shake128(std::span<const std::uint8_t> seed) {
  std::size_t off = 0;
  while (seed.size() - off >= kRate) {
    XorIntoState(state_, seed.data() + off);
    KeccakF1600(state_);
    off += kRate;
  }
  std::array<std::uint8_t, kRate> last{};
  if (seed.size() > off) std::memcpy(last.data(), seed.data() + off, seed.size() - off);
  // The SHAKE domain bits and the first padding bit, then the last one.
  last[seed.size() - off] ^= 0x1F;
  last[kRate - 1] ^= 0x80;
  XorIntoState(state_, last.data());
}

void Shake128::Permute() {
  KeccakF1600(state_);
  for (std::size_t i = 0; i < kRate / 8; ++i) {
    for (int b = 0; b < 8; ++b) block_[i * 8 + b] = static_cast<std::uint8_t>(state_[i] >> (8 * b));
  }
  offset_ = 0;
}

void Shake128::Read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset_ == kRate) Permute();
    const std::size_t n = std::min(out.size() - done, kRate - offset_);
    std::memcpy(out.data() + done, block_.data() + offset_, n);
    offset_ += n;
    done += n;
  }
}

std::uint16_t Shake128::NextUint16BE() {
  std::uint8_t b[2];
  Read(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace ze::crypto
