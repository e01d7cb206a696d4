// An HTTP/2 client connection over any byte stream (usually TLS): streams
// opened on it are Connections of their own, usable from any worker. The
// session itself lives on the worker of the connection under it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/errors/errors.h"
#include "common/net/connection.h"

namespace ze::internet::h2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Opened {
  int status = 0;
  // The stream: reads give the response body, writes the request body;
  // CloseWrite ends the request body, Close ends both (resetting the
  // stream when the response has not ended).
  std::shared_ptr<net::Connection> stream;
};

class ClientSession {
 public:
  virtual ~ClientSession() = default;

  // Whether a new stream may be opened now: the connection is up, the
  // server has not said goodbye, and it allows one more stream.
  virtual bool CanTakeRequest() const = 0;
  // Sends the request head (pseudo-headers first, in the given order) and
  // `first_body` as the start of its body, and waits for the response
  // head. A status other than 2xx resets the stream and returns the status
  // without a stream. Callable from any worker.
  virtual boost::asio::awaitable<Result<Opened>> Open(HeaderList headers, std::string first_body,
                                                      std::chrono::steady_clock::duration head_timeout) = 0;
  // Ends the connection and every stream on it.
  virtual void Close() = 0;
  // The connection under the session.
  virtual std::shared_ptr<net::Connection> connection() const = 0;
};

// Starts a session over `conn`, which has negotiated "h2"; call on the
// connection's own worker.
std::shared_ptr<ClientSession> StartClientSession(std::shared_ptr<net::Connection> conn);

}  // namespace ze::internet::h2
