/*
 * Wraps nghttp2 in one Session type that acts as a client or a server session, chosen by whether a
 * request handler was given. ReadLoop feeds received bytes to the library, whose callbacks fill
 * each stream's StreamState buffers and finish pending reads. Kick starts WriteLoop on demand to
 * drain the frames the library queues. Each stream is handed out as a StreamConn, which moves
 * every operation onto the session's worker and posts completions back to the stream user's
 * executor. Flow-control window is given back only as readers take data, and Fail ends the session
 * and every stream state it still holds.
 */
#include "transport/internet/h2/client.h"
#include "transport/internet/h2/server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "common/text/text.h"

namespace ze::internet::h2 {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A stream may hold this much of the response that its reader has not
// taken; the connection as a whole four times as much.
constexpr std::int32_t kStreamWindow = 1 << 20;
// Four times the default stream window, set for stream 0 in Init; with the defaults, four streams
// whose readers have stalled fill the connection.
constexpr std::int32_t kConnectionWindow = 4 << 20;
// Request body taken per write.
constexpr std::size_t kMaxWrite = 64 * 1024;
// Header fields of one head held at most (names and values).
constexpr std::uint32_t kMaxFieldBytes = 16 * 1024;

struct StreamState;

class Session;

// Completes a handler on the worker of the stream's user, never inline on
// the session's.
void Complete(net::IoHandler h, const asio::any_io_executor& caller, error_code ec, std::size_t n) {
  // Completion runs from the queue, so a handler that starts the next read or write enters Read or
  // Write afresh, not from inside a library callback or from Fail's loop over streams.
  asio::post(caller, asio::append(std::move(h), ec, n));
}

// Shared through shared_ptr by the Session, its stream map and each StreamConn; its fields are
// touched only on the session's worker.
struct StreamState {
  // -1 until nghttp2_submit_request assigns one (client) or the request's HEADERS frame names it
  // (server); the `id > 0` checks keep library calls off a stream that never got an id.
  std::int32_t id = -1;
  // Executor that completions are posted to: the opener's for client streams, the session's own
  // for server streams.
  asio::any_io_executor caller;
  // Parsed from ":status" by OnHeader, client side only.
  int status = 0;
  // Set by the first final (status 200 or above) response head, or on servers once the handler has
  // answered; OpenHere tests it after its timer wakes.
  bool head_done = false;
  // Only for Open's wait; the response head, the stream's close or Fail cancel it to wake OpenHere
  // early.
  std::optional<asio::steady_timer> head_timer;

  // Response body not yet read.
  std::string recv;
  // Taken prefix of `recv`; both are cleared together once all of it is read instead of erasing
  // from the front on each read.
  std::size_t recv_pos = 0;
  bool recv_eof = false;
  // First error wins: every setter checks that none is set yet.
  error_code recv_error;
  std::optional<net::IoHandler> pending_read;
  // At most one read is pending; its buffers are held until Deliver fills them.
  net::MutableBufferList read_bufs;

  // Request body not yet taken by the library.
  std::string send;
  std::size_t send_pos = 0;
  // Set by CloseWrite, or by Reset; ReadBody flags the end of the body once `send` is drained
  // after this.
  bool send_eof = false;
  // ReadBody found nothing to send and returned NGHTTP2_ERR_DEFERRED; Write and EndRequest must
  // resume the stream or it stays silent.
  bool deferred = false;
  std::optional<net::IoHandler> pending_write;
  // Bytes of the pending write, reported whole when ReadBody has handed all of `send` to the
  // library.
  std::size_t write_size = 0;

  // The library has closed the stream or the session failed; no reset or resume is sent for it
  // after this.
  bool closed = false;
  // Fields of the head (or trailers) being received, and the client's
  // judge of them.
  HeaderList fields;
  // Running total against kMaxFieldBytes, cleared with `fields` for each new head.
  std::size_t field_bytes = 0;
  // Its presence also makes OnHeader keep the fields and OpenHere return without waiting for the
  // head.
  HeadCheck check;
  // Servers: what follows the response body.
  HeaderList reply_trailers;
  // time_point::max() means no deadline; ArmDeadline arms no timer for it.
  net::Connection::Clock::time_point read_deadline = net::Connection::Clock::time_point::max();
  net::Connection::Clock::time_point write_deadline = net::Connection::Clock::time_point::max();
  std::optional<asio::steady_timer> read_timer;
  std::optional<asio::steady_timer> write_timer;

