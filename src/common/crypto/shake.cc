#include "common/crypto/shake.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace ze::crypto {

// The state is read and written as bytes in place, which is its wire
// order only where lanes are little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull,
    0x000000000000808Bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008Aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000Aull,
    0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

// Rho's rotation of each lane, and where pi moves it: lane (x, y) goes
// to (y, 2x + 3y), both walked from (1, 0) as the standard defines them.
constexpr auto kRho = [] {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}();
constexpr auto kPi = [] {
  std::array<int, 25> to{};
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) to[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  }
  return to;
}();

}  // namespace

// Written as plain loops over constant tables; full unrolling lets the
// compiler keep the lanes in registers, which makes it several times faster.
void KeccakF1600(std::array<std::uint64_t, 25>& state) {
  std::uint64_t a[25], b[25], c[5];
  std::memcpy(a, state.data(), sizeof(a));
  for (std::uint64_t rc : kRoundConstants) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const std::uint64_t d = c[(i % 5 + 4) % 5] ^ std::rotl(c[(i % 5 + 1) % 5], 1);
      b[kPi[i]] = std::rotl(a[i] ^ d, kRho[i]);
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int row = i - i % 5;
      a[i] = b[i] ^ (~b[row + (i + 1) % 5] & b[row + (i + 2) % 5]);
    }
    a[0] ^= rc;
  }
  std::memcpy(state.data(), a, sizeof(a));
}

void KeccakSponge::Absorb(std::span<const std::uint8_t> data) {
  assert(!squeezing_);
  auto* bytes = reinterpret_cast<std::uint8_t*>(state_.data());
  std::size_t i = 0;
  // Bytes up to the end of a block already begun, then whole blocks a lane
  // at a time, then what is left.
  for (; i < data.size() && pos_ != 0; ++i) {
    bytes[pos_++] ^= data[i];
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
  for (; data.size() - i >= rate_; i += rate_) {
    for (std::size_t lane = 0; lane < rate_ / 8; ++lane) {
      std::uint64_t v;
      std::memcpy(&v, data.data() + i + 8 * lane, 8);
      state_[lane] ^= v;
    }
    KeccakF1600(state_);
  }
  for (; i < data.size(); ++i) bytes[pos_++] ^= data[i];
}

void KeccakSponge::Pad() {
  auto* bytes = reinterpret_cast<std::uint8_t*>(state_.data());
  // The domain bits with the first padding bit, then the last one.
  bytes[pos_] ^= domain_;
  bytes[rate_ - 1] ^= 0x80;
  squeezing_ = true;
  pos_ = rate_;
}

void KeccakSponge::Squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) Pad();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(state_.data());
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    const std::size_t n = std::min(out.size() - done, rate_ - pos_);
    std::memcpy(out.data() + done, bytes + pos_, n);
    pos_ += n;
    done += n;
  }
}

std::uint16_t Shake128::NextUint16BE() {
  std::uint8_t b[2];
  Read(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace ze::crypto
