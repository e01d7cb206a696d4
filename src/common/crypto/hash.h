// One-shot digests and checksums the protocols use for keys, ids and
// integrity fields. The cryptographic ones come from OpenSSL; the
// checksums are small enough to keep here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ze::crypto {

using Bytes = std::span<const std::uint8_t>;

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::array<std::uint8_t, 16> Md5(Bytes data);
std::array<std::uint8_t, 28> Sha224(Bytes data);
std::array<std::uint8_t, 32> Sha256(Bytes data);
std::array<std::uint8_t, 32> HmacSha256(Bytes key, Bytes data);

// CRC-32 with the IEEE polynomial, as zlib and Ethernet compute it.
std::uint32_t Crc32(Bytes data);

// CRC-64 with the reflected ECMA-182 or ISO 3309 polynomial; `crc` carries
// an earlier result on, so that several inputs can be folded into one.
enum class Crc64Table { Ecma, Iso };
std::uint64_t Crc64Update(std::uint64_t crc, Crc64Table table, Bytes data);

// FNV-1a, 32 bits.
std::uint32_t Fnv1a32(Bytes data);

}  // namespace ze::crypto
