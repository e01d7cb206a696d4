/*
 * Serves the HTTP proxy inbound: it reads request heads from a client connection, checks Basic
 * proxy credentials when accounts are configured, and then either answers a CONNECT and hands the
 * raw connection to the dispatcher as a tunnel, or forwards a plain request over a dispatched
 * link. For a plain request, one task sends the head and streams the body upstream while another
 * reads the response and streams it back, both sharing a PlainExchange. ClientStream keeps bytes
 * read ahead of one head for the next request, the body, or the tunnel. Plain requests loop on one
 * connection while both the client and the response allow keep-alive.
 */
#include "proxy/http/server.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/buf/io.h"
#include "common/cnc/connection.h"
#include "common/log/log.h"
#include "common/net/system.h"
#include "common/protocol/http/headers.h"
#include "common/protocol/http/sniff.h"
#include "common/protocol/user.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "common/text/text.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/http/client.h"
#include "proxy/http/config.h"
#include "proxy/http/wire.h"
#include "proxy/relay.h"

namespace ze::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ConnPtr = std::shared_ptr<net::Connection>;

namespace {

// Asynchronous operations yield their error code in a tuple instead of throwing, so each caller
// checks it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The bytes a client has sent and the server has not consumed yet: read
// ahead while looking for the end of a request head. They belong to the
// request stream: the next request, the body, or a tunnel's first bytes.
struct ClientStream {
  // The buffer's maximum is kMaxReadAhead: a head read that would need more fails, and first bytes
  // longer than that are refused before reading starts.
  explicit ClientStream(ConnPtr c) : conn(std::move(c)), buffer(kMaxReadAhead) {}
  ConnPtr conn;
  beast::flat_buffer buffer;
};

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// What the request line's target says, in the terms the rest needs.
struct RequestURL {
  // "host[:port]" of an absolute or authority-form target; empty for a path.
  std::string host;
  // Only an absolute-form target sets the scheme; it is empty otherwise, which makes the default
  // port 80.
  std::string scheme;
  // The target in origin form ("/" at least), for the upstream.
  std::string origin;
  // The path alone, for the session's attributes.
  std::string path;
  // The target as the logs show it.
  std::string text;
};

Result<RequestURL> ParseTarget(std::string_view target, bool connect) {
  RequestURL u;
  // A CONNECT whose target starts with "/" falls through to the origin-form case and gets no host
  // from the target.
  if (connect && !target.starts_with("/")) {
    u.host = std::string(target);
    u.text = "//" + u.host;
    return u;
  }
  // For "*", no '?' is found, so path, origin and text are all "*".
  if (target.starts_with("/") || target == "*") {
    std::size_t q = target.find('?');
    u.path = std::string(target.substr(0, q));
    u.origin = std::string(target);
    u.text = u.origin;
    return u;
  }
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) return Fail(errors::New("invalid request target: ", target).Base(buf::FromAsio(parsed.error())));
  const boost::urls::url_view& v = *parsed;
  u.scheme = std::string(v.scheme());
  u.host = std::string(v.encoded_host_and_port());
  u.path = std::string(v.encoded_path());
  u.origin = u.path.empty() ? "/" : u.path;
  if (v.has_query()) u.origin += "?" + std::string(v.encoded_query());
  u.text = std::string(target);
  return u;
}

// Prefers the connection's own remote endpoint, then the inbound record's source; with neither,
// the logs get an empty string.
std::string RemoteText(net::Connection& conn, const std::shared_ptr<session::Inbound>& inbound) {
  if (auto ep = conn.RemoteEndpoint()) return net::DestinationFromAddr(*ep).NetAddr();
  if (inbound && inbound->source.IsValid()) return inbound->source.NetAddr();
  return "";
}

// A failed head read: the end of input and an idle client are ordinary
// ways for a connection to end; anything else is worth a warning.
Error ReadRequestError(boost::system::error_code ec) {
  Error cause = ec == bhttp::error::end_of_stream ? errors::Eof() : buf::FromAsio(ec);
  Error e = errors::New("failed to read http request").Base(cause);
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::timed_out) {
    return std::move(e).AtInfo();
  }
  return std::move(e).AtWarning();
}

asio::awaitable<Status> WriteText(net::Connection& conn, std::string_view text) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  co_return co_await buf::WriteAllBytes(conn, bytes);
}

