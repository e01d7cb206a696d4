/*
 * Converts destinations to and from text and schema messages. NetAddr and String format a
 * destination, and ParseDestination reads the text form back through SplitHostPort and
 * ParseAddress. AsAddress, NewIPOrDomain and AsDestination map Address and Destination to and from
 * the IPOrDomain and Endpoint messages. Hash mixes port and network into the address hash so a
 * Destination can key hash maps.
 */
#include "common/net/destination.h"

#include <string>

#include "common/errors/errors.h"
#include "common/net/host_port.h"
#include "zirn/common/net/address.pb.h"
#include "zirn/common/net/destination.pb.h"

namespace ze::net {

std::string Destination::NetAddr() const {
  switch (network) {
    case Network::TCP:
    case Network::UDP:
      // address.String() already brackets IPv6, so this gives "[2001:db8::1]:443"; the empty
      // address gives just ":" and the port.
      return address.String() + ":" + port.String();
    case Network::UNIX:
      return address.String();
    default:
      return {};
  }
}

std::string Destination::String() const {
  switch (network) {
    case Network::TCP:
      return "tcp:" + NetAddr();
    case Network::UDP:
      return "udp:" + NetAddr();
    case Network::UNIX:
      return "unix:" + address.String();
    default:
      return "unknown:";
  }
}

std::size_t Destination::Hash() const {
  std::size_t h = address.Hash();
  // Shifting the port past the 8-bit network keeps the two apart: port 443 on UDP (3) gives
  // 443<<8|3 = 113411, and the multiply spreads that small value over the word before it is xored
  // in.
  h ^= (static_cast<std::size_t>(port.Value()) << 8 | static_cast<std::size_t>(network)) * 0x9e3779b97f4a7c15ULL;
  return h;
}

Result<Destination> ParseDestination(std::string_view text) {
  Destination d;
  // With no prefix the network stays Unknown, but host and port are still parsed.
  if (text.starts_with("tcp:")) {
    d.network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.network = Network::UDP;
    text.remove_prefix(4);
  } else if (text.starts_with("unix:")) {
    // Everything after "unix:" is the path, with no host:port split: "unix:/run/x.sock" gives the
    // address "/run/x.sock".
    return UnixDestination(DomainAddress(text.substr(5)));
  }
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(std::move(hp.error()));
  // ":8080" has an empty host and gives 0.0.0.0.
  d.address = hp->host.empty() ? AnyIP() : ParseAddress(hp->host);
  if (!hp->port.empty()) {
    auto port = PortFromString(hp->port);
    if (!port) return Fail(std::move(port.error()));
    d.port = *port;
  }
  return d;
}

Result<Address> AsAddress(const ::zirn::common::net::IPOrDomain* m) {
  if (m == nullptr) return Address();
  using M = ::zirn::common::net::IPOrDomain;
  switch (m->address_case()) {
    case M::kIp: {
      const std::string& ip = m->ip();
      // The ip field holds raw bytes; IPAddress decides by length, so 4 or 16 bytes give an IP and
      // any other length gives the empty address.
      return IPAddress({reinterpret_cast<const std::uint8_t*>(ip.data()), ip.size()});
    }
    case M::kDomain:
      return DomainAddress(m->domain());
    default:
      return Fail(errors::New("Common|Net: Invalid address."));
  }
}

::zirn::common::net::IPOrDomain NewIPOrDomain(const Address& address) {
  ::zirn::common::net::IPOrDomain m;
  // The empty address matches neither branch, and AsAddress then fails on the resulting message
  // instead of giving the empty address back.
  if (address.IsIP()) {
    auto ip = address.IP();
    m.set_ip(reinterpret_cast<const char*>(ip.data()), ip.size());
  } else if (address.IsDomain()) {
    m.set_domain(address.Domain());
  }
  return m;
}

Result<Destination> AsDestination(const ::zirn::common::net::Endpoint& e) {
  Address address;
  if (e.has_address()) {
    auto a = AsAddress(&e.address());
    if (!a) return Fail(std::move(a.error()));
    address = std::move(*a);
  }
  // The cast keeps the low 16 bits: 65616 becomes 80.
  return Destination{std::move(address), Port(static_cast<std::uint16_t>(e.port())),
                     NetworkFromProto(e.network())};
}

}  // namespace ze::net
