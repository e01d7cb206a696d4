// The control API's HTTP/1.1 server on its own event loop: keep-alive,
// "Expect: 100-continue", time-outs for silent and slow clients, a body
// limit, a connection cap that idle connections cannot lock a controller
// out of, and an optional bearer token.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/errors/errors.h"

namespace agent {

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 30001;
  // When set, every request needs "Authorization: Bearer <token>".
  std::string token;
  // A request's header must arrive within this; so must its body, again.
  // It is also how long a kept-alive connection may wait for its next one.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // A new connection's first byte must arrive within this: a silent
  // connection holds a slot that a controller may need.
  std::chrono::milliseconds first_byte_timeout = std::chrono::seconds(1);
  std::size_t body_limit = 1 << 20;
  // At this many connections, a new one takes the place of the oldest that
  // has no request in progress (silent ones first, then unfinished
  // headers); when every one is busy with a request, the new one is closed.
  std::size_t max_connections = 256;
};

class HttpServer {
 public:
  // Binds and listens on host:port ("host:port" as written, no brackets
  // added), serving on `io` once it runs.
  static ze::Result<std::unique_ptr<HttpServer>> Listen(boost::asio::io_context& io, HttpOptions options);
  ~HttpServer();
  // Stops accepting and ends the connections; io.run() then returns.
  void Stop();
  int port() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Whether host names a loopback address ("localhost" included).
bool IsLoopbackHost(const std::string& host);

}  // namespace agent
