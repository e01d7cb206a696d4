// Opening listening sockets for transports: TCP with the inbound socket
// options, Unix-domain sockets with an optional file mode, and PROXY
// protocol acceptance. Accepted sockets are handed to the engine's workers
// round robin; the handler runs on the worker its connection lives on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "transport/internet/internet.h"

namespace ze::internet {

struct SystemListenOptions {
  // How long an accepted connection may take to deliver its PROXY header
  // before it is closed, so that silent clients do not pile up.
  std::chrono::nanoseconds proxy_header_timeout = std::chrono::seconds(10);
};

// Listens on a TCP destination (an IP address and port; port 0 picks a
// free one, which Addr() reports) or on a UNIX destination whose address
// is "path" or "path,mode" with an octal mode applied after listening. A
// stale socket file at path is removed first; the file is removed again on
// Close. With sockopt.accept_proxy_protocol every connection must open with
// a PROXY header, whose source becomes the connection's remote endpoint;
// connections without a valid header are closed.
Result<std::shared_ptr<Listener>> ListenSystem(Context ctx, net::Destination address,
                                               const pb::SocketConfig* sockopt, ConnHandler handler,
                                               SystemListenOptions options = {});

// The socket options of a listening socket of network "tcp", "udp" or
// "unix": TCP fast open and keep-alive (tcp), IPV6_V6ONLY (IPv6 sockets),
// then the custom options for system "" or "linux" whose network is a
// prefix of `network`. Stops at the first failure and returns it.
Status ApplyListenSocketOptions(const Context& ctx, std::string_view network, int fd, bool ipv6,
                                const pb::SocketConfig& sockopt);

// How long an accept loop waits before accepting again after `err`;
// nothing when the listening socket itself is gone. Running out of
// descriptors or memory, or a connection that died in the queue, must not
// end a listener, nor make it retry at once for as long as it lasts.
std::optional<std::chrono::milliseconds> AcceptPause(const boost::system::error_code& err);

}  // namespace ze::internet
