// The control API's HTTP/1.1 server on its own event loop: keep-alive,
// "Expect: 100-continue", a header time-out for slow clients, a body limit,
// and an optional bearer token.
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
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::size_t body_limit = 1 << 20;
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
