// BLAKE3's key derivation mode against b3sum --derive-key (the published
// test-vector context over the 0..250 byte pattern, 64 bytes of output),
// and XChaCha20-Poly1305 against python3-nacl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/blake3.h"
#include "common/crypto/xchacha.h"

namespace ze {
namespace {

// Two lowercase digits per byte, high nibble first: 0x4f gives "4f".
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Byte i is (start + i) mod 251, so the values run 0..250 and wrap; Pattern(24, 100) gives
// 100..123.
std::vector<std::uint8_t> Pattern(std::size_t n, int start = 0) {
  std::vector<std::uint8_t> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>((start + i) % 251);
  return in;
}

TEST(Blake3DeriveKey, MatchesB3sum) {
  struct Case {
    std::size_t len;
    const char* out;
  };
  // Input lengths sit around the 1024-byte BLAKE3 chunk boundary and span several chunks, so
  // single-chunk and tree hashing are both exercised.
  const Case cases[] = {
      {0, "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bddd573c098c3f17361f1f206b8cad9d088aa4"},
      {1, "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f535361caefca0b5d8c4746441c576171119331589"},
      {64, "a5c4a7053fa86b64746d4bb688d06ad1f02a18fce9afd3e818fefaa7126bf73e9b9493a9befebe0bf0c9509fb3105cfa0e262cde141aa8e3f2c2f77890bb64a4"},
      {1023, "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea59c413264404661e9e4d955409dfe4ad3aa487871bcd454ed12abfe2c2b1eb775"},
      {1024, "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb391e90d5c8eccdef4ae2a264bce9e612ba15e2bc9d654af148"},
      {1025, "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e2123bc835b408b067d88f96addb550d96b6852"},
      {2049, "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b046b60f6a263616f33ca464bd78d79fa18200d06c7fc9bff"},
      {5000, "0a1cafd7b26d6de6b85fd0aa7e6c8c12da6bcc602bbd8907896e91bba35952ece483543866c8f4290e614c01726418ac59e3ddf4e321c2085b32ccd34bb07034"},
  };
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(64);
    // The output length comes from the span's size, here 64 bytes.
    crypto::Blake3DeriveKey(context, Pattern(c.len), out);
    EXPECT_EQ(Hex(out), c.out) << c.len;
    // Shorter output is the prefix of longer output.
    std::vector<std::uint8_t> short_out(16);
    crypto::Blake3DeriveKey(context, Pattern(c.len), short_out);
    // 16 output bytes are 32 hex digits, so the short result must equal the first 32 characters of
    // the long one.
    EXPECT_EQ(Hex(short_out), std::string(c.out).substr(0, 32)) << c.len;
  }
}

TEST(XChaCha20Poly1305, MatchesNaclAndRejectsTampering) {
  const auto key = Pattern(32);
  const auto nonce_bytes = Pattern(24, 100);
  // XChaCha20 takes a 24-byte nonce, so the 24 pattern bytes fill it exactly.
  std::array<std::uint8_t, 24> nonce;
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const std::string msg = "the quick brown fox jumps over the lazy dog";
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
  const std::string ad_text = "header";
  const std::span<const std::uint8_t> ad(reinterpret_cast<const std::uint8_t*>(ad_text.data()), ad_text.size());

  auto aead = crypto::XChaCha20Poly1305::New(key);
  ASSERT_TRUE(aead);
  // The sealed output is the ciphertext followed by the 16-byte Poly1305 tag.
  std::vector<std::uint8_t> sealed(msg.size() + 16);
  aead->Seal(nonce, ad, plain, sealed);
  EXPECT_EQ(Hex(sealed),
            "081b9c908e5be0e1ec10ff4dc918d3e93dd42a518e59a7c0ff750bd14e2c5864c36363124dcc8ee78e6902a035448986a6af905aaf2f5d"
            "3779d516");
  // Same key, nonce and plaintext with empty associated data: only the tag changes.
  aead->Seal(nonce, {}, plain, sealed);
  EXPECT_EQ(Hex(sealed),
            "081b9c908e5be0e1ec10ff4dc918d3e93dd42a518e59a7c0ff750bd14e2c5864c36363124dcc8ee78e690242f2f03f3286d17ab6320b"
            "9232f3811d");
  // In place, both ways.
  std::vector<std::uint8_t> buf(plain.begin(), plain.end());
  buf.resize(msg.size() + 16);
  // In place: the input is the first msg.size() bytes of buf and the output covers all of buf, so
  // the result must equal the empty-data seal above.
  aead->Seal(nonce, {}, std::span<const std::uint8_t>(buf.data(), msg.size()), buf);
  EXPECT_EQ(buf, sealed);
  // Opening in place overwrites the ciphertext with plaintext; only the first msg.size() bytes are
  // plaintext.
  ASSERT_TRUE(aead->Open(nonce, {}, buf, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + msg.size()), msg);

  std::vector<std::uint8_t> out(msg.size());
  // One flipped ciphertext bit must make Open fail.
  sealed[5] ^= 1;
  EXPECT_FALSE(aead->Open(nonce, {}, sealed, out));
  // 15 bytes cannot even hold a tag, so Open must refuse.
  EXPECT_FALSE(aead->Open(nonce, {}, std::span<const std::uint8_t>(sealed.data(), 15), out));
  // A 16-byte key is refused, since XChaCha20-Poly1305 needs 32 bytes.
  EXPECT_FALSE(crypto::XChaCha20Poly1305::New(std::span<const std::uint8_t>(key.data(), 16)));
}

}  // namespace
}  // namespace ze
