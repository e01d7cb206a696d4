// The "httpupgrade" transport: an HTTP/1.1 upgrade handshake, after which
// the connection carries the bytes with no framing at all.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "transport/internet/internet.h"
#include "zirn/transport/internet/httpupgrade/config.pb.h"

namespace ze::internet::httpupgrade {

namespace pb = ::zirn::transport::internet::httpupgrade;

// With an early-data limit the dial returns right after sending the
// request, and the first read takes the server's answer.
boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings);

// Port 0 listens on the Unix-domain socket whose path is the address.
Result<std::shared_ptr<Listener>> ListenHTTPUpgrade(Context ctx, net::Address address, net::Port port,
                                                    StreamSettings settings, ConnHandler handler);

// Serves one accepted connection as the listener does: the request, its
// checks, the answer, then the stream goes to handler.
boost::asio::awaitable<void> ServeConnection(Context ctx, StreamSettings settings, ConnPtr conn,
                                             ConnHandler handler);

// The request a client sends (tests).
std::string RequestBytes(const pb::Config& config, const std::string& host);

// Registers the transport under "httpupgrade".
void Register();

}  // namespace ze::internet::httpupgrade
