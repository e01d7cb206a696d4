/*
 * Builds protected QUIC client Initial packets for tests. ClientInitialKeys turns the destination
 * connection ID into a packet key, IV and header protection key by way of Hkdf and ExpandLabel.
 * SealInitial lays out the long header, encrypts the padded frames with AES-128-GCM using that
 * header as associated data, and appends the tag. It then masks the first byte and the packet
 * number with one AES-ECB block made from a sample of the ciphertext. AppendVarint and CryptoFrame
 * produce the varint header fields and the frames that callers place in the plaintext.
 */
#include "sniff/quic_seal.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ze::test::sniff {
namespace {

// Runs OpenSSL's HKDF with SHA-256 in the given mode, extract only or expand only. An empty salt
// or info is left out of the parameter list rather than passed with length zero. The parameters
// point into mode, digest and the spans, so all of them must stay alive until EVP_KDF_derive
// returns. Throws on failure.
std::vector<std::uint8_t> Hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::size_t out_len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode));
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                     key.size()));
  if (!salt.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                       salt.size()));
  }
  if (!info.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                       info.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  std::vector<std::uint8_t> out(out_len);
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) throw std::runtime_error("HKDF failed");
  return out;
}

// TLS 1.3 HKDF-Expand-Label. The info is the output length as two bytes, then the length of "tls13
// " + label as one byte, then that text, then a zero-length context. For "quic key" with len 16
// this gives 00 10, then 0e (6 + 8 = 14), then the 14 text bytes, then 00.
std::vector<std::uint8_t> ExpandLabel(std::span<const std::uint8_t> secret, const std::string& label,
                                      std::size_t len) {
  std::string full = "tls13 " + label;
  std::vector<std::uint8_t> info = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
                                    static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, info, len);
}

// Encrypts in a single update with padding off and no IV, and keeps only the bytes that
// EncryptUpdate reports. With ECB and a 16-byte input this is one whole block, which SealInitial
// uses as its mask. The extra 16 bytes of capacity leave room for a block beyond the input.
std::vector<std::uint8_t> Cipher(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(in.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

InitialKeys ClientInitialKeys(std::uint32_t version, std::span<const std::uint8_t> dcid) {
  static const std::uint8_t kV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  static const std::uint8_t kDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                          0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
  // Version 1 takes kV1; every other version takes kDraft29, including 0xff00001d in the tests.
  std::span<const std::uint8_t> salt = version == 1 ? std::span<const std::uint8_t>(kV1)
                                                    : std::span<const std::uint8_t>(kDraft29);
  static const std::uint8_t kEmpty = 0;
  // An empty connection ID still gives HKDF a non-null pointer, with length zero.
  std::span<const std::uint8_t> ikm = dcid.empty() ? std::span<const std::uint8_t>(&kEmpty, 0) : dcid;
  // Extract yields the 32-byte initial secret. The client secret is expanded from it, and the
  // three keys are expanded from the client secret at the sizes AES-128-GCM needs: 16, 12 and 16
  // bytes.
  auto initial = Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, 32);
  auto client = ExpandLabel(initial, "client in", 32);
  return {ExpandLabel(client, "quic key", 16), ExpandLabel(client, "quic iv", 12), ExpandLabel(client, "quic hp", 16)};
}

// Writes v big-endian in size bytes, with log2 of the size in the top two bits of the first byte.
// For v = 300 and size 0: 300 ≥ 64 picks 2 bytes with prefix 1, giving 0x41 0x2c. A nonzero size
// forces that width.
void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t v, int size) {
  if (size == 0) size = v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
  int prefix = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
  for (int i = size - 1; i >= 0; --i) {
    std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * i));
    if (i == size - 1) b = static_cast<std::uint8_t>((b & 0x3f) | prefix << 6);
    out.push_back(b);
  }
}

// Frame type 0x06, then the offset and the data length as shortest varints, then the data itself.
std::vector<std::uint8_t> CryptoFrame(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> f = {0x06};
  AppendVarint(f, offset);
  AppendVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

std::vector<std::uint8_t> SealInitial(const InitialFields& fields) {
  std::vector<std::uint8_t> payload = fields.frames;
  // The padding bytes are zeros, which a parser reads as PADDING frames.
  if (payload.size() < fields.min_payload) payload.resize(fields.min_payload, 0);
  const std::size_t pn_len = static_cast<std::size_t>(fields.packet_number_len);

  // Long-header and fixed bits are set, the packet type is Initial (0) and the reserved bits are
  // zero. The low two bits hold the packet number length minus one, so packet_number_len must lie
  // in 1..4.
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(0xc0 | (pn_len - 1)),
                                 static_cast<std::uint8_t>(fields.version >> 24),
                                 static_cast<std::uint8_t>(fields.version >> 16),
                                 static_cast<std::uint8_t>(fields.version >> 8), static_cast<std::uint8_t>(fields.version)};
  p.push_back(static_cast<std::uint8_t>(fields.dcid.size()));
  p.insert(p.end(), fields.dcid.begin(), fields.dcid.end());
  p.push_back(static_cast<std::uint8_t>(fields.scid.size()));
  p.insert(p.end(), fields.scid.begin(), fields.scid.end());
  AppendVarint(p, 0);                                  // token length
  // Covers packet number, payload and the 16-byte tag. Forcing two bytes keeps the header size
  // independent of the value, for lengths up to 16383.
  AppendVarint(p, pn_len + payload.size() + 16, 2);  // length
  // The bytes up to here plus the packet number are both the GCM associated data and the part that
  // header protection later changes.
  std::size_t pn_offset = p.size();
  for (std::size_t i = 0; i < pn_len; ++i) {
    p.push_back(static_cast<std::uint8_t>(fields.packet_number >> (8 * (pn_len - 1 - i))));
  }

  InitialKeys keys = ClientInitialKeys(fields.version, fields.dcid);
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), keys.iv.data(), 12);
  // The nonce is the IV with the packet number XORed big-endian into its last eight bytes. For
  // packet number 2, only the final byte changes, by XOR 0x02.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(std::uint64_t{fields.packet_number} >> (8 * i));

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> sealed(payload.size());
  std::array<std::uint8_t, 16> tag{};
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data());
  // A null output buffer makes this update associated data, namely the whole unprotected header.
  EVP_EncryptUpdate(ctx, nullptr, &n, p.data(), static_cast<int>(p.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(ctx, tag.data(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  p.insert(p.end(), sealed.begin(), sealed.end());
  p.insert(p.end(), tag.begin(), tag.end());

  // The sample always starts four bytes past the start of the packet number, whatever its length,
  // and spans 16 bytes. The packet must therefore reach pn_offset + 20.
  std::span<const std::uint8_t> sample(p.data() + pn_offset + 4, 16);
  auto mask = Cipher(EVP_aes_128_ecb(), keys.hp, sample);
  // Long header, so only the low four bits of the first byte are masked, which hides the packet
  // number length. Each packet number byte then takes the next mask byte.
  p[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < pn_len; ++i) p[pn_offset + i] ^= mask[1 + i];
  return p;
}

}  // namespace ze::test::sniff
