/*
 * Runs the WebSocket transport through Beast's websocket stream on top of a net::Connection. On
 * the client side, Dial either opens the session at once through DialWebSocket (system dial,
 * optional TLS, handshake with configured headers) or, with an early-data limit, returns a
 * DelayedConn that dials on the first write and may carry that write in Sec-WebSocket-Protocol. On
 * the server side, ListenWS and ServeConnection feed Serve, which reads request heads, answers
 * refused ones with 404 and may read another on the same connection, then accepts the upgrade.
 * Both sides end with a WsConnection, which reads and writes binary messages through ConnStream,
 * serves early data and read-ahead bytes first, pings when asked and writes its own close frame.
 */
#include "transport/internet/websocket/websocket.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/buf/io.h"
#include "common/net/system.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "transport/internet/browser_headers.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/tls/context.h"
#include "transport/internet/websocket/config.h"
#include "transport/internet/websocket/request.h"
#include "transport/internet/websocket/upgrade.h"

namespace ze::internet::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using boost::system::error_code;
// Completion token that returns errors in a tuple instead of throwing them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Each handshake limit is a deadline set on the connection around the handshake call and lifted
// afterwards.
constexpr auto kClientHandshakeTimeout = std::chrono::seconds(8);
constexpr auto kServerHandshakeTimeout = std::chrono::seconds(4);
constexpr auto kHeaderReadTimeout = std::chrono::seconds(4);
// Bounds the write of the close frame in SendCloseFrame.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// A frame announcing more than this ends the session at once: no peer of
// ours sends messages near it, and a length of 2^63 must not leave the
// reader waiting for bytes that never come.
constexpr std::uint64_t kMaxMessage = 64 * 1024 * 1024;
// Client frames are masked through a copy of this size, so larger means
// fewer writes to the socket. With the largest frame header (14 bytes) in
// front, the first write is exactly the most an Asio write hands the
// socket at once; one byte more would cost a second write of 14 bytes.
constexpr std::size_t kWriteBuffer = 64 * 1024 - 14;

// Size of ConnStream's own read buffer; a caller's buffers totalling this much or more are read
// into directly.
constexpr std::size_t kReadBuffer = 64 * 1024;

// An array of Asio buffers as a buffer sequence for Beast.
template <class B>
struct Seq {
  using value_type = B;
  using const_iterator = const B*;
  // Beast walks the list's buffers through begin and end.
  net::BufferList<B> list;
  const B* begin() const { return list.begin(); }
  const B* end() const { return list.end(); }
};

}  // namespace

// Beast's next layer: our connection, with bytes that were read ahead of
// the session (behind an upgrade request) served first.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;

  // prefix holds bytes already read behind the upgrade request; they are served before any read of
  // the connection.
  explicit ConnStream(std::shared_ptr<net::Connection> conn, std::string prefix = {})
      : conn_(std::move(conn)), prefix_(std::move(prefix)) {}

  executor_type get_executor() const { return conn_->get_executor(); }
  const std::shared_ptr<net::Connection>& conn() const { return conn_; }

  // Reads go through a buffer of our own: a frame header and the payload
  // behind it (often several frames) then take one system call, where the
  // session alone would read a header's worth first and the rest after.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          // Leftover bytes go out first, as much as the caller's buffers take; e.g. a 100-byte
          // prefix and a 30-byte buffer give 30 now and 70 over later reads.
          if (pos_ < prefix_.size()) {
            std::size_t n = asio::buffer_copy(b, asio::buffer(prefix_) + pos_);
            pos_ += n;
            if (pos_ == prefix_.size()) {
              // An idle session keeps no read buffer.
              std::string().swap(prefix_);
              pos_ = 0;
            }
            auto ex = asio::get_associated_executor(handler, get_executor());
            // The handler is posted, never called inline, even though the data is already here.
            asio::post(ex, asio::append(std::move(handler), error_code(), n));
            return;
          }
          // Buffers this large gain nothing from a copy, so the connection reads into them
          // directly.
          if (asio::buffer_size(b) >= kReadBuffer) {
            conn_->AsyncReadSome(net::MutableBufferList::From(b), net::IoHandler(std::move(handler)));
            return;
          }
          // Filled by the read: no need to clear it first.
          prefix_.resize_and_overwrite(kReadBuffer, [](char*, std::size_t n) { return n; });
          conn_->AsyncReadSome(
              net::MutableBufferList::From(asio::buffer(prefix_)),
              net::IoHandler([this, b, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                std::size_t out = 0;
                if (n > 0) {
                  out = asio::buffer_copy(b, asio::buffer(prefix_.data(), n));
                  // Whatever the caller's buffers could not hold stays in prefix_ from pos_, so
                  // the next read is served from memory; e.g. 5000 bytes read for a 14-byte
                  // request leave 4986 for later.
                  if (out < n) {
                    pos_ = out;
                    prefix_.resize(n);
                  } else {
                    std::string().swap(prefix_);
                  }
                  // Bytes were delivered, so an error that came with them is not reported with
                  // them.
                  ec = {};
                } else {
                  std::string().swap(prefix_);
                }
                std::move(h)(ec, out);
              }));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // Writes go straight to the connection with no buffering of their own.
    return conn_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<net::Connection> conn_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

