// The "tcp" transport: plain TCP streams (Unix-domain sockets on the
// listening side), optionally wrapped in a connection header.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "transport/internet/internet.h"
#include "zirn/transport/internet/tcp/config.pb.h"

namespace ze::internet::tcp {

namespace pb = ::zirn::transport::internet::tcp;

boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings);

// Port 0 listens on the Unix-domain socket whose path is the (domain)
// address.
Result<std::shared_ptr<Listener>> ListenTCP(Context ctx, net::Address address, net::Port port,
                                            StreamSettings settings, ConnHandler handler);

// Registers the transport under "tcp": config creator, dialer, listener.
void Register();

}  // namespace ze::internet::tcp
