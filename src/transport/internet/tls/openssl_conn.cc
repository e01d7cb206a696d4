#include "transport/internet/tls/openssl_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/operation.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"

namespace ze::internet::tls {

namespace asio = boost::asio;
using boost::system::error_code;
using net::IoResult;

namespace {

// The largest record body a peer may send (TLS 1.2's ciphertext bound, the
// larger of the two), and the record header.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecordBody = 16384 + 2048;
// Room for four whole records: one read of the socket takes what a fast
// sender has in flight (fewer system calls per byte), and the buffer stays
// below the size the allocator would map for it. Held only while reading.
constexpr std::size_t kInCapacity = 4 * (kRecordHeader + kMaxRecordBody);
// Plaintext encrypted per write: a few records, one socket write.
constexpr std::size_t kMaxWriteChunk = 64 * 1024;
// Smaller gathered writes are joined into one record.
constexpr std::size_t kCoalesceLimit = 16 * 1024;
constexpr auto kCloseAlertPatience = std::chrono::milliseconds(250);

enum class TlsErrc { handshake_failed = 1, protocol = 2, truncated = 3, handshake_timeout = 4 };

class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    switch (static_cast<TlsErrc>(ev)) {
      case TlsErrc::handshake_failed:
        return "TLS handshake failed";
      case TlsErrc::protocol:
        return "TLS protocol error";
      case TlsErrc::truncated:
        return "TLS stream truncated";
      case TlsErrc::handshake_timeout:
        return "TLS handshake timed out";
    }
    return "TLS error";
  }
};

const TlsCategory& Category() {
  static const TlsCategory c;
  return c;
}

error_code MakeError(TlsErrc e) { return {static_cast<int>(e), Category()}; }

int NotesIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

class OpenSSLConn;

BIO_METHOD* Method();

class OpenSSLConn final : public Conn, public std::enable_shared_from_this<OpenSSLConn> {
 public:
  OpenSSLConn(const Context& ctx, std::shared_ptr<net::Connection> raw, SSL* ssl, OpenSSLConnOptions options)
      : Conn(std::move(raw)),
        // Only the session id, for log lines: the session's records hold
        // this connection (the hop's conn), so holding them would be a
        // reference cycle that keeps every TLS connection alive.
        ctx_(session::ContextWithID(Context(), session::IDFromContext(ctx))),
        ssl_(ssl),
        owner_(std::move(options.owner)),
        server_(options.server),
        handshake_timeout_(options.handshake_timeout),
        notes_(std::move(options.notes)) {
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_ex_data(ssl_, NotesIndex(), &notes_);
  }
  ~OpenSSLConn() override { SSL_free(ssl_); }

  // --- Conn -------------------------------------------------------------------------
  asio::awaitable<Status> Handshake() override;
  bool HandshakeComplete() const override {
    return hs_state_ == HsState::kDone && hs_status_.has_value() && hs_status_->has_value();
  }
  std::string ServerName() const override {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
  }
  std::string NegotiatedProtocol() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  std::uint16_t Version() const override {
    return HandshakeComplete() ? static_cast<std::uint16_t>(SSL_version(ssl_)) : 0;
  }
  bool IsServer() const override { return server_; }
  void SetDirectCopy() override { direct_ = true; }
  void SetOneRecordPerRead(bool on) override { one_record_ = on; }

  // --- Connection -------------------------------------------------------------------
  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override;
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override;
  std::size_t TryReadSome(net::MutableBufferList bufs, error_code& ec) override;
  std::size_t TryWriteSome(net::ConstBufferList bufs, error_code& ec) override;
  void AsyncWaitReadable(net::IoHandler handler) override;
  void AsyncWaitWritable(net::IoHandler handler) override;
  Status Close() override;
  Status CloseWrite() override;
  std::string TakeBufferedPlaintext() override;
  std::string TakeUnreadCiphertext() override;

