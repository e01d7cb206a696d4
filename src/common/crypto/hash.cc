/*
 * Provides one-shot digests through OpenSSL's EVP and HMAC calls, plus CRC-32, CRC-64 and FNV-1a
 * computed here with tables built at compile time. Any OpenSSL failure or wrong digest length ends
 * the process through Fatal instead of returning a value.
 */
#include "common/crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/errors/errors.h"

namespace ze::crypto {

namespace {

// N must equal md's digest size; a mismatch is treated the same as an unavailable digest.
template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, Bytes data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    Fatal("crypto: digest is not available");
  }
  return out;
}

constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // This is one bitwise step of a reflected CRC: the low bit decides whether the polynomial is
    // XORed in after the shift. Each table entry holds the result of eight such steps for one byte
    // value.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint64_t, 256> MakeCrc64Table(std::uint64_t poly) {
  std::array<std::uint64_t, 256> t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? poly ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc32 = MakeCrc32Table();
constexpr auto kCrc64Ecma = MakeCrc64Table(0xC96C5795D7870F42ull);
constexpr auto kCrc64Iso = MakeCrc64Table(0xD800000000000000ull);

}  // namespace

std::array<std::uint8_t, 16> Md5(Bytes data) { return Digest<16>(EVP_md5(), data); }
std::array<std::uint8_t, 28> Sha224(Bytes data) { return Digest<28>(EVP_sha224(), data); }
std::array<std::uint8_t, 32> Sha256(Bytes data) { return Digest<32>(EVP_sha256(), data); }

std::array<std::uint8_t, 32> HmacSha256(Bytes key, Bytes data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    Fatal("crypto: HMAC-SHA256 is not available");
  }
  return out;
}

std::uint32_t Crc32(Bytes data) {
  std::uint32_t c = 0xFFFFFFFFu;
  // Each byte selects a table entry by the low byte of the state XORed with that byte; the state
  // starts as all ones and is inverted at the end.
  for (std::uint8_t b : data) c = kCrc32[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint64_t Crc64Update(std::uint64_t crc, Crc64Table table, Bytes data) {
  const auto& t = table == Crc64Table::Ecma ? kCrc64Ecma : kCrc64Iso;
  // Inverting on entry and on exit lets results chain: Crc64Update(Crc64Update(0, t, a), t, b)
  // equals a single call over a followed by b, with 0 as the starting value.
  std::uint64_t c = ~crc;
  for (std::uint8_t b : data) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t Fnv1a32(Bytes data) {
  std::uint32_t h = 0x811C9DC5u;
  for (std::uint8_t b : data) {
    // FNV-1a XORs each byte in before multiplying, and the product wraps modulo 2^32.
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

}  // namespace ze::crypto
