// What every proxy protocol offers the handlers that run it: an inbound
// protocol serves accepted connections, an outbound protocol carries one
// request out through a dialer that its handler provides.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/link.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/net/connection.h"
#include "common/net/destination.h"
#include "common/net/network.h"
#include "common/registry.h"

namespace ze::routing {
class Dispatcher;
}
namespace ze::session {
struct Inbound;
struct Outbound;
}

namespace ze::internet {

// Opens the connection to the next hop for an outbound protocol. The
// outbound handler is the usual dialer: it chains through another handler
// or dials over its own transport from its chosen source address.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> Dial(Context ctx,
                                                                                net::Destination dest) = 0;
  // The address the next hop was reached at, when the dialer knows it.
  virtual net::Address DestIpAddress() const { return {}; }
  // Chooses the local source address for the hop `ob`.
  virtual void SetOutboundGateway(const Context& ctx, session::Outbound& ob) {
    (void)ctx;
    (void)ob;
  }
};

}  // namespace ze::internet

namespace ze::proxy {

// Protocols are created through the object registry from their typed
// settings, hence the Object base.
class Inbound : public Object {
 public:
  // The networks this protocol serves; they decide which listeners the
  // handler opens.
  virtual std::vector<net::Network> Network() const = 0;
  // Serves one accepted connection (or UDP flow) until it ends.
  virtual boost::asio::awaitable<Status> Process(Context ctx, net::Network network,
                                                 std::shared_ptr<net::Connection> conn,
                                                 std::shared_ptr<routing::Dispatcher> dispatcher) = 0;
  // Protocols that hold resources beyond their connections release them.
  virtual Status Close() { return {}; }
};

class Outbound : public Object {
 public:
  // Carries the request on `link` to the target in the session's last
  // outbound record, opening the next hop through `dialer`.
  virtual boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                                 std::shared_ptr<internet::Dialer> dialer) = 0;
  virtual Status Close() { return {}; }
};

// The hop an outbound protocol serves: the session's last outbound record,
// which must hold a valid target ("target not specified." otherwise), now
// labelled with the protocol's name and the splice mode it allows.
Result<std::shared_ptr<session::Outbound>> TakeOutbound(const Context& ctx, std::string_view name, int splice);

// The connection to an outbound protocol's server: `attempts` dials, the
// pause after the i-th failure i * step; when all fail, "failed to find an
// available destination" with the failures.
boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> DialServer(Context ctx,
                                                                            std::shared_ptr<internet::Dialer> dialer,
                                                                            net::Destination server, int attempts,
                                                                            std::chrono::milliseconds step);

// Closes the connection when the scope ends, unless released first: a
// protocol's opening that fails half-way leaves no connection behind.
struct ConnectionCloser {
  std::shared_ptr<net::Connection> conn;
  ~ConnectionCloser() {
    if (conn) (void)conn->Close();
  }
  void Release() { conn = nullptr; }
};

// The access log's record of a client the protocol refused; nothing
// without an inbound that knows its client.
void RecordRejected(const session::Inbound* inbound, const Error& reason);
// The context with an "accepted" access record for the dispatcher to
// complete and write; unchanged without an inbound that knows its client.
Context WithAccepted(const Context& ctx, const session::Inbound* inbound, const net::Destination& to);

}  // namespace ze::proxy