  // --- The BIO ------------------------------------------------------------------------
  // OpenSSL reads only whole records: it never holds part of one, so what
  // it has not read is all still here.
  std::size_t BioRead(char* out, std::size_t len) {
    std::size_t n = std::min(len, scan_ - in_pos_);
    if (n == 0) return 0;
    std::memcpy(out, in_.get() + in_pos_, n);
    in_pos_ += n;
    return n;
  }
  void BioWrite(const char* data, std::size_t len) {
    out_.append(data, len);
    appended_ += len;
  }
  std::size_t OutPending() const { return out_.size() - out_pos_ + sending_.size() - sending_pos_; }

 private:
  enum class HsState { kNew, kRunning, kDone };

  asio::awaitable<Status> RunHandshake();
  static asio::awaitable<IoResult> ReadOp(std::shared_ptr<OpenSSLConn> self, net::MutableBufferList bufs);
  static asio::awaitable<IoResult> WriteOp(std::shared_ptr<OpenSSLConn> self, net::ConstBufferList bufs);
  static asio::awaitable<void> FlushLoop(std::shared_ptr<OpenSSLConn> self);
  static asio::awaitable<IoResult> WaitForHandshake(std::shared_ptr<OpenSSLConn> self);

  // Decrypts into the buffers from the records already received (what is
  // left of the one before, then whole records; one at most in one-record
  // mode). 0 with no error when more ciphertext is needed.
  std::size_t Decrypt(const net::MutableBufferList& bufs, error_code& ec);
  // Encrypts what it takes of the buffers into the output.
  std::size_t Encrypt(const net::ConstBufferList& bufs, error_code& ec);
  // Whether a read can make progress without the socket: a whole record,
  // plaintext left of one, or the peer's close alert already taken.
  bool HasRecord() const { return scan_ > in_pos_ || SSL_pending(ssl_) > 0 || PeerEnded(); }
  bool PeerEnded() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

  // Makes room at the end of the input and returns it.
  asio::mutable_buffer InputSpace();
  void Received(std::size_t n);
  void ReleaseIdleInput();
  // One read of the raw connection into the input; eof when it ended.
  asio::awaitable<error_code> ReadRaw();
  std::size_t TryReadRaw(error_code& ec);

  void StartFlush();
  // Writes what it can of the output without waiting.
  void TryFlushNow();
  // Completes once everything encrypted so far has left (or failed).
  template <class Token>
  auto AsyncFlushed(Token&& token) {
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
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h) { hs_waiters_.emplace_back(std::move(h)); }, token);
  }
  void DoClose();
  Error HandshakeError(int ssl_error);
  error_code ReadError(int ssl_error);

  Context ctx_;
  SSL* ssl_;
  std::shared_ptr<const void> owner_;
  const bool server_;
  const std::chrono::steady_clock::duration handshake_timeout_;
  HandshakeNotes notes_;

  HsState hs_state_ = HsState::kNew;
  std::optional<Status> hs_status_;
  std::vector<net::IoHandler> hs_waiters_;
  bool hs_timed_out_ = false;

  // Ciphertext received: [in_pos_, in_end_); [in_pos_, scan_) holds whole
  // records only.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::size_t scan_ = 0;
  bool raw_eof_ = false;

  // Ciphertext to send, in the order the library made it.
  std::string out_;
  std::size_t out_pos_ = 0;
  // What the flush is writing now, taken from out_.
  std::string sending_;
  std::size_t sending_pos_ = 0;
  std::uint64_t appended_ = 0;
  bool flushing_ = false;
  std::vector<net::IoHandler> flush_waiters_;
  error_code write_error_;
  std::function<void()> after_flush_;

  bool direct_ = false;
  bool one_record_ = false;
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;
};

// --- BIO glue -----------------------------------------------------------------------

int BioWriteEx(BIO* b, const char* data, size_t len, size_t* written) {
  auto* c = static_cast<OpenSSLConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  c->BioWrite(data, len);
  *written = len;
  return 1;
}

