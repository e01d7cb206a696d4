// Destination: where a connection or a datagram goes. A plain value,
// copied with every datagram and used as a map key by UDP dispatchers and
// mux sessions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/net/network.h"
#include "common/net/port.h"

namespace zirn::common::net {
class IPOrDomain;
class Endpoint;
}

namespace ze::net {

struct Destination {
  Address address;
  Port port;
  Network network = Network::Unknown;

  bool IsValid() const { return network != Network::Unknown; }
  // "host:port" for TCP and UDP (IPv6 bracketed), the address text for
  // UNIX, "" otherwise.
  std::string NetAddr() const;
  // "tcp:" / "udp:" + NetAddr(), "unix:" + address, or "unknown:".
  std::string String() const;

  std::size_t Hash() const;
  bool operator==(const Destination&) const = default;
};

inline Destination TCPDestination(Address address, Port port) {
  return {std::move(address), port, Network::TCP};
}
inline Destination UDPDestination(Address address, Port port) {
  return {std::move(address), port, Network::UDP};
}
inline Destination UnixDestination(Address address) {
  return {std::move(address), Port(), Network::UNIX};
}

// "tcp:" / "udp:" select the network (none: Unknown); "unix:<path>" is a
// UNIX destination at once. The rest is "host:port" with an IPv6 host in
// brackets; an empty host means 0.0.0.0 and an empty port 0.
Result<Destination> ParseDestination(std::string_view text);

// Schema forms. AsAddress gives the empty address for an absent message
// and fails with "Common|Net: Invalid address." for one with neither field
// set (a damaged configuration must not stop the process); ip bytes of a
// wrong length give the empty address.
Result<Address> AsAddress(const ::zirn::common::net::IPOrDomain* m);
// The empty address gives a message with neither field set.
::zirn::common::net::IPOrDomain NewIPOrDomain(const Address& address);
// The port is cut to 16 bits; an absent address gives the empty address.
Result<Destination> AsDestination(const ::zirn::common::net::Endpoint& e);

}  // namespace ze::net

template <>
struct std::hash<ze::net::Destination> {
  std::size_t operator()(const ze::net::Destination& d) const noexcept { return d.Hash(); }
};
