// Key derivation, authentication ids and the sealing of VMess headers.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "common/crypto/aead.h"
#include "common/crypto/hash.h"
#include "proxy/vmess/vmess.h"

namespace ze::vmess {

namespace {

// Block length of each level's HMAC, matching SHA-256's 64-byte block; every key is padded or
// hashed to exactly this size.
constexpr std::size_t kBlock = 64;

// The hash of level `path.size()`: HMAC keyed with the last element over
// the level below, down to HMAC-SHA256 keyed with the fixed label.
std::array<std::uint8_t, 32> Level(std::span<const Bytes> path, Bytes msg) {
  // With no path left, the recursion ends in HMAC-SHA256 keyed with the fixed label, so every
  // derived value depends on that label.
  if (path.empty()) return crypto::HmacSha256(crypto::AsBytes("VMess AEAD KDF"), msg);
  const Bytes key = path.back();
  // Each level is an HMAC that uses the level below as its hash function. It calls Level(below, …)
  // twice, or three times for a long key, so a path of n elements costs about 2^n base HMACs, for
  // example eight for the three-element header paths.
  const std::span<const Bytes> below = path.first(path.size() - 1);
  std::array<std::uint8_t, kBlock> k{};
  // A key over 64 bytes is first hashed by the level below into 32 bytes; shorter keys are copied
  // and zero-padded to the block.
  if (key.size() > kBlock) {
    const auto digest = Level(below, key);
    std::memcpy(k.data(), digest.data(), digest.size());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::vector<std::uint8_t> inner(kBlock + msg.size());
  // HMAC inner pad: the key XOR 0x36, followed by the message, is hashed by the level below.
  for (std::size_t i = 0; i < kBlock; ++i) inner[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
  if (!msg.empty()) std::memcpy(inner.data() + kBlock, msg.data(), msg.size());
  const auto inner_sum = Level(below, inner);
  std::array<std::uint8_t, kBlock + 32> outer{};
  // HMAC outer pad: the key XOR 0x5C, followed by the 32-byte inner digest; its hash by the level
  // below is this level's result.
  for (std::size_t i = 0; i < kBlock; ++i) outer[i] = static_cast<std::uint8_t>(k[i] ^ 0x5C);
  std::memcpy(outer.data() + kBlock, inner_sum.data(), inner_sum.size());
  return Level(below, outer);
}

// Takes the first 12 bytes of a 32-byte derivation as an AES-GCM nonce.
std::array<std::uint8_t, 12> Nonce12(const std::array<std::uint8_t, 32>& k) {
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data(), k.data(), n.size());
  return n;
}

crypto::Aead Aes128Gcm(const Key16& key) {
  auto aead = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, key);
  return std::move(*aead);
}

}  // namespace

// `key` is the message being hashed; the path elements are the HMAC keys, the first innermost and
// the last outermost. For example, KDF(k, {"L"}) is HMAC keyed with "L" over k, whose hash is
// HMAC-SHA256 keyed with the fixed label.
std::array<std::uint8_t, 32> KDF(Bytes key, std::initializer_list<Bytes> path) {
  return Level(std::span<const Bytes>(path.begin(), path.size()), key);
}

// Keeps the first 16 bytes of the 32-byte derivation, the length of an AES-128 key.
Key16 KDF16(Bytes key, std::initializer_list<Bytes> path) {
  const auto full = KDF(key, path);
  Key16 out{};
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

// MD5 of the 16 id bytes followed by the 36 characters of a fixed salt, 52 bytes in all.
Key16 CommandKey(const uuid::UUID& id) {
  static constexpr std::string_view kSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  std::array<std::uint8_t, 16 + kSalt.size()> in{};
  std::memcpy(in.data(), id.Bytes().data(), 16);
  std::memcpy(in.data() + 16, kSalt.data(), kSalt.size());
  return crypto::Md5(in);
}

// Declared ahead so that CreateAuthID, which comes before the definition, can call it.
Key16 EncryptBlock(const Key16& key, const Key16& block);

// The plaintext is one AES block: an 8-byte big-endian time, the 4 random bytes, then the
// big-endian CRC32 of those 12 bytes. It is encrypted under a key derived from cmd_key with the
// "AES Auth ID Encryption" label.
Key16 CreateAuthID(const Key16& cmd_key, std::int64_t unix_time, std::span<const std::uint8_t, 4> random) {
  Key16 plain{};
  // A negative time keeps its two's-complement bit pattern; for time 1, the first eight bytes are
  // seven zeros and then 0x01.
  const auto t = static_cast<std::uint64_t>(unix_time);
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  std::memcpy(plain.data() + 8, random.data(), 4);
  const std::uint32_t crc = crypto::Crc32(std::span<const std::uint8_t>(plain.data(), 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return EncryptBlock(KDF16(cmd_key, {crypto::AsBytes("AES Auth ID Encryption")}), plain);
}

// One AES-128 block; the id of a request is encrypted once per connection.
Key16 EncryptBlock(const Key16& key, const Key16& block) {
  Key16 out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // ECB with padding off encrypts exactly one 16-byte block. Any failing step, or output other
  // than 16 bytes, ends the process instead of returning an error.
  const bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                  EVP_EncryptUpdate(c, out.data(), &n, block.data(), static_cast<int>(block.size())) == 1 && n == 16;
  // The context is freed before the result is checked, so neither path keeps it.
  EVP_CIPHER_CTX_free(c);
  if (!ok) Fatal("vmess: AES-128 is not available");
  return out;
}

// Output is auth_id (16), the sealed 2-byte length with its tag (18), the 8-byte nonce, then the
// sealed plaintext with its tag. A 60-byte plaintext gives 16+18+8+60+16 = 118 bytes. Both seals
// take auth_id as associated data, and their keys and nonces derive from cmd_key over the path
// {label, auth_id, nonce}.
std::string SealRequestHeader(const Key16& cmd_key, Bytes plaintext, const Key16& auth_id,
                              std::span<const std::uint8_t, 8> nonce) {
  const Bytes id(auth_id);
  const Bytes n(nonce);
  std::string out(16 + 18 + 8 + plaintext.size() + 16, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  std::memcpy(p, auth_id.data(), 16);
  // Big-endian length; a 300-byte plaintext gives {0x01, 0x2C}.
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(plaintext.size() >> 8),
                               static_cast<std::uint8_t>(plaintext.size())};
  {
    auto aead = Aes128Gcm(KDF16(cmd_key, {crypto::AsBytes("VMess Header AEAD Key_Length"), id, n}));
    const auto iv = Nonce12(KDF(cmd_key, {crypto::AsBytes("VMess Header AEAD Nonce_Length"), id, n}));
    // The sealed length and its tag are written straight into output bytes 16 to 33.
    aead.Seal(iv, id, len, {p + 16, 18});
  }
  std::memcpy(p + 34, nonce.data(), 8);
  {
    auto aead = Aes128Gcm(KDF16(cmd_key, {crypto::AsBytes("VMess Header AEAD Key"), id, n}));
    const auto iv = Nonce12(KDF(cmd_key, {crypto::AsBytes("VMess Header AEAD Nonce"), id, n}));
    // Ciphertext and tag are written in place after the nonce, at offset 42.
    aead.Seal(iv, id, plaintext, {p + 42, plaintext.size() + 16});
  }
  return out;
}

// Always 38 bytes: the sealed length {0, 4} with its tag (18), then the sealed header {v, 0, 0, 0}
// with its tag (20). Keys derive from response_key and nonces from response_iv, each over a single
// label, with no associated data.
std::string SealResponseHeader(const Key16& response_key, const Key16& response_iv, std::uint8_t v) {
  const std::uint8_t header[4] = {v, 0, 0, 0};
  std::string out(18 + sizeof(header) + 16, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  const std::uint8_t len[2] = {0, sizeof(header)};
  {
    auto aead = Aes128Gcm(KDF16(response_key, {crypto::AsBytes("AEAD Resp Header Len Key")}));
    const auto iv = Nonce12(KDF(response_iv, {crypto::AsBytes("AEAD Resp Header Len IV")}));
    aead.Seal(iv, {}, len, {p, 18});
  }
  {
    auto aead = Aes128Gcm(KDF16(response_key, {crypto::AsBytes("AEAD Resp Header Key")}));
    const auto iv = Nonce12(KDF(response_iv, {crypto::AsBytes("AEAD Resp Header IV")}));
    aead.Seal(iv, {}, header, {p + 18, sizeof(header) + 16});
  }
  return out;
}

// First 16 bytes of SHA-256. Sessions apply it to the request key to get the response key, and to
// the request IV to get the response IV.
Key16 ResponseKeyOf(const Key16& request_key) {
  const auto sum = crypto::Sha256(request_key);
  Key16 out{};
  std::memcpy(out.data(), sum.data(), out.size());
  return out;
}

}  // namespace ze::vmess
