// XChaCha20-Poly1305 (the IETF construction with a 24-byte nonce), from
// libsodium: OpenSSL has no extended-nonce ChaCha. Same shape as Aead, but
// the nonce is twice as long, so it is a type of its own rather than a kind.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/errors/errors.h"

namespace ze::crypto {

class XChaCha20Poly1305 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 24;
  static constexpr std::size_t kOverhead = 16;

  // Fails when the key is not 32 bytes.
  static Result<XChaCha20Poly1305> New(std::span<const std::uint8_t> key);

  // Writes plain.size() + kOverhead bytes to out; in place allowed.
  void Seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
            std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) const;
  // Writes sealed.size() - kOverhead bytes to out (in place allowed); false
  // when the input is shorter than a tag or does not authenticate.
  [[nodiscard]] bool Open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) const;

 private:
  std::array<std::uint8_t, kKeySize> key_{};
};

}  // namespace ze::crypto
