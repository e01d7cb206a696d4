/*
 * Implements the httpupgrade transport. A client sends one HTTP/1.1 GET upgrade request and a
 * server answers with a fixed 101; after that the socket carries raw bytes. Dial writes the
 * request and either reads the answer before returning (ed 0) or returns at once, leaving
 * UpgradedConn to consume the answer on the first read. Serve reads and checks the request head,
 * writes the answer, then hands on either the bare connection or an UpgradedConn. That wrapper
 * replays bytes read past the head and may report a forwarded address. One ServerState per
 * listener is shared read-only by every Serve coroutine.
 */
#include "transport/internet/httpupgrade/httpupgrade.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/system.h"
#include "common/task/spawn.h"
#include "transport/internet/browser_headers.h"
#include "transport/internet/httpupgrade/config.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/tls/context.h"
#include "transport/internet/websocket/config.h"
#include "transport/internet/websocket/request.h"
#include "transport/internet/websocket/upgrade.h"

namespace ze::internet::httpupgrade {

namespace asio = boost::asio;
using boost::system::error_code;
// Awaited operations return an (error, count) tuple instead of throwing, so each result is tested
// inline.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Bounds the wait for the request head, so a silent client cannot hold an accepted connection open
// indefinitely.
constexpr auto kRequestReadTimeout = std::chrono::seconds(4);

enum class Errc { unrecognized_reply = 1 };

// The error category for replies that are not a valid upgrade answer. ErrorCategory returns one
// static instance, so every such error_code compares equal by category.
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "httpupgrade"; }
  std::string message(int) const override { return "unrecognized reply"; }
};

const Category& ErrorCategory() {
  static const Category c;
  return c;
}

error_code UnrecognizedReply() { return {static_cast<int>(Errc::unrecognized_reply), ErrorCategory()}; }

// Copies from "from", starting at pos, into bufs in order until the buffers are full or the data
// runs out, advancing pos. Once everything is consumed the string is cleared and pos reset, so
// "pos < size" means bytes remain. Example: 10 bytes at pos 0 into buffers of 4 and 8 copies 4,
// then 6, returns 10 and leaves "from" empty.
std::size_t CopyOut(std::string& from, std::size_t& pos, const net::MutableBufferList& bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) {
    std::size_t take = std::min(b.size(), from.size() - pos);
    std::memcpy(b.data(), from.data() + pos, take);
    pos += take;
    n += take;
    if (pos == from.size()) break;
  }
  if (pos == from.size()) {
    from.clear();
    pos = 0;
  }
  return n;
}

// After the handshake: bytes already read come first, then the connection
// below, untouched.
class UpgradedConn final : public net::WrappedConnection, public std::enable_shared_from_this<UpgradedConn> {
 public:
  // ahead holds bytes received past the handshake head. answer_pending is true only on a client
  // whose 101 answer has not been read yet.
  UpgradedConn(std::shared_ptr<net::Connection> conn, std::string ahead, bool answer_pending)
      : WrappedConnection(std::move(conn)), ahead_(std::move(ahead)), answer_pending_(answer_pending) {}

  // Used by the server to report a forwarded client address instead of the socket's peer.
  void SetRemote(std::optional<asio::ip::tcp::endpoint> remote) { remote_ = remote; }
  // Reads the server's answer now (a dial without early data).
  asio::awaitable<error_code> ReadAnswer() {
    // Bytes already in ahead_ are given to TakeAnswer as the start of the answer. Whatever
    // followed the answer's head becomes the new ahead_, and the flag is cleared even when reading
    // fails.
    auto r = co_await TakeAnswer(conn_, std::move(ahead_));
    answer_pending_ = false;
    ahead_ = std::move(r.second);
    co_return r.first;
  }

