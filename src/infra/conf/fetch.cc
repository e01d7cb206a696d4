// Reading configuration sources: files, standard input, and HTTP(S) or
// HTTP over a local stream socket.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "infra/conf/format.h"
#include "common/net/http_client.h"
#include "common/text/text.h"

namespace ze::conf {

namespace {

namespace asio = boost::asio;
using Response = net::http::Response;

// The limit applies to each single request, so each hop of a redirect chain gets its own deadline
// in RunWithTimeout.
constexpr auto kFetchTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Runs one request on a private event loop: loading configuration happens
// before (or beside) the workers, and must never block one of them.
Result<Response> RunWithTimeout(asio::awaitable<Result<Response>> op, std::string_view what) {
  // Only the completion handler sets this, so if it is still empty after run_until, the request
  // did not finish in time.
  std::optional<Result<Response>> result;
  asio::io_context io;
  // An exception from the coroutine is not rethrown; it becomes a failure naming the request's
  // target.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, Result<Response> r) {
    if (e) {
      result = Fail(errors::New("request for ", what, " failed unexpectedly"));
    } else {
      result = std::move(r);
    }
  });
  // Returns when the loop runs out of work or when the deadline passes, whichever comes first.
  io.run_until(std::chrono::steady_clock::now() + kFetchTimeout);
  if (!result) {
    return Fail(errors::New("request for ", what, " timed out after ", kFetchTimeout.count(),
                            " seconds"));
  }
  return std::move(*result);
}

Result<std::string> CheckStatus(Result<Response> r) {
  if (!r) return Fail(std::move(r.error()));
  // Only 200 counts as success; a redirect status that reaches here because it had no Location
  // fails as well.
  if (r->status != 200) return Fail(errors::New("unexpected HTTP status code: ", r->status));
  return std::move(r->body);
}

Result<std::string> FetchHTTP(std::string_view url_text) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return Fail(errors::New("invalid URL ", url_text, ": ", parsed.error().message()));
  boost::urls::url url(*parsed);
  // Each pass sends one request. With kMaxRedirects at 10, ten redirects are followed, and an
  // eleventh redirect response fails below.
  for (int redirects = 0;; ++redirects) {
    net::http::Request t;
    // Any scheme other than https, compared without case, is sent without TLS; redirect targets
    // are limited to http and https further down.
    t.tls = text::EqualFold(url.scheme(), "https");
    t.host = url.host_address();
    if (t.host.empty()) return Fail(errors::New("URL without a host: ", url.buffer()));
    // Without an explicit port, the default is 443 for TLS and 80 otherwise.
    t.port = url.has_port() ? std::string(url.port()) : (t.tls ? "443" : "80");
    t.authority = url.encoded_host_and_port();
    t.target = url.encoded_target();
    if (t.target.empty()) t.target = "/";
    auto r = RunWithTimeout(net::http::Do(std::move(t)), url.buffer());
    if (!r) return Fail(std::move(r.error()));
    unsigned code = r->status;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = r->location;
    if (!redirect || location.empty()) return CheckStatus(std::move(r));
    if (redirects == kMaxRedirects) {
      return Fail(errors::New("stopped after ", kMaxRedirects, " redirects at ", url.buffer()));
    }
    // Location may be relative, such as "/next", and is resolved against the URL just requested.
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) return Fail(errors::New("invalid redirect location ", location));
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(url, *ref, next); !rr) {
      return Fail(errors::New("invalid redirect location ", location));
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
  // Takes the first ".sock" that is followed by '/' or by the end of the path. For example,
  // "/run/a.sockets/b.sock/c" skips the first match and gives the socket "/run/a.sockets/b.sock"
  // and the target "/c".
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
  // The query belongs to the request target; the socket path never carries it.
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  net::http::Request req;
  req.unix_socket = std::move(socket_path);
  req.target = std::move(target);
  return CheckStatus(RunWithTimeout(net::http::Do(std::move(req)), url_text));
}

Result<std::string> ReadFile(std::string_view name) {
  std::ifstream in{std::string(name), std::ios::binary};
  if (!in) return Fail(errors::New("open ", name, ": ", std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() marks a hard read error; reaching end of file is the expected way out of the copy above.
  if (in.bad()) return Fail(errors::New("read ", name, ": ", std::strerror(errno)));
  return data;
}

}  // namespace

Result<std::string> ReadSource(std::string_view name) {
  // Scheme prefixes are matched without case, but "stdin:" must match exactly. Any other text,
  // including other URL schemes, is opened as a file path.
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
