/*
 * Wraps a raw connection in a TLS client that runs the ClientSession engine and presents the
 * ordinary Connection interface. Received bytes collect in one input buffer, NextRecord cuts whole
 * records out of it, the session opens them in place, and Decrypt copies the plaintext into the
 * caller's buffers; whatever does not fit waits in plain_. Writes are sealed into out_ by Encrypt
 * and drained by TryFlushNow or by one background FlushLoop, which moves them into sending_ first.
 * The handshake runs once, and callers that arrive while it runs wait for its result. Close seals
 * close_notify and closes the raw connection after a flush or a short timer.
 */
#include "transport/internet/tls/engine/conn.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/operation.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"

namespace ze::internet::tls::engine {

namespace asio = boost::asio;
using boost::system::error_code;
using net::IoResult;

namespace {

// Room for four whole records: one read of the socket takes what a fast
// sender has in flight. Held only while reading.
constexpr std::size_t kInCapacity = 4 * (kRecordHeader + kMaxRecordBody);
// Caps the plaintext sealed by one write call. FlushLoop also uses it: a sending_ buffer grown
// past twice this size is freed.
constexpr std::size_t kMaxWriteChunk = 64 * 1024;
// How long DoClose waits for pending bytes and the close alert to drain before it closes the raw
// connection anyway.
constexpr auto kCloseAlertPatience = std::chrono::milliseconds(250);

// Codes of this connection's own errors, turned into error_codes by MakeError under the category
// below.
enum class Errc { handshake_failed = 1, protocol = 2, truncated = 3 };

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls engine"; }
  // Any value outside the enum falls through to the generic text.
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::handshake_failed:
        return "TLS handshake failed";
      case Errc::protocol:
        return "TLS protocol error";
      case Errc::truncated:
        return "TLS stream truncated";
    }
    return "TLS error";
  }
};

// The function-local static gives every error from this file the same category object, so
// error_code comparisons between them hold.
error_code MakeError(Errc e) {
  static const Category c;
  return {static_cast<int>(e), c};
}

