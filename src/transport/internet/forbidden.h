// Destinations that outbounds must never reach, whatever the routing rules
// say: the agent's own control API above all, so that a rule routing
// everything to a direct outbound cannot turn a proxy client into a way
// to drive the engine's administration.
#pragma once

#include <vector>

#include "common/errors/errors.h"
#include "common/net/destination.h"

namespace ze::internet {

// Replaces the list; safe from any thread. An entry whose address is 0.0.0.0
// or :: (a listener on every address) stands for every local address at
// its port. An entry with a TCP or UDP network only forbids that network.
void SetForbiddenDestinations(std::vector<net::Destination> destinations);
std::vector<net::Destination> ForbiddenDestinations();

// Whether dest (an IP destination; domains are never matched, resolve them
// first) reaches a forbidden listener: the same port and either the same
// address, the unspecified address (which connects to the local host), or,
// for a wildcard entry, any address of this machine.
bool IsForbiddenDestination(const net::Destination& dest);

// "refusing to connect to the control API address <dest>" at Warning, and
// its test for callers that must not retry it.
Error ForbiddenDestinationError(const net::Destination& dest);
bool IsForbiddenDestinationError(const Error& e);

}  // namespace ze::internet
