// The "grpc" transport: every proxied connection is one bidirectional gRPC
// stream ("Tun" with Hunk messages, or "TunMulti" with MultiHunk ones) on
// an HTTP/2 connection that all dials to the same destination with the
// same stream settings share.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "transport/internet/internet.h"

namespace ze::internet::grpc {

boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings);

// Port 0 listens on the Unix-domain socket at the (domain) address.
Result<std::shared_ptr<Listener>> Listen(Context ctx, net::Address address, net::Port port,
                                         StreamSettings settings, ConnHandler handler);

// Serves gRPC on one accepted connection (after its TLS handshake, if any)
// as a listener with these settings does; for fuzzing.
void ServeConnection(Context ctx, StreamSettings settings, ConnPtr conn, ConnHandler handler);

// Registers the transport under "grpc": config creator, dialer, listener.
void Register();

// The shared client connections in the process-wide cache (tests), and
// how many of them have been connected since start.
std::size_t CachedClientCount();
std::size_t ClientConnectCount();
// Connections the gRPC listeners have accepted since start (tests).
std::size_t ServerAcceptCount();

}  // namespace ze::internet::grpc