  // True while replayed bytes remain; Dial uses it to decide whether the wrapper is needed at all.
  bool HasAhead() const { return pos_ < ahead_.size(); }

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override {
    // The flag is cleared before spawning, so the answer is taken only once. FirstRead holds a
    // shared reference, which keeps this object alive until the handler runs.
    if (answer_pending_) {
      answer_pending_ = false;
      task::Spawn(get_executor(), FirstRead(shared_from_this(), bufs, std::move(handler)), "httpupgrade answer");
      return;
    }
    // Replayed bytes come before the socket. The handler is posted rather than called here, so it
    // never runs inside this call.
    if (pos_ < ahead_.size()) {
      std::size_t n = CopyOut(ahead_, pos_, bufs);
      asio::post(get_executor(), asio::append(std::move(handler), error_code(), n));
      return;
    }
    conn_->AsyncReadSome(bufs, std::move(handler));
  }
  std::size_t TryReadSome(net::MutableBufferList bufs, error_code& ec) override {
    // Non-blocking reads must not skip an unread answer or leftover bytes, so they report
    // would_block and leave the caller to use AsyncReadSome.
    if (answer_pending_ || pos_ < ahead_.size()) {
      ec = asio::error::would_block;
      return 0;
    }
    return conn_->TryReadSome(bufs, ec);
  }
  std::size_t TryWriteSome(net::ConstBufferList bufs, error_code& ec) override {
    return conn_->TryWriteSome(bufs, ec);
  }
  void AsyncWaitReadable(net::IoHandler handler) override {
    // With an answer or leftover bytes waiting, the waiter is woken at once, and its next
    // AsyncReadSome takes the matching path.
    if (answer_pending_ || pos_ < ahead_.size()) {
      asio::post(get_executor(), asio::append(std::move(handler), error_code(), std::size_t{0}));
      return;
    }
    conn_->AsyncWaitReadable(std::move(handler));
  }
  void AsyncWaitWritable(net::IoHandler handler) override { conn_->AsyncWaitWritable(std::move(handler)); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  bool fills_many_buffers() const override { return conn_->fills_many_buffers(); }
  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override {
    // A forwarded address set by the server takes precedence over the socket's peer.
    if (remote_) return remote_;
    return conn_->RemoteEndpoint();
  }
  std::string_view kind() const override { return "httpupgrade"; }

 private:
  // The answer's head and what came behind it, or the error.
  static asio::awaitable<std::pair<error_code, std::string>> TakeAnswer(std::shared_ptr<net::Connection> conn,
                                                                        std::string data) {
    // Reads in 4096-byte chunks, appending each to data and rechecking the whole buffer, until the
    // head is complete or invalid. A complete head returns the bytes after check.length. The check
    // runs before the first read, so bytes already held are parsed without waiting.
    std::string chunk(4096, '\0');
    for (;;) {
      if (!data.empty()) {
        upgrade::ResponseCheck check = upgrade::CheckUpgradeResponse(data);
        if (check.status == upgrade::HeadStatus::kComplete) co_return std::pair{error_code(), data.substr(check.length)};
        if (check.status == upgrade::HeadStatus::kInvalid) co_return std::pair{UnrecognizedReply(), std::string()};
      }
      auto [ec, n] = co_await conn->async_read_some(asio::buffer(chunk), kTuple);
      data.append(chunk.data(), n);
      // An error that came with bytes is ignored for this round, so those bytes are checked first.
      // An error with no bytes ends the wait, and end of stream after a partial answer becomes
      // unrecognized_reply rather than a plain eof.
      if (ec && n == 0) {
        if (ec == asio::error::eof && !data.empty()) ec = UnrecognizedReply();
        co_return std::pair{ec, std::string()};
      }
    }
  }

  // Completes the deferred first read. It takes the answer, then fills bufs from the bytes that
  // followed it, or passes the read to the socket when none did. The handler is invoked directly
  // because this already runs in its own coroutine.
  static asio::awaitable<void> FirstRead(std::shared_ptr<UpgradedConn> self, net::MutableBufferList bufs,
                                         net::IoHandler handler) {
    // ahead_ is moved out and stays empty until the rest is stored back below.
    auto [ec, rest] = co_await TakeAnswer(self->conn_, std::move(self->ahead_));
    if (ec) {
      std::move(handler)(ec, 0);
      co_return;
    }
    self->ahead_ = std::move(rest);
    self->pos_ = 0;
    if (self->ahead_.empty()) {
      self->conn_->AsyncReadSome(bufs, std::move(handler));
      co_return;
    }
    std::size_t n = CopyOut(self->ahead_, self->pos_, bufs);
    std::move(handler)(error_code(), n);
  }

  std::string ahead_;
  std::size_t pos_ = 0;
  bool answer_pending_ = false;
  std::optional<asio::ip::tcp::endpoint> remote_;
};

// Returns the settings' httpupgrade Config. When the settings are null or hold another message
// type, it returns a static default instead.
const pb::Config& ConfigOf(const StreamSettings& settings) {
  static const pb::Config kDefault;
  if (!settings) return kDefault;
  const auto* c = dynamic_cast<const pb::Config*>(settings->protocol_settings.get());
  return c != nullptr ? *c : kDefault;
}

// Per-listener values read by every Serve call. path is stored already normalized, so each request
// is compared against the same form.
struct ServerState {
  Context ctx;
  std::string host;
  std::string path;
  std::optional<internet::pb::SocketConfig> sockopt;
  ConnHandler handler;
};

// Handles one accepted connection: read the request head within the time limit, check host and
// path, write the 101 answer, then hand the stream on. Any failure is logged at info level and
// closes the connection without an HTTP error reply.
asio::awaitable<void> Serve(std::shared_ptr<const ServerState> state, ConnPtr conn) {
  upgrade::HeadRead head = co_await upgrade::ReadRequestHead(conn, std::string(), kRequestReadTimeout);
  Status st;
  if (head.error) {
    st = Fail(std::move(*head.error));
  } else {
    st = upgrade::CheckUpgradeRequest(head.request, state->host, state->path);
  }
  if (st) {
    // The answer is fixed: nothing from the request is echoed back.
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kAnswer.data()), kAnswer.size());
    st = co_await buf::WriteAllBytes(*conn, bytes);
  }
  if (!st) {
    errors::LogInfoInner(state->ctx, st.error(), "failed to handle request");
    (void)conn->Close();
    co_return;
  }
  // A client address that ForwardedAddress finds in the request, read under the socket settings
  // when present, replaces the socket peer below.
  auto forwarded = upgrade::ForwardedAddress(head.request, state->sockopt ? &*state->sockopt : nullptr);
  // With nothing read ahead and no address to report instead, the stream
  // is the connection itself: the relay then sees a bare socket and can
  // move the bytes without copying them.
  if (head.rest.empty() && !forwarded) {
    state->handler(std::move(conn));
    co_return;
  }
  // Bytes that arrived together with the request are replayed first. answer_pending is false
  // because the server has no answer to read.
  auto upgraded = std::make_shared<UpgradedConn>(conn, std::move(head.rest), false);
  // Port 0, since the request supplies only the address.
  if (forwarded) upgraded->SetRemote(asio::ip::tcp::endpoint(*forwarded, 0));
  state->handler(std::move(upgraded));
}

}  // namespace