// Any string inet_pton accepts as IPv4 or IPv6 counts as an address; for those ServerName reports
// an empty name.
bool IsIP(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

class ClientConn final : public EngineConn, public std::enable_shared_from_this<ClientConn> {
 public:
  // server_name_ is declared before session_, so it is initialized first and still reads
  // settings.server_name before settings is moved into the session; reordering those members would
  // read a moved-from string. ctx_ is a fresh Context carrying only the caller's session ID.
  ClientConn(const Context& ctx, std::shared_ptr<net::Connection> raw, ClientSettings settings,
             std::shared_ptr<const void> owner)
      : EngineConn(std::move(raw)),
        ctx_(session::ContextWithID(Context(), session::IDFromContext(ctx))),
        owner_(std::move(owner)),
        server_name_(IsIP(settings.server_name) ? std::string() : settings.server_name),
        session_(std::move(settings)) {}

  // --- Conn -------------------------------------------------------------------------
  asio::awaitable<Status> Handshake() override;
  // Complete means the handshake has ended and ended with success; a failed handshake leaves this
  // false for good.
  bool HandshakeComplete() const override { return hs_done_ && hs_status_ && hs_status_->has_value(); }
  std::string ServerName() const override { return server_name_; }
  std::string NegotiatedProtocol() const override { return session_.alpn(); }
  std::uint16_t Version() const override { return HandshakeComplete() ? session_.version() : 0; }
  bool IsServer() const override { return false; }
  void SetDirectCopy() override { direct_ = true; }
  void SetOneRecordPerRead(bool on) override { one_record_ = on; }
  // No-op before a successful handshake, after a write error or after CloseWrite; otherwise the
  // KeyUpdate record is queued behind any pending bytes and flushed.
  void UpdateKeys(bool request_peer) override {
    if (!HandshakeComplete() || write_error_ || write_closed_) return;
    session_.UpdateKeys(request_peer, out_);
    StartFlush();
  }
  const ClientSession& session() const override { return session_; }

  // --- Connection -------------------------------------------------------------------
  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override;
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override;
  std::size_t TryReadSome(net::MutableBufferList bufs, error_code& ec) override;
  std::size_t TryWriteSome(net::ConstBufferList bufs, error_code& ec) override;
  void AsyncWaitReadable(net::IoHandler handler) override;
  void AsyncWaitWritable(net::IoHandler handler) override;
  Status Close() override;
  Status CloseWrite() override;
  // Hands over the decrypted bytes no reader has taken yet and forgets them.
  std::string TakeBufferedPlaintext() override {
    std::string out = plain_.substr(plain_pos_);
    plain_.clear();
    plain_pos_ = 0;
    return out;
  }
  // Hands over received bytes not yet consumed as records and frees the input buffer, so later
  // reads start from an empty buffer.
  std::string TakeUnreadCiphertext() override {
    std::string out;
    if (in_ && in_end_ > in_pos_) out.assign(reinterpret_cast<const char*>(in_.get() + in_pos_), in_end_ - in_pos_);
    in_pos_ = in_end_ = 0;
    in_.reset();
    return out;
  }

 private:
  asio::awaitable<Status> RunHandshake();
  static asio::awaitable<IoResult> ReadOp(std::shared_ptr<ClientConn> self, net::MutableBufferList bufs);
  static asio::awaitable<IoResult> WriteOp(std::shared_ptr<ClientConn> self, net::ConstBufferList bufs);
  static asio::awaitable<void> FlushLoop(std::shared_ptr<ClientConn> self);

  // The next whole record received, or an empty span (none yet); an error
  // when the bytes cannot be a record.
  Result<std::span<std::uint8_t>> NextRecord();
  std::size_t PlainLeft() const { return plain_.size() - plain_pos_; }
  // An error counts as "has a record", so the caller goes on to Decrypt, which records the error
  // and reports it.
  bool HasRecord() {
    auto r = NextRecord();
    return !r || !r->empty();
  }
  std::size_t Decrypt(const net::MutableBufferList& bufs, error_code& ec);
  std::size_t Encrypt(const net::ConstBufferList& bufs);

  asio::mutable_buffer InputSpace();
  void ReleaseIdleInput() {
    if (in_ && in_pos_ == in_end_) {
      in_.reset();
      in_pos_ = in_end_ = 0;
    }
  }
  asio::awaitable<error_code> ReadRaw();
  std::size_t TryReadRaw(error_code& ec);

  // Pending output counts both the bytes still in out_ and the bytes FlushLoop has taken into
  // sending_ but not yet written.
  std::size_t OutPending() const { return out_.size() - out_pos_ + sending_.size() - sending_pos_; }
  void StartFlush();
  void TryFlushNow();
  template <class Token>
  auto AsyncFlushed(Token&& token) {
    // With no flush running this completes at once, posted, with the sticky write error. Otherwise
    // the handler waits in flush_waiters_ until FlushLoop ends.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h) {
          if (!flushing_) {
            asio::post(get_executor(), asio::append(std::move(h), write_error_, std::size_t{0}));
            return;
          }
          flush_waiters_.emplace_back(std::move(h));
        },
        token);
  }
  template <class Token>
  auto AsyncHandshakeDone(Token&& token) {
    // Always queues the handler; only Handshake completes it, once hs_status_ has been set.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h) { hs_waiters_.emplace_back(std::move(h)); }, token);
  }
  void DoClose();

  Context ctx_;
  std::shared_ptr<const void> owner_;
  const std::string server_name_;
  ClientSession session_;

  // hs_running_ marks the single RunHandshake in progress. hs_done_ and hs_status_ keep its result
  // for every later caller.
  bool hs_running_ = false;
  bool hs_done_ = false;
  std::optional<Status> hs_status_;
  std::vector<net::IoHandler> hs_waiters_;

  // Allocated on demand with kInCapacity bytes. The bytes from in_pos_ to in_end_ are received but
  // not yet consumed as records.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  // Set once the raw connection reports EOF; later raw reads return EOF without touching the
  // socket.
  bool raw_eof_ = false;
  // Set when the peer's close_notify has been opened; reads then end with EOF once the buffered
  // plaintext is gone.
  bool peer_closed_ = false;
  // The first record failure, kept and returned by every later read.
  std::optional<error_code> read_error_;

  // Plaintext of the last record that did not fit the reader's buffers.
  std::string plain_;
  std::size_t plain_pos_ = 0;

  // out_ holds sealed records not yet claimed by a writer; out_pos_ is how much of them is already
  // on the wire.
  std::string out_;
  std::size_t out_pos_ = 0;
  // sending_ is owned by the running FlushLoop; sealing only ever appends to out_, so these bytes
  // never move under an in-flight write.
  std::string sending_;
  std::size_t sending_pos_ = 0;
  bool flushing_ = false;
  std::vector<net::IoHandler> flush_waiters_;
  error_code write_error_;
  // Runs once, when FlushLoop ends; the close paths set it to close the raw connection after the
  // last bytes are out.
  std::function<void()> after_flush_;

  // In direct-copy mode DoClose and CloseWrite seal no close_notify.
  bool direct_ = false;
  bool one_record_ = false;
  // exchange() on this flag makes Close run DoClose at most once.
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;
  bool close_sent_ = false;
};