int BioReadEx(BIO* b, char* out, size_t len, size_t* read) {
  auto* c = static_cast<OpenSSLConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t n = c->BioRead(out, len);
  *read = n;
  if (n == 0) {
    BIO_set_retry_read(b);
    return 0;
  }
  return 1;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<OpenSSLConn*>(BIO_get_data(b))->OutPending());
    default:
      return 0;
  }
}

BIO_METHOD* Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zirn tls records");
    BIO_meth_set_write_ex(meth, BioWriteEx);
    BIO_meth_set_read_ex(meth, BioReadEx);
    BIO_meth_set_ctrl(meth, BioCtrl);
    return meth;
  }();
  return m;
}

// --- Input ----------------------------------------------------------------------------

asio::mutable_buffer OpenSSLConn::InputSpace() {
  if (!in_) {
    in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInCapacity);
    in_pos_ = in_end_ = scan_ = 0;
  }
  if (in_pos_ == in_end_) {
    in_pos_ = in_end_ = scan_ = 0;
  } else if (kInCapacity - in_end_ < kRecordHeader + kMaxRecordBody && in_pos_ > 0) {
    std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    scan_ -= in_pos_;
    in_pos_ = 0;
  }
  return asio::buffer(in_.get() + in_end_, kInCapacity - in_end_);
}

void OpenSSLConn::Received(std::size_t n) {
  in_end_ += n;
  while (in_end_ - scan_ >= kRecordHeader) {
    std::uint8_t type = in_[scan_];
    if (type < 20 || type > 24 || in_[scan_ + 1] != 3) {
      // Not a record at all (a plain-text request on a TLS port, noise):
      // the library sees the header at once and fails the connection
      // instead of it waiting for a length it made up.
      scan_ += kRecordHeader;
      break;
    }
    std::size_t len = (std::size_t{in_[scan_ + 3]} << 8) | in_[scan_ + 4];
    if (len > kMaxRecordBody) {
      // The library reads the header alone and refuses the record with the
      // right alert; nothing more of it is waited for.
      scan_ += kRecordHeader;
      break;
    }
    if (in_end_ - scan_ < kRecordHeader + len) break;
    scan_ += kRecordHeader + len;
  }
}

void OpenSSLConn::ReleaseIdleInput() {
  if (in_ && in_pos_ == in_end_) {
    in_.reset();
    in_pos_ = in_end_ = scan_ = 0;
  }
}

asio::awaitable<error_code> OpenSSLConn::ReadRaw() {
  if (raw_eof_) co_return asio::error::eof;
  auto space = InputSpace();
  if (space.size() == 0) co_return MakeError(TlsErrc::protocol);
  auto [ec, n] = co_await conn_->async_read_some(space, kTuple);
  Received(n);
  if (ec == asio::error::eof) raw_eof_ = true;
  if (n > 0) co_return error_code{};
  co_return ec ? ec : asio::error::eof;
}

std::size_t OpenSSLConn::TryReadRaw(error_code& ec) {
  if (raw_eof_) {
    ec = asio::error::eof;
    return 0;
  }
  auto space = InputSpace();
  net::MutableBufferList l;
  l.push_back(space);
  std::size_t n = conn_->TryReadSome(l, ec);
  Received(n);
  if (ec == asio::error::eof) raw_eof_ = true;
  if (n > 0) ec = {};
  return n;
}

// --- Output ---------------------------------------------------------------------------

void OpenSSLConn::TryFlushNow() {
  if (flushing_ || sending_pos_ != sending_.size()) return;
  while (out_pos_ < out_.size() && !write_error_) {
    net::ConstBufferList l;
    l.push_back(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_));
    error_code ec;
    std::size_t n = conn_->TryWriteSome(l, ec);
    out_pos_ += n;
    if (ec == asio::error::would_block) return;
    if (ec) write_error_ = ec;
    if (n == 0) return;
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
}

