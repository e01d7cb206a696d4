// The "websocket" transport: each connection is one WebSocket session over
// TCP, TLS or a Unix socket; every write goes out as one binary message and
// reads run across message boundaries.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "transport/internet/internet.h"
#include "zirn/transport/internet/websocket/config.pb.h"

namespace ze::internet::websocket {

namespace pb = ::zirn::transport::internet::websocket;

// With an early-data limit the session is opened by the first write,
// whose bytes ride in the upgrade request when they fit.
boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings);

// Port 0 listens on the Unix-domain socket whose path is the address.
Result<std::shared_ptr<Listener>> ListenWS(Context ctx, net::Address address, net::Port port,
                                           StreamSettings settings, ConnHandler handler);

// Serves one accepted connection as the listener does: the request, its
// checks, the upgrade, then the session goes to handler.
boost::asio::awaitable<void> ServeConnection(Context ctx, StreamSettings settings, ConnPtr conn,
                                             ConnHandler handler);

// Registers the transport under "websocket": config creator, dialer,
// listener and the JSON settings.
void Register();

}  // namespace ze::internet::websocket