// The session's end closes our connection; the close frames were already
// exchanged by then, and our layers need no graceful shutdown of their own.
void teardown(beast::role_type, ConnStream& s, error_code& ec) {
  (void)s.conn()->Close();
  // Errors from Close are ignored; teardown always reports success.
  ec = {};
}

// Beast finds this through argument-dependent lookup as the closing step for ConnStream; it closes
// at once and posts the handler rather than calling it inline.
template <class TeardownHandler>
void async_teardown(beast::role_type, ConnStream& s, TeardownHandler&& handler) {
  (void)s.conn()->Close();
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  asio::post(ex, asio::append(std::forward<TeardownHandler>(handler), error_code()));
}

// Beast's hook for closing the layer below the stream; it closes the whole connection.
void beast_close_socket(ConnStream& s) { (void)s.conn()->Close(); }

namespace {

using WsStream = bws::stream<ConnStream>;

// A connection and a writer both have a Close; they mean different things
// (the whole session, or only our direction), so each gets its own name.
class ConnectionPart : public net::Connection {
 public:
  // Closing the connection ends the whole session through CloseSession.
  Status Close() final { return CloseSession(); }
  virtual Status CloseSession() = 0;
};

class WriterPart : public buf::Writer {
 public:
  // A WebSocket cannot end one direction alone: the peer learns of the
  // end when the session closes.
  Status Close() final { return {}; }
};

// Up to the gather limit of buffers per write, each write one message.
buf::Task<Status> WriteBatches(net::Connection& conn, buf::MultiBuffer mb) {
  // Buffers are gathered until kMaxIov of them, with null and empty ones skipped, and each batch
  // goes out in one async_write_some; on a WsConnection each batch is one message.
  std::size_t next = 0;
  Status st;
  while (st && next < mb.size()) {
    net::ConstBufferList l;
    while (next < mb.size() && l.size() < net::kMaxIov) {
      if (mb[next] && !mb[next].IsEmpty()) l.push_back(asio::buffer(mb[next].View()));
      ++next;
    }
    // l is empty only when every remaining buffer was null or empty, since those do not count
    // towards the limit.
    if (l.size() == 0) break;
    auto [ec, n] = co_await conn.async_write_some(l, kTuple);
    // The first failed write ends the loop, and later batches are not sent.
    if (ec) st = Fail(buf::FromAsio(ec));
  }
  // The buffers are released whatever the outcome.
  mb.clear();
  co_return st;
}

class WsConnection final : public ConnectionPart,
                           public WriterPart,
                           public std::enable_shared_from_this<WsConnection> {
 public:
  // inner_ is declared before ws_, so it copies inner before ws_'s initializer moves it; swapping
  // the two members would leave inner_ null.
  WsConnection(std::shared_ptr<net::Connection> inner, std::string prefix, bool server)
      : inner_(inner), ws_(ConnStream(std::move(inner), std::move(prefix))), server_(server) {
    ws_.binary(true);
    // Each write goes out as a single frame however large it is.
    ws_.auto_fragment(false);
    // A frame announcing more than kMaxMessage fails the read.
    ws_.read_message_max(kMaxMessage);
    ws_.write_buffer_bytes(kWriteBuffer);
  }

  WsStream& stream() { return ws_; }
  void SetEarlyData(std::string data) { early_ = std::move(data); }
  void SetRemote(std::optional<asio::ip::tcp::endpoint> remote) { remote_ = remote; }
  // Until it is marked open, CloseOnOwner closes the transport without a close frame.
  void MarkOpen() { open_ = true; }

  executor_type get_executor() override { return inner_->get_executor(); }

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override {
    // Early data decoded from the upgrade request comes before any frame; e.g. 10 bytes over
    // buffers of 4 and 8 fill 4 and 6 and return 10.
    if (early_pos_ < early_.size()) {
      std::size_t n = 0;
      for (const auto& b : bufs) {
        std::size_t take = std::min(b.size(), early_.size() - early_pos_);
        std::memcpy(b.data(), early_.data() + early_pos_, take);
        early_pos_ += take;
        n += take;
        if (early_pos_ == early_.size()) break;
      }
      if (early_pos_ == early_.size()) {
        early_.clear();
        early_pos_ = 0;
      }
      // Posted so the caller's handler never runs inside this call.
      asio::post(get_executor(), asio::append(std::move(handler), error_code(), n));
      return;
    }
    // The caller's cancellation slot is bound to the Beast read only when it is connected.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto done = [self = shared_from_this(), h = std::move(handler)](error_code ec, std::size_t n) mutable {
      // The peer's close frame is the end of the stream.
      if (ec == bws::error::closed) ec = asio::error::eof;
      std::move(h)(ec, n);
    };
    if (slot.is_connected()) {
      ws_.async_read_some(Seq<asio::mutable_buffer>{bufs}, asio::bind_cancellation_slot(slot, std::move(done)));
    } else {
      ws_.async_read_some(Seq<asio::mutable_buffer>{bufs}, std::move(done));
    }
  }

  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override {
    // A zero-byte write succeeds and sends no message; after CloseSession every write fails with
    // broken_pipe.
    if (bufs.total() == 0 || closed_.load(std::memory_order_acquire)) {
      error_code ec = bufs.total() == 0 ? error_code() : error_code(asio::error::broken_pipe);
      asio::post(get_executor(), asio::append(std::move(handler), ec, std::size_t{0}));
      return;
    }
    // Set while the message is in flight, so CloseOnOwner does not put a close frame in the middle
    // of it.
    writing_ = true;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto done = [self = shared_from_this(), h = std::move(handler)](error_code ec, std::size_t n) mutable {
      self->writing_ = false;
      // A session the peer has closed reads as a broken pipe to writers.
      if (ec == bws::error::closed) ec = asio::error::broken_pipe;
      std::move(h)(ec, n);
    };
    // One write, one binary message.
    if (slot.is_connected()) {
      ws_.async_write(Seq<asio::const_buffer>{bufs}, asio::bind_cancellation_slot(slot, std::move(done)));
    } else {
      ws_.async_write(Seq<asio::const_buffer>{bufs}, std::move(done));
    }
  }

