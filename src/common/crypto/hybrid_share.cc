/*
 * Implements the three hybrid key exchanges that pair ML-KEM with X25519, P-256 or P-384 for TLS
 * key shares. FindLayout maps a code point to a constant Layout that fixes the curve, its share
 * and secret sizes, and which half comes first; Split and Join apply that one order to shares and
 * to the combined secret alike. The client calls ClientKey::Generate, sends share(), and later
 * passes the server's share to Finish. The server answers a client share with Respond, which
 * encapsulates, makes a fresh curve key and returns its own share with the secret. The curve half
 * runs on OpenSSL EVP and the ML-KEM half on the mlkem functions.
 */
#include "common/crypto/hybrid_share.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <utility>

namespace ze::crypto::hybrid {

namespace {

// One entry per supported group. The two sizes are the curve share (65 and 97 are 0x04 followed by
// two 32- or 48-byte coordinates) and the agreed secret. Only the X25519 group puts ML-KEM first.
constexpr Layout kLayouts[] = {
    {Group::SecP256r1MlKem768, &mlkem::kMlKem768, NID_X9_62_prime256v1, 65, 32, false},
    {Group::X25519MlKem768, &mlkem::kMlKem768, NID_X25519, 32, 32, true},
    {Group::SecP384r1MlKem1024, &mlkem::kMlKem1024, NID_secp384r1, 97, 48, false},
};

const char* CurveName(int nid) { return nid == NID_secp384r1 ? "P-384" : "P-256"; }

// Returns a null pointer when OpenSSL fails; callers turn that into nothing.
PKeyPtr GenerateEc(const Layout& layout) {
  if (layout.ec_nid == NID_X25519) return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName(layout.ec_nid)));
}

// OpenSSL allocates the encoding, so it is copied into the vector and then freed.
std::vector<std::uint8_t> EcPublic(const PKeyPtr& key) {
  unsigned char* raw = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key.get(), &raw);
  std::vector<std::uint8_t> out(raw, raw + n);
  OPENSSL_free(raw);
  return out;
}

// The peer's public half: a raw X25519 key, or an uncompressed point that
// OpenSSL checks is on the curve.
PKeyPtr EcPeer(const Layout& layout, Bytes pub) {
  if (pub.size() != layout.ec_share_size) return nullptr;
  if (layout.ec_nid == NID_X25519) {
    return PKeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  }
  // Only the uncompressed form with a leading 0x04 is accepted; a compressed point of any other
  // length has already failed the size check.
  if (pub[0] != 0x04) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(CurveName(layout.ec_nid)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(pub.data()), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* peer = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return PKeyPtr(peer);
}

// Fails on an invalid peer and, for X25519, on an all-zero result.
std::optional<std::vector<std::uint8_t>> EcDerive(const Layout& layout, EVP_PKEY* own, Bytes peer_pub) {
  PKeyPtr peer = EcPeer(layout, peer_pub);
  if (!peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  std::vector<std::uint8_t> secret(layout.ec_secret_size);
  std::size_t n = secret.size();
  // The derived length must equal the layout's secret size exactly; a shorter result counts as
  // failure and is not padded.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != secret.size()) {
    return std::nullopt;
  }
  return secret;
}

// kem_size is the encapsulation key size for a client share and the ciphertext size for a server
// share. The whole share must equal it plus the curve share, so trailing or missing bytes are
// refused.
std::optional<Parts> Split(const Layout& layout, Bytes share, std::size_t kem_size) {
  if (share.size() != kem_size + layout.ec_share_size) return std::nullopt;
  if (layout.kem_first) return Parts{share.first(kem_size), share.subspan(kem_size)};
  return Parts{share.subspan(layout.ec_share_size), share.first(layout.ec_share_size)};
}

}  // namespace

const Layout* FindLayout(std::uint16_t group) {
  for (const Layout& l : kLayouts) {
    if (static_cast<std::uint16_t>(l.group) == group) return &l;
  }
  return nullptr;
}

std::optional<Parts> SplitClientShare(const Layout& layout, Bytes share) {
  return Split(layout, share, layout.kem->EncapsKeySize());
}

std::optional<Parts> SplitServerShare(const Layout& layout, Bytes share) {
  return Split(layout, share, layout.kem->CiphertextSize());
}

std::vector<std::uint8_t> Join(const Layout& layout, Bytes kem_part, Bytes ec_part) {
  const Bytes first = layout.kem_first ? kem_part : ec_part;
  const Bytes second = layout.kem_first ? ec_part : kem_part;
  std::vector<std::uint8_t> out(first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

std::optional<ClientKey> ClientKey::Generate(const Layout& layout, PKeyPtr ec_key) {
  ClientKey key;
  key.layout_ = &layout;
  key.ec_ = ec_key ? std::move(ec_key) : GenerateEc(layout);
  if (!key.ec_) return std::nullopt;
  key.kem_ = mlkem::GenerateKey(*layout.kem);
  key.share_ = Join(layout, key.kem_.encaps_key, EcPublic(key.ec_));
  return key;
}

std::optional<std::vector<std::uint8_t>> ClientKey::Finish(Bytes server_share) const {
  auto parts = SplitServerShare(*layout_, server_share);
  if (!parts) return std::nullopt;
  // Decapsulate returns nothing only for a wrong length or a damaged key. A tampered ciphertext
  // yields the rejection key, so it shows up later as mismatched secrets rather than as a failure
  // here.
  auto kem_secret = mlkem::Decapsulate(*layout_->kem, kem_.decaps_key, parts->kem);
  auto ec_secret = EcDerive(*layout_, ec_.get(), parts->ec);
  if (!kem_secret || !ec_secret) return std::nullopt;
  auto secret = Join(*layout_, *kem_secret, *ec_secret);
  OPENSSL_cleanse(kem_secret->data(), kem_secret->size());
  OPENSSL_cleanse(ec_secret->data(), ec_secret->size());
  return secret;
}

// Encapsulation runs first because it performs the modulus check on the client's ML-KEM key. Only
// after that is an ephemeral curve key made and agreed with the client's point.
std::optional<ServerResult> Respond(const Layout& layout, Bytes client_share) {
  auto parts = SplitClientShare(layout, client_share);
  if (!parts) return std::nullopt;
  auto enc = mlkem::Encapsulate(*layout.kem, parts->kem);
  if (!enc) return std::nullopt;
  PKeyPtr own = GenerateEc(layout);
  if (!own) return std::nullopt;
  auto ec_secret = EcDerive(layout, own.get(), parts->ec);
  if (!ec_secret) return std::nullopt;
  ServerResult out{Join(layout, enc->ciphertext, EcPublic(own)), Join(layout, enc->key, *ec_secret)};
  // Join built new vectors for the share and the secret, so these temporaries can be wiped before
  // returning.
  OPENSSL_cleanse(enc->key.data(), enc->key.size());
  OPENSSL_cleanse(ec_secret->data(), ec_secret->size());
  return out;
}

}  // namespace ze::crypto::hybrid
