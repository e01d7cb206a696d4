// Conversions between engine addresses and the socket layer's (Asio's)
// addresses. Kept apart from destination.h so that code passing
// destinations around does not compile Asio's socket headers.
#pragma once

#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/destination.h"

namespace ze::net {

// The empty address for a domain or an empty address.
boost::asio::ip::address ToAsioAddress(const Address& a);
// IPv4-mapped IPv6 addresses come back as IPv4.
Address AddressFromAsio(const boost::asio::ip::address& a);

Destination DestinationFromAddr(const boost::asio::ip::tcp::endpoint& ep);
Destination DestinationFromAddr(const boost::asio::ip::udp::endpoint& ep);
// A unix-domain socket: its path as a domain address, port 0.
Destination DestinationFromAddr(const boost::asio::local::stream_protocol::endpoint& ep);

// The socket address of a destination: a TCP or UDP endpoint for TCP or
// UDP with an IP address, a unix-domain endpoint named by the domain text
// for UNIX with a domain address, and monostate for every other
// combination (a domain must be resolved first).
using RawAddr = std::variant<std::monostate, boost::asio::ip::tcp::endpoint, boost::asio::ip::udp::endpoint,
                             boost::asio::local::stream_protocol::endpoint>;
RawAddr RawNetAddr(const Destination& d);

}  // namespace ze::net
