/*
 * Runs the "grpc" transport over HTTP/2. A client dial first gets a shared session for the
 * destination and stream settings id, which GetSession creates once, shares between concurrent
 * callers and rebuilds with back-off after failures. The dial then opens a POST stream on the
 * tunnel method path and wraps it in StreamConn. Listening optionally adds TLS with h2 ALPN; Serve
 * starts an HTTP/2 server session whose per-request callback checks the method, content type, path
 * and encoding, then hands each accepted stream, wrapped in StreamConn, to the connection handler.
 * StreamConn frames writes as Hunk or MultiHunk messages and unframes reads with MessageDecoder.
 */
#include "transport/internet/grpc/grpc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/session/session.h"
#include "common/task/spawn.h"
#include "common/text/text.h"
#include "features/policy/policy.h"
#include "transport/internet/browser_headers.h"
#include "transport/internet/grpc/config.h"
#include "transport/internet/grpc/encoding.h"
#include "transport/internet/h2/client.h"
#include "transport/internet/h2/server.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/system_listener.h"
#include "transport/internet/tls/context.h"
#include "zirn/transport/internet/grpc/encoding/config.pb.h"
#include "zirn/transport/internet/tls/config.pb.h"

namespace ze::internet::grpc {

namespace asio = boost::asio;
namespace gpb = ::zirn::transport::internet::grpc::encoding;
using boost::system::error_code;

namespace {

const gpb::Config& ConfigOf(const StreamSettings& settings) {
  if (settings) {
    if (const auto* c = dynamic_cast<const gpb::Config*>(settings->protocol_settings.get())) return *c;
  }
  // Without grpc settings, every field is empty, zero or false; the empty service name then gives
  // the paths //Tun and //TunMulti.
  static const gpb::Config kEmpty;
  return kEmpty;
}

// Reported as the local endpoint always, and as the remote endpoint when none is known.
const asio::ip::tcp::endpoint kZeroEndpoint(asio::ip::address_v4::any(), 0);

// --- The stream as a connection ----------------------------------------------------------

// One gRPC stream as a byte stream: writes become messages, reads give the
// chunks of the messages that arrive. The stream under it is the HTTP/2
// stream; deadlines and closing pass through to it.
class StreamConn final : public net::Connection, public std::enable_shared_from_this<StreamConn> {
 public:
  // remote is nullopt on the client side; on the server it is the peer address or the x-real-ip
  // value.
  StreamConn(Context ctx, std::shared_ptr<net::Connection> stream, bool multi,
             std::optional<asio::ip::tcp::endpoint> remote)
      : ctx_(std::move(ctx)), stream_(std::move(stream)), multi_(multi), remote_(remote) {}
  // Dropping the last reference closes the HTTP/2 stream, and that close's status is discarded.
  ~StreamConn() override { (void)stream_->Close(); }

  executor_type get_executor() override { return stream_->get_executor(); }

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override {
    // After Close, reads end with eof; Post makes sure the handler never runs inside this call.
    if (closed_.load(std::memory_order_acquire)) {
      Post(std::move(handler), asio::error::eof, 0);
      return;
    }
    // Once Broken has set failed_, every later read fails with the same code without touching the
    // stream.
    if (failed_) {
      Post(std::move(handler), failed_, 0);
      return;
    }
    ReadStep(bufs, std::move(handler));
  }

  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override {
    if (closed_.load(std::memory_order_acquire)) {
      Post(std::move(handler), asio::error::broken_pipe, 0);
      return;
    }
    std::vector<asio::const_buffer> out;
    // Room for an entry prefix and a data buffer per caller buffer, plus the message prefix.
    out.reserve(2 * bufs.size() + 1);
    std::size_t payload = 0;
    std::size_t used = 0;
    if (!multi_) {
      // One Hunk: the prefix, then the caller's buffers as they are.
      std::size_t total = std::min(bufs.total(), kMaxChunk);
      // The framing lives in prefix_ until async_write completes, so a second write must not start
      // before the first one's handler has run.
      used = HunkPrefix(prefix_.data(), total);
      out.emplace_back(prefix_.data(), used);
      std::size_t left = total;
      for (const auto& b : bufs) {
        if (left == 0) break;
        std::size_t take = std::min(b.size(), left);
        out.emplace_back(b.data(), take);
        left -= take;
      }
      payload = total;
    } else {
      // One MultiHunk: each buffer its own entry.
      std::size_t msg = 0;
      // The first 5 bytes are left free for the message prefix, which can only be written once the
      // total length is known.
      used = 5;
      for (const auto& b : bufs) {
        if (payload >= kMaxChunk) break;
        std::size_t take = std::min(b.size(), kMaxChunk - payload);
        std::size_t n = EntryPrefix(prefix_.data() + used, take);
        out.emplace_back(prefix_.data() + used, n);
        out.emplace_back(b.data(), take);
        used += n;
        // msg counts the entry framing as well as the data. Example: buffers of 100 and 200 bytes
        // give entries 0A 64 and 0A C8 01, so msg = 2+100+3+200 = 305.
        msg += n + take;
        payload += take;
      }
      MessagePrefix(prefix_.data(), msg);
      out.insert(out.begin(), asio::const_buffer(prefix_.data(), 5));
    }
    // An empty write completes with 0 at once instead of sending an empty message.
    if (payload == 0) {
      Post(std::move(handler), {}, 0);
      return;
    }
    // The handler reports payload bytes, not bytes on the wire, and the captured self keeps the
    // connection alive until completion.
    asio::async_write(*stream_, out,
                      [self = shared_from_this(), h = std::move(handler), payload](error_code ec, std::size_t) mutable {
                        // Errors after Close are expected and are not logged.
                        if (ec && !self->closed_.load(std::memory_order_acquire)) {
                          errors::LogDebug(self->ctx_, "failed to send data over gRPC tunnel: ", ec.message());
                        }
                        std::move(h)(ec, ec ? 0 : payload);
                      });
  }