// --- Input ----------------------------------------------------------------------------

asio::mutable_buffer ClientConn::InputSpace() {
  // The buffer is created lazily and freed again by ReleaseIdleInput or TakeUnreadCiphertext.
  if (!in_) {
    in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInCapacity);
    in_pos_ = in_end_ = 0;
  }
  // Once everything is consumed, the buffer restarts at offset zero for free.
  if (in_pos_ == in_end_) {
    in_pos_ = in_end_ = 0;
  } else if (kInCapacity - in_end_ < kRecordHeader + kMaxRecordBody && in_pos_ > 0) {
    std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  return asio::buffer(in_.get() + in_end_, kInCapacity - in_end_);
}

asio::awaitable<error_code> ClientConn::ReadRaw() {
  if (raw_eof_) co_return asio::error::eof;
  auto space = InputSpace();
  // A full buffer that nothing has consumed is reported as a protocol error rather than read with
  // zero room.
  if (space.size() == 0) co_return MakeError(Errc::protocol);
  auto [ec, n] = co_await conn_->async_read_some(space, kTuple);
  in_end_ += n;
  // EOF is remembered even when bytes came with it. Those bytes are reported as success and the
  // EOF surfaces on the next call; a read of zero bytes with no error also counts as EOF.
  if (ec == asio::error::eof) raw_eof_ = true;
  if (n > 0) co_return error_code{};
  co_return ec ? ec : asio::error::eof;
}

// The non-blocking twin of ReadRaw. When nothing came, the raw connection's own code, for example
// would_block, is left in ec for the caller.
std::size_t ClientConn::TryReadRaw(error_code& ec) {
  if (raw_eof_) {
    ec = asio::error::eof;
    return 0;
  }
  auto space = InputSpace();
  net::MutableBufferList l;
  l.push_back(space);
  std::size_t n = conn_->TryReadSome(l, ec);
  in_end_ += n;
  if (ec == asio::error::eof) raw_eof_ = true;
  if (n > 0) ec = {};
  return n;
}