void OpenSSLConn::StartFlush() {
  if (flushing_ || OutPending() == 0) return;
  flushing_ = true;
  task::Spawn(get_executor(), FlushLoop(shared_from_this()), "tls flush");
}

asio::awaitable<void> OpenSSLConn::FlushLoop(std::shared_ptr<OpenSSLConn> self) {
  // The bytes under way sit in a buffer of their own: what the library
  // writes meanwhile (a close alert, a key update) must not move them.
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
      self->write_error_ = asio::error::broken_pipe;
    }
  }
  // A burst should not leave its largest buffer behind for an idle
  // connection.
  if (sending.capacity() > 2 * kMaxWriteChunk) std::string().swap(sending);
  self->flushing_ = false;
  auto waiters = std::move(self->flush_waiters_);
  self->flush_waiters_.clear();
  for (auto& h : waiters) {
    asio::post(self->get_executor(), asio::append(std::move(h), self->write_error_, std::size_t{0}));
  }
  if (auto after = std::move(self->after_flush_)) {
    self->after_flush_ = nullptr;
    after();
  }
}

// --- Handshake ------------------------------------------------------------------------

Error OpenSSLConn::HandshakeError(int ssl_error) {
  if (notes_.error) return *notes_.error;
  std::string detail = TakeOpenSSLErrors();
  if (detail.empty() && ssl_error == SSL_ERROR_SYSCALL) detail = "connection closed";
  if (detail.empty()) detail = "SSL error " + std::to_string(ssl_error);
  return errors::New("TLS handshake failed").Base(Error::Plain(std::move(detail)));
}

asio::awaitable<Status> OpenSSLConn::RunHandshake() {
  std::optional<asio::steady_timer> timer;
  if (handshake_timeout_.count() > 0) {
    timer.emplace(get_executor(), handshake_timeout_);
    std::weak_ptr<OpenSSLConn> weak = shared_from_this();
    timer->async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->hs_timed_out_ = true;
        (void)self->conn_->Close();
      }
    });
  }
  Status result;
  for (;;) {
    ERR_clear_error();
    const std::size_t consumed_before = in_pos_;
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // A flight usually fits the socket at once: no trip through the loop.
    if (OutPending() > 0) TryFlushNow();
    if (OutPending() > 0) {
      StartFlush();
      auto [fec, unused] = co_await AsyncFlushed(kTuple);
      if (fec && err == SSL_ERROR_NONE) {
        result = Fail(errors::New("TLS handshake failed").Base(Error::FromCode(fec)));
        break;
      }
    }
    if (err == SSL_ERROR_NONE) break;
    if (err == SSL_ERROR_WANT_READ) {
      if (scan_ > in_pos_ && in_pos_ != consumed_before) continue;
      // The peer's flight is often there already (a hello right behind the
      // connect): take it without a trip through the loop.
      error_code tec;
      if (TryReadRaw(tec) > 0) continue;
      error_code rec = co_await ReadRaw();
      if (!rec) continue;
      if (hs_timed_out_) {
        result = Fail(errors::New("TLS handshake failed").Base(Error::FromCode(MakeError(TlsErrc::handshake_timeout))));
      } else if (rec == asio::error::eof) {
        result = Fail(errors::New("TLS handshake failed").Base(Error::Plain("connection closed by peer")));
      } else {
        result = Fail(errors::New("TLS handshake failed").Base(Error::FromCode(rec)));
      }
      break;
    }
    result = Fail(HandshakeError(err));
    break;
  }
  if (timer) timer->cancel();
  if (hs_timed_out_ && result) result = Fail(errors::New("TLS handshake failed").Base(Error::FromCode(MakeError(TlsErrc::handshake_timeout))));
  co_return result;
}

