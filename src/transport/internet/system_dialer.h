// Opening real sockets: the only way transports reach the network. Applies
// the address-and-port strategy (SRV/TXT), the domain strategy through the
// engine's DNS client, happy-eyeballs racing, the dialer proxy and the
// socket options.
#pragma once

#include <memory>
#include <optional>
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
}

namespace ze::internet {

// Stores the instance's DNS client and outbound manager (either may be
// null) in the process-wide slots DialSystem reads; called when an
// instance initialises.
void InitSystemDialer(std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> outbounds);

// Dials dest from the caller's worker.
boost::asio::awaitable<Result<ConnPtr>> DialSystem(Context ctx, net::Destination dest,
                                                   const pb::SocketConfig* sockopt);

// Resolves a domain by strategy through the stored DNS client.
boost::asio::awaitable<Result<std::vector<net::Address>>> LookupForIP(std::string domain,
                                                                      pb::DomainStrategy strategy,
                                                                      std::optional<net::Address> local);

}  // namespace ze::internet
