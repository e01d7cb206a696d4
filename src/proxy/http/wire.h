// HTTP/1 pieces both sides of the HTTP proxy share: the fixed answers, head
// size bounds, Basic credentials and reading an upstream response that may
// start with an interim (1xx) block.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/errors/errors.h"
#include "common/net/connection.h"

namespace ze::proxy::http {

// A request or response head longer than this is refused. Real heads are a
// few KiB; the bound keeps a hostile peer from growing the read-ahead.
inline constexpr std::uint32_t kMaxHead = 64 * 1024;
// The read-ahead buffer holds one whole head plus one read behind it.
inline constexpr std::size_t kMaxReadAhead = kMaxHead + 8192;

// Answers that end the client connection.
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Connection: close\r\n"
    "Proxy-Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
inline constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "Proxy-Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// An interim response block longer than this is refused.
inline constexpr std::size_t kMaxInterimBlock = 1024;

// Standard Base64 with padding; nothing for malformed text.
std::optional<std::string> DecodeStdBase64(std::string_view s);
std::string EncodeStdBase64(std::string_view s);

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// A response whose head has been read; its body is still to be read
// through `parser` from the upstream with `buffer` (which holds what was
// read ahead).
struct UpstreamResponse {
  std::shared_ptr<ResponseParser> parser;
  std::shared_ptr<boost::beast::flat_buffer> buffer;
};

// Reads the response to one request from `upstream`. When it starts with
// an interim block ("HTTP/1.1 100 Continue" and its headers), that block is
// relayed to `client` unchanged first (a failed write is ignored: the final
// response's write will tell). A response to HEAD has no body.
boost::asio::awaitable<Result<UpstreamResponse>> ReadResponseAndHandle100Continue(
    std::shared_ptr<net::Connection> upstream, std::shared_ptr<net::Connection> client, bool head_request);

}  // namespace ze::proxy::http
