/*
 * Copies bytes between raw connections once a handler's handshake is done. UnwrapRawConn reaches
 * the innermost connection while keeping the outer statistics wrapper's counters.
 * IsRAWTransportWithoutSecurity and IsSocketKind judge, from connection kinds, whether bytes pass
 * unchanged. On Linux, CopyRawToRaw tries a kernel splice when it is enabled and both ends
 * qualify, and falls back to the buffer copy when splicing is unsupported. ReadV is the buffered
 * copy with optional activity refresh and read counting.
 */
#include "proxy/raw.h"
#include "common/task/tokens.h"

#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/platform/env.h"
#include "features/stats/stats.h"
#include "transport/internet/stat.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace ze::proxy {

namespace asio = boost::asio;

namespace {

bool IsSocketKind(std::string_view kind) { return kind == "tcp" || kind == "unix"; }

// Only "stat" layers are stripped; the first other layer, or a stat layer with no inner
// connection, is returned.
net::Connection* PeelStat(net::Connection* c) {
  while (c->kind() == "stat" && c->inner() != nullptr) c = c->inner();
  return c;
}

}  // namespace

RawConn UnwrapRawConn(std::shared_ptr<net::Connection> conn) {
  RawConn out;
  if (!conn) return out;
  // Counters are taken only when the outermost layer is the counting wrapper; counting layers
  // further down are not collected.
  if (auto* counted = dynamic_cast<internet::stat::CounterConnection*>(conn.get())) {
    out.read_counter = counted->read_counter_ptr();
    out.write_counter = counted->write_counter_ptr();
  }
  net::Connection* c = conn.get();
  while (c->inner() != nullptr) c = c->inner();
  // Aliasing constructor: the pointer names the innermost connection but shares ownership of the
  // outermost one, so the whole stack lives as long as out.conn does.
  out.conn = std::shared_ptr<net::Connection>(std::move(conn), c);
  return out;
}

bool IsRAWTransportWithoutSecurity(net::Connection& conn) {
  std::string_view kind = PeelStat(&conn)->kind();
  return IsSocketKind(kind) || kind == "proxyprotocol";
}

asio::awaitable<Status> ReadV(Context ctx, std::shared_ptr<buf::Reader> reader,
                              std::shared_ptr<buf::Writer> writer,
                              std::shared_ptr<buf::ActivityUpdater> timer,
                              std::shared_ptr<stats::Counter> read_counter) {
  errors::LogDebug(ctx, "CopyRawConn (maybe) readv");
  std::vector<buf::CopyOption> options;
  // Each option is added only for a non-null argument, so a null timer or counter simply drops
  // that effect.
  if (timer) options.push_back(buf::UpdateActivity(*timer));
  if (read_counter) options.push_back(buf::AddToStatCounter(read_counter.get()));
  auto copied = co_await buf::Copy(*reader, *writer, std::move(options));
  if (!copied)
    co_return Fail(errors::New("failed to process response").Base(std::move(copied.error().error)));
  co_return Status{};
}

bool SpliceEnabledFrom(const std::optional<std::string>& value) {
  return !value || *value == "auto" || *value == "enable";
}

bool SpliceEnabled() {
  // A function-local static is initialised once, so the environment is read on the first call
  // only, and later changes to the variable are ignored.
  static const bool enabled = SpliceEnabledFrom(platform::LookupEnv("zirn.buf.splice"));
  return enabled;
}

