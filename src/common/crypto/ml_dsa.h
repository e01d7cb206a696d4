// ML-DSA (FIPS 204): the lattice signature REALITY's temporary
// certificates may carry. Keys and signatures are the standard's byte
// strings; the parameter set travels as a value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ze::crypto::mldsa {

struct Params {
  int k;
  int l;
  int eta;
  int tau;
  int lambda;          // collision strength in bits; the challenge seed is lambda/4 bytes
  std::int32_t gamma1;
  std::int32_t gamma2;
  int omega;

  constexpr int Beta() const { return tau * eta; }
  constexpr int EtaBits() const { return eta == 2 ? 3 : 4; }
  constexpr int ZBits() const { return gamma1 == (1 << 17) ? 18 : 20; }
  constexpr std::size_t ChallengeSize() const { return static_cast<std::size_t>(lambda / 4); }
  constexpr std::size_t PublicKeySize() const { return 32 + 320 * static_cast<std::size_t>(k); }
  constexpr std::size_t SecretKeySize() const {
    return 128 + 32 * static_cast<std::size_t>((k + l) * EtaBits() + 13 * k);
  }
  constexpr std::size_t SignatureSize() const {
    return ChallengeSize() + 32 * static_cast<std::size_t>(l * ZBits()) + static_cast<std::size_t>(omega + k);
  }
};

inline constexpr std::int32_t kQ = 8380417;
inline constexpr Params kMlDsa44{4, 4, 2, 39, 128, 1 << 17, (kQ - 1) / 88, 80};
inline constexpr Params kMlDsa65{6, 5, 4, 49, 192, 1 << 19, (kQ - 1) / 32, 55};
inline constexpr Params kMlDsa87{8, 7, 2, 60, 256, 1 << 19, (kQ - 1) / 32, 75};

using Seed = std::span<const std::uint8_t, 32>;

struct KeyPair {
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> secret_key;
};

KeyPair KeyGen(const Params& p, Seed seed);

// Pure ML-DSA over `message` with the context string `context` (at most
// 255 bytes). Nothing when the context is too long or the secret key has
// the wrong length. The hedged form mixes fresh randomness into the
// signature; the deterministic one gives the same bytes every time.
std::optional<std::vector<std::uint8_t>> Sign(const Params& p, std::span<const std::uint8_t> secret_key,
                                              std::span<const std::uint8_t> message,
                                              std::span<const std::uint8_t> context = {});
std::optional<std::vector<std::uint8_t>> SignDeterministic(const Params& p, std::span<const std::uint8_t> secret_key,
                                                           std::span<const std::uint8_t> message,
                                                           std::span<const std::uint8_t> context = {});

// False for any malformed key or signature as well as a wrong one.
bool Verify(const Params& p, std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context = {});

namespace detail {
// The field helpers, on r in [0, q): (r1, r0) with r0 centred.
std::pair<std::int32_t, std::int32_t> Power2Round(std::int32_t r);
std::pair<std::int32_t, std::int32_t> Decompose(std::int32_t r, std::int32_t gamma2);
std::int32_t UseHint(bool hint, std::int32_t r, std::int32_t gamma2);
}  // namespace detail

}  // namespace ze::crypto::mldsa
