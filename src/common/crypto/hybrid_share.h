// The hybrid TLS key-exchange groups that pair ML-KEM with X25519 or a
// NIST curve: where each half sits in the key shares and in the shared
// secret, and the exchange itself for the TLS engine (the elliptic-curve
// half on OpenSSL).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/crypto/ml_kem.h"

namespace ze::crypto::hybrid {

using Bytes = std::span<const std::uint8_t>;

enum class Group : std::uint16_t {
  SecP256r1MlKem768 = 4587,
  X25519MlKem768 = 4588,
  SecP384r1MlKem1024 = 4589,
};

struct Layout {
  Group group;
  const mlkem::Params* kem;
  int ec_nid;                  // NID_X25519, NID_X9_62_prime256v1 or NID_secp384r1
  std::size_t ec_share_size;   // raw X25519 key or uncompressed point
  std::size_t ec_secret_size;
  bool kem_first;              // X25519MLKEM768 only; the curve groups put their point first

  std::size_t ClientShareSize() const { return kem->EncapsKeySize() + ec_share_size; }
  std::size_t ServerShareSize() const { return kem->CiphertextSize() + ec_share_size; }
  std::size_t SecretSize() const { return sizeof(mlkem::SharedKey) + ec_secret_size; }
};

// Nothing for a code point that is not one of the hybrid groups.
const Layout* FindLayout(std::uint16_t group);

struct Parts {
  Bytes kem;
  Bytes ec;
};

// The halves of a received share; nothing when its length does not fit.
std::optional<Parts> SplitClientShare(const Layout& layout, Bytes share);
std::optional<Parts> SplitServerShare(const Layout& layout, Bytes share);
// A share or a secret from its halves, in the group's order.
std::vector<std::uint8_t> Join(const Layout& layout, Bytes kem_part, Bytes ec_part);

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The client's side: its key share and the private halves behind it.
class ClientKey {
 public:
  // A fresh key pair for each half; `ec_key`, when given, is used as the
  // curve half instead (a key of the group's curve, which a hello may
  // share with its plain X25519 or curve key share).
  static std::optional<ClientKey> Generate(const Layout& layout, PKeyPtr ec_key = nullptr);

  const Layout& layout() const { return *layout_; }
  Bytes share() const { return share_; }
  // The elliptic-curve private key (REALITY derives its key from the
  // X25519 half) and the ML-KEM decapsulation key.
  EVP_PKEY* ec_key() const { return ec_.get(); }
  Bytes decaps_key() const { return kem_.decaps_key; }

  // The combined secret from the server's share; nothing when the share
  // is malformed or the curve agreement fails.
  std::optional<std::vector<std::uint8_t>> Finish(Bytes server_share) const;

 private:
  ClientKey() = default;

  const Layout* layout_ = nullptr;
  mlkem::KeyPair kem_;
  PKeyPtr ec_;
  std::vector<std::uint8_t> share_;
};

struct ServerResult {
  std::vector<std::uint8_t> share;
  std::vector<std::uint8_t> secret;
};

// The server's side: encapsulates to the client's key, agrees on the
// curve, and returns its share with the combined secret. Nothing when the
// client's share is malformed (length, ML-KEM modulus check, point).
std::optional<ServerResult> Respond(const Layout& layout, Bytes client_share);

}  // namespace ze::crypto::hybrid
