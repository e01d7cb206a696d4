// 16-byte user identifiers, as written in configuration and on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ze::uuid {

class UUID {
 public:
  UUID() = default;
  explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }
  // Lower-case hexadecimal in groups of 8-4-4-4-12 joined by "-".
  std::string String() const;
  bool Equals(const UUID& o) const { return bytes_ == o.bytes_; }
  bool operator==(const UUID&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// For optional identities: equal when both are absent or both hold the same
// bytes.
inline bool Equals(const UUID* a, const UUID* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(*b);
}

// A random (version 4) UUID.
UUID New();

// 32 to 36 bytes: the hexadecimal form, each group optionally preceded by
// one "-", trailing characters ignored. 1 to 30 bytes: a name, turned into
// the version 5 UUID of the text in the all-zero namespace, so that a short
// password-like text in configuration is a valid identity. Anything else
// fails with "invalid UUID: <text>".
Result<UUID> ParseString(std::string_view text);
// Exactly 16 bytes.
Result<UUID> ParseBytes(std::span<const std::uint8_t> bytes);

}  // namespace ze::uuid

template <>
struct std::hash<ze::uuid::UUID> {
  std::size_t operator()(const ze::uuid::UUID& u) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(u.Bytes().data()), u.Bytes().size()));
  }
};