Result<std::span<std::uint8_t>> ClientConn::NextRecord() {
  // An empty span means "no whole record yet". An error means the header in front of the buffer
  // cannot start a record.
  if (!in_ || in_pos_ == in_end_) return std::span<std::uint8_t>();
  std::span<std::uint8_t> avail(in_.get() + in_pos_, in_end_ - in_pos_);
  auto h = PeekRecord(avail);
  if (!h) return Fail(std::move(h.error()));
  // The record is returned only once its header and its entire body have arrived; it still points
  // into in_, so the caller must consume it before the buffer is compacted.
  if (!*h || avail.size() < kRecordHeader + (*h)->length) return std::span<std::uint8_t>();
  return avail.first(kRecordHeader + (*h)->length);
}

// --- Output ---------------------------------------------------------------------------

void ClientConn::TryFlushNow() {
  // A synchronous write must not overtake bytes a running FlushLoop is sending, or records would
  // reach the wire out of order.
  if (flushing_ || sending_pos_ != sending_.size()) return;
  while (out_pos_ < out_.size() && !write_error_) {
    net::ConstBufferList l;
    l.push_back(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_));
    error_code ec;
    std::size_t n = conn_->TryWriteSome(l, ec);
    out_pos_ += n;
    // The socket is full: what is left of out_ stays there for a later flush.
    if (ec == asio::error::would_block) return;
    if (ec) write_error_ = ec;
    // A zero-length write with no code would otherwise loop forever.
    if (n == 0) return;
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
}

void ClientConn::StartFlush() {
  // At most one FlushLoop runs at a time. flushing_ is set before the spawn, so a second call
  // cannot start another.
  if (flushing_ || OutPending() == 0) return;
  flushing_ = true;
  task::Spawn(get_executor(), FlushLoop(shared_from_this()), "tls engine flush");
}

// The shared_ptr copy keeps the connection alive while bytes are under way. Each turn tries a
// non-blocking write and waits asynchronously only on would_block. When sending_ is drained the
// loop takes over out_ whole, starting at out_pos_ because TryFlushNow may already have written
// its front.
asio::awaitable<void> ClientConn::FlushLoop(std::shared_ptr<ClientConn> self) {
  // Bytes under way sit in a buffer of their own: what is sealed meanwhile
  // (a key update, the close alert) must not move them.
  std::string& sending = self->sending_;
  std::size_t& pos = self->sending_pos_;
  while (!self->write_error_) {
    if (pos == sending.size()) {
      sending.clear();
      pos = 0;
      if (self->out_pos_ == self->out_.size()) break;
      sending.swap(self->out_);
      pos = self->out_pos_;
      self->out_.clear();
      self->out_pos_ = 0;
    }
    net::ConstBufferList l;
    l.push_back(asio::buffer(sending.data() + pos, sending.size() - pos));
    error_code ec;
    std::size_t n = self->conn_->TryWriteSome(l, ec);
    if (ec == asio::error::would_block) {
      auto [wec, wn] = co_await self->conn_->async_write_some(l, kTuple);
      ec = wec;
      n = wn;
    }
    pos += n;
    if (ec) {
      self->write_error_ = ec;
    } else if (n == 0) {
      // A write that moves nothing yet reports no error would spin forever, so it is turned into
      // broken_pipe, which ends the loop.
      self->write_error_ = asio::error::broken_pipe;
    }
  }
  // Keeps memory bounded after a large burst: a buffer that grew past 128 KiB is released instead
  // of cleared.
  if (sending.capacity() > 2 * kMaxWriteChunk) std::string().swap(sending);
  self->flushing_ = false;
  // The waiters are moved out first, so handlers that start new flushes register on a fresh list;
  // each is posted with the final write error.
  auto waiters = std::move(self->flush_waiters_);
  self->flush_waiters_.clear();
  for (auto& h : waiters) {
    asio::post(self->get_executor(), asio::append(std::move(h), self->write_error_, std::size_t{0}));
  }
  // after_flush_ is cleared before it runs, so it fires exactly once even if the callback sets up
  // another flush.
  if (auto after = std::move(self->after_flush_)) {
    self->after_flush_ = nullptr;
    after();
  }
}

// --- Handshake ------------------------------------------------------------------------

