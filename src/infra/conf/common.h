// Value types shared by every section of the configuration language:
// string lists, addresses, networks, ports and integer ranges.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/conf/decode.h"

namespace zirn::common::net {
class IPOrDomain;
}

namespace ze::conf {

// A JSON list of texts, or one text split at every "," (no trimming).
struct StringList {
  std::vector<std::string> values;

  Status DecodeJSON(const json::Value& v);
  bool operator==(const StringList&) const = default;
};

// "env:NAME" gives the value of NAME (or of its upper-case, dots-to-
// underscores form; empty when neither is set); other text is returned as is.
std::string ResolveEnv(std::string_view text);

// A JSON address: an IP address or a domain name.
struct Address {
  enum class Family : std::uint8_t { kNone, kIPv4, kIPv6, kDomain };

  Family family = Family::kNone;
  // IPv4 in the first four bytes.
  std::array<std::uint8_t, 16> ip{};
  std::string domain;

  // Drops surrounding "[...]", trims white space when the text does not
  // start and end with a letter or digit, then takes an IPv4 or IPv6 literal
  // (an IPv4-mapped IPv6 literal counts as IPv4) or else the domain name.
  static Address Parse(std::string_view text);

  bool IsIP() const { return family == Family::kIPv4 || family == Family::kIPv6; }
  // "1.2.3.4", "[2001:db8::1]" or the domain name; "" when unset.
  std::string String() const;
  // A JSON text, with "env:" indirection.
  Status DecodeJSON(const json::Value& v);
  bool operator==(const Address&) const = default;
};

// The engine's address message for `address`.
void FillIPOrDomain(const Address& address, ::zirn::common::net::IPOrDomain* out);

// Values of the engine's network enumeration.
enum class Network : int { Unknown = 0, TCP = 2, UDP = 3, UNIX = 4 };

// "tcp", "udp", "unix" without regard to case; anything else is Unknown.
Network ParseNetwork(std::string_view name);
// A JSON text naming a network.
Status Decode(Network& out, const json::Value& v);

// A JSON list of network names or one text split at ",".
struct NetworkList {
  std::vector<Network> values;

  Status DecodeJSON(const json::Value& v);
  // The listed networks; TCP alone when none is listed.
  std::vector<Network> Build() const;
};

// Port numbers as text: decimal only, at most 65535; failures read
// "invalid port range: " and the text (or the number when too large).
Result<std::uint16_t> PortFromString(std::string_view text);

// An inclusive range of ports, never reversed.
struct PortRange {
  std::uint32_t from = 0;
  std::uint32_t to = 0;

  // A number from 0 to 65535, or a text "N" or "N-M", possibly "env:"
  // naming a variable that holds such a text.
  Status DecodeJSON(const json::Value& v);
  bool operator==(const PortRange&) const = default;
};

// The text form of a port range ("N", "N-M" or "env:..."); a range whose end
// is below its start fails with "invalid port range <from> -> <to>".
Result<PortRange> ParsePortRange(std::string_view text);

struct PortList {
  std::vector<PortRange> ranges;

  // A number (0 for none) or a text of comma-separated ports and ranges.
  Status DecodeJSON(const json::Value& v);
  bool operator==(const PortList&) const = default;
};

// Integers as written (`left`, `right`) and ordered (`from` <= `to`).
struct Int32Range {
  std::int32_t left = 0;
  std::int32_t right = 0;
  std::int32_t from = 0;
  std::int32_t to = 0;

  // An integer N, or a text: "" (0 to 0), "N", "A-B" or "-A-B".
  Status DecodeJSON(const json::Value& v);
  bool operator==(const Int32Range&) const = default;
};

}  // namespace ze::conf
