/*
 * Converts between engine addresses and destinations and Asio's address and endpoint types.
 * ToAsioAddress copies an address's raw IP bytes into an Asio v4 or v6 address, and
 * AddressFromAsio goes back through IPAddress. The DestinationFromAddr overloads wrap an
 * endpoint's address and port as a TCP, UDP or unix destination, and RawNetAddr picks the endpoint
 * kind from the destination's network.
 */
#include "common/net/system.h"

#include <array>

namespace ze::net {

boost::asio::ip::address ToAsioAddress(const Address& a) {
  if (a.IsIPv4()) {
    std::array<unsigned char, 4> b;
    // IsIPv4 is the only guard before reading four bytes from IP(); the IPv6 branch likewise
    // relies on IsIPv6 for sixteen.
    std::copy_n(a.IP().begin(), 4, b.begin());
    return boost::asio::ip::address_v4(b);
  }
  if (a.IsIPv6()) {
    std::array<unsigned char, 16> b;
    std::copy_n(a.IP().begin(), 16, b.begin());
    return boost::asio::ip::address_v6(b);
  }
  return {};
}

Address AddressFromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return IPAddress(a.to_v4().to_bytes());
  // Anything that is not v4 is taken as v6, and its 16 bytes go to IPAddress unchanged.
  return IPAddress(a.to_v6().to_bytes());
}

Destination DestinationFromAddr(const boost::asio::ip::tcp::endpoint& ep) {
  return TCPDestination(AddressFromAsio(ep.address()), Port(ep.port()));
}

Destination DestinationFromAddr(const boost::asio::ip::udp::endpoint& ep) {
  return UDPDestination(AddressFromAsio(ep.address()), Port(ep.port()));
}

Destination DestinationFromAddr(const boost::asio::local::stream_protocol::endpoint& ep) {
  // Only the path is kept; the destination's port is left at its default.
  return UnixDestination(DomainAddress(ep.path()));
}

RawAddr RawNetAddr(const Destination& d) {
  // A case whose address kind does not match breaks out to monostate, so a TCP or UDP destination
  // still holding a domain gives no endpoint.
  switch (d.network) {
    case Network::TCP:
      if (d.address.IsIP()) return boost::asio::ip::tcp::endpoint(ToAsioAddress(d.address), d.port.Value());
      break;
    case Network::UDP:
      if (d.address.IsIP()) return boost::asio::ip::udp::endpoint(ToAsioAddress(d.address), d.port.Value());
      break;
    case Network::UNIX:
      if (d.address.IsDomain()) return boost::asio::local::stream_protocol::endpoint(d.address.Domain());
      break;
    default:
      break;
  }
  return std::monostate{};
}

}  // namespace ze::net
