// Keccak-f[1600] and the sponges built on it: SHA3-256, SHA3-512,
// SHAKE-128 and SHAKE-256, each absorbing and squeezing in pieces.
// OpenSSL 3.0 can squeeze a SHAKE only once, and the lattice schemes and
// the protocols draw from one stream a few bytes at a time, so the sponge
// is kept here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ze::crypto {

void KeccakF1600(std::array<std::uint64_t, 25>& state);

// Absorbs until the first squeeze, which pads with the domain bits; from
// then on it only squeezes (absorbing again is a caller's error).
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}

  void Absorb(std::span<const std::uint8_t> data);
  void Squeeze(std::span<std::uint8_t> out);

 private:
  void Pad();

  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // byte position within the rate, absorbing or squeezing
  std::uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;

  Shake128() : KeccakSponge(kRate, 0x1F) {}
  // Absorbs the whole seed; reading starts at the first output byte.
  explicit Shake128(std::span<const std::uint8_t> seed) : Shake128() { Absorb(seed); }

  void Read(std::span<std::uint8_t> out) { Squeeze(out); }
  std::uint16_t NextUint16BE();
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;

  Shake256() : KeccakSponge(kRate, 0x1F) {}
  explicit Shake256(std::span<const std::uint8_t> seed) : Shake256() { Absorb(seed); }

  void Read(std::span<std::uint8_t> out) { Squeeze(out); }
};

// Fixed-length digests: absorb in pieces, then Final once.
template <std::size_t N>
class Sha3 : private KeccakSponge {
 public:
  static constexpr std::size_t kSize = N;

  Sha3() : KeccakSponge(200 - 2 * N, 0x06) {}
  using KeccakSponge::Absorb;
  std::array<std::uint8_t, N> Final() {
    std::array<std::uint8_t, N> out;
    Squeeze(out);
    return out;
  }
  static std::array<std::uint8_t, N> Hash(std::span<const std::uint8_t> data) {
    Sha3 h;
    h.Absorb(data);
    return h.Final();
  }
};

using Sha3_256 = Sha3<32>;
using Sha3_512 = Sha3<64>;

}  // namespace ze::crypto
