// Opening real sockets: the only way transports reach the network. Applies
// the address-and-port strategy (SRV/TXT), the domain strategy through the
// engine's DNS client, happy-eyeballs racing, the dialer proxy and the
// socket options.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/net/address.h"
#include "transport/internet/internet.h"

namespace ze::dns {
class Client;
}
namespace ze::outbound {
class Manager;
class Handler;
}

namespace ze::internet {

// Stores the instance's DNS client and outbound manager (either may be
// null) in the process-wide slots DialSystem reads; called when an
// instance initialises.
void InitSystemDialer(std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> outbounds);

// Dials dest from the caller's worker. `sockopt` (may be null) must stay
// valid until the returned awaitable completes.
boost::asio::awaitable<Result<ConnPtr>> DialSystem(Context ctx, net::Destination dest,
                                                   const pb::SocketConfig* sockopt);

// A connection carried by another outbound handler: the chain gains a hop
// for dest under `tag`, and the handler's Dispatch, in a task of its own,
// serves two pipes whose other ends make the returned connection.
boost::asio::awaitable<Result<ConnPtr>> DialThroughHandler(Context ctx, net::Destination dest, std::string tag,
                                                           std::shared_ptr<outbound::Handler> handler);

// Resolves a domain by strategy through the stored DNS client. A `local`
// address that is absent or empty means "no source address".
boost::asio::awaitable<Result<std::vector<net::Address>>> LookupForIP(std::string domain,
                                                                      pb::DomainStrategy strategy,
                                                                      std::optional<net::Address> local);

// --- Domain strategies -------------------------------------------------------
// Every predicate reads one row of a table of (kind, prefer, fallback):
// kind 0 none, 1 use, 2 force; prefer 0 both, 4 IPv4, 6 IPv6; fallback 0
// none, 4 IPv4, 6 IPv6. Values outside the enum behave as AS_IS.

bool HasStrategy(pb::DomainStrategy s);
bool ForceIP(pb::DomainStrategy s);
bool PreferIP4(pb::DomainStrategy s);
bool PreferIP6(pb::DomainStrategy s);
bool HasFallback(pb::DomainStrategy s);
bool FallbackIP4(pb::DomainStrategy s);
bool FallbackIP6(pb::DomainStrategy s);
// USE_IP and FORCE_IP gain the order of the original target's family
// (IPv4 first for IPv4, IPv6 first for IPv6); every other value, and any
// value for a domain family, is unchanged.
pb::DomainStrategy GetDynamicStrategy(pb::DomainStrategy s, net::AddressFamily family);

// --- The default system dialer ---------------------------------------------

// Opens the socket itself: no strategies, no dialer proxy. TCP (and UDP
// with a bind address) connect within 16 s and honour the cancellation of
// ctx; UDP without a bind address gives a PacketConnWrapper. `source` is
// bound when it is set and not 0.0.0.0 (or ::).
boost::asio::awaitable<Result<ConnPtr>> DialDefault(Context ctx, net::Address source, net::Destination dest,
                                                    const pb::SocketConfig* sockopt);

// --- Happy eyeballs ----------------------------------------------------------

// The racing order: IPv4 and IPv6 in turns of `interleave` addresses,
// starting with IPv6 when prioritize_ipv6, each family in the resolver's
// order; an interleave of 0 never switches until a family runs out. A list
// holding one family only is kept as it is.
std::vector<net::Address> SortIPs(std::vector<net::Address> ips, bool prioritize_ipv6, std::uint32_t interleave);

// Races TCP connections to the addresses (at least two) by the
// happy_eyeballs settings of sockopt; the first connection wins and every
// other is closed. Cancelling ctx ends the race with "context canceled".
boost::asio::awaitable<Result<ConnPtr>> TcpRaceDial(Context ctx, net::Address source,
                                                    std::vector<net::Address> ips, net::Port port,
                                                    const pb::SocketConfig* sockopt);

// --- Address-and-port strategy -----------------------------------------------

// "_service._proto.name" → {service, proto, name}; anything without
// exactly three dot-separated parts (the last may hold dots) fails with
// "invalid address format <domain>".
Result<std::array<std::string, 3>> SplitSrvDomain(std::string_view domain);

// The destination rewritten from SRV or TXT records by
// sockopt.address_port_strategy, or nothing when the strategy or the
// destination does not call for a change (or no usable record exists).
boost::asio::awaitable<Result<std::optional<net::Destination>>> CheckAddressPortStrategy(
    Context ctx, net::Destination dest, const pb::SocketConfig* sockopt);

}  // namespace ze::internet
