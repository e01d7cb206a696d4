// ML-KEM (FIPS 203): the lattice key encapsulation the TLS key shares
// carry beside X25519 or an elliptic curve. Keys and ciphertexts are the
// standard's byte strings; the parameter set travels as a value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace ze::crypto::mlkem {

struct Params {
  int k;
  int eta1;
  int eta2;
  int du;
  int dv;

  constexpr std::size_t EncapsKeySize() const { return 384 * k + 32; }
  constexpr std::size_t DecapsKeySize() const { return 768 * k + 96; }
  constexpr std::size_t CiphertextSize() const { return 32 * (du * k + dv); }
};

inline constexpr Params kMlKem512{2, 3, 2, 10, 4};
inline constexpr Params kMlKem768{3, 2, 2, 10, 4};
inline constexpr Params kMlKem1024{4, 2, 2, 11, 5};

using Seed = std::span<const std::uint8_t, 32>;
using SharedKey = std::array<std::uint8_t, 32>;

struct KeyPair {
  std::vector<std::uint8_t> encaps_key;
  std::vector<std::uint8_t> decaps_key;  // secret
};

struct Encapsulation {
  std::vector<std::uint8_t> ciphertext;
  SharedKey key;
};

// Deterministic key generation from the two 32-byte seeds d and z.
KeyPair KeyGen(const Params& p, Seed d, Seed z);
KeyPair GenerateKey(const Params& p);

// The length and modulus checks an encapsulation key must pass.
bool CheckEncapsKey(const Params& p, std::span<const std::uint8_t> ek);

// Nothing when the key fails CheckEncapsKey. `m` is the message drawn from
// the random source when not given (given only by known-answer tests).
std::optional<Encapsulation> Encapsulate(const Params& p, std::span<const std::uint8_t> ek,
                                         std::optional<Seed> m = std::nullopt);

// Nothing only when the key or the ciphertext has the wrong length or the
// key's embedded hash does not match; a ciphertext that does not decrypt
// yields the implicit-rejection key, indistinguishable from a real one.
std::optional<SharedKey> Decapsulate(const Params& p, std::span<const std::uint8_t> dk,
                                     std::span<const std::uint8_t> ct);

namespace detail {
// SampleNTT over any byte stream, so that tests can feed it long runs of
// rejected samples.
void SampleNtt(const std::function<void(std::span<std::uint8_t>)>& read, std::span<std::uint16_t, 256> out);
}  // namespace detail

}  // namespace ze::crypto::mlkem