asio::awaitable<Status> ClientConn::RunHandshake() {
  // Wraps engine errors as a handshake failure, all but the certificate refusal below.
  auto failed = [](Error e) -> Status {
    // The verification's own texts stand alone, as with the OpenSSL client.
    return Fail(errors::New("TLS handshake failed").Base(std::move(e)));
  };
  Status result;
  // Start appends the first ClientHello record to out_.
  if (auto st = session_.Start(out_); !st) co_return failed(std::move(st.error()));
  for (;;) {
    // Output is written synchronously when the socket takes it, and otherwise awaited. The
    // session's last flight thus reaches the wire before done() ends the loop.
    if (OutPending() > 0) TryFlushNow();
    if (OutPending() > 0) {
      StartFlush();
      auto [fec, unused] = co_await AsyncFlushed(kTuple);
      if (fec) {
        result = failed(Error::FromCode(fec));
        break;
      }
    }
    if (session_.done()) break;
    auto rec = NextRecord();
    if (!rec) {
      std::string alert;
      result = failed(std::move(rec.error()));
      break;
    }
    if (!rec->empty()) {
      // in_pos_ advances before OnRecord: the record is opened in place in in_ and must not be
      // handed out a second time. It stays valid because nothing reads into the buffer during the
      // call.
      in_pos_ += rec->size();
      auto in = session_.OnRecord(*rec, out_);
      if (!in) {
        // A refused certificate keeps the verifier's own text, not wrapped as "TLS handshake
        // failed".
        if (session_.certificate_rejected()) {
          result = Fail(std::move(in.error()));
        } else {
          result = failed(std::move(in.error()));
        }
        // The alert for the server goes out, if the socket takes it now.
        TryFlushNow();
        break;
      }
      continue;
    }
    error_code tec;
    // A non-blocking read first; the coroutine suspends only when nothing is ready.
    if (TryReadRaw(tec) > 0) continue;
    error_code ec = co_await ReadRaw();
    if (!ec) continue;
    // EOF with a fragment still buffered is reported as closing inside a record.
    if (ec == asio::error::eof) {
      result = failed(Error::Plain(in_pos_ < in_end_ ? "connection closed by peer inside a record"
                                                     : "connection closed by peer"));
    } else {
      result = failed(Error::FromCode(ec));
    }
    break;
  }
  co_return result;
}

asio::awaitable<Status> ClientConn::Handshake() {
  // Every later caller gets the stored result without running anything.
  if (hs_done_) co_return *hs_status_;
  auto self = shared_from_this();
  // A concurrent caller waits for the running handshake and then reads the same stored status.
  if (hs_running_) {
    (void)co_await AsyncHandshakeDone(kTuple);
    co_return *hs_status_;
  }
  hs_running_ = true;
  Status st = co_await RunHandshake();
  hs_status_ = st;
  hs_done_ = true;
  auto waiters = std::move(hs_waiters_);
  hs_waiters_.clear();
  // Waiters are posted a plain success code; they take the real outcome from hs_status_.
  for (auto& h : waiters) asio::post(get_executor(), asio::append(std::move(h), error_code{}, std::size_t{0}));
  co_return st;
}

// --- Reads ----------------------------------------------------------------------------