  // Does nothing without a pending read; the handler is moved out and the slot emptied before
  // posting, so the completed handler can queue the next read.
  void FinishRead(error_code ec, std::size_t n) {
    if (!pending_read) return;
    auto h = std::move(*pending_read);
    pending_read.reset();
    if (read_timer) read_timer->cancel();
    Complete(std::move(h), caller, ec, n);
  }
  void FinishWrite(error_code ec, std::size_t n) {
    if (!pending_write) return;
    auto h = std::move(*pending_write);
    pending_write.reset();
    if (write_timer) write_timer->cancel();
    Complete(std::move(h), caller, ec, n);
  }
};

class StreamConn;

// Every member except the two atomics and the Open, OpenStream and Close entry points runs on
// `ex_`, the worker of the connection under the session.
class Session final : public ClientSession, public ServerSession, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<net::Connection> conn, SessionOptions options, RequestHandler handler)
      : conn_(std::move(conn)),
        ex_(conn_->get_executor()),
        options_(std::move(options)),
        handler_(std::move(handler)),
        server_(static_cast<bool>(handler_)) {}
  ~Session() override {
    // Init may leave `session_` null when the library fails to start.
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool Init();
  // The first-request deadline goes on the connection before its first read; the final Kick sends
  // the SETTINGS that Init only queued.
  void Run() {
    last_recv_ = std::chrono::steady_clock::now();
    if (server_ && options_.first_request_timeout.count() > 0) {
      conn_->SetReadDeadline(net::Connection::Clock::now() + options_.first_request_timeout);
    }
    task::Spawn(ex_, ReadLoop(shared_from_this()), server_ ? "h2 server read" : "h2 client read");
    if (options_.ping_idle.count() > 0) task::Spawn(ex_, Keepalive(shared_from_this()), "h2 keepalive");
    Kick();
  }

  // Readable from any worker; UpdateUsable writes it on the session's worker.
  bool CanTakeRequest() const override { return usable_.load(std::memory_order_acquire); }
  bool Closed() const override { return ended_.load(std::memory_order_acquire); }
  asio::awaitable<Result<Opened>> Open(HeaderList headers, std::string first_body,
                                       std::chrono::steady_clock::duration head_timeout) override;
  asio::awaitable<Result<std::shared_ptr<net::Connection>>> OpenStream(HeaderList headers, HeadCheck check) override;
  void Close() override {
    // Posted so that Fail runs on the session's worker whatever thread calls Close.
    asio::post(ex_, [self = shared_from_this()] { self->Fail(asio::error::operation_aborted); });
  }
  std::shared_ptr<net::Connection> connection() const override { return conn_; }
  bool server() const { return server_; }

  const asio::any_io_executor& executor() const { return ex_; }

  // --- On the session's worker ----------------------------------------------------
  void Kick();
  void Fail(error_code ec);
  // Example: a peer allowing 100 concurrent streams with 100 in `streams_` gives false until
  // OnStreamClose removes one and calls this again.
  void UpdateUsable() {
    bool ok = !dead_ && !goaway_ && nghttp2_session_check_request_allowed(session_) != 0 &&
              static_cast<std::uint32_t>(streams_.size()) <
                  nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    usable_.store(ok, std::memory_order_release);
  }
  void Read(const std::shared_ptr<StreamState>& st, net::MutableBufferList bufs, net::IoHandler h);
  void Write(const std::shared_ptr<StreamState>& st, std::string data, net::IoHandler h);
  void EndRequest(const std::shared_ptr<StreamState>& st);
  void Reset(const std::shared_ptr<StreamState>& st);
  void Discard(const std::shared_ptr<StreamState>& st);
  void ArmDeadline(const std::shared_ptr<StreamState>& st, bool read);

  // --- Library callbacks ------------------------------------------------------------
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void*);

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<Session> self);
  static asio::awaitable<void> WriteLoop(std::shared_ptr<Session> self);
  static asio::awaitable<void> Keepalive(std::shared_ptr<Session> self);
  static asio::awaitable<Result<Opened>> OpenHere(std::shared_ptr<Session> self, HeaderList headers,
                                                  std::string first_body,
                                                  std::chrono::steady_clock::duration head_timeout,
                                                  asio::any_io_executor caller, HeadCheck check);
  void Trouble(const std::string& what) {
    if (options_.on_trouble) options_.on_trouble(what);
  }
  void HandleRequest(const std::shared_ptr<StreamState>& st);
  bool CheckFields(const std::shared_ptr<StreamState>& st, bool trailers);
  // Null for ids no longer or never in the map: closed streams, or server streams whose request
  // head was not a new request.
  std::shared_ptr<StreamState> Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void Deliver(StreamState& st);

  // The session reads, writes and closes it alone; streams reach it only for endpoints.
  std::shared_ptr<net::Connection> conn_;
  asio::any_io_executor ex_;
  SessionOptions options_;
  RequestHandler handler_;
  const bool server_;
  // Created in Init, freed in the destructor; the library calls back with `this` as user data.
  nghttp2_session* session_ = nullptr;
  // Open streams by id; OnStreamClose erases one, Fail empties the map.
  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  // A WriteLoop is running; keeps a second writer off the connection, whose writes would otherwise
  // interleave.
  bool writing_ = false;
  // Set once by Fail; loops, callbacks and stream operations check it and stop.
  bool dead_ = false;
  bool goaway_ = false;
  bool seen_request_ = false;
  // Starts true so a session that has sent no ping is not taken as waiting for an answer.
  bool ping_acked_ = true;
  // Refreshed on each chunk ReadLoop receives; Keepalive measures quiet time from it.
  std::chrono::steady_clock::time_point last_recv_;
  std::atomic<bool> usable_{false};
  std::atomic<bool> ended_{false};
};