namespace {

#ifdef __linux__

Error Errno(int e, const char* what) {
  return errors::New(what).Base(Error::FromCode(std::error_code(e, std::system_category())));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Only move construction exists. It leaves the source at -1, so exactly one object closes a
  // given descriptor.
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

enum class SpliceOutcome { Done, Unsupported };

// Waits for readiness on a socket that another object owns, through a
// duplicate descriptor: the owner's own reactor registration is left as it
// is, and closing the duplicate never closes the owner's socket.
Result<asio::posix::stream_descriptor> Watch(const asio::any_io_executor& ex, int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Errno(errno, "dup"));
  // The descriptors share one open file: this makes the owner's socket
  // non-blocking too, which its own asynchronous operations want anyway.
  int flags = ::fcntl(dup, F_GETFL);
  if (flags < 0 || ::fcntl(dup, F_SETFL, flags | O_NONBLOCK) < 0) {
    // errno is saved first, because close() may overwrite it.
    int e = errno;
    ::close(dup);
    return Fail(Errno(e, "fcntl"));
  }
  boost::system::error_code ec;
  asio::posix::stream_descriptor d(ex);
  // Once assigned, d owns the duplicate and closes it on destruction. On failure nothing owns it,
  // so it is closed by hand.
  d.assign(dup, ec);
  if (ec) {
    ::close(dup);
    return Fail(Error::FromCode(ec));
  }
  return d;
}

// Moves src to dst through a pipe until src ends. The connections are held
// so that their sockets outlive the loop.
asio::awaitable<Result<SpliceOutcome>> SpliceLoop(Context ctx, std::shared_ptr<net::Connection> src,
                                                  std::shared_ptr<net::Connection> dst,
                                                  std::shared_ptr<buf::ActivityUpdater> timer,
                                                  std::shared_ptr<stats::Counter> read_counter,
                                                  std::shared_ptr<stats::Counter> write_counter) {
  constexpr std::size_t kChunk = 1 << 16;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

  const int sfd = src->native_handle();
  const int dfd = dst->native_handle();
  // Unsupported, rather than a failure, lets the caller fall back to the buffer copy; the same
  // holds when the pipe cannot be made.
  if (sfd < 0 || dfd < 0) co_return SpliceOutcome::Unsupported;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return SpliceOutcome::Unsupported;
  Fd pipe_r(fds[0]);
  Fd pipe_w(fds[1]);
  // Both watches live on this task's own loop, whichever loops own the
  // sockets.
  auto ex = co_await asio::this_coro::executor;
  auto src_wait = Watch(ex, sfd);
  if (!src_wait) co_return Fail(std::move(src_wait.error()));
  auto dst_wait = Watch(ex, dfd);
  if (!dst_wait) co_return Fail(std::move(dst_wait.error()));
  errors::LogDebug(ctx, "CopyRawConn splice");

  bool moved = false;
  for (;;) {
    // Moves at most 65536 bytes (1 << 16) per call. SPLICE_F_NONBLOCK makes a call with nothing
    // ready return EAGAIN instead of blocking.
    ssize_t n = ::splice(sfd, nullptr, pipe_w.get(), nullptr, kChunk, kFlags);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        auto [ec] = co_await src_wait->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
        if (ec) co_return Fail(Error::FromCode(ec));
        continue;
      }
      // EINVAL or ENOSYS is read as "cannot splice these descriptors" only before the first byte
      // moves, so that the buffer copy can still start from the beginning. After that, they are
      // failures.
      if (!moved && (e == EINVAL || e == ENOSYS)) co_return SpliceOutcome::Unsupported;
      co_return Fail(Errno(e, "splice from socket"));
    }
    // Zero from the source socket is end of stream; the pipe is empty here because the inner loop
    // drains it fully.
    if (n == 0) co_return SpliceOutcome::Done;
    moved = true;
    if (read_counter) read_counter->Add(n);
    if (timer) timer->Update();

    // The inner loop drains exactly what was just moved, so the pipe never holds more than one
    // chunk. For example, n = 65536 might leave as 40000 and then 25536.
    std::size_t in_pipe = static_cast<std::size_t>(n);
    while (in_pipe > 0) {
      ssize_t m = ::splice(pipe_r.get(), nullptr, dfd, nullptr, in_pipe, kFlags);
      if (m < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
          auto [ec] = co_await dst_wait->async_wait(asio::posix::stream_descriptor::wait_write, kTuple);
          if (ec) co_return Fail(Error::FromCode(ec));
          continue;
        }
        co_return Fail(Errno(e, "splice to socket"));
      }
      // Zero bytes taken while data remains in the pipe is reported as a broken pipe rather than
      // retried forever.
      if (m == 0) co_return Fail(Errno(EPIPE, "splice to socket"));
      in_pipe -= static_cast<std::size_t>(m);
      if (write_counter) write_counter->Add(m);
      if (timer) timer->Update();
    }
  }
}

#endif

}  // namespace

asio::awaitable<Status> CopyRawToRaw(Context ctx, std::shared_ptr<net::Connection> src,
                                     std::shared_ptr<net::Connection> dst,
                                     std::shared_ptr<buf::ActivityUpdater> timer) {
#ifdef __linux__
  // A PROXY-protocol wrapper on the reading side may still hold bytes that
  // followed its header, so only a bare socket is read from below.
  if (SpliceEnabled() && IsSocketKind(PeelStat(src.get())->kind()) && IsRAWTransportWithoutSecurity(*dst)) {
    RawConn from = UnwrapRawConn(src);
    RawConn to = UnwrapRawConn(dst);
    // The read counter comes from the source's wrapper and the write counter from the
    // destination's, so each counts its own side of the transfer.
    auto spliced = co_await SpliceLoop(ctx, from.conn, to.conn, timer, from.read_counter, to.write_counter);
    if (!spliced) co_return Fail(std::move(spliced.error()));
    // On Unsupported nothing has been spliced yet, so control falls through to the buffer copy,
    // which starts at the beginning.
    if (*spliced == SpliceOutcome::Done) co_return Status{};
  }
#endif
  // The buffered path reads src and writes dst through their outermost layers, rather than the
  // peeled sockets the splice uses.
  std::vector<buf::CopyOption> options;
  if (timer) options.push_back(buf::UpdateActivity(*timer));
  auto reader = buf::NewReader(src);
  auto writer = buf::NewWriter(dst);
  auto copied = co_await buf::Copy(*reader, *writer, std::move(options));
  if (!copied) co_return Fail(std::move(copied.error().error));
  co_return Status{};
}

}  // namespace ze::proxy