// Builds the request text: the request line with the normalized path, then Host, then the
// configured headers. Defaults from TryDefaultHeadersWith for "ws" follow, and Connection and
// Upgrade are set to the upgrade values. Each header is a "Name: value" line, and an empty line
// ends the request.
std::string RequestBytes(const pb::Config& config, const std::string& host) {
  browser::HeaderList headers;
  // Names exactly as configured: a front end may care about spelling.
  for (const auto& [k, v] : config.header()) headers.emplace_back(k, v);
  browser::TryDefaultHeadersWith(headers, "ws");
  browser::SetHeader(headers, "Connection", "Upgrade");
  browser::SetHeader(headers, "Upgrade", "websocket");
  // Host is written outside the header list. That is why the config layer rejects a "host" entry
  // in headers.
  std::string out = "GET " + websocket::NormalizePath(config.path()) + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, v] : headers) {
    // Header text with line breaks would split the request.
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  return out;
}

// Dials the destination, adds TLS when the settings ask for it and writes the upgrade request. It
// then reads the answer now or leaves it to the first read. Every failure is returned wrapped as
// "failed to dial request to" the destination.
asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings) {
  // The layer check runs before any socket is opened, so a bad combination fails without dialing.
  if (auto st = tls::CheckStreamLayers(settings); !st) co_return Fail(std::move(st.error()));
  errors::LogInfo(ctx, "creating connection to ", dest);
  const pb::Config& config = ConfigOf(settings);
  const internet::pb::SocketConfig* sockopt = settings ? settings->sockopt() : nullptr;
  auto dialed = co_await DialSystem(ctx, dest, sockopt);
  if (!dialed) {
    errors::LogErrorInner(ctx, dialed.error(), "failed to dial to ", dest);
    co_return Fail(errors::New("failed to dial request to ", dest).Base(std::move(dialed.error())));
  }
  ConnPtr conn = std::move(*dialed);
  if (upgrade::UsesTLS(settings)) {
    auto secured = co_await upgrade::SecureClient(ctx, std::move(conn), dest, settings);
    if (!secured) co_return Fail(errors::New("failed to dial request to ", dest).Base(std::move(secured.error())));
    conn = std::move(*secured);
  }
  std::string request = RequestBytes(config, upgrade::RequestHost(config.host(), settings, dest));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (Status st = co_await buf::WriteAllBytes(*conn, bytes); !st) {
    (void)conn->Close();
    co_return Fail(errors::New("failed to dial request to ", dest).Base(std::move(st.error())));
  }
  // answer_pending is true; when the answer is not read below, the first read consumes it.
  auto upgraded = std::make_shared<UpgradedConn>(conn, std::string(), true);
  // ed 0 means no early data, so the handshake finishes here. With a nonzero ed the caller can
  // write before the answer arrives.
  if (config.ed() == 0) {
    error_code ec = co_await upgraded->ReadAnswer();
    if (ec) {
      (void)conn->Close();
      co_return Fail(errors::New("failed to dial request to ", dest).Base(Error::FromCode(ec)));
    }
    // Nothing came behind the answer: the connection itself carries the
    // stream from here.
    if (!upgraded->HasAhead()) co_return conn;
  }
  // Reached when the answer is still pending or bytes followed it.
  co_return ConnPtr(std::move(upgraded));
}