// The request for the upstream: origin form, the host in front, without
// hop-by-hop headers and without a user agent line unless the client sent
// a non-empty one. The body's framing is written anew: chunked stays
// chunked, a length stays that length.
std::string RequestHead(const bhttp::request<bhttp::buffer_body>& req, const std::string& origin,
                        const std::string& host, bool chunked) {
  std::string out;
  out.reserve(512);
  out += std::string(req.method_string());
  out += ' ';
  out += origin;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  for (const auto& f : req) {
    if (f.name() == bhttp::field::host) continue;
    if (f.name() == bhttp::field::user_agent && f.value().empty()) continue;
    // A chunked body is written in fresh chunks, so any length header is dropped and chunked
    // framing is declared explicitly below.
    if (chunked && f.name() == bhttp::field::content_length) continue;
    out += std::string(f.name_string());
    out += ": ";
    out += std::string(f.value());
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

// Frames one piece of a chunked body around `data`.
buf::MultiBuffer Chunk(buf::Buffer data) {
  // Example: a 10-byte piece becomes "a\r\n", the ten bytes, then "\r\n".
  buf::MultiBuffer mb = buf::FromString(fmt::format("{:x}\r\n", data.Len()));
  mb.push_back(std::move(data));
  buf::MultiBuffer tail = buf::FromString("\r\n");
  buf::MergeMulti(mb, tail);
  return mb;
}

// Streams the body of a request or a response from `stream` through the
// parser, piece by piece, into `sink`; each piece re-framed when chunked.
// Only one standard buffer is held at a time.
template <class Parser, class Stream, class Sink>
asio::awaitable<Status> RelayBody(Parser& parser, Stream& stream, beast::flat_buffer& buffer, bool chunked,
                                  Sink sink) {
  // On each pass the parser's buffer_body points at a fresh buffer, and async_read fills it until
  // the body ends, the buffer is full, or an error occurs. Bytes received before an error still go
  // to the sink before that error is returned.
  while (!parser.is_done()) {
    buf::Buffer b = buf::Buffer::New();
    parser.get().body().data = b.data();
    parser.get().body().size = static_cast<std::size_t>(b.Cap());
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    (void)n;
    // need_buffer only means the piece filled the buffer, so it is not a failure and the loop
    // continues.
    if (ec == bhttp::error::need_buffer) ec = {};
    // body().size counts the space left, so with a capacity of 8192 and 192 left, 8000 bytes
    // arrived.
    const std::size_t got = static_cast<std::size_t>(b.Cap()) - parser.get().body().size;
    // The parser stops pointing into the buffer before that buffer is moved away to the sink.
    parser.get().body().data = nullptr;
    parser.get().body().size = 0;
    if (got > 0) {
      b.SetEnd(static_cast<std::int32_t>(got));
      buf::MultiBuffer mb;
      if (chunked) {
        mb = Chunk(std::move(b));
      } else {
        mb.push_back(std::move(b));
      }
      auto st = co_await sink(std::move(mb));
      if (!st) co_return st;
    }
    if (ec) co_return Fail(buf::FromAsio(ec));
  }
  // The zero-length chunk ends a chunked body; no trailer fields are written.
  if (chunked) {
    buf::MultiBuffer last = buf::FromString("0\r\n\r\n");
    co_return co_await sink(std::move(last));
  }
  co_return Status{};
}

// Writes into a buffer writer (the link towards the upstream).
struct WriterSink {
  std::shared_ptr<buf::Writer> writer;
  asio::awaitable<Status> operator()(buf::MultiBuffer mb) const { return writer->WriteMultiBuffer(std::move(mb)); }
};

// Writes straight to the client's connection.
struct ConnSink {
  ConnPtr conn;
  asio::awaitable<Status> operator()(buf::MultiBuffer mb) const {
    return WriteMultiBufferAll(conn, std::move(mb));
  }
  // The write returns whatever it could not send together with an error; only the error is kept.
  static asio::awaitable<Status> WriteMultiBufferAll(ConnPtr conn, buf::MultiBuffer mb) {
    auto left = co_await buf::WriteMultiBufferTo(*conn, std::move(mb));
    if (left.err) co_return Fail(std::move(*left.err));
    co_return Status{};
  }
};

// Shared by the two tasks of one plain request, which may outlive the
// handling that started them when one fails.
struct PlainExchange {
  std::shared_ptr<ClientStream> client;
  std::shared_ptr<RequestParser> request;
  std::string head;
  bool chunked = false;
  bool is_head = false;
  std::string host;
  buf::Link link;
  // The link seen as a stream, for the response parser.
  ConnPtr upstream;
  // The "keep alive" result: another request may follow.
  bool keep_alive = true;
};

// The head goes first and then the body, through the same writer; a failure in either is reported
// as one warning.
asio::awaitable<Status> SendRequest(std::shared_ptr<PlainExchange> x) {
  buf::MultiBuffer head = buf::FromString(x->head);
  auto st = co_await x->link.writer->WriteMultiBuffer(std::move(head));
  if (st) {
    WriterSink sink{x->link.writer};
    st = co_await RelayBody(*x->request, *x->client->conn, x->client->buffer, x->chunked, sink);
  }
  if (!st) co_return Fail(errors::New("failed to write whole request").Base(std::move(st.error())).AtWarning());
  co_return Status{};
}

std::string ResponseHead(const bhttp::response<bhttp::buffer_body>& res) {
  // Beast stores the version as ten times the major plus the minor, so 11 prints "HTTP/1.1"; the
  // status is padded to three digits.
  std::string out = fmt::format("HTTP/{}.{} {:03d} ", res.version() / 10, res.version() % 10, res.result_int());
  out += std::string(res.reason());
  out += "\r\n";
  for (const auto& f : res) {
    out += std::string(f.name_string());
    out += ": ";
    out += std::string(f.value());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<Status> RelayResponse(Context ctx, std::shared_ptr<PlainExchange> x) {
  // If no response can be read, the client receives kServiceUnavailable, and only the status of
  // that write decides success.
  auto reply = co_await ReadResponseAndHandle100Continue(x->upstream, x->client->conn, x->is_head);
  Status st;
  if (!reply) {
    errors::LogWarningInner(ctx, reply.error(), "failed to read response from ", x->host);
    st = co_await WriteText(*x->client->conn, kServiceUnavailable);
  } else {
    auto& parser = *reply->parser;
    auto& res = parser.get();
    const bool chunked = parser.chunked();
    protocol::http::RemoveHopByHopHeaders(res.base());
    const unsigned status = res.result_int();
    // The client can see where the body ends when there is a Content-Length, when the status is
    // 1xx, 204 or 304, or when a HEAD reply that is not chunked carries a length. Any other
    // response, a chunked one included, is sent with "Connection: close", and the client
    // connection ends after it.
    const bool known = parser.content_length().has_value() || status / 100 == 1 || status == 204 ||
                       status == 304 || (x->is_head && !chunked && res.has_content_length());
    if (known) {
      res.set("Proxy-Connection", "keep-alive");
      res.set(bhttp::field::connection, "keep-alive");
      res.set(bhttp::field::keep_alive, "timeout=60");
    } else {
      res.set(bhttp::field::connection, "close");
      // RelayBody writes the body in fresh chunks, so chunked framing is declared again on the
      // head sent to the client.
      if (chunked) res.set(bhttp::field::transfer_encoding, "chunked");
      x->keep_alive = false;
    }
    st = co_await WriteText(*x->client->conn, ResponseHead(res));
    if (st) {
      ConnSink sink{x->client->conn};
      // The reply's buffer may already hold body bytes read past the head, so it is reused here
      // instead of a new one.
      st = co_await RelayBody(parser, *x->upstream, *reply->buffer, chunked, sink);
    }
  }
  if (!st) co_return Fail(errors::New("failed to write response").Base(std::move(st.error())).AtWarning());
  co_return Status{};
}

// The confirmation is written before dispatching, so a tunnel is confirmed to the client before
// its target is reached.
asio::awaitable<Status> HandleConnect(Context ctx, net::Destination dest, std::shared_ptr<ClientStream> client,
                                      std::shared_ptr<routing::Dispatcher> dispatcher) {
  ConnPtr conn = client->conn;
  auto st = co_await WriteText(*conn, kConnectionEstablished);
  if (!st) co_return Fail(errors::New("failed to write back OK response").Base(std::move(st.error())));

  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  // Bytes read ahead past the CONNECT head are unread into the tunnel's reader, so they are
  // delivered before new reads. They are consumed from the buffer so that they are never replayed.
  if (client->buffer.size() > 0) {
    auto ahead = client->buffer.data();
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(ahead.data()), ahead.size());
    reader->Unread(buf::FromBytesCopy(bytes));
    client->buffer.consume(client->buffer.size());
  }
  // After the CONNECT head the connection carries no more HTTP framing, so a splice that waited
  // for the framing to end may start now.
  if (auto inbound = session::InboundFromContext(ctx); inbound && inbound->can_splice_copy == session::kSpliceAfterFraming) {
    inbound->can_splice_copy = session::kSpliceNow;
  }
  buf::Link link{reader, buf::NewWriter(conn)};
  st = co_await dispatcher->DispatchLink(ctx, dest, link);
  if (!st) co_return Fail(errors::New("failed to dispatch request").Base(std::move(st.error())));
  co_return Status{};
}

// True when another request may follow on the connection.
asio::awaitable<Result<bool>> HandlePlain(Context ctx, net::Destination dest, std::shared_ptr<ClientStream> client,
                                          std::shared_ptr<RequestParser> parser, RequestURL url, std::string host,
                                          bool allow_transparent, std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto& req = parser->get();
  // When the target names no host and transparent requests are not allowed, the client gets 400.
  // Returning false then ends the connection loop.
  if (!allow_transparent && url.host.empty()) {
    auto st = co_await WriteText(*client->conn, kBadRequest);
    if (!st) co_return Fail(std::move(st.error()));
    co_return false;
  }
  // A host in the request target overrides the Host header.
  if (!url.host.empty()) host = url.host;
  // A request that came in transparently already is in origin form.
  protocol::http::RemoveHopByHopHeaders(req.base());
  const bool chunked = parser->chunked();

  auto content = std::make_shared<session::Content>();
  content->protocol = "http/1.1";
  // Header attributes use lower-cased names, and the first value wins, so a repeated header keeps
  // only its first value.
  content->SetAttribute(":method", text::ToUpper(req.method_string()));
  content->SetAttribute(":path", url.path);
  for (const auto& f : req) {
    // The host is the destination, not one of the headers.
    if (f.name() == bhttp::field::host) continue;
    std::string key = text::ToLower(f.name_string());
    if (content->attributes.count(key) == 0) content->SetAttribute(std::move(key), std::string(f.value()));
  }
  ctx = session::ContextWithContent(ctx, content);
  // Every request of a kept-alive connection is a session of its own: the
  // previous one's outbound may still be finishing with its record.
  auto outbounds = session::OutboundsFromContext(ctx);
  // The last outbound record is copied into a new record that replaces it, so this request does
  // not write into a record an earlier request's outbound may still hold.
  auto ob = outbounds.empty() ? std::make_shared<session::Outbound>()
                              : std::make_shared<session::Outbound>(*outbounds.back());
  if (!outbounds.empty()) outbounds.pop_back();
  outbounds.push_back(std::move(ob));
  ctx = session::ContextWithOutbounds(ctx, std::move(outbounds));

  auto dispatched = co_await dispatcher->Dispatch(ctx, dest);
  if (!dispatched) co_return Fail(std::move(dispatched.error()));
  buf::Link link = std::move(*dispatched);
  // Closes the link's writer on every exit from here on, whether the exchange failed or succeeded.
  struct CloseWriter {
    std::shared_ptr<buf::Writer> writer;
    ~CloseWriter() { (void)writer->Close(); }
  } close_writer{link.writer};

  // The upstream request always carries "Connection: close", which RequestHead copies along with
  // the other headers.
  req.set(bhttp::field::connection, "close");
  auto x = std::make_shared<PlainExchange>();
  x->client = client;
  x->request = parser;
  x->head = RequestHead(req, url.origin, host, chunked);
  x->chunked = chunked;
  x->is_head = req.method() == bhttp::verb::head;
  x->host = host;
  x->link = link;
  auto ex = co_await asio::this_coro::executor;
  // Wraps the link's reader and writer as a connection, so the beast response parser can read from
  // it.
  x->upstream = cnc::Connection::New(ex, cnc::Options{link.writer, link.reader, false, nullptr});

  std::vector<task::Task> tasks;
  tasks.push_back(SendRequest(x));
  tasks.push_back(RelayResponse(ctx, x));
  // The request and the response run as two tasks, both holding the shared exchange.
  auto running = task::Run(ctx, std::move(tasks));
  Status st = co_await std::move(running);
  if (!st) {
    // On failure both directions of the link are interrupted, so a task still blocked on the link
    // is released.
    link.reader->Interrupt();
    link.writer->Interrupt();
    co_return Fail(errors::New("connection ends").Base(std::move(st.error())));
  }
  // keep_alive is false only when RelayResponse could not give the client a known body end.
  co_return x->keep_alive;
}

}  // namespace

// The "Basic " prefix must match exactly, and the split is at the first colon. Example:
// "user:pa:ss" decodes to user "user" and password "pa:ss"; text without a colon is rejected.
std::optional<BasicAuth> ParseBasicAuth(std::string_view text) {
  constexpr std::string_view kPrefix = "Basic ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  auto decoded = DecodeStdBase64(text.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicAuth{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Both the user name and the password must match exactly.
bool HasAccount(const pb::ServerConfig& config, std::string_view user, std::string_view password) {
  auto it = config.accounts().find(std::string(user));
  return it != config.accounts().end() && it->second == password;
}

Server::Server(pb::ServerConfig config, std::shared_ptr<policy::Manager> policy_manager)
    : config_(std::move(config)), policy_manager_(std::move(policy_manager)) {}

Result<std::shared_ptr<Server>> Server::New(const Context& ctx, const pb::ServerConfig& config) {
  // The default policies are set first, so the server has a policy manager before the instance's
  // features are ready, and also when there is no instance.
  auto server = std::make_shared<Server>(config, policy::NewDefaultManager());
  // Without an instance (a tool checking a configuration) the default
  // policies serve.
  if (!core::FromContext(ctx)) return server;
  // The callback holds only a weak pointer, so it does not keep the server alive. Once the
  // features are resolved it swaps in the instance's policy manager.
  std::weak_ptr<Server> weak = server;
  auto st = core::RequireFeatures(ctx, [weak](std::shared_ptr<policy::Manager> pm) {
    if (auto s = weak.lock()) s->policy_manager_ = std::move(pm);
  });
  if (!st) return Fail(std::move(st.error()));
  return server;
}

std::vector<net::Network> Server::Network() const { return {net::Network::TCP, net::Network::UNIX}; }

policy::Session Server::PolicyFor() const { return policy_manager_->ForLevel(config_.user_level()); }

asio::awaitable<Status> Server::Process(Context ctx, net::Network network, std::shared_ptr<net::Connection> conn,
                                        std::shared_ptr<routing::Dispatcher> dispatcher) {
  return ProcessWithFirstbyte(std::move(ctx), network, std::move(conn), std::move(dispatcher), std::string());
}

asio::awaitable<Status> Server::ProcessWithFirstbyte(Context ctx, net::Network network,
                                                     std::shared_ptr<net::Connection> conn,
                                                     std::shared_ptr<routing::Dispatcher> dispatcher,
                                                     std::string first) {
  (void)network;
  auto inbound = session::InboundFromContext(ctx);
  if (!inbound) {
    inbound = std::make_shared<session::Inbound>();
    ctx = session::ContextWithInbound(ctx, inbound);
  }
  inbound->name = "http";
  // Splicing starts as allowed after framing and is turned off below unless the transport is raw
  // without security.
  inbound->can_splice_copy = session::kSpliceAfterFraming;
  auto user = std::make_shared<protocol::MemoryUser>();
  user->level = config_.user_level();
  inbound->user = user;
  if (!IsRAWTransportWithoutSecurity(*conn)) inbound->can_splice_copy = session::kSpliceNever;

  auto client = std::make_shared<ClientStream>(conn);
  if (first.size() > client->buffer.max_size()) co_return Fail(errors::New("first bytes too long: ", first.size()));
  if (!first.empty()) {
    auto space = client->buffer.prepare(first.size());
    std::memcpy(space.data(), first.data(), first.size());
    client->buffer.commit(first.size());
  }

  const policy::Session plcy = PolicyFor();
  const std::string remote = RemoteText(*conn, inbound);
  for (;;) {
    // The handshake timeout covers the reading of each request head and is lifted once the head is
    // parsed.
    conn->SetReadDeadline(net::Connection::Clock::now() + plcy.Timeouts.Handshake);
    auto parser = std::make_shared<RequestParser>();
    // kMaxHead bounds the head alone; a longer head fails the read.
    parser->header_limit(kMaxHead);
    // Bodies are streamed through one buffer at a time, never held whole:
    // their length needs no bound here.
    parser->body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(*conn, client->buffer, *parser, kTuple);
    (void)n;
    if (ec) co_return Fail(ReadRequestError(ec));
    auto& req = parser->get();

    // Credentials are checked on every request of a kept-alive connection. On failure the client
    // gets kAuthRequired and the connection ends, with only the status of that write returned.
    if (!config_.accounts().empty()) {
      std::optional<BasicAuth> auth;
      auto it = req.find(bhttp::field::proxy_authorization);
      if (it != req.end()) auth = ParseBasicAuth(it->value());
      if (!auth || !HasAccount(config_, auth->user, auth->password)) {
        errors::LogInfo(ctx, "proxy authentication failed for ", remote);
        auto st = co_await WriteText(*conn, kAuthRequired);
        co_return st;
      }
      // The authenticated user is a copy carrying the name as its email, so the record shared
      // earlier is left unchanged.
      auto authed = std::make_shared<protocol::MemoryUser>(*user);
      authed->email = auth->user;
      user = authed;
      inbound->user = authed;
    }

    const bool connect = text::EqualFold(req.method_string(), "CONNECT");
    auto url = ParseTarget(req.target(), connect);
    if (!url) co_return Fail(errors::New("failed to read http request").Base(std::move(url.error())).AtWarning());
    std::string host = url->host;
    // When the target names no host, as in origin form, the Host header supplies it.
    if (host.empty()) {
      auto h = req.find(bhttp::field::host);
      if (h != req.end()) host = std::string(h->value());
    }
    errors::LogInfo(ctx, "request to Method [", std::string(req.method_string()), "] Host [", host, "] with URL [",
                    url->text, "]");
    conn->SetReadDeadline(net::Connection::Clock::time_point::max());

    // Only an "https" scheme defaults to 443; every other target, CONNECT and origin form
    // included, defaults to 80.
    const net::Port default_port(text::EqualFold(url->scheme, "https") ? 443 : 80);
    auto dest = protocol::http::ParseHost(host, default_port);
    if (!dest) {
      co_return Fail(errors::New("malformed proxy host: ", host).Base(std::move(dest.error())).AtWarning());
    }

    // Each request gets its own access message, replacing the one from the previous request in the
    // context.
    auto access = std::make_shared<log::AccessMessage>();
    access->from = remote;
    access->to = url->text;
    access->status = "accepted";
    ctx = log::ContextWithAccessMessage(ctx, std::move(access));

    // A CONNECT ends the loop: after it the connection is a tunnel and no other request follows.
    if (connect) {
      auto st = co_await HandleConnect(ctx, *dest, client, dispatcher);
      co_return st;
    }

    // The client's Proxy-Connection header is read here, before HandlePlain edits the request's
    // headers.
    const bool keep_alive =
        text::ToLower(text::TrimSpace(req["Proxy-Connection"])) == "keep-alive";
    auto result =
        co_await HandlePlain(ctx, *dest, client, parser, *url, host, config_.allow_transparent(), dispatcher);
    if (!result) co_return Fail(std::move(result.error()));
    // The loop goes on only when the client asked for keep-alive and the response had a known end.
    if (!*result || !keep_alive) co_return Status{};
  }
}

// The configuration records are registered first, then the creators for server and client
// configurations, then the account message's creator.
void Register() {
  conf::RegisterHTTP();
  MustRegisterConfig<pb::ServerConfig>([](const Context& ctx, const pb::ServerConfig& config) -> Result<ObjectPtr> {
    auto s = Server::New(ctx, config);
    if (!s) return Fail(std::move(s.error()));
    return ObjectPtr(std::move(*s));
  });
  MustRegisterConfig<pb::ClientConfig>([](const Context& ctx, const pb::ClientConfig& config) -> Result<ObjectPtr> {
    auto c = Client::New(ctx, config);
    if (!c) return Fail(std::move(c.error()));
    return ObjectPtr(std::move(*c));
  });
  RegisterAccount();
}

}  // namespace ze::proxy::http
