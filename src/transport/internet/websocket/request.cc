/*
 * Makes the HTTP-upgrade transports' decisions on plain bytes and parsed heads. Request targets
 * are cut to a percent-decoded path, hosts are compared without port or case, and the WebSocket
 * and plain upgrade checks return a verdict or an error. ParseRequestHead and CheckUpgradeResponse
 * run Beast parsers that stop at the end of the head, say whether more bytes are needed, and give
 * the head's length so the bytes after it can be kept. ReadRequestHead is the only part doing I/O:
 * it keeps reading from the connection and reparsing the whole buffer until ParseRequestHead calls
 * the head complete or invalid.
 */
#include "transport/internet/websocket/request.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/text/text.h"
#include "transport/internet/headers/http/http.h"
#include "transport/internet/websocket/upgrade.h"

namespace ze::internet::upgrade {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// Value of one hex digit in either case, or -1, which TargetPath treats as a bad escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Beast matches field names without regard to case; the value is a view into the request's
// storage. A missing header and an empty one both give an empty view, so callers cannot tell them
// apart.
std::string_view Field(const Request& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

}  // namespace

std::optional<std::string> TargetPath(std::string_view target) {
  // The query is cut before decoding, so an escaped "%3F" stays part of the path; e.g.
  // "/a%2Fb?ed=1" gives "/a/b".
  std::string_view path = target.substr(0, target.find('?'));
  // An absolute form ("http://host/path") names its path after the host.
  if (auto scheme = path.find("://"); scheme != std::string_view::npos && !path.starts_with("/")) {
    auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  // Anything else that does not start with "/", such as "*" or "host:443", fails here.
  if (!path.starts_with("/")) return std::nullopt;
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // An escape needs two more characters: "/a%4" fails, as does a trailing "%".
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = Hex(path[i + 1]), lo = Hex(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Examples: "Example.COM:8080" becomes "Example.COM" and matches a configured "example.com";
// "[::1]:443" becomes "::1"; a bare IPv6 address such as "::1" has several colons and is compared
// whole.
bool HostMatches(std::string_view request_host, std::string_view configured) {
  if (configured.empty()) return true;
  std::string_view host = request_host;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    // A "[" without its "]" keeps the whole text, brackets included.
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos &&
                                            host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  return text::ToLower(host) == text::ToLower(configured);
}

std::optional<boost::asio::ip::address> ForwardedAddress(const Request& req,
                                                         const ::zirn::transport::internet::SocketConfig* sockopt) {
  // With trusted header names configured, the address is used only when at least one of them is
  // present with a non-empty value; with none configured, X-Forwarded-For is taken as it comes.
  if (sockopt != nullptr && sockopt->trusted_x_forwarded_for_size() > 0) {
    bool trusted = std::any_of(sockopt->trusted_x_forwarded_for().begin(), sockopt->trusted_x_forwarded_for().end(),
                               [&](const std::string& name) { return !Field(req, name).empty(); });
    if (!trusted) return std::nullopt;
  }
  std::string_view xff = Field(req, "X-Forwarded-For");
  if (xff.empty()) return std::nullopt;
  std::string_view first = text::TrimSpace(xff.substr(0, xff.find(',')));
  error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(first), ec);
  if (ec) return std::nullopt;
  return ip;
}

WebSocketVerdict CheckWebSocketRequest(const Request& req, std::string_view host, std::string_view path) {
  WebSocketVerdict v;
  std::string_view request_host = Field(req, "Host");
  // The host check runs before the path check, so a request wrong in both is refused for its host.
  if (!host.empty() && !HostMatches(request_host, host)) {
    v.refusal = "failed to validate host, request:" + std::string(request_host) + ", config:" + std::string(host);
    return v;
  }
  auto target = req.target();
  auto request_path = TargetPath({target.data(), target.size()});
  // The decoded path must equal the configured one exactly, with no prefix match; the refusal
  // shows the raw target when it could not be decoded.
  if (!request_path || *request_path != path) {
    v.refusal = "failed to validate path, request:" + (request_path ? *request_path : std::string(target)) +
                ", config:" + std::string(path);
    return v;
  }
  std::string_view protocol = Field(req, "Sec-WebSocket-Protocol");
  if (!protocol.empty()) {
    // Standard Base64 is mapped to the URL-safe alphabet and '=' padding is dropped, so early data
    // in either spelling decodes the same.
    std::string normalized;
    for (char c : protocol) {
      if (c == '+') {
        normalized += '-';
      } else if (c == '/') {
        normalized += '_';
      } else if (c != '=') {
        normalized += c;
      }
    }
    auto decoded = text::DecodeBase64URL(normalized, false);
    // A protocol value that is not Base64, or decodes to nothing, is no error: the upgrade goes on
    // without early data and no protocol is echoed.
    if (decoded.ok && !decoded.bytes.empty()) {
      v.early_data = std::move(decoded.bytes);
      v.protocol = std::string(protocol);
    }
  }
  // Reached only when host and path both pass; refusal stays empty.
  v.upgrade = true;
  return v;
}

Status CheckUpgradeRequest(const Request& req, std::string_view host, std::string_view path) {
  std::string_view request_host = Field(req, "Host");
  if (!host.empty() && !HostMatches(request_host, host)) {
    return Fail(errors::New("bad host: ", std::string(request_host)));
  }
  auto target = req.target();
  auto request_path = TargetPath({target.data(), target.size()});
  if (!request_path || *request_path != path) {
    return Fail(errors::New("bad path: ", request_path ? *request_path : std::string(target)));
  }
  // Checked after host and path, so a request that fails several checks reports the first.
  if (!text::EqualFold(Field(req, "Connection"), "upgrade") || !text::EqualFold(Field(req, "Upgrade"), "websocket")) {
    return Fail(errors::New("unrecognized request"));
  }
  return {};
}

ParsedRequest ParseRequestHead(std::string_view bytes) {
  ParsedRequest out;
  http::request_parser<http::empty_body> parser;
  // Heads larger than kMaxRequestHead make the parser fail. With eager(false) and an empty body,
  // put stops at the end of the head, so used counts head bytes only and what follows stays in the
  // caller's buffer.
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  parser.eager(false);
  error_code ec;
  std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  // The head is cut short: the default kNeedMore with length 0 is returned.
  if (ec == http::error::need_more) return out;
  if (ec && !parser.is_header_done()) {
    out.status = HeadStatus::kInvalid;
    return out;
  }
  // No error but no full head: more bytes may finish it unless the buffer has already reached the
  // limit.
  if (!parser.is_header_done()) {
    out.status = bytes.size() >= kMaxRequestHead ? HeadStatus::kInvalid : HeadStatus::kNeedMore;
    return out;
  }
  out.status = HeadStatus::kComplete;
  // Head length, e.g. 120 for a 150-byte buffer whose last 30 bytes are the first WebSocket
  // frames.
  out.length = used;
  out.request = parser.release();
  return out;
}

ResponseCheck CheckUpgradeResponse(std::string_view bytes) {
  ResponseCheck out;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  parser.eager(false);
  // A 101 answer ends at its head whatever it says about a body.
  parser.skip(true);
  error_code ec;
  std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) return out;
  // Here any parse error makes the answer invalid, unlike ParseRequestHead, which ignores errors
  // once the head is done.
  if (ec || !parser.is_header_done()) {
    out.status = ec || bytes.size() >= kMaxRequestHead ? HeadStatus::kInvalid : HeadStatus::kNeedMore;
    return out;
  }
  const auto& res = parser.get();
  auto reason = res.reason();
  auto field = [&](http::field f) {
    auto v = res[f];
    return std::string_view(v.data(), v.size());
  };
  // Status code and reason phrase must both match exactly, so "101 switching protocols" in lower
  // case is invalid.
  if (res.result_int() != 101 || std::string_view(reason.data(), reason.size()) != "Switching Protocols" ||
      !text::EqualFold(field(http::field::upgrade), "websocket") ||
      !text::EqualFold(field(http::field::connection), "upgrade")) {
    out.status = HeadStatus::kInvalid;
    return out;
  }
  out.status = HeadStatus::kComplete;
  // No body is read, so length marks where the tunnel's own bytes begin.
  out.length = used;
  return out;
}

}  // namespace ze::internet::upgrade

namespace ze::internet::upgrade {

asio::awaitable<HeadRead> ReadRequestHead(std::shared_ptr<net::Connection> conn, std::string pending,
                                          std::chrono::steady_clock::duration timeout) {
  HeadRead out;
  // Bytes already read are parsed before any read, so a pipelined next request costs no system
  // call.
  std::string data = std::move(pending);
  // One deadline covers the whole head, not each read, so a slow drip of bytes still ends at
  // timeout.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::string chunk(4096, '\0');
  for (;;) {
    // An empty buffer goes straight to reading; after each chunk the head is reparsed from the
    // start.
    if (!data.empty()) {
      ParsedRequest parsed = ParseRequestHead(data);
      if (parsed.status == HeadStatus::kComplete) {
        out.request = std::move(parsed.request);
        // Bytes after the head are returned with it, never dropped.
        out.rest = data.substr(parsed.length);
        break;
      }
      if (parsed.status == HeadStatus::kInvalid) {
        // Invalid from size and invalid content differ only in the error message.
        if (data.size() >= kMaxRequestHead) {
          out.error = errors::New("request header too large");
        } else {
          out.error = errors::New("malformed HTTP request");
        }
        break;
      }
    }
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Data from a read that also reports an error is kept; the loop ends on an error only when
    // nothing was read.
    data.append(chunk.data(), n);
    if (ec && n == 0) {
      out.error = Error::FromCode(ec);
      break;
    }
  }
  // The deadline is lifted on every exit, so later reads on the connection are not cut short by
  // it.
  conn->SetReadDeadline(std::chrono::steady_clock::time_point::max());
  co_return out;
}

std::string NotFoundResponse() {
  // Content-Length 0 lets a keep-alive client find the response's end and send another request.
  return "HTTP/1.1 404 Not Found\r\nDate: " + internet::http::FormatHTTPDate(std::chrono::system_clock::now()) +
         "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace ze::internet::upgrade