// A stream as a connection; every operation runs on the session's worker.
class StreamConn final : public net::Connection {
 public:
  // Holding the session keeps it and its connection alive as long as the stream is in use.
  StreamConn(std::shared_ptr<Session> session, std::shared_ptr<StreamState> st)
      : session_(std::move(session)), st_(std::move(st)) {}
  ~StreamConn() override {
    // Resets the stream even if Close was never called; posted because the last owner may release
    // it on any worker.
    asio::post(session_->executor(), [s = session_, st = st_] { s->Reset(st); });
  }

  // The user's executor, so operations composed on this connection stay on the user's worker.
  executor_type get_executor() override { return st_->caller; }
  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override {
    // Completions are always posted to the caller, so running inline when
    // the caller is on the session's worker already is safe.
    asio::dispatch(session_->executor(), [s = session_, st = st_, bufs, h = std::move(handler)]() mutable {
      s->Read(st, bufs, std::move(h));
    });
  }
  // Example: two buffers of 40 KiB each give `data` of 65536 bytes; the completion reports 65536
  // and the caller writes the rest again.
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override {
    // Copied here: the caller's buffers need not outlive the hand-over.
    std::string data;
    for (const auto& b : bufs) {
      std::size_t take = std::min(b.size(), kMaxWrite - data.size());
      data.append(static_cast<const char*>(b.data()), take);
      if (data.size() == kMaxWrite) break;
    }
    asio::dispatch(session_->executor(),
                   [s = session_, st = st_, data = std::move(data), h = std::move(handler)]() mutable {
                     s->Write(st, std::move(data), std::move(h));
                   });
  }
  Status Close() override {
    // Only the first Close posts a Reset; later ones return at once.
    if (closed_.exchange(true)) return {};
    asio::post(session_->executor(), [s = session_, st = st_] { s->Reset(st); });
    return {};
  }
  Status CloseWrite() override {
    // On a server stream this ends the response body, after which ReadBody sends the trailers.
    asio::post(session_->executor(), [s = session_, st = st_] { s->EndRequest(st); });
    return {};
  }
  void SetReadDeadline(Clock::time_point t) override {
    // Posted; ArmDeadline starts a timer only while an operation is pending, and Read or Write arm
    // it again when one starts.
    asio::post(session_->executor(), [s = session_, st = st_, t] {
      st->read_deadline = t;
      s->ArmDeadline(st, true);
    });
  }
  void SetWriteDeadline(Clock::time_point t) override {
    asio::post(session_->executor(), [s = session_, st = st_, t] {
      st->write_deadline = t;
      s->ArmDeadline(st, false);
    });
  }
  std::optional<asio::ip::tcp::endpoint> LocalEndpoint() const override {
    return session_->connection()->LocalEndpoint();
  }
  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override {
    return session_->connection()->RemoteEndpoint();
  }
  // No inner(): the connection under the session carries other streams,
  // and nothing may read, write or close it on behalf of one of them.
  std::string_view kind() const override { return "h2-stream"; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
  std::atomic<bool> closed_{false};
};

// Sets up callbacks and options, creates the library session with `this` as user data, and queues
// the SETTINGS frame that Run's Kick sends.
bool Session::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window opens as the readers take the data, so that a slow
  // reader cannot make us buffer without bound.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = server_ ? nghttp2_session_server_new2(&session_, cbs, this, opt)
                   : nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  // Example: stream_window 0 announces 1 MiB per stream; 262144 announces 256 KiB.
  const std::int32_t window = options_.stream_window > 0 ? options_.stream_window : kStreamWindow;
  std::vector<nghttp2_settings_entry> settings = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window)},
      // A peer's head larger than this is refused before we hold it.
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxFieldBytes},
  };
  // Clients refuse server push; no callback here would take a pushed stream.
  if (!server_) settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  if (server_) {
    // Servers announce a concurrent-stream limit, 100 when none is configured; further streams are
    // refused by the library.
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                        options_.max_concurrent_streams > 0 ? options_.max_concurrent_streams : 100u});
  }
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  // Stream id 0 sets the connection window, raising it from the protocol's initial value to
  // kConnectionWindow.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  UpdateUsable();
  return true;
}

// Called whenever the library may have frames to send; at most one WriteLoop runs at a time and a
// finished one is restarted here.
void Session::Kick() {
  UpdateUsable();
  if (writing_ || dead_) return;
  writing_ = true;
  task::Spawn(ex_, WriteLoop(shared_from_this()), "h2 client write");
}

