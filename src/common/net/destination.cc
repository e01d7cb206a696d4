#include "common/net/destination.h"

#include <string>

#include "common/errors/errors.h"
#include "zirn/common/net/address.pb.h"
#include "zirn/common/net/destination.pb.h"

namespace ze::net {

std::string Destination::NetAddr() const {
  switch (network) {
    case Network::TCP:
    case Network::UDP:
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
  h ^= (static_cast<std::size_t>(port.Value()) << 8 | static_cast<std::size_t>(network)) * 0x9e3779b97f4a7c15ULL;
  return h;
}

namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

Error AddrError(std::string_view text, std::string_view why) {
  return errors::New("address ", text, ": ", why);
}

// The usual host-and-port split: an IPv6 host is bracketed, the last colon
// separates the port, which must be present (it may be empty).
Result<HostPort> SplitHostPort(std::string_view hp) {
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError(hp, "missing port in address"));
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return Fail(AddrError(hp, "missing port in address"));
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return Fail(AddrError(hp, "too many colons in address"));
      return Fail(AddrError(hp, "missing port in address"));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(hp, "too many colons in address"));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return Fail(AddrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos) return Fail(AddrError(hp, "unexpected ']' in address"));
  return HostPort{host, hp.substr(i + 1)};
}

}  // namespace

Result<Destination> ParseDestination(std::string_view text) {
  Destination d;
  if (text.starts_with("tcp:")) {
    d.network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.network = Network::UDP;
    text.remove_prefix(4);
  } else if (text.starts_with("unix:")) {
    return UnixDestination(DomainAddress(text.substr(5)));
  }
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(std::move(hp.error()));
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
  return Destination{std::move(address), Port(static_cast<std::uint16_t>(e.port())),
                     NetworkFromProto(e.network())};
}

}  // namespace ze::net
