// An HTTP/2 client connection over any byte stream (usually TLS): streams
// opened on it are Connections of their own, usable from any worker. The
// session itself lives on the worker of the connection under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/errors/errors.h"
#include "common/net/connection.h"

namespace ze::internet::h2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a session announces and how it watches its peer; the zero values
// keep our defaults.
struct SessionOptions {
  // SETTINGS_INITIAL_WINDOW_SIZE: how much of each stream the peer may send
  // ahead of our reader.
  std::int32_t stream_window = 0;
  // Keepalive: after `ping_idle` without a frame from the peer a PING goes
  // out, and the session ends when its answer takes longer than
  // `ping_timeout`. Without streams only when `ping_without_streams`.
  std::chrono::steady_clock::duration ping_idle{};
  std::chrono::steady_clock::duration ping_timeout{};
  bool ping_without_streams = false;
  // Servers: streams a client may have open at once (more are refused),
  // and how long a connection may go without its first request.
  std::uint32_t max_concurrent_streams = 0;
  std::chrono::steady_clock::duration first_request_timeout{};
  // Told why the session or one of its streams ended badly (a protocol
  // error, a missed ping, a refused stream); called on the session's worker.
  std::function<void(const std::string&)> on_trouble;
};

struct Opened {
  int status = 0;
  // The stream: reads give the response body, writes the request body;
  // CloseWrite ends the request body, Close ends both (resetting the
  // stream when the response has not ended).
  std::shared_ptr<net::Connection> stream;
};

// Looks at a response head (trailers = false) and at its trailers; false
// makes the stream's reads fail and resets it. Runs on the session's worker.
using HeadCheck = std::function<bool(const HeaderList& fields, bool trailers)>;

class ClientSession {
 public:
  virtual ~ClientSession() = default;

  // Whether a new stream may be opened now: the connection is up, the
  // server has not said goodbye, and it allows one more stream.
  virtual bool CanTakeRequest() const = 0;
  // Whether the session has ended for good.
  virtual bool Closed() const = 0;
  // Sends the request head (pseudo-headers first, in the given order) and
  // `first_body` as the start of its body, and waits for the response
  // head. A status other than 2xx resets the stream and returns the status
  // without a stream. Callable from any worker.
  virtual boost::asio::awaitable<Result<Opened>> Open(HeaderList headers, std::string first_body,
                                                      std::chrono::steady_clock::duration head_timeout) = 0;
  // Sends the request head and returns the stream at once, for protocols
  // whose server may wait for the request body before it answers; `check`
  // judges the answer when it comes.
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> OpenStream(HeaderList headers,
                                                                                       HeadCheck check) = 0;
  // Ends the connection and every stream on it.
  virtual void Close() = 0;
  // The connection under the session.
  virtual std::shared_ptr<net::Connection> connection() const = 0;
};

// Starts a session over `conn`, which has negotiated "h2"; call on the
// connection's own worker.
std::shared_ptr<ClientSession> StartClientSession(std::shared_ptr<net::Connection> conn,
                                                  SessionOptions options = {});

}  // namespace ze::internet::h2