  Status Close() override {
    // exchange makes Close idempotent: only the first call closes the stream.
    if (closed_.exchange(true)) return {};
    return stream_->Close();
  }
  // Half-closing leaves closed_ unset, so reads keep working.
  Status CloseWrite() override { return stream_->CloseWrite(); }
  void SetReadDeadline(Clock::time_point t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { stream_->SetWriteDeadline(t); }
  std::optional<asio::ip::tcp::endpoint> LocalEndpoint() const override { return kZeroEndpoint; }
  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override {
    return remote_ ? remote_ : std::optional(kZeroEndpoint);
  }
  std::string_view kind() const override { return "grpc"; }
  Connection* inner() override { return stream_.get(); }
  bool fills_many_buffers() const override { return true; }

 private:
  // Payload bytes per message written: MultiHunk entries or the Hunk. The
  // HTTP/2 stream takes up to 64 KiB per write.
  static constexpr std::size_t kMaxChunk = 64 * 1024 - kMaxPrefix * (net::kMaxIov + 1);

  // Completions always go through the stream's executor and are never invoked inline.
  void Post(net::IoHandler h, error_code ec, std::size_t n) {
    asio::post(stream_->get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  // Serves what the read buffer holds, else reads more: straight into the
  // caller's buffers when a chunk's data comes next, else into ours.
  void ReadStep(net::MutableBufferList bufs, net::IoHandler handler) {
    // A read with no room completes with 0 without decoding anything.
    if (bufs.total() == 0) {
      Post(std::move(handler), {}, 0);
      return;
    }
    for (;;) {
      if (rpos_ < rlen_) {
        auto used = decoder_.Advance(std::span<const std::uint8_t>(rbuf_.data() + rpos_, rlen_ - rpos_));
        if (!used) {
          Broken(used.error());
          Post(std::move(handler), failed_, 0);
          return;
        }
        rpos_ += *used;
        std::size_t n = 0;
        for (const auto& b : bufs) {
          // Each copy is bounded by the caller's buffer, the bytes left in the current chunk, and
          // the bytes buffered.
          std::size_t take = std::min({b.size(), decoder_.DataAvailable(), rlen_ - rpos_});
          if (take == 0) break;
          std::memcpy(b.data(), rbuf_.data() + rpos_, take);
          rpos_ += take;
          decoder_.TookData(take);
          n += take;
          // A buffer that is only partly filled stops the copy, so the data handed back is
          // contiguous.
          if (take < b.size()) break;
        }
        if (n > 0) {
          Post(std::move(handler), {}, n);
          return;
        }
        // Example: if the buffered bytes held only a prefix and a tag, Advance consumes them all,
        // n stays 0, and the code falls through to read more.
        if (rpos_ < rlen_) continue;
      }
      break;
    }
    // Everything buffered has been decoded, so the buffer restarts from its beginning.
    rpos_ = rlen_ = 0;
    const std::size_t avail = decoder_.DataAvailable();
    // When a chunk of at least 2048 bytes comes next, the read goes straight into the caller's
    // buffers, limited to avail so no framing after the chunk lands there.
    if (avail >= kDirectRead && bufs.total() >= kDirectRead) {
      net::MutableBufferList direct;
      std::size_t left = avail;
      for (const auto& b : bufs) {
        if (left == 0) break;
        std::size_t take = std::min(b.size(), left);
        direct.push_back(asio::mutable_buffer(b.data(), take));
        left -= take;
      }
      stream_->AsyncReadSome(direct, [self = shared_from_this(), h = std::move(handler)](error_code ec,
                                                                                         std::size_t n) mutable {
        // Any bytes read count as data even if ec is set; an error then shows up on the next read.
        if (n > 0) {
          self->decoder_.TookData(n);
          std::move(h)(error_code(), n);
          return;
        }
        std::move(h)(self->EndOfStream(ec), 0);
      });
      return;
    }
    // The 16 KiB buffer is allocated on the first buffered read only.
    if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
    net::MutableBufferList mine;
    mine.push_back(asio::buffer(rbuf_));
    stream_->AsyncReadSome(mine, [self = shared_from_this(), bufs, h = std::move(handler)](error_code ec,
                                                                                          std::size_t n) mutable {
      if (n > 0) {
        // rpos_ is already 0 here, so decoding resumes on the fresh bytes.
        self->rlen_ = n;
        self->ReadStep(bufs, std::move(h));
        return;
      }
      std::move(h)(self->EndOfStream(ec), 0);
    });
  }

  error_code EndOfStream(error_code ec) {
    // An eof between messages is a normal end; an eof inside a message becomes bad_message.
    if (ec == asio::error::eof && !decoder_.AtMessageBoundary()) {
      Broken(errors::New("the gRPC stream ended inside a message"));
      return failed_;
    }
    // eof, cancellation and errors after Close are expected and are not logged.
    if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted &&
        !closed_.load(std::memory_order_acquire)) {
      errors::LogDebug(ctx_, "failed to fetch hunk from gRPC tunnel: ", ec.message());
    }
    return ec;
  }

  void Broken(const Error& e) {
    errors::LogInfoInner(ctx_, e, "gRPC stream ends on malformed input");
    // failed_ stays set for good, and closing the stream ends it for the peer too.
    failed_ = make_error_code(boost::system::errc::bad_message);
    (void)stream_->Close();
  }

  static constexpr std::size_t kDirectRead = 2048;
  static constexpr std::size_t kReadBuffer = 16 * 1024;

  Context ctx_;
  std::shared_ptr<net::Connection> stream_;
  const bool multi_;
  std::optional<asio::ip::tcp::endpoint> remote_;
  std::atomic<bool> closed_{false};
  error_code failed_;
  MessageDecoder decoder_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rlen_ = 0;
  std::array<std::uint8_t, kMaxPrefix*(net::kMaxIov + 1)> prefix_{};
};

// Returns the first exact, case-sensitive match; the pointer is valid only while `fields` lives.
const std::string* Field(const h2::HeaderList& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

// --- Client connections --------------------------------------------------------------------

std::string UserAgentOf(const std::string& configured) {
  // An empty setting or "chrome" gives the Chrome agent, the own keyword gives a fixed grpc-c++
  // string, and any other value is sent as written.
  if (configured.empty() || configured == "chrome") return browser::ChromeUserAgent();
  if (configured == "edge") return browser::EdgeUserAgent();
  if (configured == "firefox") return std::string(browser::kFirefoxUserAgent);
  if (configured == browser::kOwnUserAgentKeyword) return "grpc-c++/1.0 (zirn)";
  return configured;
}

// One connection attempt that later dials wait for instead of making
// their own.
struct Waiter {
  asio::any_io_executor ex;
  asio::any_completion_handler<void()> handler;

  // Waking posts to the waiter's own executor, so it never resumes inside the code that woke it or
  // under cc->mu.
  void Wake() {
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
};

struct Attempt {
  // done is set under cc->mu, and WaitInitiation checks it under the same lock, so a waiter that
  // arrives late is woken at once instead of being lost.
  bool done = false;
  std::vector<Waiter> waiters;
};

// A shared HTTP/2 connection to one destination with one set of stream
// settings, reconnected on demand with back-off after failures.
struct ClientConn {
  // mu guards every other field of the struct.
  std::mutex mu;
  std::shared_ptr<h2::ClientSession> session;
  // attempt is non-null while a connect is running; later callers wait on it instead of dialing.
  std::shared_ptr<Attempt> attempt;
  int failures = 0;
  // retry_at only matters while failures is above 0.
  std::chrono::steady_clock::time_point retry_at{};
  std::string last_error;
};

std::mutex g_cache_mu;
// Keyed by the destination's string and the settings id, so different stream settings to one
// destination get separate connections.
std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<ClientConn>> g_cache;
std::atomic<std::size_t> g_connects{0};
std::atomic<std::size_t> g_accepts{0};

// Back-off before attempt n + 1 after n failures: 0.5 s growing by 1.5 up
// to 19 s, each jittered by up to 20 % either way.
std::chrono::milliseconds BackOff(int failures) {
  // Example: failures of 1, 2 and 3 give 500, 750 and 1125 ms before jitter. From 10 failures on,
  // the result is capped at 19000 ms. 0 or fewer failures also give 500 ms.
  double d = 500.0 * std::pow(1.5, std::max(0, failures - 1));
  d = std::min(d, 19000.0);
  // A thread_local engine needs no lock between threads.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  d *= 1 + jitter(rng);
  // The result is truncated to whole milliseconds; with 1 failure it falls between 400 and 600 ms.
  return std::chrono::milliseconds(static_cast<long long>(d));
}

asio::awaitable<Result<std::shared_ptr<h2::ClientSession>>> Connect(Context ctx, net::Destination dest,
                                                                   StreamSettings settings,
                                                                   std::chrono::milliseconds timeout) {
  const gpb::Config& config = ConfigOf(settings);
  const internet::pb::SocketConfig* sockopt = settings ? settings->sockopt() : nullptr;
  auto dialed = co_await DialSystem(ctx, dest, sockopt);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  ConnPtr conn = std::move(*dialed);
  // Stream masks join here once they exist.
  if (tls::ConfigFromStreamSettings(settings) != nullptr) {
    // The deadline bounds only the TLS handshake; it is lifted afterwards so the shared connection
    // has no deadline.
    conn->SetDeadline(net::Connection::Clock::now() + timeout);
    auto secured = co_await tls::DialClient(ctx, std::move(conn), dest, settings);
    if (!secured) co_return Fail(std::move(secured.error()));
    conn = std::move(*secured);
    conn->SetDeadline(net::Connection::Clock::time_point::max());
    if (auto* t = tls::FindConn(conn.get())) {
      std::string alpn = t->NegotiatedProtocol();
      // An empty ALPN result is accepted; only a negotiated protocol other than h2 is refused.
      if (!alpn.empty() && alpn != "h2") {
        (void)conn->Close();
        co_return Fail(errors::New("the server chose ", alpn, " instead of HTTP/2 (h2)"));
      }
    }
  }
  h2::SessionOptions options;
  // Values of 0 or less leave the session's defaults in place.
  if (config.initial_windows_size() > 0) options.stream_window = config.initial_windows_size();
  if (config.idle_timeout() > 0) {
    // The client's shortest ping interval, as gRPC runtimes enforce it.
    constexpr int kMinPing = 10;
    int idle = config.idle_timeout();
    // Example: an idle_timeout of 5 s is raised to 10 s, with a warning.
    if (idle < kMinPing) {
      errors::LogWarning(ctx, "gRPC keepalive interval ", idle, "s is below the minimum, using ", kMinPing, "s");
      idle = kMinPing;
    }
    options.ping_idle = std::chrono::seconds(idle);
    options.ping_timeout = std::chrono::seconds(config.health_check_timeout() > 0 ? config.health_check_timeout() : 20);
    // The ping options are set only in this branch, so without an idle_timeout the client sends no
    // keepalive pings.
    options.ping_without_streams = config.permit_without_stream();
  }
  // The connection is shared by every request to this destination, and a
  // request's records hold the streams it opens: keeping the first
  // request's context here would keep that request alive with it.
  Context log_ctx;
  std::string name = dest.String();
  // The lambda captures the empty context and the destination name, so trouble is logged without
  // holding any request.
  options.on_trouble = [log_ctx, name](const std::string& what) {
    errors::LogInfo(log_ctx, "gRPC connection to ", name, ": ", what);
  };
  auto session = h2::StartClientSession(conn, std::move(options));
  if (!session) {
    (void)conn->Close();
    co_return Fail(errors::New("failed to start an HTTP/2 connection"));
  }
  // Only sessions that actually started are counted.
  g_connects.fetch_add(1, std::memory_order_relaxed);
  co_return session;
}

// Parks the caller until the attempt ends. Not a coroutine: the
// initiation lives in the operation, not in a coroutine frame's temporary.
struct WaitInitiation {
  std::shared_ptr<ClientConn> cc;
  std::shared_ptr<Attempt> attempt;

  template <class Handler>
  void operator()(Handler handler) const {
    // The handler keeps its associated executor, which is where Wake later resumes it.
    Waiter w{asio::get_associated_executor(handler), std::move(handler)};
    std::unique_lock lock(cc->mu);
    if (attempt->done) {
      lock.unlock();
      w.Wake();
      return;
    }
    attempt->waiters.push_back(std::move(w));
  }
};

asio::awaitable<void> WaitFor(std::shared_ptr<ClientConn> cc, std::shared_ptr<Attempt> attempt) {
  // Wraps WaitInitiation so a coroutine can co_await the end of another caller's attempt.
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(WaitInitiation{std::move(cc), std::move(attempt)},
                                                                     asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<h2::ClientSession>>> GetSession(Context ctx, net::Destination dest,
                                                                      StreamSettings settings) {
  std::shared_ptr<ClientConn> cc;
  {
    std::lock_guard lock(g_cache_mu);
    // Without settings the id is 0. The cache lock is held only to find or create the entry, never
    // while the entry's own lock is taken.
    auto& slot = g_cache[{dest.String(), settings ? settings->id : 0}];
    if (!slot) slot = std::make_shared<ClientConn>();
    cc = slot;
  }
  // Waiting on another caller's attempt uses up a round. After waking, the loop finds the new
  // session or, if that attempt failed, the back-off error.
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<Attempt> wait_for;
    std::shared_ptr<Attempt> mine;
    std::chrono::milliseconds timeout{5000};
    {
      std::lock_guard lock(cc->mu);
      // Only a session that still accepts requests is reused; any other is dropped from the entry
      // and keeps its open streams.
      if (cc->session && cc->session->CanTakeRequest()) co_return cc->session;
      // A connection that has ended, or that takes no more streams, is
      // left to finish the streams it has.
      cc->session.reset();
      if (cc->attempt) {
        wait_for = cc->attempt;
      } else {
        auto now = std::chrono::steady_clock::now();
        // During back-off the call fails at once without dialing, reporting the time left and the
        // last error.
        if (cc->failures > 0 && now < cc->retry_at) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cc->retry_at - now).count();
          co_return Fail(errors::New("connection to ", dest, " is backing off for ", ms, " ms after: ", cc->last_error));
        }
        mine = std::make_shared<Attempt>();
        cc->attempt = mine;
        // The TLS timeout is at least 5 s and grows with the back-off of the next failure; with 9
        // failures, BackOff(10) is about 19 s ± 20 %.
        timeout = std::max(timeout, BackOff(cc->failures + 1));
      }
    }
    if (wait_for) {
      asio::awaitable<void> wait = WaitFor(cc, wait_for);
      co_await std::move(wait);
      continue;
    }
    // The connection outlives the request that made it: it keeps the
    // request's values (session, outbound chain) but not its cancellation.
    auto made = co_await Connect(ctx.WithoutCancel(), dest, settings, timeout);
    std::vector<Waiter> waiters;
    Result<std::shared_ptr<h2::ClientSession>> out = Fail(errors::New("no connection"));
    {
      std::lock_guard lock(cc->mu);
      // The attempt is cleared and its waiters taken under the lock; they are woken only after the
      // lock is released.
      cc->attempt.reset();
      mine->done = true;
      waiters = std::move(mine->waiters);
      if (made) {
        cc->session = *made;
        cc->failures = 0;
        out = *made;
      } else {
        ++cc->failures;
        // The retry time uses the new failure count, so the first failure waits about 0.5 s.
        cc->retry_at = std::chrono::steady_clock::now() + BackOff(cc->failures);
        cc->last_error = made.error().String();
        out = Fail(std::move(made.error()));
      }
    }
    for (auto& w : waiters) w.Wake();
    co_return out;
  }
  // Reached only when all three rounds were spent waiting on other callers' attempts.
  co_return Fail(errors::New("no usable connection to ", dest));
}

}  // namespace

std::size_t CachedClientCount() {
  // Each entry's mu is taken while g_cache_mu is held; GetSession never holds them the other way
  // round.
  std::lock_guard lock(g_cache_mu);
  std::size_t n = 0;
  for (auto& [k, cc] : g_cache) {
    std::lock_guard l2(cc->mu);
    if (cc->session && !cc->session->Closed()) ++n;
  }
  return n;
}

// Relaxed counts, meant as plain statistics.
std::size_t ClientConnectCount() { return g_connects.load(); }
std::size_t ServerAcceptCount() { return g_accepts.load(); }

// REALITY joins where CheckStreamLayers refuses it today: its client goes
// where the TLS client is made in Connect and its server where Listen
// makes the TLS context.
asio::awaitable<Result<ConnPtr>> Dial(Context ctx, net::Destination dest, StreamSettings settings) {
  errors::LogInfo(ctx, "creating connection to ", dest);
  if (auto st = tls::CheckStreamLayers(settings, "gRPC"); !st) {
    co_return Fail(errors::New("failed to dial gRPC").Base(std::move(st.error())));
  }
  const gpb::Config& config = ConfigOf(settings);
  auto session = co_await GetSession(ctx, dest, settings);
  if (!session) {
    // The session error is wrapped twice, under "Cannot dial gRPC" and then "failed to dial gRPC".
    co_return Fail(errors::New("failed to dial gRPC").Base(errors::New("Cannot dial gRPC").Base(std::move(session.error()))));
  }

  const MethodNames names = NamesOf(config.service_name());
  const bool multi = config.multi_mode();
  const std::string path = multi ? names.TunMultiPath() : names.TunPath();
  if (multi) {
    errors::LogDebug(ctx, "using gRPC multi mode service name: `", names.service, "` stream name: `", names.tun_multi, "`");
  } else {
    errors::LogDebug(ctx, "using gRPC tun mode service name: `", names.service, "` stream name: `", names.tun, "`");
  }

  const auto* tls_config = tls::ConfigFromStreamSettings(settings);
  std::string authority = config.authority();
  if (authority.empty() && tls_config != nullptr) authority = tls_config->server_name();
  if (authority.empty()) {
    authority = dest.address.IsDomain() ? dest.address.Domain()
                                        : dest.address.String() + ":" + std::to_string(dest.port.Value());
  }
  // gRPC requires POST, a content type of application/grpc and "te: trailers".
  h2::HeaderList headers = {
      {":method", "POST"},
      {":scheme", tls_config != nullptr ? "https" : "http"},
      {":path", path},
      {":authority", authority},
      {"content-type", "application/grpc"},
      {"user-agent", UserAgentOf(config.user_agent())},
      {"te", "trailers"},
  };
  // Only the session id, for log lines: the hop's record holds the stream
  // connection, so holding the whole context would be a reference cycle.
  Context log_ctx = session::ContextWithID(Context(), session::IDFromContext(ctx));
  // Returns whether a response is accepted. Headers need status 200 and a gRPC content type, and
  // may omit grpc-status; trailers must carry grpc-status, and only "0" is accepted.
  auto check = [log_ctx](const h2::HeaderList& fields, bool trailers) {
    if (!trailers) {
      const std::string* status = Field(fields, ":status");
      if (status == nullptr || *status != "200") {
        errors::LogInfo(log_ctx, "gRPC server answered with HTTP status ", status ? *status : std::string("none"));
        return false;
      }
      const std::string* type = Field(fields, "content-type");
      if (type == nullptr || !type->starts_with("application/grpc")) {
        errors::LogInfo(log_ctx, "gRPC server answered with content type ", type ? *type : std::string("none"));
        return false;
      }
    }
    const std::string* code = Field(fields, "grpc-status");
    if (code == nullptr) {
      if (!trailers) return true;
      errors::LogInfo(log_ctx, "gRPC stream ended without a status");
      return false;
    }
    if (*code == "0") return true;
    const std::string* message = Field(fields, "grpc-message");
    errors::LogInfo(log_ctx, "gRPC stream ended with status ", *code, message ? ": " + *message : std::string());
    return false;
  };
  auto opened = co_await (*session)->OpenStream(std::move(headers), std::move(check));
  if (!opened) {
    co_return Fail(errors::New("failed to dial gRPC").Base(errors::New("Cannot dial gRPC").Base(std::move(opened.error()))));
  }
  co_return std::make_shared<StreamConn>(log_ctx, std::move(*opened), multi, std::nullopt);
}

// --- Listening --------------------------------------------------------------------------------

namespace {

// Only forwards Close and Addr to the system listener it wraps.
class GrpcListener final : public Listener {
 public:
  explicit GrpcListener(std::shared_ptr<Listener> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<Listener> inner_;
};

struct ServeParams {
  Context ctx;
  MethodNames names;
  h2::SessionOptions options;
  std::shared_ptr<ConnHandler> handler;
};

// grpc-status and grpc-message are added only when a status is given. So 405 and 415 replies carry
// HTTP errors alone, while an unknown method answers 200 with status 12 (gRPC's UNIMPLEMENTED).
h2::Reply Refuse(std::string status, std::string grpc_status, std::string message) {
  h2::Reply r;
  r.body = false;
  r.head = {{":status", std::move(status)}, {"content-type", "application/grpc"}};
  if (!grpc_status.empty()) {
    r.head.emplace_back("grpc-status", std::move(grpc_status));
    r.head.emplace_back("grpc-message", std::move(message));
  }
  return r;
}

void Serve(std::shared_ptr<ServeParams> p, ConnPtr conn) {
  // Counts every connection handed to Serve, before its session starts.
  g_accepts.fetch_add(1, std::memory_order_relaxed);
  std::optional<asio::ip::tcp::endpoint> peer = conn->RemoteEndpoint();
  Context ctx = p->ctx;
  // Runs for each request on the connection and decides its reply; a stream exists only if the
  // reply sets on_stream.
  auto handler = [p, peer, ctx](const h2::HeaderList& request) -> h2::Reply {
    const std::string* method = Field(request, ":method");
    const std::string* path = Field(request, ":path");
    const std::string* type = Field(request, "content-type");
    if (method == nullptr || *method != "POST") {
      errors::LogInfo(ctx, "gRPC request refused: method ", method ? *method : std::string("none"));
      return Refuse("405", "", "");
    }
    if (type == nullptr || !type->starts_with("application/grpc")) {
      errors::LogInfo(ctx, "gRPC request refused: content type ", type ? *type : std::string("none"));
      return Refuse("415", "", "");
    }
    bool multi = false;
    // Compared byte for byte against the escaped paths, so a client must escape the same way.
    if (path != nullptr && *path == p->names.TunPath()) {
      multi = false;
    } else if (path != nullptr && *path == p->names.TunMultiPath()) {
      multi = true;
    } else {
      errors::LogInfo(ctx, "gRPC request refused: unknown method ", path ? *path : std::string("none"));
      return Refuse("200", "12", "unknown method");
    }
    // Compression is never offered, so a client that insists cannot be
    // understood.
    if (const std::string* enc = Field(request, "grpc-encoding"); enc != nullptr && *enc != "identity") {
      errors::LogInfo(ctx, "gRPC request refused: message encoding ", *enc);
      return Refuse("200", "12", "message encoding not supported");
    }
    std::optional<asio::ip::tcp::endpoint> remote = peer;
    // x-real-ip replaces the peer address, with port 0; a value that does not parse as an address
    // is ignored.
    if (const std::string* real = Field(request, "x-real-ip")) {
      error_code ec;
      auto ip = asio::ip::make_address(*real, ec);
      if (!ec) remote = asio::ip::tcp::endpoint(ip, 0);
    }
    h2::Reply r;
    r.head = {{":status", "200"}, {"content-type", "application/grpc"}};
    // Status 0 is sent in the trailers when the stream ends.
    r.trailers = {{"grpc-status", "0"}};
    r.on_stream = [p, multi, remote](std::shared_ptr<net::Connection> stream) {
      (*p->handler)(std::make_shared<StreamConn>(p->ctx, std::move(stream), multi, remote));
    };
    return r;
  };
  h2::SessionOptions options = p->options;
  // If the session cannot start, the connection is closed here.
  if (h2::StartServerSession(conn, std::move(options), std::move(handler)) == nullptr) {
    errors::LogInfo(ctx, "failed to start an HTTP/2 server connection");
    (void)conn->Close();
  }
}

std::shared_ptr<ServeParams> MakeServeParams(const Context& ctx, const gpb::Config& config, ConnHandler handler) {
  auto p = std::make_shared<ServeParams>();
  p->ctx = ctx;
  p->names = NamesOf(config.service_name());
  p->handler = std::make_shared<ConnHandler>(std::move(handler));
  // A client may keep at most 128 streams open at once on one connection.
  p->options.max_concurrent_streams = 128;
  p->options.first_request_timeout = policy::HandshakeTimeoutFromContext(ctx);
  // The server pings if either timeout is set. Example: with only health_check_timeout set, idle
  // is 0 and is raised to 1 s with a warning; pings then run even without streams.
  if (config.idle_timeout() > 0 || config.health_check_timeout() > 0) {
    // The server's shortest ping interval.
    int idle = config.idle_timeout();
    if (idle < 1) {
      errors::LogWarning(ctx, "gRPC keepalive interval ", idle, "s is below the minimum, using 1s");
      idle = 1;
    }
    p->options.ping_idle = std::chrono::seconds(idle);
    p->options.ping_timeout = std::chrono::seconds(config.health_check_timeout() > 0 ? config.health_check_timeout() : 20);
    p->options.ping_without_streams = true;
  }
  p->options.on_trouble = [ctx](const std::string& what) { errors::LogInfo(ctx, "gRPC server: ", what); };
  return p;
}

asio::awaitable<void> ServeTLS(std::shared_ptr<ServeParams> p, std::shared_ptr<tls::Conn> conn) {
  // The handshake runs in its own coroutine, so the accepting side is not held up by it.
  Status st = co_await conn->Handshake();
  if (!st) {
    errors::LogInfoInner(p->ctx, st.error(), "TLS handshake for gRPC failed");
    (void)conn->Close();
    co_return;
  }
  std::string alpn = conn->NegotiatedProtocol();
  // As on the client, an empty ALPN result passes and any protocol other than h2 is refused.
  if (!alpn.empty() && alpn != "h2") {
    errors::LogInfo(p->ctx, "gRPC connection refused: the client chose ", alpn, " instead of h2");
    (void)conn->Close();
    co_return;
  }
  Serve(p, std::move(conn));
}

}  // namespace

Result<std::shared_ptr<Listener>> Listen(Context ctx, net::Address address, net::Port port,
                                         StreamSettings settings, ConnHandler handler) {
  if (auto st = tls::CheckStreamLayers(settings, "gRPC"); !st) return Fail(std::move(st.error()));
  const gpb::Config& config = ConfigOf(settings);
  std::optional<internet::pb::SocketConfig> sockopt;
  if (settings && settings->socket_settings) sockopt = settings->socket_settings;

  net::Destination dest;
  // Port 0 selects a unix socket, whose path must be given as a domain address.
  bool unix_socket = port.Value() == 0;
  if (!unix_socket) {
    dest = net::TCPDestination(address, port);
  } else {
    if (!address.IsDomain()) return Fail(errors::New("invalid unix listen: ", address.String()).AtError());
    dest = net::UnixDestination(address);
  }

  std::shared_ptr<tls::ServerContext> tls_context;
  if (const auto* tls_config = tls::ConfigFromStreamSettings(settings)) {
    tls::tpb::Config copy = *tls_config;
    // h2 is added only when no ALPN list is configured, and only to a copy, so the shared settings
    // stay unchanged.
    if (copy.next_protocol().empty()) copy.add_next_protocol("h2");
    auto built = tls::NewServerContext(ctx, copy);
    if (!built) return Fail(std::move(built.error()));
    tls_context = std::move(*built);
  }

  auto p = MakeServeParams(ctx, config, std::move(handler));

  ConnHandler on_conn;
  if (tls_context) {
    auto timeout = policy::HandshakeTimeoutFromContext(ctx);
    // Each TLS handshake is spawned on the connection's own executor, so the accept callback
    // returns at once.
    on_conn = [p, tls_context, timeout](ConnPtr conn) {
      auto secured = tls::Server(p->ctx, conn, tls_context, timeout);
      auto ex = conn->get_executor();
      task::Spawn(ex, ServeTLS(p, std::move(secured)), "grpc tls handshake");
    };
  } else {
    on_conn = [p](ConnPtr conn) { Serve(p, std::move(conn)); };
  }

  if (sockopt && sockopt->accept_proxy_protocol()) errors::LogWarning(ctx, "accepting PROXY protocol");
  auto listened = ListenSystem(ctx, dest, sockopt ? &*sockopt : nullptr, std::move(on_conn));
  if (!listened) {
    errors::LogErrorInner(ctx, listened.error(), "failed to listen on ", address, ":", port);
    return Fail(errors::New("failed to listen on ", address, ":", port).Base(std::move(listened.error())));
  }
  errors::LogDebug(ctx, "gRPC listen for service name `", p->names.service, "` tun `", p->names.tun,
                   "` multi tun `", p->names.tun_multi, "`");
  return std::shared_ptr<Listener>(std::make_shared<GrpcListener>(std::move(*listened)));
}

void ServeConnection(Context ctx, StreamSettings settings, ConnPtr conn, ConnHandler handler) {
  // Serves an already accepted connection as plain HTTP/2 with the grpc settings: there is no TLS
  // step and no listener.
  Serve(MakeServeParams(ctx, ConfigOf(settings), std::move(handler)), std::move(conn));
}

void Register() {
  // Registers, in turn, the JSON decoder, the protobuf factory, the dialer and the listener, all
  // under the name "grpc".
  conf::RegisterGRPC();
  RegisterProtocolConfigCreator(
      "grpc", []() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<gpb::Config>(); });
  RegisterTransportDialer("grpc", &Dial);
  RegisterTransportListener("grpc", &Listen);
}

}  // namespace ze::internet::grpc
