/*
 * Serves the control API over HTTP on one io_context. Listen binds the socket and spawns the
 * accept loop; each accepted socket gets a Session coroutine that reads requests one at a time
 * with Beast, checks the bearer token, passes the request to HandleRoute and writes the reply. The
 * shared State holds the options, the acceptor and the slot list, and is touched only on the event
 * loop, which is why Stop posts its work there. When the server is full, a newcomer takes the
 * place of the oldest silent connection, or else the oldest reading one; it is refused only when
 * every connection is busy.
 */
#include "agent/http_server.h"

#include <openssl/crypto.h>

#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/response.h"
#include "agent/routes.h"
#include "common/task/spawn.h"
#include "transport/internet/system_listener.h"

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Where a connection's current request stands, which decides whether a
// newcomer may take its place when the server is full.
enum class Phase { Silent, Reading, Busy };

// `stream` points at a stream that lives in the Session coroutine and is valid only while that
// session runs; `phase` is updated by the session as its request progresses.
struct Slot {
  beast::tcp_stream* stream = nullptr;
  Phase phase = Phase::Silent;
  // Cleared when the slot is given up, by eviction or by the session.
  bool listed = true;
};

}  // namespace

// Touched only on the server's event loop.
struct HttpServer::State {
  HttpOptions options;
  asio::io_context* io = nullptr;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Oldest first.
  std::list<std::shared_ptr<Slot>> slots;
  bool stopped = false;

  explicit State(asio::io_context& ctx) : io(&ctx), acceptor(ctx), backoff(ctx) {}

  // Safe to call twice: after an eviction or an earlier release it does nothing.
  void Release(const std::shared_ptr<Slot>& slot) {
    if (!slot->listed) return;
    slot->listed = false;
    slots.remove(slot);
  }

  // Makes room for one more connection: false when every connection has a
  // request in progress.
  bool MakeRoom() {
    // With max_connections 4 and 3 slots there is room without an eviction.
    if (slots.size() < options.max_connections) return true;
    // Every silent connection is tried before any reading one; the list order makes the oldest of
    // a phase go first. Closing the socket makes the session's pending operation fail, so the
    // session ends, and `listed` false tells it not to shut down the socket.
    for (Phase evictable : {Phase::Silent, Phase::Reading}) {
      for (auto it = slots.begin(); it != slots.end(); ++it) {
        if ((*it)->phase != evictable) continue;
        auto slot = *it;
        slots.erase(it);
        slot->listed = false;
        beast::error_code ignored;
        slot->stream->socket().close(ignored);
        return true;
      }
    }
    return false;
  }
};

namespace {

// An empty token lets every request through. With token "abc" the header must be exactly "Bearer
// abc" (10 bytes, case-sensitive). The length check keeps the compare in range, and CRYPTO_memcmp
// does not stop at the first differing byte.
bool Authorized(const HttpOptions& o, std::string_view header) {
  if (o.token.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() != kBearer.size() + o.token.size() || !header.starts_with(kBearer)) return false;
  return CRYPTO_memcmp(header.data() + kBearer.size(), o.token.data(), o.token.size()) == 0;
}

http::response<http::string_body> MakeResponse(unsigned version, const Reply& r) {
  // The integer status is cast straight to Beast's status; prepare_payload sets Content-Length
  // from the body.
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::content_type, r.content_type);
  res.body() = r.body;
  res.prepare_payload();
  return res;
}

asio::awaitable<void> Session(std::shared_ptr<HttpServer::State> st, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  auto slot = std::make_shared<Slot>();
  slot->stream = &stream;
  st->slots.push_back(slot);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Bytes left from a pipelined request are parsed at once, without going back to Silent.
    if (buffer.size() == 0) {
      // Waiting for a request: the connection may be evicted meanwhile.
      slot->phase = Phase::Silent;
      // The first request gets first_byte_timeout; later ones wait only header_timeout.
      stream.expires_after(first ? st->options.first_byte_timeout : st->options.header_timeout);
      auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      buffer.commit(rn);
    }
    first = false;
    slot->phase = Phase::Reading;
    // A fresh parser for each request, with a 16 KiB header limit; a declared Content-Length above
    // body_limit already fails the header read.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(st->options.body_limit);
    stream.expires_after(st->options.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) {
      // A declared length beyond the limit is refused before its body.
      slot->phase = Phase::Busy;
      // Answered as HTTP/1.1 and closed afterwards, because the unread body would otherwise be
      // read as the next request.
      auto res = MakeResponse(11, Reply{413, response::Error("request body too large")});
      res.keep_alive(false);
      (void)co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      break;
    }
    if (ec) break;
    slot->phase = Phase::Busy;

    auto& req = parser.get();
    const unsigned version = req.version();
    Reply reply;
    bool read_body = true;
    // Checked before the body is read: an unauthorized request never has its body read, and it
    // gets no 100 Continue.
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
      // The same parser goes on to read the body, so a chunked body over the limit also ends in
      // 413.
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
      // The query is dropped before routing: "/stats?x=1" is routed as "/stats".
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
  // An evicted connection's socket is already closed.
  if (slot->listed) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Does nothing for an evicted connection, whose slot is already gone.
  st->Release(slot);
}

asio::awaitable<void> Accept(std::shared_ptr<HttpServer::State> st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked after every wake-up, so a socket accepted just as Stop ran is dropped with the
    // socket's destructor.
    if (st->stopped || !st->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors, the queued connection stays queued: trying
      // again at once would spin until one is free.
      auto pause = ze::internet::AcceptPause(ec);
      if (!pause) break;
      st->backoff.expires_after(*pause);
      beast::error_code wec;
      co_await st->backoff.async_wait(asio::redirect_error(asio::use_awaitable, wec));
      if (wec || st->stopped) break;
      continue;
    }
    // Full and every connection busy: the newcomer is closed at once.
    if (!st->MakeRoom()) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Each session shares the State, which keeps it alive while sessions run even after the
    // HttpServer is gone.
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
  // Each step runs only if the previous one succeeded; the first error's message is reported.
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ze::Fail(ze::errors::New("listen tcp ", addr, ": ", ec.message()));
  ze::task::Spawn(io.get_executor(), Accept(st), "control API listener");
  return std::unique_ptr<HttpServer>(new HttpServer(st));
}

// Only posts the shutdown: nothing closes until the io_context runs the posted handler.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  auto st = st_;
  // Posted so the state is touched only on its event loop; the copied pointer keeps the state
  // alive until the handler runs.
  asio::post(*st->io, [st] {
    beast::error_code ignored;
    st->stopped = true;
    st->acceptor.close(ignored);
    st->backoff.cancel();
    // Closing every stream makes each session's operation fail; each session then removes its own
    // slot through Release.
    for (auto& slot : st->slots) slot->stream->socket().close(ignored);
  });
}

int HttpServer::port() const {
  beast::error_code ec;
  auto ep = st_->acceptor.local_endpoint(ec);
  // -1 when the acceptor is closed or has no local endpoint.
  return ec ? -1 : ep.port();
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace agent