// Runs once: marks the session dead for other workers, closes the connection and ends each stream
// it held.
void Session::Fail(error_code ec) {
  if (dead_) return;
  dead_ = true;
  usable_.store(false, std::memory_order_release);
  ended_.store(true, std::memory_order_release);
  (void)conn_->Close();
  // `streams_` is left empty, so later lookups from callbacks or UpdateUsable see no streams.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->closed = true;
    // Data already buffered is still delivered first; the error comes on the read after it.
    if (!st->recv_eof && !st->recv_error) st->recv_error = ec ? ec : asio::error::connection_reset;
    if (st->head_timer) st->head_timer->cancel();
    // Deliver completes a pending read with data or the error; a pending write fails at once.
    Deliver(*st);
    st->FinishWrite(asio::error::connection_reset, 0);
  }
}

// Reads in 16 KiB chunks and hands each to the library, which runs the callbacks inline; bytes
// that arrive together with an error are still processed before the error ends the session.
asio::awaitable<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  std::string buf(16384, '\0');
  for (;;) {
    auto [ec, n] = co_await self->conn_->async_read_some(asio::buffer(buf), kTuple);
    if (n > 0 && !self->dead_) {
      self->last_recv_ = std::chrono::steady_clock::now();
      ssize_t rv = nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(buf.data()), n);
      // A negative result is a connection-level error from the library.
      if (rv < 0) {
        self->Trouble(std::string("HTTP/2 connection ends: ") + nghttp2_strerror(static_cast<int>(rv)));
        // What the library has to say (a GOAWAY with the reason) goes out
        // before the connection closes.
        const uint8_t* data = nullptr;
        ssize_t m = 0;
        std::string out;
        while ((m = nghttp2_session_mem_send(self->session_, &data)) > 0 && out.size() < 64 * 1024) {
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(m));
        }
        // Written here only when no WriteLoop is writing, with a one-second write deadline so a
        // stalled peer cannot hold the end of the session.
        if (!out.empty() && !self->writing_) {
          self->writing_ = true;
          std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
          self->conn_->SetWriteDeadline(net::Connection::Clock::now() + std::chrono::seconds(1));
          (void)co_await buf::WriteAllBytes(*self->conn_, bytes);
        }
        self->Fail(asio::error::connection_reset);
        co_return;
      }
      // Received frames may have queued answers (SETTINGS ack, PING ack, WINDOW_UPDATE) or freed
      // stream slots.
      self->Kick();
    }
    if (ec || self->dead_) {
      // timed_out from the deadline set in Run, which HandleRequest lifts once a request has come.
      if (ec == asio::error::timed_out && self->server_ && !self->seen_request_) {
        self->Trouble("HTTP/2 connection ends: no request in time");
      }
      self->Fail(ec);
      co_return;
    }
  }
}

// Batches queued frames up to about 64 KiB per write, copying each because the library's pointer
// is valid only until the next mem_send call; it ends when the library has nothing more, and Kick
// starts it again.
asio::awaitable<void> Session::WriteLoop(std::shared_ptr<Session> self) {
  std::string out;
  for (;;) {
    out.clear();
    while (out.size() < 64 * 1024 && !self->dead_) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->Fail(asio::error::connection_reset);
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    // Ends when the library has nothing queued; `writing_` is cleared below so the next Kick
    // starts a new loop.
    if (out.empty() || self->dead_) break;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    auto st = co_await buf::WriteAllBytes(*self->conn_, bytes);
    if (!st) {
      self->Fail(asio::error::connection_reset);
      break;
    }
  }
  self->writing_ = false;
  // After both sides have exchanged GOAWAY and no stream is left, the library wants neither to
  // read nor to write.
  if (!self->dead_ && nghttp2_session_want_read(self->session_) == 0 &&
      nghttp2_session_want_write(self->session_) == 0) {
    // Both sides said goodbye and nothing is left to say.
    self->Fail(asio::error::eof);
  }
  self->UpdateUsable();
}

// Copies buffered body into the pending read's buffers, returns the taken bytes to the
// flow-control windows, and reports eof or an error only once the buffer is empty.
void Session::Deliver(StreamState& st) {
  if (!st.pending_read) return;
  if (st.recv_pos < st.recv.size()) {
    std::size_t n = 0;
    // Example: 10 buffered bytes and buffers of 4 and 16 bytes: 4 go to the first, 6 to the
    // second, n is 10 and the buffer is cleared.
    for (const auto& b : st.read_bufs) {
      std::size_t take = std::min(b.size(), st.recv.size() - st.recv_pos);
      std::memcpy(b.data(), st.recv.data() + st.recv_pos, take);
      st.recv_pos += take;
      n += take;
      if (st.recv_pos == st.recv.size()) break;
    }
    if (st.recv_pos == st.recv.size()) {
      st.recv.clear();
      st.recv_pos = 0;
    }
    if (!dead_ && st.id > 0) {
      // Gives back both the stream's and the connection's window; Kick sends the WINDOW_UPDATE.
      nghttp2_session_consume(session_, st.id, n);
      Kick();
    }
    st.FinishRead({}, n);
    return;
  }
  if (st.recv_error) {
    st.FinishRead(st.recv_error, 0);
  } else if (st.recv_eof) {
    st.FinishRead(asio::error::eof, 0);
  }
}

