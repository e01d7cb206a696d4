// What the two HTTP-upgrade transports ("websocket", "httpupgrade") share
// and keeps Beast out: TLS with their ALPN rule, the Host they present, the
// header spelling, the listeners on TCP or Unix sockets with optional TLS.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "transport/internet/internet.h"

namespace ze::internet::upgrade {

// URL-safe Base64 without padding.
std::string EncodeBase64URL(std::string_view bytes);

// "x-forwarded-for" → "X-Forwarded-For"; a name with bytes outside the
// token set is kept as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The Host of a request: the configured host, else the TLS server name,
// else the destination's address text.
std::string RequestHost(const std::string& configured, const StreamSettings& settings,
                        const net::Destination& dest);

// Whether the settings put TLS on the connection.
bool UsesTLS(const StreamSettings& settings);


// The TLS client over raw: the configured server name (else the
// destination's address) and, when no ALPN is configured, "http/1.1" alone,
// since the request that follows is HTTP/1.1. Closes raw on failure.
boost::asio::awaitable<Result<ConnPtr>> SecureClient(Context ctx, ConnPtr raw, net::Destination dest,
                                                     StreamSettings settings);

// Listens on TCP (port > 0) or on the Unix socket named by the address and
// hands every connection (after the TLS handshake, when the settings have
// TLS) to `serve`, on its worker. `what` names the transport in the
// messages ("WS", "HttpUpgrade").
Result<std::shared_ptr<Listener>> Listen(Context ctx, net::Address address, net::Port port,
                                         StreamSettings settings, bool accept_proxy_protocol,
                                         std::string_view what, ConnHandler serve);

}  // namespace ze::internet::upgrade
