// Network addresses: an IPv4 or IPv6 address or a domain name, as one small
// value. Destinations are copied per datagram, so an IP address lives inline
// (no allocation) and a domain name is shared immutable text, making a copy
// one reference-count increment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ze::net {

// The wire-independent family; None belongs to the empty Address only.
enum class AddressFamily : std::uint8_t { IPv4 = 0, IPv6 = 1, Domain = 2, None = 0xFF };

constexpr bool IsIPv4(AddressFamily f) { return f == AddressFamily::IPv4; }
constexpr bool IsIPv6(AddressFamily f) { return f == AddressFamily::IPv6; }
constexpr bool IsIP(AddressFamily f) { return IsIPv4(f) || IsIPv6(f); }
constexpr bool IsDomain(AddressFamily f) { return f == AddressFamily::Domain; }

class Address {
 public:
  // The empty address ("none"): what a missing address decodes to.
  Address() = default;

  // Exactly these bytes; no folding of IPv4-mapped IPv6 (IPAddress does that).
  static Address IPv4(std::span<const std::uint8_t, 4> ip);
  static Address IPv6(std::span<const std::uint8_t, 16> ip);
  static Address IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // No validation; case kept.
  static Address Domain(std::string_view name);

  AddressFamily Family() const { return family_; }
  bool IsIPv4() const { return net::IsIPv4(family_); }
  bool IsIPv6() const { return net::IsIPv6(family_); }
  bool IsIP() const { return net::IsIP(family_); }
  bool IsDomain() const { return net::IsDomain(family_); }
  bool IsNone() const { return family_ == AddressFamily::None; }
  explicit operator bool() const { return !IsNone(); }

  // The 4 or 16 address bytes, valid while this value lives. Stops the
  // process for a domain or an empty address: callers check Family() first.
  std::span<const std::uint8_t> IP() const;
  // The name. Stops the process for an IP or an empty address.
  const std::string& Domain() const;

  // "127.0.0.1", "[2001:db8::1]" (RFC 5952, always bracketed), the domain
  // name as stored, or "" for the empty address.
  std::string String() const;

  std::size_t Hash() const;
  friend bool operator==(const Address& a, const Address& b);

 private:
  std::array<std::uint8_t, 16> ip_{};
  std::shared_ptr<const std::string> domain_;
  AddressFamily family_ = AddressFamily::None;
};

// 4 bytes give IPv4; 16 bytes give IPv6 unless they hold an IPv4-mapped
// address (::ffff:a.b.c.d), which gives that IPv4 address. Any other length
// is logged at error severity and gives the empty address.
Address IPAddress(std::span<const std::uint8_t> bytes);

inline Address DomainAddress(std::string_view name) { return Address::Domain(name); }

// Drops enclosing "[...]", trims surrounding white space unless the text
// starts and ends with a letter or digit, then gives the IP address of an
// IPv4 or IPv6 literal, or else a domain address holding the text as is.
Address ParseAddress(std::string_view text);

// RFC 5952 text of 16 address bytes, without brackets.
std::string IPv6Text(std::span<const std::uint8_t, 16> ip);

// Well-known addresses: 127.0.0.1, 0.0.0.0, ::1 and ::.
const Address& LocalHostIP();
const Address& AnyIP();
const Address& LocalHostIPv6();
const Address& AnyIPv6();

}  // namespace ze::net

template <>
struct std::hash<ze::net::Address> {
  std::size_t operator()(const ze::net::Address& a) const noexcept { return a.Hash(); }
};