// One read at a time: a second one fails with in_progress. A read past its deadline fails before
// taking data; one that finds nothing waits with its deadline timer armed.
void Session::Read(const std::shared_ptr<StreamState>& st, net::MutableBufferList bufs, net::IoHandler h) {
  if (st->pending_read) {
    Complete(std::move(h), st->caller, asio::error::in_progress, 0);
    return;
  }
  if (net::Connection::Clock::now() >= st->read_deadline) {
    Complete(std::move(h), st->caller, asio::error::timed_out, 0);
    return;
  }
  st->pending_read = std::move(h);
  st->read_bufs = bufs;
  Deliver(*st);
  if (st->pending_read) ArmDeadline(st, true);
}

// Checks run in order: a stream that can take no more body fails with broken_pipe, a second write
// fails with in_progress, and an empty write completes with 0 at once.
void Session::Write(const std::shared_ptr<StreamState>& st, std::string data, net::IoHandler h) {
  if (st->closed || st->send_eof || dead_) {
    Complete(std::move(h), st->caller, asio::error::broken_pipe, 0);
    return;
  }
  if (st->pending_write) {
    Complete(std::move(h), st->caller, asio::error::in_progress, 0);
    return;
  }
  if (data.empty()) {
    Complete(std::move(h), st->caller, {}, 0);
    return;
  }
  // The write completes only when ReadBody has handed all of `send` to the library, which limits
  // each stream to one write's worth of queued body.
  st->write_size = data.size();
  st->send.append(data);
  st->pending_write = std::move(h);
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  ArmDeadline(st, false);
  Kick();
}

// Marks the body as ended; ReadBody flags the end once `send` is drained, and a deferred stream is
// resumed so that the end goes out.
void Session::EndRequest(const std::shared_ptr<StreamState>& st) {
  if (st->send_eof || st->closed || dead_) return;
  st->send_eof = true;
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  Kick();
}

// What the reader of a stream will never take still counts against the
// connection's window until it is given back; without this, streams
// ended early would shrink the window of the whole connection for good.
void Session::Discard(const std::shared_ptr<StreamState>& st) {
  // A later read on the stream gets this error.
  if (!st->recv_error) st->recv_error = asio::error::operation_aborted;
  const std::size_t unread = st->recv.size() - st->recv_pos;
  st->recv.clear();
  st->recv_pos = 0;
  // Bytes the reader never took are given back to both windows, as Deliver would have on reading
  // them.
  if (unread > 0 && !dead_ && st->id > 0) {
    nghttp2_session_consume(session_, st->id, unread);
    Kick();
  }
}

// Runs when the user closes or drops the stream: drops unread data, ends or cancels the stream
// depending on side and state, and fails any pending read and write with operation_aborted.
void Session::Reset(const std::shared_ptr<StreamState>& st) {
  Discard(st);
  if (server_) {
    // A server ends its response with the trailers when all of it has
    // gone; with bytes still held back by the client's flow control, or
    // after the session ended, it resets instead.
    if (!st->closed && !dead_ && st->id > 0) {
      // Everything written has gone to the library: end the body cleanly so the trailers follow.
      if (!st->send_eof && st->send_pos == st->send.size()) {
        EndRequest(st);
      } else if (!st->send_eof || st->send_pos != st->send.size()) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        Kick();
      }
    }
    st->FinishRead(asio::error::operation_aborted, 0);
    st->FinishWrite(asio::error::operation_aborted, 0);
    return;
  }
  // Clients end their request body first; the reset below then covers a response that has not
  // ended.
  if (!st->send_eof && !st->closed && !dead_ && st->id > 0) {
    // The request ends first; a response still coming is cancelled.
    EndRequest(st);
  }
  if (!st->closed && !dead_ && st->id > 0 && !st->recv_eof) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    Kick();
  }
  st->FinishRead(asio::error::operation_aborted, 0);
  st->FinishWrite(asio::error::operation_aborted, 0);
}

// Cancels the old timer, then starts a new one only for a pending operation with a finite
// deadline; a deadline already past fires at once.
void Session::ArmDeadline(const std::shared_ptr<StreamState>& st, bool read) {
  auto deadline = read ? st->read_deadline : st->write_deadline;
  auto& timer = read ? st->read_timer : st->write_timer;
  bool pending = read ? st->pending_read.has_value() : st->pending_write.has_value();
  if (timer) timer->cancel();
  if (!pending || deadline == net::Connection::Clock::time_point::max()) return;
  if (!timer) timer.emplace(ex_);
  timer->expires_at(deadline);
  // The timer holds the stream weakly, so it does not keep a dropped stream alive; a cancelled
  // wait sees an error and does nothing.
  std::weak_ptr<StreamState> weak = st;
  timer->async_wait([weak, read](error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    if (read) {
      s->FinishRead(asio::error::timed_out, 0);
    } else {
      s->FinishWrite(asio::error::timed_out, 0);
    }
  });
}

