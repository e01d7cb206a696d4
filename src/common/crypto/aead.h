// The AEAD ciphers the proxy protocols seal their chunks with, over
// OpenSSL: the key is set up once per instance, each operation only sets
// the nonce. Not thread-safe: one instance serves one direction of one
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/errors/errors.h"

namespace ze::crypto {

enum class AeadKind : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

class Aead {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kOverhead = 16;

  // Fails when the key's length does not fit the kind.
  static Result<Aead> New(AeadKind kind, std::span<const std::uint8_t> key);
  static std::size_t KeySize(AeadKind kind);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Replaces the key, keeping the cipher contexts: for protocols whose
  // every packet has its own key, one instance per thread re-keyed costs
  // far less than one instance per packet. Fails as New does.
  Status SetKey(std::span<const std::uint8_t> key);

  // Writes plain.size() + kOverhead bytes to out; in place when out starts
  // where plain does.
  void Seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
            std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
  // Writes sealed.size() - kOverhead bytes to out (in place allowed); false
  // when the input is shorter than a tag or does not authenticate.
  [[nodiscard]] bool Open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

 private:
  struct Impl;
  explicit Aead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ze::crypto