asio::awaitable<Status> OpenSSLConn::Handshake() {
  if (hs_state_ == HsState::kDone) co_return *hs_status_;
  if (hs_state_ == HsState::kRunning) {
    auto self = shared_from_this();
    (void)co_await AsyncHandshakeDone(kTuple);
    co_return *hs_status_;
  }
  auto self = shared_from_this();
  hs_state_ = HsState::kRunning;
  Status st = co_await RunHandshake();
  hs_status_ = st;
  hs_state_ = HsState::kDone;
  auto waiters = std::move(hs_waiters_);
  hs_waiters_.clear();
  for (auto& h : waiters) asio::post(get_executor(), asio::append(std::move(h), error_code{}, std::size_t{0}));
  co_return st;
}

// --- Reads ----------------------------------------------------------------------------

error_code OpenSSLConn::ReadError(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  std::string detail = TakeOpenSSLErrors();
  if (!detail.empty()) errors::LogInfo(ctx_, "TLS read failed: ", detail);
  return MakeError(TlsErrc::protocol);
}

std::size_t OpenSSLConn::Decrypt(const net::MutableBufferList& bufs, error_code& ec) {
  std::size_t total = 0;
  for (const auto& b : bufs) {
    auto* p = static_cast<char*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      // In one-record mode the next record may not be ours to decrypt.
      if (one_record_ && total > 0 && SSL_pending(ssl_) == 0) return total;
      // After the close alert nothing more is read: the next read (this one
      // when it got nothing) reports the end.
      if (PeerEnded() && SSL_pending(ssl_) == 0) {
        if (total == 0) ec = asio::error::eof;
        return total;
      }
      if (!HasRecord()) return total;
      ERR_clear_error();
      std::size_t got = 0;
      const std::size_t consumed_before = in_pos_;
      int r = SSL_read_ex(ssl_, p, left, &got);
      if (OutPending() > 0) StartFlush();
      if (r == 1) {
        total += got;
        p += got;
        left -= got;
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // A record that carried no data (a ticket, a key update), or the
        // end of what has arrived.
        if ((one_record_ && total > 0) || in_pos_ == consumed_before) return total;
        continue;
      }
      if (total == 0) ec = ReadError(err);
      return total;
    }
  }
  return total;
}

asio::awaitable<IoResult> OpenSSLConn::WaitForHandshake(std::shared_ptr<OpenSSLConn> self) {
  Status st = co_await self->Handshake();
  if (!st) co_return IoResult{MakeError(TlsErrc::handshake_failed), 0};
  co_return IoResult{};
}

asio::awaitable<IoResult> OpenSSLConn::ReadOp(std::shared_ptr<OpenSSLConn> self, net::MutableBufferList bufs) {
  if (!self->HandshakeComplete()) {
    IoResult hs = co_await WaitForHandshake(self);
    if (hs.first) co_return hs;
  }
  if (bufs.total() == 0) co_return IoResult{};
  for (;;) {
    error_code ec;
    std::size_t n = self->Decrypt(bufs, ec);
    if (n > 0 || ec) co_return IoResult{ec, n};
    bool partial = self->in_pos_ < self->in_end_;
    error_code rec = co_await self->ReadRaw();
    if (rec == asio::error::eof && partial) rec = MakeError(TlsErrc::truncated);
    if (rec) co_return IoResult{rec, 0};
  }
}

void OpenSSLConn::AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) {
  if (HandshakeComplete() && HasRecord()) {
    error_code ec;
    std::size_t n = Decrypt(bufs, ec);
    if (n > 0 || ec) {
      asio::post(get_executor(), asio::append(std::move(handler), ec, n));
      return;
    }
  }
  net::LaunchOperation(get_executor(), ReadOp(shared_from_this(), bufs), std::move(handler));
}

std::size_t OpenSSLConn::TryReadSome(net::MutableBufferList bufs, error_code& ec) {
  ec = {};
  if (!HandshakeComplete()) {
    ec = asio::error::would_block;
    return 0;
  }
  for (int round = 0; round < 2; ++round) {
    std::size_t n = Decrypt(bufs, ec);
    if (n > 0 || ec) return n;
    if (round == 1) break;
    bool partial = in_pos_ < in_end_;
    error_code rec;
    std::size_t got = TryReadRaw(rec);
    if (got == 0) {
      if (rec == asio::error::eof && partial) rec = MakeError(TlsErrc::truncated);
      ec = rec ? rec : asio::error::would_block;
      return 0;
    }
  }
  ec = asio::error::would_block;
  return 0;
}

