/*
 * Keeps one process-wide list of destinations that outbounds may not reach, behind a shared mutex,
 * and answers whether a given IP destination hits one of them. The setter canonicalises addresses
 * once, so lookups compare them directly. A lookup first copies the entries with a matching port
 * and network while holding the lock, then compares addresses after the lock is released.
 * Comparing against a wildcard entry may read the machine's interface list. The refusal error
 * carries a fixed prefix, and its test finds that prefix anywhere in an error's inner chain.
 */
#include "transport/internet/forbidden.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace ze::internet {

namespace {

// This text opens the refusal message and is also what IsForbiddenDestinationError searches for,
// so changing it changes both at once.
constexpr std::string_view kRefusing = "refusing to connect to the control API address ";

struct Registry {
  std::shared_mutex mu;
  std::vector<net::Destination> list;
};

Registry& GetRegistry() {
  // The registry is allocated once and never freed, so calls made while other statics are being
  // destroyed still find it; initialising a function-local static is thread-safe in C++.
  static auto* r = new Registry;
  return *r;
}

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
net::Address Canonical(const net::Address& a) {
  if (!a.IsIP()) return a;
  return net::IPAddress(a.IP());
}

bool IsUnspecified(const net::Address& a) {
  if (!a.IsIP()) return false;
  auto ip = a.IP();
  return std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
}

bool IsLoopback(const net::Address& a) {
  if (a.IsIPv4()) return a.IP()[0] == 127;
  if (a.IsIPv6()) return a == net::LocalHostIPv6();
  return false;
}

// Read afresh on every call: addresses come and go with the interfaces, and
// the call only happens for connections to a forbidden port.
bool IsInterfaceAddress(const net::Address& a) {
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the address counts as not local, so a wildcard entry
  // then matches only unspecified and loopback targets.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // The loop stops at the first match, and freeifaddrs runs after it on every path because nothing
  // inside the loop returns.
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.IsIPv4()) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // Both sides hold the address bytes in network order, so a plain byte comparison is enough.
      found = std::memcmp(&sin->sin_addr, a.IP().data(), 4) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.IsIPv6()) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      found = std::memcmp(&sin6->sin6_addr, a.IP().data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

bool IsLocal(const net::Address& a) { return IsUnspecified(a) || IsLoopback(a) || IsInterfaceAddress(a); }

bool SameNetwork(const net::Destination& entry, const net::Destination& dest) {
  // A network other than TCP or UDP on either side acts as "any". For example, a TCP entry against
  // a UDP destination does not match, while an entry whose network is unset matches both.
  bool entry_specific = entry.network == net::Network::TCP || entry.network == net::Network::UDP;
  bool dest_specific = dest.network == net::Network::TCP || dest.network == net::Network::UDP;
  return !entry_specific || !dest_specific || entry.network == dest.network;
}

}  // namespace

void SetForbiddenDestinations(std::vector<net::Destination> destinations) {
  // Canonicalising here means an IPv4-mapped entry and its plain IPv4 form become the same address
  // before any lookup.
  for (auto& d : destinations) d.address = Canonical(d.address);
  auto& r = GetRegistry();
  std::unique_lock lk(r.mu);
  r.list = std::move(destinations);
}

std::vector<net::Destination> ForbiddenDestinations() {
  auto& r = GetRegistry();
  std::shared_lock lk(r.mu);
  // Returns a copy, so callers never hold a reference into the list that a later Set replaces.
  return r.list;
}

bool IsForbiddenDestination(const net::Destination& dest) {
  // A domain destination is never forbidden at this point; only resolved addresses are checked.
  if (!dest.address.IsIP()) return false;
  std::vector<net::Destination> candidates;
  {
    // Only the port and network filter runs under the lock; interface lookups happen after it is
    // released, so a slow getifaddrs does not block SetForbiddenDestinations.
    auto& r = GetRegistry();
    std::shared_lock lk(r.mu);
    for (const auto& e : r.list) {
      if (e.port == dest.port && SameNetwork(e, dest)) candidates.push_back(e);
    }
  }
  if (candidates.empty()) return false;
  net::Address target = Canonical(dest.address);
  for (const auto& e : candidates) {
    // An entry whose address is not an IP can never match.
    if (!e.address.IsIP()) continue;
    if (target == e.address) return true;
    if (IsUnspecified(e.address)) {
      if (IsLocal(target)) return true;
    } else if (IsUnspecified(target) && IsLocal(e.address)) {
      // Connecting to the unspecified address reaches this host.
      return true;
    }
  }
  return false;
}

Error ForbiddenDestinationError(const net::Destination& dest) {
  return errors::New(kRefusing, dest.NetAddr()).AtWarning();
}

bool IsForbiddenDestinationError(const Error& e) {
  // Walking the inner chain lets a refusal that was later wrapped in other errors still be
  // recognised.
  for (const Error* p = &e; p != nullptr; p = p->inner()) {
    if (p->Message().starts_with(kRefusing)) return true;
  }
  return false;
}

}  // namespace ze::internet
