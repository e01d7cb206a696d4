// The address-and-port codec shared by the proxy protocols: a type byte,
// the address and a 2-byte big-endian port, in the order and with the type
// bytes each protocol chooses. Reading takes hostile input: every failure
// is an error value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/net/port.h"

namespace ze::protocol {

struct AddressPort {
  net::Address address;
  net::Port port;
  // How many input bytes the address and port took.
  std::size_t consumed = 0;
};

// Applied to the raw type byte before the table lookup.
using AddressTypeParser = std::function<std::uint8_t(std::uint8_t)>;

class AddressSerializer;
using AddressOption = std::function<void(AddressSerializer&)>;

// Wire type byte `b` (below 16) stands for `family`, in both directions.
AddressOption AddressFamilyByte(std::uint8_t b, net::AddressFamily family);
// The port comes before the address (by default it follows).
AddressOption PortThenAddress();
AddressOption WithAddressTypeParser(AddressTypeParser parser);

class AddressSerializer {
 public:
  // Type byte, length byte and 255 name bytes, and the port.
  static constexpr std::size_t kMaxSize = 1 + 1 + 255 + 2;

  AddressSerializer();

  // Reads one address and port from the front of `in`. Input that ends
  // before a field fails with errors::Eof() when nothing of that field is
  // there, errors::UnexpectedEOF() when part of it is; so a caller that
  // reads more can retry with a longer input. Malformed input fails with
  // "unknown address type: <byte>" or "invalid domain name: <text>".
  // A domain holding an IP literal gives that IP address.
  Result<AddressPort> ReadAddressPort(std::span<const std::uint8_t> in) const;

  // Encodes into `out` and returns the bytes written; fails when `out` is
  // too short, the family has no type byte or a name is over 255 bytes.
  Result<std::size_t> EncodeAddressPort(std::span<std::uint8_t> out, const net::Address& address,
                                        net::Port port) const;
  // Appends the encoding; on failure nothing is appended.
  Status WriteAddressPort(std::string& out, const net::Address& address, net::Port port) const;
  Status WriteAddressPort(std::vector<std::uint8_t>& out, const net::Address& address, net::Port port) const;
  // Appends to a buffer; "buffer is full" when it does not fit.
  Status WriteAddressPort(buf::Buffer& out, const net::Address& address, net::Port port) const;

 private:
  friend AddressOption AddressFamilyByte(std::uint8_t, net::AddressFamily);
  friend AddressOption PortThenAddress();
  friend AddressOption WithAddressTypeParser(AddressTypeParser);

  static constexpr std::uint8_t kNone = 0xFF;
  std::array<std::uint8_t, 16> type_to_family_;
  std::array<std::uint8_t, 16> family_to_type_;
  bool port_first_ = false;
  AddressTypeParser type_parser_;
};

AddressSerializer NewAddressParser(std::initializer_list<AddressOption> options);

}  // namespace ze::protocol