void OpenSSLConn::AsyncWaitReadable(net::IoHandler handler) {
  if (!HandshakeComplete() || HasRecord() || raw_eof_) {
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, std::size_t{0}));
    return;
  }
  // An idle connection holds no buffer while it waits.
  ReleaseIdleInput();
  if (!flushing_ && OutPending() == 0) {
    std::string().swap(out_);
    std::string().swap(sending_);
  }
  conn_->AsyncWaitReadable(std::move(handler));
}

std::string OpenSSLConn::TakeBufferedPlaintext() {
  std::string out;
  int pending = SSL_pending(ssl_);
  if (pending <= 0) return out;
  out.resize(static_cast<std::size_t>(pending));
  std::size_t got = 0;
  ERR_clear_error();
  if (SSL_read_ex(ssl_, out.data(), out.size(), &got) != 1) got = 0;
  out.resize(got);
  return out;
}

std::string OpenSSLConn::TakeUnreadCiphertext() {
  std::string out;
  if (in_ && in_end_ > in_pos_) {
    out.assign(reinterpret_cast<const char*>(in_.get() + in_pos_), in_end_ - in_pos_);
  }
  in_pos_ = in_end_ = scan_ = 0;
  in_.reset();
  return out;
}

// --- Writes ---------------------------------------------------------------------------

std::size_t OpenSSLConn::Encrypt(const net::ConstBufferList& bufs, error_code& ec) {
  const std::size_t budget = std::min(bufs.total(), kMaxWriteChunk);
  // The output buffer takes everything, so the library never stops short
  // of `len` but after a record (partial writes are on).
  auto write = [&](const void* data, std::size_t len) -> bool {
    std::size_t off = 0;
    while (off < len) {
      ERR_clear_error();
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, static_cast<const char*>(data) + off, len - off, &written) != 1) {
        std::string detail = TakeOpenSSLErrors();
        if (!detail.empty()) errors::LogInfo(ctx_, "TLS write failed: ", detail);
        ec = MakeError(TlsErrc::protocol);
        return false;
      }
      off += written;
    }
    return true;
  };
  // Small buffers are joined into full records: a record per 8 KiB buffer
  // would double the records' overhead on the wire and in the cipher.
  char stage[kCoalesceLimit];
  std::size_t staged = 0;
  std::size_t total = 0;
  for (const auto& b : bufs) {
    const char* p = static_cast<const char*>(b.data());
    std::size_t left = std::min(b.size(), budget - total - staged);
    while (left > 0) {
      if (staged == 0 && left >= kCoalesceLimit) {
        std::size_t whole = left - left % kCoalesceLimit;
        if (!write(p, whole)) return total;
        total += whole;
        p += whole;
        left -= whole;
        continue;
      }
      std::size_t take = std::min(left, kCoalesceLimit - staged);
      std::memcpy(stage + staged, p, take);
      staged += take;
      p += take;
      left -= take;
      if (staged == kCoalesceLimit) {
        if (!write(stage, staged)) return total;
        total += staged;
        staged = 0;
      }
    }
    if (total + staged == budget) break;
  }
  if (staged > 0 && write(stage, staged)) total += staged;
  if (total > 0) ec = {};
  return total;
}

