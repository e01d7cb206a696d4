// Helpers for handlers that copy straight between sockets once their own
// handshake is done: peeling the engine's wrappers off a connection,
// telling a bare socket from one with a security layer, and copying from a
// raw connection with activity refresh and byte counting (through the
// kernel, without user-space buffers, where both ends allow it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/connection.h"

namespace ze::stats {
class Counter;
}

namespace ze::proxy {

struct RawConn {
  // The innermost connection; it keeps the whole stack alive.
  std::shared_ptr<net::Connection> conn;
  // The counters of the statistics wrapper that was peeled, if any.
  std::shared_ptr<stats::Counter> read_counter;
  std::shared_ptr<stats::Counter> write_counter;
};

// Peels the statistics wrapper (keeping its counters), then every layer
// down to the socket: security layers, PROXY-protocol and Unix wrappers.
RawConn UnwrapRawConn(std::shared_ptr<net::Connection> conn);

// Whether, under the statistics wrapper, the connection is a plain TCP or
// Unix socket or a PROXY-protocol connection: bytes written to it reach the
// peer unchanged. Any other layer (TLS, REALITY, a connection header, a
// transport's framing) makes it false.
bool IsRAWTransportWithoutSecurity(net::Connection& conn);

// Copies reader to writer with the buffer copy, refreshing the timer and
// adding each transfer to the counter (either may be null). End of stream
// is success; other failures are "failed to process response".
boost::asio::awaitable<Status> ReadV(Context ctx, std::shared_ptr<buf::Reader> reader,
                                     std::shared_ptr<buf::Writer> writer,
                                     std::shared_ptr<buf::ActivityUpdater> timer,
                                     std::shared_ptr<stats::Counter> read_counter);

// Whether kernel splicing between raw sockets is on ("zirn.buf.splice":
// absent, "auto" or "enable" mean yes), read once.
bool SpliceEnabled();
bool SpliceEnabledFrom(const std::optional<std::string>& value);

// Copies src to dst until src ends (success) or a side fails. When
// splicing is on, src is a bare socket under its statistics wrapper and dst
// is a raw transport without security, the bytes move socket to pipe to
// socket inside the kernel; otherwise they go through buffers, read from
// src and written to dst as they are. Either way the timer is refreshed
// and the statistics wrappers' counters see every byte.
boost::asio::awaitable<Status> CopyRawToRaw(Context ctx, std::shared_ptr<net::Connection> src,
                                            std::shared_ptr<net::Connection> dst,
                                            std::shared_ptr<buf::ActivityUpdater> timer);

}  // namespace ze::proxy