std::size_t ClientConn::Decrypt(const net::MutableBufferList& bufs, error_code& ec) {
  // Fills the caller's buffers from leftover plaintext first, then from whole buffered records,
  // never reading the socket. It stops early on an empty buffer, a stored error, the peer's close,
  // or after the first record in one-record mode. Errors and EOF are reported only when no bytes
  // were copied, so the data comes first and the error on the next call.
  std::size_t total = 0;
  for (const auto& b : bufs) {
    auto* p = static_cast<char*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      if (PlainLeft() > 0) {
        std::size_t n = std::min(left, PlainLeft());
        std::memcpy(p, plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        p += n;
        left -= n;
        total += n;
        if (PlainLeft() == 0) {
          plain_.clear();
          plain_pos_ = 0;
        }
        continue;
      }
      // In one-record mode the next record may not be ours to decrypt.
      if (one_record_ && total > 0) return total;
      if (read_error_) {
        if (total == 0) ec = *read_error_;
        return total;
      }
      if (peer_closed_) {
        if (total == 0) ec = asio::error::eof;
        return total;
      }
      auto rec = NextRecord();
      if (!rec) {
        // The failure is logged with its text; the caller gets a generic protocol error, and the
        // loop goes round to report it.
        errors::LogInfo(ctx_, "TLS read failed: ", rec.error().String());
        read_error_ = MakeError(Errc::protocol);
        continue;
      }
      if (rec->empty()) return total;
      in_pos_ += rec->size();
      auto in = session_.OnRecord(*rec, out_);
      // Opening a record may queue records to send, for example a KeyUpdate answer; they are
      // flushed in the background.
      if (OutPending() > 0) StartFlush();
      if (!in) {
        errors::LogInfo(ctx_, "TLS read failed: ", in.error().String());
        read_error_ = MakeError(Errc::protocol);
        continue;
      }
      if (in->closed) {
        peer_closed_ = true;
        continue;
      }
      // A ticket, a key update: nothing for the reader.
      if (in->data.empty()) continue;
      std::size_t n = std::min(left, in->data.size());
      std::memcpy(p, in->data.data(), n);
      p += n;
      left -= n;
      total += n;
      // Only what did not fit is kept. With 100 bytes of buffer left and a 300-byte record, 100
      // are copied and the other 200 wait in plain_.
      if (n < in->data.size()) plain_.assign(reinterpret_cast<const char*>(in->data.data()) + n, in->data.size() - n);
    }
  }
  return total;
}

asio::awaitable<IoResult> ClientConn::ReadOp(std::shared_ptr<ClientConn> self, net::MutableBufferList bufs) {
  // The first read runs or joins the handshake; its failure comes back as handshake_failed.
  if (!self->HandshakeComplete()) {
    Status st = co_await self->Handshake();
    if (!st) co_return IoResult{MakeError(Errc::handshake_failed), 0};
  }
  // An empty read completes at once without waiting for data.
  if (bufs.total() == 0) co_return IoResult{};
  for (;;) {
    error_code ec;
    std::size_t n = self->Decrypt(bufs, ec);
    if (n > 0 || ec) co_return IoResult{ec, n};
    // If bytes of an unfinished record are buffered when EOF comes, the stream was cut inside a
    // record and is reported as truncated, not as a clean EOF.
    bool partial = self->in_pos_ < self->in_end_;
    error_code rec = co_await self->ReadRaw();
    if (rec == asio::error::eof && partial) rec = MakeError(Errc::truncated);
    if (rec) co_return IoResult{rec, 0};
  }
}

void ClientConn::AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) {
  // Fast path: with decryptable input already buffered, the result is posted directly, with no
  // coroutine.
  if (HandshakeComplete() && (PlainLeft() > 0 || HasRecord() || peer_closed_ || read_error_)) {
    error_code ec;
    std::size_t n = Decrypt(bufs, ec);
    if (n > 0 || ec) {
      asio::post(get_executor(), asio::append(std::move(handler), ec, n));
      return;
    }
  }
  net::LaunchOperation(get_executor(), ReadOp(shared_from_this(), bufs), std::move(handler));
}

std::size_t ClientConn::TryReadSome(net::MutableBufferList bufs, error_code& ec) {
  ec = {};
  if (!HandshakeComplete()) {
    ec = asio::error::would_block;
    return 0;
  }
  // The first round decrypts what is buffered. If that yields nothing, one non-blocking raw read
  // follows and the second round decrypts again; only then does would_block come back.
  for (int round = 0; round < 2; ++round) {
    std::size_t n = Decrypt(bufs, ec);
    if (n > 0 || ec) return n;
    if (round == 1) break;
    bool partial = in_pos_ < in_end_;
    error_code rec;
    std::size_t got = TryReadRaw(rec);
    if (got == 0) {
      if (rec == asio::error::eof && partial) rec = MakeError(Errc::truncated);
      ec = rec ? rec : asio::error::would_block;
      return 0;
    }
  }
  ec = asio::error::would_block;
  return 0;
}

