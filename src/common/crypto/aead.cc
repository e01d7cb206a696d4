#include "common/crypto/aead.h"

#include <openssl/evp.h>

#include <vector>

namespace ze::crypto {

namespace {

// Fetched once for the process: the legacy EVP_aes_*() handles make every
// context set-up fetch the implementation again by name, which costs more
// than sealing a short header (once per connection and UDP datagram).
// OpenSSL keeps its state to the end of the process, so these are never
// freed.
const EVP_CIPHER* Fetch(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) Fatal("crypto: AEAD cipher is not available");
  return c;
}

const EVP_CIPHER* CipherOf(AeadKind kind) {
  static const EVP_CIPHER* const kAes128Gcm = Fetch("AES-128-GCM");
  static const EVP_CIPHER* const kAes256Gcm = Fetch("AES-256-GCM");
  static const EVP_CIPHER* const kChaCha20Poly1305 = Fetch("ChaCha20-Poly1305");
  switch (kind) {
    case AeadKind::Aes128Gcm:
      return kAes128Gcm;
    case AeadKind::Aes256Gcm:
      return kAes256Gcm;
    case AeadKind::ChaCha20Poly1305:
      return kChaCha20Poly1305;
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

struct Aead::Impl {
  AeadKind kind;
  std::vector<std::uint8_t> key;
  // Set up lazily: most instances only ever seal or only ever open.
  CtxPtr seal;
  CtxPtr open;

  EVP_CIPHER_CTX* Ready(CtxPtr& slot, bool encrypt) {
    if (slot) return slot.get();
    CtxPtr c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex(c.get(), CipherOf(kind), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
      Fatal("crypto: AEAD cipher is not available");
    }
    slot = std::move(c);
    return slot.get();
  }
};

std::size_t Aead::KeySize(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }

Result<Aead> Aead::New(AeadKind kind, std::span<const std::uint8_t> key) {
  if (key.size() != KeySize(kind)) return Fail(errors::New("crypto: invalid AEAD key length ", key.size()));
  auto impl = std::make_unique<Impl>();
  impl->kind = kind;
  impl->key.assign(key.begin(), key.end());
  return Aead(std::move(impl));
}

Status Aead::SetKey(std::span<const std::uint8_t> key) {
  if (key.size() != KeySize(impl_->kind)) return Fail(errors::New("crypto: invalid AEAD key length ", key.size()));
  impl_->key.assign(key.begin(), key.end());
  // No cipher named: OpenSSL re-keys the context it has instead of making
  // a new one.
  for (CtxPtr* slot : {&impl_->seal, &impl_->open}) {
    if (*slot && EVP_CipherInit_ex(slot->get(), nullptr, nullptr, impl_->key.data(), nullptr, -1) != 1) {
      Fatal("crypto: AEAD cipher is not available");
    }
  }
  return {};
}

Aead::Aead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

void Aead::Seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  EVP_CIPHER_CTX* c = impl_->Ready(impl_->seal, true);
  int len = 0;
  bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 1) == 1;
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  int n = 0;
  if (ok && !plain.empty()) {
    ok = EVP_CipherUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
  }
  int fin = 0;
  ok = ok && EVP_CipherFinal_ex(c, out.data() + n, &fin) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kOverhead), out.data() + plain.size()) == 1;
  if (!ok) Fatal("crypto: AEAD seal failed");
}

bool Aead::Open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kOverhead) return false;
  const std::size_t plain = sealed.size() - kOverhead;
  // The tag is copied first: opening in place may overwrite nothing of it,
  // but OpenSSL wants it set before the final step.
  std::uint8_t tag[kOverhead];
  std::copy_n(sealed.data() + plain, kOverhead, tag);
  EVP_CIPHER_CTX* c = impl_->Ready(impl_->open, false);
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  int n = 0;
  if (plain > 0 && EVP_CipherUpdate(c, out.data(), &n, sealed.data(), static_cast<int>(plain)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kOverhead), tag) != 1) return false;
  int fin = 0;
  return EVP_CipherFinal_ex(c, out.data() + n, &fin) == 1;
}

}  // namespace ze::crypto