namespace {

// Copies what Serve needs out of the settings once, socket settings included, so each connection
// reuses it without reparsing.
std::shared_ptr<const ServerState> MakeServerState(Context ctx, const StreamSettings& settings, ConnHandler handler) {
  const pb::Config& config = ConfigOf(settings);
  auto state = std::make_shared<ServerState>();
  state->ctx = std::move(ctx);
  state->host = config.host();
  state->path = websocket::NormalizePath(config.path());
  if (settings && settings->socket_settings) state->sockopt = settings->socket_settings;
  state->handler = std::move(handler);
  return state;
}

}  // namespace

// Builds a fresh ServerState for this one connection and serves it in the caller's coroutine. The
// listener instead shares one state and spawns a coroutine per connection.
asio::awaitable<void> ServeConnection(Context ctx, StreamSettings settings, ConnPtr conn, ConnHandler handler) {
  co_await Serve(MakeServerState(std::move(ctx), settings, std::move(handler)), std::move(conn));
}

Result<std::shared_ptr<Listener>> ListenHTTPUpgrade(Context ctx, net::Address address, net::Port port,
                                                    StreamSettings settings, ConnHandler handler) {
  const pb::Config& config = ConfigOf(settings);
  auto shared = MakeServerState(ctx, settings, std::move(handler));
  // The single state made above is captured by the accept callback and shared by every connection
  // of this listener.
  return upgrade::Listen(ctx, address, port, settings, config.accept_proxy_protocol(), "HttpUpgrade",
                         [shared](ConnPtr conn) {
                           // Each request is served in its own coroutine on the connection's
                           // executor, so a slow client does not hold up the accept callback.
                           auto ex = conn->get_executor();
                           task::Spawn(ex, Serve(shared, std::move(conn)), "httpupgrade request");
                         });
}

// Files the JSON loader, default-config creator, dialer and listener under "httpupgrade". A second
// call stops the process, because the registries reject duplicate names.
void Register() {
  conf::RegisterHttpUpgrade();
  RegisterProtocolConfigCreator(
      "httpupgrade", []() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<pb::Config>(); });
  RegisterTransportDialer("httpupgrade", &Dial);
  RegisterTransportListener("httpupgrade", &ListenHTTPUpgrade);
}

}  // namespace ze::internet::httpupgrade