void ClientConn::AsyncWaitReadable(net::IoHandler handler) {
  // Ready is signalled at once whenever a read would not block, and also before the handshake,
  // whose first read will drive it.
  if (!HandshakeComplete() || PlainLeft() > 0 || HasRecord() || raw_eof_ || peer_closed_ || read_error_) {
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, std::size_t{0}));
    return;
  }
  // While the connection waits idle for input, the empty input and output buffers are released to
  // cut memory per connection.
  ReleaseIdleInput();
  if (!flushing_ && OutPending() == 0) {
    std::string().swap(out_);
    std::string().swap(sending_);
  }
  conn_->AsyncWaitReadable(std::move(handler));
}

// --- Writes ---------------------------------------------------------------------------

std::size_t ClientConn::Encrypt(const net::ConstBufferList& bufs) {
  // A single buffer is sealed straight from the caller's memory. Several are copied into one stage
  // first: three 8 KiB buffers become one 24 KiB seal instead of three separate ones. At most 64
  // KiB is taken per call either way.
  const std::size_t budget = std::min(bufs.total(), kMaxWriteChunk);
  // Small buffers are joined into full records: a record per 8 KiB buffer
  // would double the records' overhead on the wire and in the cipher.
  if (bufs.size() == 1) {
    const auto* p = static_cast<const std::uint8_t*>(bufs.begin()->data());
    session_.Seal({p, budget}, out_);
    return budget;
  }
  std::string stage;
  stage.reserve(budget);
  for (const auto& b : bufs) {
    std::size_t take = std::min(b.size(), budget - stage.size());
    stage.append(static_cast<const char*>(b.data()), take);
    if (stage.size() == budget) break;
  }
  session_.Seal({reinterpret_cast<const std::uint8_t*>(stage.data()), stage.size()}, out_);
  return stage.size();
}

asio::awaitable<IoResult> ClientConn::WriteOp(std::shared_ptr<ClientConn> self, net::ConstBufferList bufs) {
  if (!self->HandshakeComplete()) {
    Status st = co_await self->Handshake();
    if (!st) co_return IoResult{MakeError(Errc::handshake_failed), 0};
  }
  // Waits for an earlier flush, so the errors and close state checked next are current and no new
  // records overtake older ones.
  if (self->flushing_) (void)co_await self->AsyncFlushed(kTuple);
  if (self->write_error_) co_return IoResult{self->write_error_, 0};
  if (self->write_closed_ || self->close_sent_) co_return IoResult{asio::error::broken_pipe, 0};
  if (bufs.total() == 0) co_return IoResult{};
  std::size_t n = self->Encrypt(bufs);
  self->StartFlush();
  // The write completes only after its records have been flushed, so the byte count is returned
  // with the flush result.
  auto [fec, unused] = co_await self->AsyncFlushed(kTuple);
  if (fec) co_return IoResult{fec, 0};
  co_return IoResult{error_code{}, n};
}

void ClientConn::AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) {
  net::LaunchOperation(get_executor(), WriteOp(shared_from_this(), bufs), std::move(handler));
}

