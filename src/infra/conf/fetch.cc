// Reading configuration sources: files, standard input, and HTTP(S) or
// HTTP over a local stream socket.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/asio/ssl.hpp>

#include "infra/conf/format.h"
#include "common/task/tokens.h"

namespace ze::conf {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

constexpr auto kFetchTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;
constexpr std::uint64_t kMaxBody = std::uint64_t{64} << 20;

Error NetError(std::string_view what, const boost::system::error_code& ec) {
  return errors::New(what, ": ", ec.message());
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualFold(s.substr(0, prefix.size()), prefix);
}

// One GET over an already connected stream.
template <class Stream>
asio::awaitable<Result<Response>> Exchange(Stream* stream, std::string host, std::string target) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "Zirn");
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(*stream, req, kTuple);
  if (wec) co_return Fail(NetError("failed to send request", wec));
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [rec, rn] =
      co_await http::async_read(*stream, buf, parser, kTuple);
  if (rec) co_return Fail(NetError("failed to read response", rec));
  co_return parser.release();
}

struct HttpTarget {
  bool tls = false;
  std::string host;       // for resolution and certificate checks
  std::string port;
  std::string authority;  // for the Host header
  std::string target;
};

asio::awaitable<Result<Response>> FetchTCP(HttpTarget t) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [ec, endpoints] =
      co_await resolver.async_resolve(t.host, t.port, kTuple);
  if (ec) co_return Fail(NetError("failed to resolve " + t.host, ec));
  if (!t.tls) {
    tcp::socket sock(ex);
    auto [cec, ep] =
        co_await asio::async_connect(sock, endpoints, kTuple);
    if (cec) co_return Fail(NetError("failed to connect to " + t.authority, cec));
    auto r = co_await Exchange(&sock, t.authority, t.target);
    co_return r;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(ex, ctx);
  boost::system::error_code addr_ec;
  asio::ip::make_address(t.host, addr_ec);
  // Server names are sent for host names only, never for IP literals.
  if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
    co_return Fail(errors::New("failed to set the TLS server name ", t.host));
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
  auto [cec, ep] = co_await asio::async_connect(stream.next_layer(), endpoints,
                                                kTuple);
  if (cec) co_return Fail(NetError("failed to connect to " + t.authority, cec));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                               kTuple);
  if (hec) co_return Fail(NetError("TLS handshake with " + t.authority + " failed", hec));
  auto r = co_await Exchange(&stream, t.authority, t.target);
  co_return r;
}

asio::awaitable<Result<Response>> FetchUnix(std::string socket_path, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket sock(ex);
  auto [ec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                          kTuple);
  if (ec) co_return Fail(NetError("failed to connect to " + socket_path, ec));
  auto r = co_await Exchange(&sock, std::string("localhost"), target);
  co_return r;
}

// Runs one request on a private event loop: loading configuration happens
// before (or beside) the workers, and must never block one of them.
Result<Response> RunWithTimeout(asio::awaitable<Result<Response>> op, std::string_view what) {
  std::optional<Result<Response>> result;
  asio::io_context io;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, Result<Response> r) {
    if (e) {
      result = Fail(errors::New("request for ", what, " failed unexpectedly"));
    } else {
      result = std::move(r);
    }
  });
  io.run_until(std::chrono::steady_clock::now() + kFetchTimeout);
  if (!result) {
    return Fail(errors::New("request for ", what, " timed out after ", kFetchTimeout.count(),
                            " seconds"));
  }
  return std::move(*result);
}

Result<std::string> CheckStatus(Result<Response> r) {
  if (!r) return Fail(std::move(r.error()));
  if (r->result_int() != 200) {
    return Fail(errors::New("unexpected HTTP status code: ", r->result_int()));
  }
  return std::move(r->body());
}

Result<std::string> FetchHTTP(std::string_view url_text) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return Fail(errors::New("invalid URL ", url_text, ": ", parsed.error().message()));
  boost::urls::url url(*parsed);
  for (int redirects = 0;; ++redirects) {
    HttpTarget t;
    t.tls = text::EqualFold(url.scheme(), "https");
    t.host = url.host_address();
    if (t.host.empty()) return Fail(errors::New("URL without a host: ", url.buffer()));
    t.port = url.has_port() ? std::string(url.port()) : (t.tls ? "443" : "80");
    t.authority = url.encoded_host_and_port();
    t.target = url.encoded_target();
    if (t.target.empty()) t.target = "/";
    auto r = RunWithTimeout(FetchTCP(t), url.buffer());
    if (!r) return Fail(std::move(r.error()));
    unsigned code = r->result_int();
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    auto location = r->find(http::field::location);
    if (!redirect || location == r->end()) return CheckStatus(std::move(r));
    if (redirects == kMaxRedirects) {
      return Fail(errors::New("stopped after ", kMaxRedirects, " redirects at ", url.buffer()));
    }
    auto ref = boost::urls::parse_uri_reference(location->value());
    if (!ref) return Fail(errors::New("invalid redirect location ", location->value()));
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(url, *ref, next); !rr) {
      return Fail(errors::New("invalid redirect location ", location->value()));
    }
    if (!text::EqualFold(next.scheme(), "http") && !text::EqualFold(next.scheme(), "https")) {
      return Fail(errors::New("redirect to unsupported URL ", next.buffer()));
    }
    url = std::move(next);
  }
}

// "http+unix:///run/app.sock/config.json": the socket is the absolute path
// up to ".sock", the rest is the request path.
Result<std::string> FetchHTTPUnix(std::string_view url_text) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return Fail(errors::New("invalid URL ", url_text, ": ", parsed.error().message()));
  std::string path = parsed->path();
  std::size_t at = 0;
  std::size_t end = std::string::npos;
  while ((at = path.find(".sock", at)) != std::string::npos) {
    if (at + 5 == path.size() || path[at + 5] == '/') {
      end = at + 5;
      break;
    }
    ++at;
  }
  if (end == std::string::npos || !path.starts_with('/')) {
    return Fail(errors::New("http+unix socket path must be absolute and end in .sock: ", url_text));
  }
  std::string socket_path = path.substr(0, end);
  std::string target = path.substr(end);
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  return CheckStatus(RunWithTimeout(FetchUnix(socket_path, target), url_text));
}

Result<std::string> ReadFile(std::string_view name) {
  std::ifstream in{std::string(name), std::ios::binary};
  if (!in) return Fail(errors::New("open ", name, ": ", std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(errors::New("read ", name, ": ", std::strerror(errno)));
  return data;
}

}  // namespace

Result<std::string> ReadSource(std::string_view name) {
  if (StartsWithFold(name, "http+unix:")) return FetchHTTPUnix(name);
  if (StartsWithFold(name, "http://") || StartsWithFold(name, "https://")) return FetchHTTP(name);
  if (name == "stdin:") {
    std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return Fail(errors::New("failed to read standard input"));
    return data;
  }
  return ReadFile(name);
}

}  // namespace ze::conf
