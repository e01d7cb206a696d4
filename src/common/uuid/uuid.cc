/*
 * Builds, prints and parses 16-byte identifiers. New draws random bytes and short names are hashed
 * with SHA-1; both then overwrite the version nibble and variant bits. Parsing takes hex text or
 * exactly 16 raw bytes. A missing random source or digest stops the process.
 */
#include "common/uuid/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include <fmt/format.h>

#include "common/text/encoding.h"

namespace ze::uuid {

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives 8-4-4-4-12 hex digits, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

UUID New() {
  std::array<std::uint8_t, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) Fatal("uuid: no random source");
  // The high nibble of byte 6 becomes the version 4, and the top two bits of byte 8 become 10, the
  // variant.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

namespace {

UUID FromName(std::string_view text) {
  // SHA-1 over a 16-byte all-zero namespace followed by the name.
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static constexpr std::uint8_t kNamespace[16] = {};
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, kNamespace, sizeof(kNamespace)) == 1 &&
            EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) Fatal("uuid: SHA-1 is not available");
  std::array<std::uint8_t, 16> b;
  // Keeps only the first 16 of SHA-1's 20 digest bytes.
  std::memcpy(b.data(), digest, 16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

}  // namespace

Result<UUID> ParseString(std::string_view text) {
  const std::size_t n = text.size();
  // An empty or 31-byte text falls to the next check and fails.
  if (n >= 1 && n <= 30) return FromName(text);
  if (n < 32 || n > 36) return Fail(errors::New("invalid UUID: ", text));
  std::array<std::uint8_t, 16> b{};
  std::size_t pos = 0, out = 0;
  for (std::size_t group : {8, 4, 4, 4, 12}) {
    // The dash is optional before every group, the first included. Both 32 plain digits and the
    // dashed 36-character form parse, and bytes past the fifth group are ignored.
    if (pos < n && text[pos] == '-') ++pos;
    if (n - pos < group) return Fail(errors::New("invalid UUID: ", text));
    for (std::size_t i = 0; i < group; i += 2) {
      int hi = ze::text::HexValue(text[pos + i]);
      int lo = ze::text::HexValue(text[pos + i + 1]);
      if (hi < 0 || lo < 0) {
        char bad = hi < 0 ? text[pos + i] : text[pos + i + 1];
        // The bad character is shown in hex, so "g" appears as 0x67.
        return Fail(errors::New("invalid hexadecimal byte: ",
                                fmt::format("{:#04x}", static_cast<unsigned char>(bad))));
      }
      b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    pos += group;
  }
  return UUID(b);
}

Result<UUID> ParseBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) {
    return Fail(errors::New("invalid UUID: ", fmt::format("{:02x}", fmt::join(bytes, ""))));
  }
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), bytes.data(), 16);
  return UUID(b);
}

}  // namespace ze::uuid