// On servers a request head opens a new stream state; on any other head of a known stream the
// fields of the previous head are dropped.
int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (self->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = std::make_shared<StreamState>();
    st->id = frame->hd.stream_id;
    // Server stream completions go to the session's own worker.
    st->caller = self->ex_;
    self->streams_[st->id] = st;
    return 0;
  }
  if (auto st = self->Find(frame->hd.stream_id)) {
    st->fields.clear();
    st->field_bytes = 0;
  }
  return 0;
}

// Collects header fields per stream, parses a client's ":status", and rejects a head whose names
// and values exceed kMaxFieldBytes.
int Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!self->server_ && frame->headers.cat == NGHTTP2_HCAT_RESPONSE && n == ":status") {
    int status = 0;
    // Takes at most three digits: "204" gives 2, then 20, then 204.
    for (std::size_t i = 0; i < valuelen && i < 3; ++i) status = status * 10 + (value[i] - '0');
    st->status = status;
  }
  st->field_bytes += namelen + valuelen;
  if (st->field_bytes > kMaxFieldBytes) {
    self->Trouble("HTTP/2 stream reset: its header fields are too large");
    // This return makes the library reset the one stream; the session goes on.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // Fields are kept only where someone reads them: the server's handler or a client's check; Open
  // needs the status alone.
  if (self->server_ || st->check) st->fields.emplace_back(std::string(n), std::string(v));
  return 0;
}

// Hands the collected head or trailers to the client's check and clears them; on refusal the
// reader gets connection_refused and a stream not yet ended is reset.
bool Session::CheckFields(const std::shared_ptr<StreamState>& st, bool trailers) {
  if (!st->check) return true;
  bool ok = st->check(st->fields, trailers);
  st->fields.clear();
  st->field_bytes = 0;
  if (ok) return true;
  if (!st->recv_error) st->recv_error = asio::error::connection_refused;
  Deliver(*st);
  if (!st->closed && !st->recv_eof) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  }
  return false;
}

// Asks the handler for a reply to a complete request head and submits it, with a body source
// unless the reply has none, then hands the stream over.
void Session::HandleRequest(const std::shared_ptr<StreamState>& st) {
  if (!seen_request_) {
    seen_request_ = true;
    // The first request has come; the connection-wide read deadline from Run is lifted.
    if (options_.first_request_timeout.count() > 0) conn_->SetReadDeadline(net::Connection::Clock::time_point::max());
  }
  Reply reply = handler_(st->fields);
  st->fields.clear();
  st->fields.shrink_to_fit();
  st->head_done = true;
  // Names are lower-cased as HTTP/2 requires; `names` must stay alive until the submit call below,
  // since `nva` points into it.
  std::vector<std::string> names;
  names.reserve(reply.head.size());
  for (const auto& [k, v] : reply.head) names.push_back(text::ToLower(k));
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < reply.head.size(); ++i) {
    nghttp2_nv nv{};
    nv.name = reinterpret_cast<uint8_t*>(names[i].data());
    nv.namelen = names[i].size();
    nv.value = reinterpret_cast<uint8_t*>(reply.head[i].second.data());
    nv.valuelen = reply.head[i].second.size();
    nva.push_back(nv);
  }
  if (!reply.body) {
    // A client still sending learns that nothing more is wanted once the
    // head has gone (OnFrameSend): a reset queued now would go first.
    nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), nullptr);
    return;
  }
  // Kept on the stream for ReadBody, which sends them after the body ends.
  st->reply_trailers = std::move(reply.trailers);
  nghttp2_data_provider body{};
  body.source.ptr = st.get();
  body.read_callback = ReadBody;
  // On failure the stream is reset and `on_stream` is not called.
  if (nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), &body) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (reply.on_stream) reply.on_stream(std::make_shared<StreamConn>(shared_from_this(), st));
}

// On servers, once the frame that ends the response has gone out, a request body still open is
// ended with RST_STREAM NO_ERROR.
int Session::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (!self->server_) return 0;
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  // The response is complete; a request still open would keep the stream
  // (and its share of the connection) forever.
  auto st = self->Find(frame->hd.stream_id);
  if (st && !st->recv_eof && !st->closed) {
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// Records GOAWAY and PING acks for the session, then tracks per-stream heads, trailers and ends of
// stream.
int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->goaway_ = true;
    self->UpdateUsable();
    return 0;
  }
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    self->ping_acked_ = true;
    return 0;
  }
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (self->server_) {
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        // Set before the handler runs, so a stream handed over for a bodiless request reads eof at
        // once; the early return keeps it from reaching the end-of-stream step below.
        if (end) st->recv_eof = true;
        self->HandleRequest(st);
        return 0;
      }
    } else if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      // Informational heads (1xx) are not the answer.
      if (st->status >= 200 && !st->head_done) {
        st->head_done = true;
        if (st->head_timer) st->head_timer->cancel();
        // A refused head returns here, skipping eof, so the reader keeps the check's error.
        if (!self->CheckFields(st, false)) return 0;
      }
    } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      if (!self->CheckFields(st, true)) return 0;
    }
  }
  // END_STREAM on a head or on data ends the body; a pending read sees eof once the buffer is
  // empty.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end) {
    st->recv_eof = true;
    self->Deliver(*st);
  }
  return 0;
}