  // The relay's writes: the buffers of a batch go out as one message (up
  // to the gather limit), not one message per buffer.
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    auto self = shared_from_this();
    // self keeps the connection alive across the awaited writes.
    co_return co_await WriteBatches(*this, std::move(mb));
  }

  Status CloseSession() override {
    // Only the first call does anything; later ones return success at once.
    if (closed_.exchange(true)) return {};
    // CloseOnOwner runs on the inner connection's executor, inline when dispatch allows it.
    asio::dispatch(inner_->get_executor(), [self = shared_from_this()] { self->CloseOnOwner(); });
    return {};
  }

  void SetReadDeadline(Clock::time_point t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { inner_->SetWriteDeadline(t); }
  std::optional<asio::ip::tcp::endpoint> LocalEndpoint() const override { return inner_->LocalEndpoint(); }
  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override {
    // An address taken from X-Forwarded-For overrides the socket's peer.
    if (remote_) return remote_;
    return inner_->RemoteEndpoint();
  }
  std::string_view kind() const override { return "websocket"; }
  Connection* inner() override { return inner_.get(); }
  // A frame's payload is read straight into the caller's buffers, as many
  // as it spans.
  bool fills_many_buffers() const override { return true; }

  void StartHeartbeat(std::chrono::seconds period) {
    // The timer is kept here as well as in the task, so CloseOnOwner can cancel it.
    heartbeat_ = std::make_shared<asio::steady_timer>(inner_->get_executor());
    // The task holds only a weak pointer, so it never keeps a closed connection alive.
    task::Spawn(inner_->get_executor(), Heartbeat(weak_from_this(), heartbeat_, period), "websocket heartbeat");
  }

 private:
  static asio::awaitable<void> Heartbeat(std::weak_ptr<WsConnection> weak, std::shared_ptr<asio::steady_timer> timer,
                                         std::chrono::seconds period) {
    for (;;) {
      timer->expires_after(period);
      // Cancellation by CloseOnOwner ends the loop here.
      auto [ec] = co_await timer->async_wait(kTuple);
      if (ec) co_return;
      auto self = weak.lock();
      // closed_ is checked after each wait, not during it; a connection that is gone or closing
      // stops the loop.
      if (!self || self->closed_.load(std::memory_order_acquire)) co_return;
      // Set for the whole ping, so CloseOnOwner skips the close frame while a ping frame is being
      // written.
      self->pinging_ = true;
      auto [pec] = co_await self->ws_.async_ping(bws::ping_data{}, kTuple);
      self->pinging_ = false;
      // A failed ping ends the heartbeat but not the session.
      if (pec) co_return;
    }
  }

  // The close frame goes straight onto the connection below the session,
  // so that closing never waits for the peer's answer; it is skipped when
  // a message is half written (the frame would land inside it).
  void CloseOnOwner() {
    if (heartbeat_) heartbeat_->cancel();
    // A plain close is used when the handshake never finished, a message or ping is mid-write, or
    // Beast already regards the stream as closed.
    if (!open_ || writing_ || pinging_ || !ws_.is_open()) {
      (void)inner_->Close();
      return;
    }
    std::string frame;
    // Server frames go unmasked; a client frame sets the mask bit and XORs its two payload bytes
    // with the first two key bytes, as RFC 6455 requires of client frames.
    if (server_) {
      frame = std::string("\x88\x02\x03\xe8", 4);
    } else {
      // One generator per thread, seeded once from random_device; the key's bytes go out in the
      // host's byte order.
      thread_local std::minstd_rand rng(std::random_device{}());
      std::uint32_t key = static_cast<std::uint32_t>(rng());
      unsigned char m[4];
      std::memcpy(m, &key, 4);
      frame = std::string("\x88\x82", 2);
      frame.append(reinterpret_cast<const char*>(m), 4);
      frame += static_cast<char>(0x03 ^ m[0]);
      frame += static_cast<char>(0xe8 ^ m[1]);
    }
    // The write runs as its own task holding inner_, so it finishes even after this object is
    // released.
    task::Spawn(inner_->get_executor(), SendCloseFrame(inner_, std::move(frame)), "websocket close");
  }

  static asio::awaitable<void> SendCloseFrame(std::shared_ptr<net::Connection> inner, std::string frame) {
    // The write is bounded by kCloseTimeout, and the connection is closed whether or not it
    // succeeds.
    inner->SetWriteDeadline(Clock::now() + kCloseTimeout);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    (void)co_await buf::WriteAllBytes(*inner, bytes);
    (void)inner->Close();
  }

  std::shared_ptr<net::Connection> inner_;
  WsStream ws_;
  bool server_ = false;
  bool open_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  std::atomic<bool> closed_{false};
  std::string early_;
  std::size_t early_pos_ = 0;
  std::optional<asio::ip::tcp::endpoint> remote_;
  std::shared_ptr<asio::steady_timer> heartbeat_;
};