std::size_t ClientConn::TryWriteSome(net::ConstBufferList bufs, error_code& ec) {
  ec = {};
  // Pending output or a running flush means would_block: these bytes must not go out ahead of the
  // older ones.
  if (!HandshakeComplete() || flushing_ || OutPending() > 0) {
    ec = asio::error::would_block;
    return 0;
  }
  if (write_error_) {
    ec = write_error_;
    return 0;
  }
  if (write_closed_ || close_sent_) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  if (bufs.total() == 0) return 0;
  std::size_t n = Encrypt(bufs);
  // The plaintext is taken once it is sealed; what the socket does not
  // take now leaves in the background, and the next write waits for it.
  net::ConstBufferList l;
  l.push_back(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_));
  error_code wec;
  std::size_t w = conn_->TryWriteSome(l, wec);
  out_pos_ += w;
  // On a hard error the sealed records stay unsent and 0 is returned.
  if (wec && wec != asio::error::would_block) {
    write_error_ = wec;
    ec = wec;
    return 0;
  }
  if (OutPending() == 0) {
    out_.clear();
    out_pos_ = 0;
  } else {
    // What the socket did not take now leaves in the background; the next TryWriteSome gets
    // would_block until it is gone.
    StartFlush();
  }
  return n;
}

void ClientConn::AsyncWaitWritable(net::IoHandler handler) {
  // While bytes are under way, writability means the flush has finished.
  if (flushing_) {
    AsyncFlushed(std::move(handler));
    return;
  }
  if (!HandshakeComplete()) {
    // Before the handshake a write never blocks here: it goes through WriteOp, which runs the
    // handshake first.
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, std::size_t{0}));
    return;
  }
  conn_->AsyncWaitWritable(std::move(handler));
}

// --- Close ----------------------------------------------------------------------------

Status ClientConn::Close() {
  // Idempotent. The real work is posted to the executor so it runs in sequence with the
  // connection's other operations.
  if (closed_.exchange(true)) return {};
  asio::post(get_executor(), [self = shared_from_this()] { self->DoClose(); });
  return {};
}

void ClientConn::DoClose() {
  // close_notify is sealed only on a working, completed session outside direct mode, and at most
  // once across Close and CloseWrite.
  if (HandshakeComplete() && !direct_ && !write_error_ && !close_sent_) {
    close_sent_ = true;
    session_.SealCloseNotify(out_);
  }
  // With nothing to send the raw connection closes at once.
  if (!flushing_ && OutPending() == 0) {
    (void)conn_->Close();
    return;
  }
  // The close alert (and what was written before it) gets a short while;
  // a peer that does not read cannot hold the close up longer.
  auto timer = std::make_shared<asio::steady_timer>(get_executor(), kCloseAlertPatience);
  timer->async_wait([raw = conn_](error_code ec) {
    if (!ec) (void)raw->Close();
  });
  after_flush_ = [raw = conn_, timer] {
    timer->cancel();
    (void)raw->Close();
  };
  StartFlush();
}

Status ClientConn::CloseWrite() {
  // Half-closes once. After Close, or when no close_notify can be sent, it only marks the write
  // side closed and leaves the raw connection open.
  if (write_closed_ || closed_.load()) return {};
  write_closed_ = true;
  if (!HandshakeComplete() || direct_ || write_error_) return {};
  if (!close_sent_) {
    close_sent_ = true;
    session_.SealCloseNotify(out_);
  }
  if (!flushing_ && OutPending() == 0) return conn_->CloseWrite();
  // The raw write side is shut only after the queued records, close_notify last, have been
  // flushed.
  after_flush_ = [raw = conn_] { (void)raw->CloseWrite(); };
  StartFlush();
  return {};
}

}  // namespace

std::shared_ptr<EngineConn> NewClientConn(const Context& ctx, std::shared_ptr<net::Connection> raw,
                                          ClientSettings settings, std::shared_ptr<const void> owner) {
  // `owner` is stored in the connection and lives as long as it does.
  return std::make_shared<ClientConn>(ctx, std::move(raw), std::move(settings), std::move(owner));
}

// dynamic_cast yields nullptr when the connection FindConn unwraps is not one of ours.
EngineConn* FindEngineConn(net::Connection* conn) { return dynamic_cast<EngineConn*>(FindConn(conn)); }

}  // namespace ze::internet::tls::engine
