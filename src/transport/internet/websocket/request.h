// The decisions the HTTP-upgrade transports make about a request or a
// response head, apart from any I/O, so that they can be tested and
// fuzzed on bytes. Includes Beast: only the transports' own files and
// their tests include it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "common/errors/errors.h"
#include "common/net/connection.h"
#include "zirn/transport/internet/config.pb.h"

namespace ze::internet::upgrade {

using Request = boost::beast::http::request<boost::beast::http::empty_body>;

// Request heads larger than this end the connection.
inline constexpr std::size_t kMaxRequestHead = 8192;

// The request target's path, percent-decoded and without the query;
// nothing when the target is not a path or has a bad escape.
std::optional<std::string> TargetPath(std::string_view target);

// The request host without a port and lower-cased against the configured
// one, also lower-cased; an empty configured host accepts any.
bool HostMatches(std::string_view request_host, std::string_view configured);

// The first address of X-Forwarded-For when it is an IP; with trusted
// header names configured, only when the request has one of them.
std::optional<boost::asio::ip::address> ForwardedAddress(const Request& req,
                                                         const ::zirn::transport::internet::SocketConfig* sockopt);

struct WebSocketVerdict {
  bool upgrade = false;
  // Why the request is refused (404), for the log.
  std::string refusal;
  // Early data from Sec-WebSocket-Protocol and the value echoed back.
  std::string early_data;
  std::string protocol;
};

// Host and path checks and early data of a WebSocket upgrade request; the
// handshake's own checks (method, Upgrade, key, version) come after.
WebSocketVerdict CheckWebSocketRequest(const Request& req, std::string_view host, std::string_view path);

// The HTTP-upgrade server's checks: "bad host: <host>", "bad path:
// <path>", "unrecognized request".
Status CheckUpgradeRequest(const Request& req, std::string_view host, std::string_view path);

enum class HeadStatus { kNeedMore, kComplete, kInvalid };

struct ParsedRequest {
  HeadStatus status = HeadStatus::kNeedMore;
  Request request;
  // Bytes of the head, when complete.
  std::size_t length = 0;
};

// One request head from the start of bytes (what the listeners read off
// the network goes through the same parser settings).
ParsedRequest ParseRequestHead(std::string_view bytes);

struct ResponseCheck {
  HeadStatus status = HeadStatus::kNeedMore;
  std::size_t length = 0;
};

// The HTTP-upgrade client's check of the server's answer: "101 Switching
// Protocols" with Upgrade "websocket" and Connection "upgrade" (any case);
// anything else is invalid ("unrecognized reply").
ResponseCheck CheckUpgradeResponse(std::string_view bytes);

}  // namespace ze::internet::upgrade

namespace ze::internet::upgrade {

struct HeadRead {
  // Empty on success; otherwise why the head could not be read.
  std::optional<Error> error;
  Request request;
  // What followed the head in the same reads.
  std::string rest;
};

// Reads one request head, starting with `pending` (bytes already read),
// within `timeout`; heads of kMaxRequestHead bytes or more, and bytes
// that are no request, fail.
boost::asio::awaitable<HeadRead> ReadRequestHead(std::shared_ptr<net::Connection> conn, std::string pending,
                                                 std::chrono::steady_clock::duration timeout);

// "HTTP/1.1 404 Not Found" with a Date and no body.
std::string NotFoundResponse();

}  // namespace ze::internet::upgrade