const pb::Config& ConfigOf(const StreamSettings& settings) {
  static const pb::Config kDefault;
  // Without settings, or with protocol settings of another type, the defaults apply.
  if (!settings) return kDefault;
  const auto* c = dynamic_cast<const pb::Config*>(settings->protocol_settings.get());
  return c != nullptr ? *c : kDefault;
}

std::string URLFor(const net::Destination& dest, bool tls, const std::string& path) {
  std::string host = dest.address.String();
  if (dest.address.IsIPv6()) host = "[" + host + "]";
  const std::uint16_t default_port = tls ? 443 : 80;
  if (dest.port.Value() != default_port) host += ":" + std::to_string(dest.port.Value());
  return std::string(tls ? "wss" : "ws") + "://" + host + path;
}

// Opens the session; `early` rides in Sec-WebSocket-Protocol.
asio::awaitable<Result<ConnPtr>> DialWebSocket(Context ctx, net::Destination dest, StreamSettings settings,
                                               std::string early) {
  const pb::Config& config = ConfigOf(settings);
  // Socket options come from the settings when present.
  const internet::pb::SocketConfig* sockopt = settings ? settings->sockopt() : nullptr;
  auto dialed = co_await DialSystem(ctx, dest, sockopt);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  ConnPtr conn = std::move(*dialed);
  const bool tls = upgrade::UsesTLS(settings);
  // The same normalized path goes into the URL text and the handshake request.
  const std::string path = NormalizePath(config.path());
  const std::string url = URLFor(dest, tls, path);
  if (tls) {
    // SecureClient closes the raw connection on failure, so no close is needed here.
    auto secured = co_await upgrade::SecureClient(ctx, std::move(conn), dest, settings);
    if (!secured) {
      errors::LogErrorInner(ctx, secured.error(), "failed to dial to ", url);
      co_return Fail(std::move(secured.error()));
    }
    conn = std::move(*secured);
  }

  browser::HeaderList headers;
  // Configured header names are spelled canonically before the defaults are merged in.
  for (const auto& [k, v] : config.header()) headers.emplace_back(upgrade::CanonicalHeaderKey(k), v);
  browser::TryDefaultHeadersWith(headers, "ws");
  // Early data goes out as unpadded URL-safe Base64, which the server's check accepts alongside
  // the standard alphabet.
  if (!early.empty()) browser::SetHeader(headers, "Sec-WebSocket-Protocol", upgrade::EncodeBase64URL(early));
  const std::string host = upgrade::RequestHost(config.host(), settings, dest);

  auto ws = std::make_shared<WsConnection>(conn, std::string(), false);
  // The decorator copies the headers into the handshake request, replacing any field Beast set
  // under the same name.
  ws->stream().set_option(bws::stream_base::decorator([headers = std::move(headers)](bws::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  // The deadline covers the handshake only and is lifted afterwards, on failure too.
  conn->SetDeadline(net::Connection::Clock::now() + kClientHandshakeTimeout);
  bws::response_type res;
  auto [ec] = co_await ws->stream().async_handshake(res, host, path, kTuple);
  conn->SetDeadline(net::Connection::Clock::time_point::max());
  if (ec) {
    (void)conn->Close();
    std::string status;
    // A status appears only when the server answered with one, e.g. "403 Forbidden"; a failure
    // before any response leaves it empty.
    if (res.result_int() != 0) {
      auto reason = res.reason();
      status = std::to_string(res.result_int()) + " " + std::string(reason.data(), reason.size());
    }
    co_return Fail(errors::New("failed to dial to (", url, "): ", status).Base(Error::FromCode(ec)));
  }
  // Marked open only after a successful handshake, so no close frame is ever sent into a session
  // that never opened.
  ws->MarkOpen();
  if (config.heartbeatperiod() > 0) ws->StartHeartbeat(std::chrono::seconds(config.heartbeatperiod()));
  co_return ConnPtr(ws);
}

// A client connection with early data: the session opens on the first
// write, carrying that write in the request when it fits the limit.
class DelayedConn final : public ConnectionPart,
                          public WriterPart,
                          public std::enable_shared_from_this<DelayedConn> {
 public:
  // limit is the largest first write that may ride inside the upgrade request.
  DelayedConn(Context ctx, asio::any_io_executor ex, net::Destination dest, StreamSettings settings,
              std::uint32_t limit)
      : ctx_(std::move(ctx)), ex_(std::move(ex)), dest_(dest), settings_(std::move(settings)), limit_(limit) {}

  executor_type get_executor() override { return ex_; }

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override {
    // Once dialed, every call passes straight to the session.
    if (conn_) {
      conn_->AsyncReadSome(bufs, std::move(handler));
      return;
    }
    // Only one read may wait for the dial; a second fails with connection_aborted, as do reads
    // after a failed dial.
    if (closed_ || failed_ || pending_read_) {
      error_code ec = closed_ ? asio::error::broken_pipe : asio::error::connection_aborted;
      asio::post(ex_, asio::append(std::move(handler), ec, std::size_t{0}));
      return;
    }
    // Waits for the dial; a cancelled wait ends only the read.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Cancelling completes the read with operation_aborted and leaves the dial running; the weak
      // pointer keeps the slot from owning the connection.
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->FinishPendingRead(asio::error::operation_aborted);
      });
    }
    // The buffers are kept and handed to the session's read once the dial succeeds.
    pending_bufs_ = bufs;
    pending_read_.emplace(std::move(handler));
  }

  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override {
    if (conn_) {
      conn_->AsyncWriteSome(bufs, std::move(handler));
      return;
    }
    // Writes during the dial fail instead of queueing, so callers must wait for the first write to
    // complete.
    if (closed_ || failed_ || dialing_) {
      error_code ec = closed_ ? asio::error::broken_pipe : asio::error::connection_aborted;
      asio::post(ex_, asio::append(std::move(handler), ec, std::size_t{0}));
      return;
    }
    dialing_ = true;
    std::string data;
    // The first write's bytes are copied, since the dial outlives the caller's buffers.
    data.reserve(bufs.total());
    for (const auto& b : bufs) data.append(static_cast<const char*>(b.data()), b.size());
    task::Spawn(ex_, DialThenWrite(shared_from_this(), std::move(data), std::move(handler)), "websocket dial");
  }

  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    auto self = shared_from_this();
    co_return co_await WriteBatches(*this, std::move(mb));
  }

  Status CloseSession() override {
    // Runs on ex_, where DialThenWrite also runs; a second call finds closed_ set and returns.
    asio::dispatch(ex_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      self->DropContext();
      if (self->conn_) (void)self->conn_->Close();
      self->FinishPendingRead(asio::error::broken_pipe);
    });
    return {};
  }

  void SetReadDeadline(Clock::time_point t) override {
    // Deadlines set before the dial are kept and applied to the session once it exists.
    read_deadline_ = t;
    if (conn_) conn_->SetReadDeadline(t);
  }
  void SetWriteDeadline(Clock::time_point t) override {
    write_deadline_ = t;
    if (conn_) conn_->SetWriteDeadline(t);
  }
  std::optional<asio::ip::tcp::endpoint> LocalEndpoint() const override {
    return conn_ ? conn_->LocalEndpoint() : std::nullopt;
  }
  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override {
    return conn_ ? conn_->RemoteEndpoint() : std::nullopt;
  }
  std::string_view kind() const override { return "websocket"; }
  Connection* inner() override { return conn_ ? conn_->inner() : nullptr; }

 private:
  // The dial needs the request's whole context; after it only the session
  // id is kept, for log lines: the hop's record holds this connection, so
  // holding the records would be a reference cycle.
  void DropContext() { ctx_ = session::ContextWithID(Context(), session::IDFromContext(ctx_)); }

  // Clears the read's cancellation handler before completing it, so a late cancel cannot complete
  // it twice.
  void FinishPendingRead(error_code ec) {
    if (!pending_read_) return;
    auto h = std::move(*pending_read_);
    pending_read_.reset();
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    asio::post(ex_, asio::append(std::move(h), ec, std::size_t{0}));
  }

  static asio::awaitable<void> DialThenWrite(std::shared_ptr<DelayedConn> self, std::string data,
                                             net::IoHandler handler) {
    // With a limit of 2048, a 1000-byte first write rides in the request, while a 5000-byte one is
    // sent as a message after the handshake.
    const bool early = data.size() <= self->limit_;
    std::string carried;
    if (early) carried = data;
    auto dialed = co_await DialWebSocket(self->ctx_, self->dest_, self->settings_, std::move(carried));
    // The full context is dropped as soon as the dial is done, whatever its outcome.
    self->DropContext();
    // A session that opened after CloseSession is closed and discarded.
    if (!dialed || self->closed_) {
      if (!dialed) {
        errors::LogInfoInner(self->ctx_, errors::New("failed to dial WebSocket").Base(std::move(dialed.error())),
                             "websocket early-data dial to ", self->dest_, " failed");
        self->failed_ = true;
      } else {
        (void)(*dialed)->Close();
      }
      // A failed dial completes the write with connection_refused and a waiting read with
      // connection_aborted; both get broken_pipe when the connection was closed during the dial.
      error_code ec = self->closed_ ? asio::error::broken_pipe : asio::error::connection_refused;
      self->FinishPendingRead(self->closed_ ? error_code(asio::error::broken_pipe)
                                            : error_code(asio::error::connection_aborted));
      std::move(handler)(ec, 0);
      co_return;
    }
    self->conn_ = std::move(*dialed);
    // Only deadlines that were actually set are passed on.
    if (self->read_deadline_ != Clock::time_point::max()) self->conn_->SetReadDeadline(self->read_deadline_);
    if (self->write_deadline_ != Clock::time_point::max()) self->conn_->SetWriteDeadline(self->write_deadline_);
    if (self->pending_read_) {
      auto h = std::move(*self->pending_read_);
      self->pending_read_.reset();
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      // The read that has waited since before the dial now goes to the session.
      self->conn_->AsyncReadSome(self->pending_bufs_, std::move(h));
    }
    if (!early) {
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      Status st = co_await buf::WriteAllBytes(*self->conn_, bytes);
      if (!st) {
        std::move(handler)(error_code(asio::error::broken_pipe), 0);
        co_return;
      }
    }
    // With or without early data, the write reports all of its bytes.
    std::move(handler)(error_code(), data.size());
  }

  Context ctx_;
  asio::any_io_executor ex_;
  net::Destination dest_;
  StreamSettings settings_;
  std::uint32_t limit_;
  std::shared_ptr<net::Connection> conn_;
  bool dialing_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::optional<net::IoHandler> pending_read_;
  net::MutableBufferList pending_bufs_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

