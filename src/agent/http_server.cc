#include "agent/http_server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <charconv>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/response.h"
#include "agent/routes.h"
#include "common/task/spawn.h"

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::State {
  HttpOptions options;
  asio::io_context* io = nullptr;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> connections{0};
  std::mutex mu;
  std::set<beast::tcp_stream*> streams;
  bool stopped = false;

  explicit State(asio::io_context& ctx) : io(&ctx), acceptor(ctx) {}
};

namespace {

bool Authorized(const HttpOptions& o, std::string_view header) {
  if (o.token.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() != kBearer.size() + o.token.size() || !header.starts_with(kBearer)) return false;
  return CRYPTO_memcmp(header.data() + kBearer.size(), o.token.data(), o.token.size()) == 0;
}

http::response<http::string_body> MakeResponse(unsigned version, const Reply& r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::content_type, r.content_type);
  res.body() = r.body;
  res.prepare_payload();
  return res;
}

asio::awaitable<void> Session(std::shared_ptr<HttpServer::State> st, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  {
    std::lock_guard lock(st->mu);
    st->streams.insert(&stream);
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(st->options.body_limit);
    stream.expires_after(st->options.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) {
      // A declared length beyond the limit is refused before its body.
      auto res = MakeResponse(11, Reply{413, response::Error("request body too large")});
      res.keep_alive(false);
      (void)co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      break;
    }
    if (ec) break;

    auto& req = parser.get();
    const unsigned version = req.version();
    Reply reply;
    bool read_body = true;
    if (!Authorized(st->options, req[http::field::authorization])) {
      reply = Reply{401, response::Error("unauthorized")};
      read_body = false;
    } else if (beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      auto [wec, wn] = co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (read_body) {
      stream.expires_after(st->options.header_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec == http::error::body_limit) {
        reply = Reply{413, response::Error("request body too large")};
        auto res = MakeResponse(version, reply);
        res.keep_alive(false);
        (void)co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        break;
      }
      if (bec) break;
      std::string_view target = parser.get().target();
      if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
      reply = HandleRoute(parser.get().method_string(), target, parser.get().body());
    }

    auto res = MakeResponse(version, reply);
    // A refused request's body was never read: the connection cannot carry
    // another request after it.
    const bool keep = read_body && parser.get().keep_alive();
    res.keep_alive(keep);
    stream.expires_after(st->options.header_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  {
    std::lock_guard lock(st->mu);
    st->streams.erase(&stream);
  }
  --st->connections;
}

asio::awaitable<void> Accept(std::shared_ptr<HttpServer::State> st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) break;
      continue;  // a connection that failed before we took it
    }
    if (st->connections.load() >= st->options.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++st->connections;
    ze::task::Spawn(st->io->get_executor(), Session(st, std::move(socket)), "control API connection");
  }
}

}  // namespace

ze::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(asio::io_context& io, HttpOptions options) {
  auto st = std::make_shared<State>(io);
  st->options = std::move(options);
  const std::string addr = st->options.host + ":" + std::to_string(st->options.port);
  beast::error_code ec;
  auto ip = asio::ip::make_address(st->options.host == "localhost" ? "127.0.0.1" : st->options.host, ec);
  if (ec || st->options.port < 0 || st->options.port > 65535) {
    return ze::Fail(ze::errors::New("listen tcp ", addr, ": invalid address"));
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(st->options.port));
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ze::Fail(ze::errors::New("listen tcp ", addr, ": ", ec.message()));
  ze::task::Spawn(io.get_executor(), Accept(st), "control API listener");
  return std::unique_ptr<HttpServer>(new HttpServer(st));
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  auto st = st_;
  asio::post(*st->io, [st] {
    beast::error_code ignored;
    st->acceptor.close(ignored);
    std::lock_guard lock(st->mu);
    st->stopped = true;
    for (auto* s : st->streams) s->socket().close(ignored);
  });
}

int HttpServer::port() const {
  beast::error_code ec;
  auto ep = st_->acceptor.local_endpoint(ec);
  return ec ? -1 : ep.port();
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace agent