// Buffers body for the stream; `recv` stays within the stream window because the window is
// reopened only as Deliver or Discard give bytes back.
int Session::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user) {
  auto* self = static_cast<Session*>(user);
  auto st = self->Find(stream_id);
  if (!st || st->recv_error) {
    // Data for a gone or failed stream is never read, so only the connection's share is given back
    // at once.
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  st->recv.append(reinterpret_cast<const char*>(data), len);
  self->Deliver(*st);
  return 0;
}

// Drops the stream from the map and ends it for the user: a close without END_STREAM reads as eof
// when the code is NO_ERROR, as connection_reset otherwise.
int Session::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<Session*>(user);
  auto st = self->Find(stream_id);
  if (!st) return 0;
  self->streams_.erase(stream_id);
  st->closed = true;
  if (!st->recv_eof && !st->recv_error) {
    st->recv_error = error_code == NGHTTP2_NO_ERROR ? boost::system::error_code(asio::error::eof)
                                                    : boost::system::error_code(asio::error::connection_reset);
  }
  // Resets by either side with CANCEL are the usual way a stream is abandoned and are not
  // reported.
  if (error_code != NGHTTP2_NO_ERROR && error_code != NGHTTP2_CANCEL) {
    self->Trouble(std::string("HTTP/2 stream reset: ") + nghttp2_http2_strerror(error_code));
  }
  if (st->head_timer) st->head_timer->cancel();
  self->Deliver(*st);
  // A pending write can no longer be taken.
  st->FinishWrite(asio::error::broken_pipe, 0);
  // The closed stream frees a slot under the peer's concurrency limit.
  self->UpdateUsable();
  return 0;
}

// Library data source: copies from `send`, completes the pending write once all of it is taken,
// and on an ended body flags EOF and submits the trailers. Example: `length` 16384 and 20000 bytes
// queued give 16384, then 3616, and the write completes with 20000.
ssize_t Session::ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<StreamState*>(source->ptr);
  std::size_t n = std::min(length, st->send.size() - st->send_pos);
  if (n > 0) std::memcpy(buf, st->send.data() + st->send_pos, n);
  st->send_pos += n;
  if (st->send_pos == st->send.size()) {
    st->send.clear();
    st->send_pos = 0;
    // Every byte of the write is with the library now.
    st->FinishWrite({}, std::exchange(st->write_size, 0));
    if (st->send_eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->reply_trailers.empty()) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : st->reply_trailers) {
          nghttp2_nv nv{};
          nv.name = reinterpret_cast<uint8_t*>(k.data());
          nv.namelen = k.size();
          nv.value = reinterpret_cast<uint8_t*>(v.data());
          nv.valuelen = v.size();
          nva.push_back(nv);
        }
        nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
      }
      return static_cast<ssize_t>(n);
    }
  }
  // Nothing to send yet: the library stops asking until Write or EndRequest resume the stream.
  if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Sleeps until `ping_idle` has passed without a received frame, then pings and ends the session
// when no ack arrives within the ping timeout (20 s when none is configured). Example: idle 30 s
// and 10 s of quiet wait 20 s more.
asio::awaitable<void> Session::Keepalive(std::shared_ptr<Session> self) {
  asio::steady_timer timer(self->ex_);
  const auto idle = self->options_.ping_idle;
  const auto timeout = self->options_.ping_timeout.count() > 0 ? self->options_.ping_timeout
                                                               : std::chrono::steady_clock::duration(std::chrono::seconds(20));
  for (;;) {
    auto quiet = std::chrono::steady_clock::now() - self->last_recv_;
    timer.expires_after(quiet < idle ? idle - quiet : idle);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || self->dead_) co_return;
    // Frames arrived while sleeping; the loop waits out the rest of the quiet period.
    if (std::chrono::steady_clock::now() - self->last_recv_ < idle) continue;
    // Without open streams no ping goes out unless `ping_without_streams` asks for one.
    if (self->streams_.empty() && !self->options_.ping_without_streams) continue;
    self->ping_acked_ = false;
    if (nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr) != 0) co_return;
    self->Kick();
    timer.expires_after(timeout);
    auto [ec2] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec2 || self->dead_) co_return;
    if (!self->ping_acked_) {
      self->Trouble("HTTP/2 connection ends: the peer did not answer a keepalive ping in time");
      self->Fail(asio::error::timed_out);
      co_return;
    }
  }
}

