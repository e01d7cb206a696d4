// One HTTP/1.1 request over TCP, TLS (peer verified against the system's
// roots) or a local stream socket, for the engine's small clients:
// configuration fetching and rule webhooks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/errors/errors.h"

namespace ze::net::http {

struct Request {
  std::string method = "GET";
  bool tls = false;
  // For resolution and certificate checks.
  std::string host;
  std::string port;
  // For the Host header.
  std::string authority;
  std::string target = "/";
  // When set, the request goes to this socket path instead of host:port.
  std::string unix_socket;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A longer response body fails the request.
  std::uint64_t body_limit = std::uint64_t{64} << 20;
};

struct Response {
  unsigned status = 0;
  std::string body;
  // The Location header, empty when absent.
  std::string location;
};

// Runs on the caller's executor; the caller bounds it in time (by
// cancelling, or by running it on a private loop for a while).
boost::asio::awaitable<Result<Response>> Do(Request req);

}  // namespace ze::net::http
