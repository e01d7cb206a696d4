/*
 * Performs one HTTP/1.1 exchange. Do fills in the Host authority and picks DoUnix or DoTCP. Those
 * connect (for TLS also checking the certificate chain and host name) and hand the stream to
 * Exchange, which writes the request, reads one response within the body limit, and keeps the
 * status, Location and body. Each stage fails with its own message plus the system error text.
 * Sockets live in the coroutine frames, so the connection ends when the call returns.
 */
#include "common/net/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/task/tokens.h"

namespace ze::net::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Error NetError(std::string_view what, const boost::system::error_code& ec) {
  return errors::New(what, ": ", ec.message());
}

template <class Stream>
asio::awaitable<Result<Response>> Exchange(Stream* stream, const Request* req) {
  // 11 is HTTP/1.1; a method Beast does not know parses as unknown and is then sent as its text.
  bhttp::request<bhttp::string_body> r{bhttp::string_to_verb(req->method), req->target, 11};
  if (r.method() == bhttp::verb::unknown) r.method_string(req->method);
  r.set(bhttp::field::host, req->authority);
  r.set(bhttp::field::user_agent, "Zirn");
  // Asks the server to close after this single response; nothing reuses the connection.
  r.set(bhttp::field::connection, "close");
  // Caller headers are set last, so they replace the Host, User-Agent or Connection set above.
  for (const auto& [k, v] : req->headers) r.set(k, v);
  // Only a GET with an empty body goes without a body; a POST with no body still sends
  // Content-Length: 0.
  if (!req->body.empty() || req->method != "GET") {
    r.body() = req->body;
    r.prepare_payload();
  }
  auto [wec, wn] = co_await bhttp::async_write(*stream, r, kTuple);
  if (wec) co_return Fail(NetError("failed to send request", wec));
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // A longer body makes async_read fail, so the result is "failed to read response".
  parser.body_limit(req->body_limit);
  auto [rec, rn] = co_await bhttp::async_read(*stream, buf, parser, kTuple);
  if (rec) co_return Fail(NetError("failed to read response", rec));
  auto res = parser.release();
  Response out;
  out.status = res.result_int();
  if (auto it = res.find(bhttp::field::location); it != res.end()) out.location = std::string(it->value());
  out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<Result<Response>> DoTCP(const Request* req) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // All resolved endpoints are kept; async_connect tries them in order until one connects.
  auto [ec, endpoints] = co_await resolver.async_resolve(req->host, req->port, kTuple);
  if (ec) co_return Fail(NetError("failed to resolve " + req->host, ec));
  if (!req->tls) {
    tcp::socket sock(ex);
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kTuple);
    if (cec) co_return Fail(NetError("failed to connect to " + req->authority, cec));
    auto r = co_await Exchange(&sock, req);
    co_return r;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(ex, ctx);
  boost::system::error_code addr_ec;
  // Only an IP literal parses here, so an error means a host name.
  asio::ip::make_address(req->host, addr_ec);
  // Server names are sent for host names only, never for IP literals.
  if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), req->host.c_str())) {
    co_return Fail(errors::New("failed to set the TLS server name ", req->host));
  }
  // The callback checks the certificate's names against host, after the chain check against the
  // default verify paths.
  stream.set_verify_callback(asio::ssl::host_name_verification(req->host));
  auto [cec, ep] = co_await asio::async_connect(stream.next_layer(), endpoints, kTuple);
  if (cec) co_return Fail(NetError("failed to connect to " + req->authority, cec));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return Fail(NetError("TLS handshake with " + req->authority + " failed", hec));
  auto r = co_await Exchange(&stream, req);
  co_return r;
}

asio::awaitable<Result<Response>> DoUnix(const Request* req) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket sock(ex);
  auto [ec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(req->unix_socket), kTuple);
  if (ec) co_return Fail(NetError("failed to connect to " + req->unix_socket, ec));
  auto r = co_await Exchange(&sock, req);
  co_return r;
}

}  // namespace

asio::awaitable<Result<Response>> Do(Request req) {
  // The port is not added: host "example.com" on port 8080 sends Host "example.com" unless
  // authority is set.
  if (req.authority.empty()) req.authority = req.unix_socket.empty() ? req.host : "localhost";
  if (!req.unix_socket.empty()) {
    // req lives in this frame until the awaited call finishes, so the pointer stays valid.
    auto r = co_await DoUnix(&req);
    co_return r;
  }
  auto r = co_await DoTCP(&req);
  co_return r;
}

}  // namespace ze::net::http