// Runs on the session's worker: submits the request with `first_body` as the start of its body,
// registers the stream, and either returns it at once (with a check) or waits up to `head_timeout`
// for the response head.
asio::awaitable<Result<Opened>> Session::OpenHere(std::shared_ptr<Session> self, HeaderList headers,
                                                  std::string first_body,
                                                  std::chrono::steady_clock::duration head_timeout,
                                                  asio::any_io_executor caller, HeadCheck check) {
  if (!self->CanTakeRequest()) co_return ze::Fail(errors::New("the HTTP/2 connection takes no new stream"));
  auto st = std::make_shared<StreamState>();
  st->caller = caller;
  st->send = std::move(first_body);
  st->check = std::move(check);
  // Open passes no check and waits for the head; OpenStream always passes one and returns at once.
  const bool wait = !st->check;
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const auto& [k, v] : headers) names.push_back(text::ToLower(k));
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    nghttp2_nv nv{};
    nv.name = reinterpret_cast<uint8_t*>(names[i].data());
    nv.namelen = names[i].size();
    nv.value = reinterpret_cast<uint8_t*>(headers[i].second.data());
    nv.valuelen = headers[i].second.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  nghttp2_data_provider body{};
  body.source.ptr = st.get();
  body.read_callback = ReadBody;
  // Only queued here; ReadBody supplies the body once WriteLoop's mem_send asks for it.
  std::int32_t id = nghttp2_submit_request(self->session_, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (id < 0) co_return ze::Fail(errors::New("failed to open an HTTP/2 stream: ", nghttp2_strerror(id)));
  st->id = id;
  self->streams_[id] = st;
  self->Kick();
  Opened out;
  if (!wait) {
    out.stream = std::make_shared<StreamConn>(self, st);
    co_return out;
  }
  st->head_timer.emplace(self->ex_);
  st->head_timer->expires_after(head_timeout);
  auto [ec] = co_await st->head_timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer wakes without an error only when it expired; a cancelled wait means the response
  // head, the stream's close or Fail came first.
  if (!st->head_done) {
    if (!ec) {
      self->Reset(st);
      co_return ze::Fail(errors::New("the HTTP/2 upstream did not answer in time"));
    }
    co_return ze::Fail(errors::New("the HTTP/2 stream ended before its response")
                           .Base(Error::FromCode(st->recv_error ? st->recv_error : error_code(asio::error::eof))));
  }
  out.status = st->status;
  // Example: a 404 head resets the stream and returns status 404 with no stream; any 2xx status
  // returns the stream.
  if (st->status / 100 != 2) {
    self->Reset(st);
    co_return out;
  }
  out.stream = std::make_shared<StreamConn>(self, st);
  co_return out;
}

// Client entry point from any worker: OpenHere runs on the session's worker, and the result comes
// back to the caller's own.
asio::awaitable<Result<Opened>> Session::Open(HeaderList headers, std::string first_body,
                                              std::chrono::steady_clock::duration head_timeout) {
  auto caller = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  // The exchange runs on the session's worker; this coroutine stays on its
  // own and resumes there.
  auto r = co_await asio::co_spawn(
      ex_, OpenHere(self, std::move(headers), std::move(first_body), head_timeout, caller, HeadCheck{}),
      asio::use_awaitable);
  co_return r;
}

asio::awaitable<Result<std::shared_ptr<net::Connection>>> Session::OpenStream(HeaderList headers, HeadCheck check) {
  auto caller = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  // An always-true check keeps the no-wait path of OpenHere and keeps the response fields.
  if (!check) check = [](const HeaderList&, bool) { return true; };
  auto r = co_await asio::co_spawn(
      ex_, OpenHere(self, std::move(headers), std::string(), std::chrono::steady_clock::duration{}, caller,
                    std::move(check)),
      asio::use_awaitable);
  // A refusal by the check later reaches the stream's reads, not this result.
  if (!r) co_return ze::Fail(std::move(r.error()));
  co_return std::move(r->stream);
}

}  // namespace

// Returns null when the library cannot be set up; otherwise the session runs and keeps itself
// alive through its loops.
std::shared_ptr<ClientSession> StartClientSession(std::shared_ptr<net::Connection> conn, SessionOptions options) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(options), RequestHandler{});
  if (!s->Init()) return nullptr;
  s->Run();
  return s;
}

std::shared_ptr<ServerSession> StartServerSession(std::shared_ptr<net::Connection> conn, SessionOptions options,
                                                  RequestHandler handler) {
  // A null handler would start a client session, so it is refused.
  if (!handler) return nullptr;
  auto s = std::make_shared<Session>(std::move(conn), std::move(options), std::move(handler));
  if (!s->Init()) return nullptr;
  s->Run();
  return s;
}

}  // namespace ze::internet::h2