asio::awaitable<IoResult> OpenSSLConn::WriteOp(std::shared_ptr<OpenSSLConn> self, net::ConstBufferList bufs) {
  if (!self->HandshakeComplete()) {
    IoResult hs = co_await WaitForHandshake(self);
    if (hs.first) co_return hs;
  }
  if (self->flushing_) (void)co_await self->AsyncFlushed(kTuple);
  if (self->write_error_) co_return IoResult{self->write_error_, 0};
  if (self->write_closed_) co_return IoResult{asio::error::broken_pipe, 0};
  error_code ec;
  std::size_t n = self->Encrypt(bufs, ec);
  if (ec) co_return IoResult{ec, 0};
  self->StartFlush();
  auto [fec, unused] = co_await self->AsyncFlushed(kTuple);
  if (fec) co_return IoResult{fec, 0};
  co_return IoResult{error_code{}, n};
}

void OpenSSLConn::AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) {
  net::LaunchOperation(get_executor(), WriteOp(shared_from_this(), bufs), std::move(handler));
}

std::size_t OpenSSLConn::TryWriteSome(net::ConstBufferList bufs, error_code& ec) {
  ec = {};
  if (!HandshakeComplete() || flushing_ || OutPending() > 0) {
    ec = asio::error::would_block;
    return 0;
  }
  if (write_error_) {
    ec = write_error_;
    return 0;
  }
  if (write_closed_) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  std::size_t n = Encrypt(bufs, ec);
  if (ec) return 0;
  // The plaintext is taken once it is encrypted; what the socket does not
  // take now leaves in the background, and the next write waits for it.
  net::ConstBufferList l;
  l.push_back(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_));
  error_code wec;
  std::size_t w = conn_->TryWriteSome(l, wec);
  out_pos_ += w;
  if (wec && wec != asio::error::would_block) {
    write_error_ = wec;
    ec = wec;
    return 0;
  }
  if (OutPending() == 0) {
    out_.clear();
    out_pos_ = 0;
  } else {
    StartFlush();
  }
  return n;
}

void OpenSSLConn::AsyncWaitWritable(net::IoHandler handler) {
  if (flushing_) {
    AsyncFlushed(std::move(handler));
    return;
  }
  if (!HandshakeComplete()) {
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, std::size_t{0}));
    return;
  }
  conn_->AsyncWaitWritable(std::move(handler));
}

// --- Close ----------------------------------------------------------------------------

Status OpenSSLConn::Close() {
  if (closed_.exchange(true)) return {};
  asio::post(get_executor(), [self = shared_from_this()] { self->DoClose(); });
  return {};
}

void OpenSSLConn::DoClose() {
  bool alert = HandshakeComplete() && !direct_ && !write_error_ &&
               (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0;
  if (alert) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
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

Status OpenSSLConn::CloseWrite() {
  if (write_closed_ || closed_.load()) return {};
  write_closed_ = true;
  if (!HandshakeComplete() || direct_ || write_error_) return {};
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (!flushing_ && OutPending() == 0) return conn_->CloseWrite();
  after_flush_ = [raw = conn_] { (void)raw->CloseWrite(); };
  StartFlush();
  return {};
}

}  // namespace

HandshakeNotes* NotesOf(SSL* ssl) { return static_cast<HandshakeNotes*>(SSL_get_ex_data(ssl, NotesIndex())); }

std::shared_ptr<Conn> NewOpenSSLConn(const Context& ctx, std::shared_ptr<net::Connection> raw, SSL* ssl,
                                     OpenSSLConnOptions options) {
  return std::make_shared<OpenSSLConn>(ctx, std::move(raw), ssl, std::move(options));
}

std::string TakeOpenSSLErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Conn* FindConn(net::Connection* conn) {
  while (conn != nullptr) {
    if (conn->kind() == "tls") return static_cast<Conn*>(conn);
    if (conn->kind() != "stat") return nullptr;
    conn = conn->inner();
  }
  return nullptr;
}

asio::awaitable<std::string> HandshakeServerName(std::shared_ptr<net::Connection> conn) {
  Conn* c = FindConn(conn.get());
  if (c == nullptr) co_return std::string();
  Status st = co_await c->Handshake();
  if (!st) co_return std::string();
  co_return c->ServerName();
}

}  // namespace ze::internet::tls
