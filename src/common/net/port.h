// Ports and inclusive port ranges.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace zirn::common::net {
class PortList;
}

namespace ze::net {

class Port {
 public:
  constexpr Port() = default;
  constexpr explicit Port(std::uint16_t value) : value_(value) {}

  constexpr std::uint16_t Value() const { return value_; }
  // Decimal text.
  std::string String() const;

  friend constexpr auto operator<=>(Port, Port) = default;

 private:
  std::uint16_t value_ = 0;
};

// Big-endian: the first byte is the high byte.
constexpr Port PortFromBytes(std::span<const std::uint8_t, 2> b) {
  return Port(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
}
// Fails with "invalid port range: <n>" above 65535.
Result<Port> PortFromInt(std::uint32_t value);
// Decimal digits only; "invalid port range: " followed by the text when it
// is not a number, or by the number when it is above 65535.
Result<Port> PortFromString(std::string_view text);

// Both bounds inclusive; a reversed range holds nothing.
struct MemoryPortRange {
  Port from;
  Port to;

  bool Contains(Port p) const { return from <= p && p <= to; }
  bool operator==(const MemoryPortRange&) const = default;
};

struct MemoryPortList {
  std::vector<MemoryPortRange> ranges;

  bool Contains(Port p) const;
  // Every range expanded in list order.
  std::vector<Port> Ports() const;
  bool operator==(const MemoryPortList&) const = default;
};

// Range bounds above 65535 are cut to 16 bits, as ports are on the wire.
MemoryPortList PortListFromProto(const ::zirn::common::net::PortList& list);
// The ports of the schema's ranges, in list order.
std::vector<Port> Ports(const ::zirn::common::net::PortList& list);

}  // namespace ze::net

template <>
struct std::hash<ze::net::Port> {
  std::size_t operator()(ze::net::Port p) const noexcept { return p.Value(); }
};