// Built once per listener, or per ServeConnection call, and shared read-only by every connection
// it serves.
struct ServerState {
  Context ctx;
  std::string host;
  std::string path;
  std::uint32_t heartbeat = 0;
  std::optional<internet::pb::SocketConfig> sockopt;
  ConnHandler handler;
};

// Write errors are ignored; the connection is closed either way.
asio::awaitable<void> WriteAndClose(ConnPtr conn, std::string bytes) {
  std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  (void)co_await buf::WriteAllBytes(*conn, span);
  (void)conn->Close();
}

std::string PeerText(const ConnPtr& conn) {
  auto remote = conn->RemoteEndpoint();
  // A Unix-socket peer has no TCP endpoint.
  if (!remote) return "a unix peer";
  return net::DestinationFromAddr(*remote).NetAddr();
}

asio::awaitable<void> Serve(std::shared_ptr<const ServerState> state, ConnPtr conn) {
  const Context& ctx = state->ctx;
  std::string pending;
  // Each pass reads one request head; only refused requests that allow keep-alive loop back for
  // another.
  for (;;) {
    upgrade::HeadRead head = co_await upgrade::ReadRequestHead(conn, std::move(pending), kHeaderReadTimeout);
    if (head.error) {
      // A peer that closes between requests is no failure.
      if (!errors::IsBenignEnd(*head.error) || !pending.empty()) {
        errors::LogInfoInner(ctx, *head.error, "failed to read a WebSocket request from ", PeerText(conn));
      }
      (void)conn->Close();
      co_return;
    }
    upgrade::WebSocketVerdict verdict = upgrade::CheckWebSocketRequest(head.request, state->host, state->path);
    if (!verdict.upgrade) {
      errors::LogInfo(ctx, verdict.refusal);
      std::string answer = upgrade::NotFoundResponse();
      // Another request is read only under keep-alive with no body announced, since body bytes
      // would otherwise be parsed as the next head.
      const bool again = head.request.keep_alive() && !head.request.has_content_length() && !head.request.chunked();
      if (!again) {
        co_await WriteAndClose(conn, std::move(answer));
        co_return;
      }
      std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
      if (!co_await buf::WriteAllBytes(*conn, span)) {
        (void)conn->Close();
        co_return;
      }
      // Bytes already read after the refused head start the next head.
      pending = std::move(head.rest);
      continue;
    }

    // Bytes read after the request, often the first frames, are served by ConnStream before the
    // socket is read.
    auto ws = std::make_shared<WsConnection>(conn, std::move(head.rest), true);
    if (!verdict.protocol.empty()) {
      // The protocol value is echoed only when it decoded to early data.
      ws->stream().set_option(
          bws::stream_base::decorator([protocol = verdict.protocol](bws::response_type& res) {
            res.set(boost::beast::http::field::sec_websocket_protocol, protocol);
          }));
    }
    conn->SetDeadline(net::Connection::Clock::now() + kServerHandshakeTimeout);
    // Beast's own checks (method, Upgrade, key, version) run here on the head already read.
    auto [ec] = co_await ws->stream().async_accept(head.request, kTuple);
    conn->SetDeadline(net::Connection::Clock::time_point::max());
    if (ec) {
      errors::LogInfoInner(ctx, Error::FromCode(ec), "failed to convert to WebSocket connection");
      (void)conn->Close();
      co_return;
    }
    ws->MarkOpen();
    // Set after the handshake, so the handler's first reads return the early data before any
    // frame.
    ws->SetEarlyData(std::move(verdict.early_data));
    if (auto ip = upgrade::ForwardedAddress(head.request, state->sockopt ? &*state->sockopt : nullptr)) {
      // Port 0, since X-Forwarded-For gives only an address.
      ws->SetRemote(asio::ip::tcp::endpoint(*ip, 0));
    }
    if (state->heartbeat > 0) ws->StartHeartbeat(std::chrono::seconds(state->heartbeat));
    // The session passes to the handler, and Serve ends here.
    state->handler(std::move(ws));
    co_return;
  }
}

}  // namespace

asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings) {
  if (auto st = tls::CheckStreamLayers(settings); !st) co_return Fail(std::move(st.error()));
  errors::LogInfo(ctx, "creating connection to ", dest);
  const pb::Config& config = ConfigOf(settings);
  // With an early-data limit no network I/O happens yet; the connection dials on its first write,
  // on this coroutine's executor.
  if (config.ed() > 0) {
    auto ex = co_await asio::this_coro::executor;
    co_return ConnPtr(std::make_shared<DelayedConn>(ctx, ex, dest, settings, config.ed()));
  }
  auto conn = co_await DialWebSocket(ctx, dest, settings, std::string());
  // Without early data, the session is open before Dial returns.
  if (!conn) co_return Fail(errors::New("failed to dial WebSocket").Base(std::move(conn.error())));
  co_return std::move(*conn);
}

namespace {

std::shared_ptr<const ServerState> MakeServerState(Context ctx, const StreamSettings& settings, ConnHandler handler) {
  const pb::Config& config = ConfigOf(settings);
  auto state = std::make_shared<ServerState>();
  state->ctx = std::move(ctx);
  state->host = config.host();
  state->path = NormalizePath(config.path());
  state->heartbeat = config.heartbeatperiod();
  if (settings && settings->socket_settings) state->sockopt = settings->socket_settings;
  state->handler = std::move(handler);
  return state;
}

}  // namespace

