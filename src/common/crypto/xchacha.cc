/*
 * Wraps libsodium's IETF XChaCha20-Poly1305 behind a 32-byte key that New checks and copies into
 * the object. New also starts libsodium once per process, before any Seal or Open can reach it.
 * Seal and Open hand the caller's buffers straight to libsodium: a failed seal stops the process,
 * while a failed open only returns false.
 */
#include "common/crypto/xchacha.h"

#include <sodium.h>

#include <mutex>

namespace ze::crypto {

namespace {

// call_once lets several threads make their first cipher at once and still run sodium_init a
// single time.
void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) Fatal("crypto: libsodium failed to initialise");
  });
}

}  // namespace

Result<XChaCha20Poly1305> XChaCha20Poly1305::New(std::span<const std::uint8_t> key) {
  if (key.size() != kKeySize) return Fail(errors::New("crypto: invalid XChaCha20-Poly1305 key length ", key.size()));
  InitSodium();
  XChaCha20Poly1305 c;
  std::copy(key.begin(), key.end(), c.key_.begin());
  return c;
}

void XChaCha20Poly1305::Seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) const {
  unsigned long long n = 0;
  // An empty associated-data span is passed as a null pointer with length zero.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plain.data(), plain.size(),
                                                 ad.empty() ? nullptr : ad.data(), ad.size(), nullptr, nonce.data(),
                                                 key_.data()) != 0) {
    Fatal("crypto: XChaCha20-Poly1305 seal failed");
  }
}

bool XChaCha20Poly1305::Open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) const {
  // Input shorter than the 16-byte tag is turned away here, before libsodium sees it.
  if (sealed.size() < kOverhead) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(),
                                                    ad.empty() ? nullptr : ad.data(), ad.size(), nonce.data(),
                                                    key_.data()) == 0;
}

}  // namespace ze::crypto
