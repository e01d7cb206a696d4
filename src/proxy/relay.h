// The relay: what every protocol runs once its handshake is done. It copies
// both directions between the client's side of a request and the server's,
// passes the end of each direction on (a half-close where the transport has
// one), ends the request after the policy's idle and one-way time-outs or
// when the session is cancelled, closes the server's side once, and words
// the failure. Between two bare TCP sockets a bulk transfer moves inside the
// kernel (splice) instead of through buffers.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/buf/link.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/connection.h"
#include "features/policy/policy.h"

namespace ze {
class CancelScope;
}

namespace ze::proxy {

struct RelayEnds {
  // The request's side: its reader gives what the client sends, its writer
  // takes what goes back to the client.
  buf::Link client;
  // The server's side, as the protocol frames it.
  std::shared_ptr<buf::Reader> server_reader;
  std::shared_ptr<buf::Writer> server_writer;
  // The connection the protocol opened, closed when the relay ends (may be
  // null when the server's side is not a connection of its own).
  std::shared_ptr<net::Connection> server;
  // Anything else that ends with the relay (a second socket, another
  // pass's pipes); runs once, on the thread that ends the relay.
  std::function<void()> on_end;
  // Bytes the server sent before relaying began; the client gets them first.
  buf::MultiBuffer ahead;
  // The idle and one-way limits of the session's policy.
  policy::Timeout timeouts;
  // The relay's cancel scope, for protocols that end the relay themselves
  // (cancelling it is a quiet end); tied to the session by whoever made it.
  // Null: the relay makes its own, a child of the session's.
  std::shared_ptr<CancelScope> scope;
};

// Runs the relay until both directions have ended, one fails, the idle
// time-out passes, or the session is cancelled. Ending by time-out or by
// cancellation is no failure. A failure reads "connection ends > failed to
// process request|response > <cause>".
boost::asio::awaitable<Status> Relay(Context ctx, RelayEnds ends);
// The same after `open` (a protocol's dial and handshake) has made the
// ends; its failure is returned as it is. A protocol's Process that is only
// these two steps returns this without being a coroutine itself, so that a
// relaying connection keeps no frame of the protocol's.
boost::asio::awaitable<Status> Relay(Context ctx, boost::asio::awaitable<Result<RelayEnds>> open);

// Whether kernel splicing between raw sockets is on ("zirn.buf.splice":
// absent, "auto" or "enable" mean yes), read once.
bool SpliceEnabled();
bool SpliceEnabledFrom(const std::optional<std::string>& value);

// Whether, under the statistics wrapper, the connection is a plain TCP or
// Unix socket or a PROXY-protocol connection: bytes written to it reach the
// peer unchanged. Any other layer (TLS, REALITY, a connection header, a
// transport's framing) makes it false.
bool IsRAWTransportWithoutSecurity(net::Connection& conn);

}  // namespace ze::proxy