asio::awaitable<void> ServeConnection(Context ctx, StreamSettings settings, ConnPtr conn, ConnHandler handler) {
  // Builds fresh server state for this one connection.
  co_await Serve(MakeServerState(std::move(ctx), settings, std::move(handler)), std::move(conn));
}

Result<std::shared_ptr<Listener>> ListenWS(Context ctx, net::Address address, net::Port port,
                                           StreamSettings settings, ConnHandler handler) {
  const pb::Config& config = ConfigOf(settings);
  // One state for the listener, shared by the Serve task of every accepted connection.
  auto shared = MakeServerState(ctx, settings, std::move(handler));
  return upgrade::Listen(ctx, address, port, settings, config.accept_proxy_protocol(), "WS",
                         [shared](ConnPtr conn) {
                           auto ex = conn->get_executor();
                           // Each connection's upgrade runs as its own task on that connection's
                           // executor.
                           task::Spawn(ex, Serve(shared, std::move(conn)), "websocket upgrade");
                         });
}

void Register() {
  // Registers the config decoder, then the "websocket" name for its protobuf config, dialer and
  // listener.
  conf::RegisterWebSocket();
  RegisterProtocolConfigCreator(
      "websocket", []() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<pb::Config>(); });
  RegisterTransportDialer("websocket", &Dial);
  RegisterTransportListener("websocket", &ListenWS);
}

}  // namespace ze::internet::websocket
