/*
 * Checks the process-wide list of forbidden destinations. Each case is a table row that replaces
 * the list through SetForbiddenDestinations and then asks IsForbiddenDestination about one dialled
 * destination. The rows show that an entry on the unspecified address matches loopback addresses,
 * IPv6 loopback and this machine's interface addresses, and that an IPv4-mapped IPv6 form matches
 * its IPv4 entry. An entry without a network matches every network, and a domain never matches.
 * The second test checks the refusal error: its text, its Warning severity, and that it is still
 * recognised when wrapped inside another error.
 */
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include "common/net/system.h"
#include "transport/internet/forbidden.h"

namespace ze::internet {
namespace {

// An address of one of this machine's interfaces other than loopback, or
// none.
net::Address SomeInterfaceAddress() {
  ifaddrs* list = nullptr;
  // If getifaddrs fails, the empty address is returned, so the interface cases are not added.
  if (::getifaddrs(&list) != 0) return {};
  net::Address found;
  // The loop stops at the first match, so only one address is ever returned.
  for (ifaddrs* i = list; i != nullptr && found.IsNone(); i = i->ifa_next) {
    // Only IPv4 entries that carry an address are considered; IPv6 entries and entries with no
    // address are passed over.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
    // Any 127.x.x.x address is loopback and is skipped, so the result is reachable only as an
    // interface address.
    if (b[0] != 127) found = net::Address::IPv4(b[0], b[1], b[2], b[3]);
  }
  ::freeifaddrs(list);
  return found;
}

net::Destination D(const std::string& text) {
  auto d = net::ParseDestination(text);
  // A parse failure is a non-fatal expectation that names the text. An empty Destination is
  // returned so the loop goes on to later cases.
  EXPECT_TRUE(d) << text;
  return d ? *d : net::Destination{};
}

TEST(ForbiddenDestinations, MatchTheListenerWhateverAddressReachesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string dest;
    bool want;
  };
  std::vector<Case> cases = {
      {"nothing forbidden", {}, "tcp:127.0.0.1:30001", false},
      {"the address itself", {"tcp:127.0.0.1:30001"}, "tcp:127.0.0.1:30001", true},
      {"another port", {"tcp:127.0.0.1:30001"}, "tcp:127.0.0.1:30002", false},
      {"another loopback address", {"tcp:127.0.0.1:30001"}, "tcp:127.0.0.2:30001", false},
      {"the unspecified address connects locally", {"tcp:127.0.0.1:30001"}, "tcp:0.0.0.0:30001", true},
      {"IPv4-mapped form", {"tcp:127.0.0.1:30001"}, "tcp:[::ffff:127.0.0.1]:30001", true},
      {"another network", {"tcp:127.0.0.1:30001"}, "udp:127.0.0.1:30001", false},
      {"an entry for every network", {"127.0.0.1:30001"}, "udp:127.0.0.1:30001", true},
      {"domains are resolved first", {"tcp:127.0.0.1:30001"}, "tcp:localhost:30001", false},
      {"a wildcard listener: loopback", {"tcp:0.0.0.0:8080"}, "tcp:127.9.9.9:8080", true},
      {"a wildcard listener: IPv6 loopback", {"tcp:0.0.0.0:8080"}, "tcp:[::1]:8080", true},
      {"a wildcard listener: a remote address", {"tcp:0.0.0.0:8080"}, "tcp:192.0.2.1:8080", false},
      {"an IPv6 wildcard listener", {"tcp:[::]:9090"}, "tcp:127.0.0.1:9090", true},
      {"one of several entries", {"tcp:10.9.9.9:1", "tcp:127.0.0.1:2"}, "tcp:127.0.0.1:2", true},
  };
  // These two rows run only on machines with a non-loopback IPv4 interface. They show that an
  // entry on the unspecified address and one on an interface address each match the other.
  if (net::Address local = SomeInterfaceAddress(); !local.IsNone()) {
    cases.push_back({"a wildcard listener: an interface address", {"tcp:0.0.0.0:8080"},
                     "tcp:" + local.String() + ":8080", true});
    cases.push_back({"a listener on an interface address, dialled at 0.0.0.0", {"tcp:" + local.String() + ":8080"},
                     "tcp:0.0.0.0:8080", true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<net::Destination> entries;
    for (const auto& e : c.entries) entries.push_back(D(e));
    // Each case replaces the whole list, so entries from earlier rows never leak into later ones.
    SetForbiddenDestinations(entries);
    EXPECT_EQ(IsForbiddenDestination(D(c.dest)), c.want);
  }
  // The list is global, so it is emptied here; otherwise later tests in the process would be
  // refused.
  SetForbiddenDestinations({});
}

TEST(ForbiddenDestinations, RefusalIsAWarningThatCallersRecognise) {
  Error e = ForbiddenDestinationError(D("tcp:127.0.0.1:30001"));
  EXPECT_EQ(e.Message(), "refusing to connect to the control API address 127.0.0.1:30001");
  EXPECT_EQ(e.severity(), Severity::Warning);
  EXPECT_TRUE(IsForbiddenDestinationError(e));
  // The check looks through wrapping: an error carrying the refusal as its base is still
  // recognised.
  EXPECT_TRUE(IsForbiddenDestinationError(errors::New("failed to open connection").Base(e)));
  EXPECT_FALSE(IsForbiddenDestinationError(errors::New("connection refused")));
}

}  // namespace
}  // namespace ze::internet
