#include "proxy/relay.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/context/scope.h"
#include "common/platform/env.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/signal/notifier.h"
#include "common/task/spawn.h"
#include "common/task/tokens.h"
#include "features/stats/stats.h"

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace ze::proxy {

namespace asio = boost::asio;

namespace {

net::Connection* PeelStat(net::Connection* c) {
  while (c->kind() == "stat" && c->inner() != nullptr) c = c->inner();
  return c;
}

bool IsTcp(const buf::SpliceEnd& e) { return e && e.conn->kind() == "tcp"; }

}  // namespace

bool IsRAWTransportWithoutSecurity(net::Connection& conn) {
  std::string_view kind = PeelStat(&conn)->kind();
  return kind == "tcp" || kind == "unix" || kind == "proxyprotocol";
}

bool SpliceEnabledFrom(const std::optional<std::string>& value) {
  return !value || *value == "auto" || *value == "enable";
}

bool SpliceEnabled() {
  static const bool enabled = SpliceEnabledFrom(platform::LookupEnv("zirn.buf.splice"));
  return enabled;
}

namespace {

using CopyResult = std::expected<void, buf::CopyError>;

CopyResult ReadFailed(Error e) { return std::unexpected(buf::CopyError{std::move(e), false}); }
CopyResult WriteFailed(Error e) { return std::unexpected(buf::CopyError{std::move(e), true}); }

// What both directions share. The uplink runs as a task of its own, the
// downlink in the relay's own frame: a relayed connection keeps two copy
// frames, not a group of tasks around them.
struct RelayState {
  Context ctx;
  RelayEnds ends;
  std::shared_ptr<CancelScope> scope;
  std::shared_ptr<signal::ActivityTimer> timer;
  // Set by the request's task when it ends; both run on the relay's loop.
  std::optional<Status> uplink;
  signal::Notifier changed;
};

// Session records may forbid joining the sockets (a protocol that still
// frames the stream); no record forbids nothing.
bool SpliceAllowed(const Context& ctx) {
  if (!SpliceEnabled()) return false;
  auto allows = [](int v) { return v == 0 || v == session::kSpliceNow; };
  if (auto in = session::InboundFromContext(ctx); in && !allows(in->can_splice_copy)) return false;
  auto outbounds = session::OutboundsFromContext(ctx);
  if (!outbounds.empty() && !allows(outbounds.back()->can_splice_copy)) return false;
  return true;
}

#ifdef __linux__

class PipeFds {
 public:
  PipeFds() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeFds() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  PipeFds(const PipeFds&) = delete;
  PipeFds& operator=(const PipeFds&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }

 private:
  int fds_[2];
};

// Unlike the socket writes, which ask not to be signalled, a splice into a
// socket whose peer has gone raises SIGPIPE, which would end the process.
// Blocked on the splicing thread, it stays pending and the call fails with
// EPIPE like any write.
void BlockSigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  blocked = ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

Error Errno(int e, const char* what) {
  return errors::New(what).Base(Error::FromCode(std::error_code(e, std::system_category())));
}

// Moves src to dst through a pipe inside the kernel until src ends. Every
// wait is the sockets' own (their loop's registration, ended by their
// close), and every splice uses the descriptor the socket holds at that
// moment: a closed connection ends the loop instead of leaving it on a
// number the system may have given to another socket. The caller's reader
// and writer keep both connections alive meanwhile.
asio::awaitable<CopyResult> Splice(buf::SpliceEnd src, buf::SpliceEnd dst, RelayState& s) {
  constexpr std::size_t kChunk = 1 << 16;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  BlockSigpipe();
  PipeFds pipe;
  if (!pipe.ok()) co_return ReadFailed(Errno(errno, "pipe"));
  for (;;) {
    const int sfd = src.conn->native_handle();
    if (sfd < 0) co_return ReadFailed(errors::ClosedPipe());
    ssize_t n = ::splice(sfd, nullptr, pipe.w(), nullptr, kChunk, kFlags);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN) co_return ReadFailed(Errno(e, "splice from socket"));
      auto [ec, unused] = co_await src.conn->async_wait_readable(kTuple);
      if (ec) co_return ReadFailed(buf::FromAsio(ec));
      continue;
    }
    if (n == 0) co_return CopyResult{};
    if (src.counter != nullptr) src.counter->Add(n);
    s.timer->Update();
    std::size_t in_pipe = static_cast<std::size_t>(n);
    while (in_pipe > 0) {
      const int dfd = dst.conn->native_handle();
      if (dfd < 0) co_return WriteFailed(errors::ClosedPipe());
      ssize_t m = ::splice(pipe.r(), nullptr, dfd, nullptr, in_pipe, kFlags);
      if (m < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN) co_return WriteFailed(Errno(e, "splice to socket"));
        auto [ec, unused] = co_await dst.conn->async_wait_writable(kTuple);
        if (ec) co_return WriteFailed(buf::FromAsio(ec));
        continue;
      }
      in_pipe -= static_cast<std::size_t>(m);
      if (dst.counter != nullptr) dst.counter->Add(m);
      s.timer->Update();
    }
  }
}

#endif

// Copies one direction until its reader ends. A direction that turns out
// to be a bulk transfer between two bare TCP sockets continues inside the
// kernel; short exchanges never pay for the pipe that takes. `s` outlives
// the copy: the relay's frame or the request task's completion holds it.
asio::awaitable<CopyResult> Pump(std::shared_ptr<buf::Reader> reader, std::shared_ptr<buf::Writer> writer,
                                 RelayState& s) {
  for (;;) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    if (!r.mb.IsEmpty()) {
      s.timer->Update();
      const bool bulk = r.mb.Len() >= buf::kSize;
      auto st = co_await writer->WriteMultiBuffer(std::move(r.mb));
      if (!st) co_return WriteFailed(std::move(st.error()));
#ifdef __linux__
      // Asked at each bulk transfer, not once: a protocol that frames the
      // start of a stream (Vision) allows joining the sockets only later.
      if (bulk && !r.err && SpliceAllowed(s.ctx)) {
        buf::SpliceEnd src = reader->SpliceSource();
        buf::SpliceEnd dst = writer->SpliceSink();
        if (IsTcp(src) && IsTcp(dst)) {
          errors::LogDebug(s.ctx, "relay goes on by splice");
          co_return co_await Splice(src, dst, s);
        }
      }
#endif
    }
    if (r.err) {
      if (errors::IsEOF(*r.err)) co_return CopyResult{};
      co_return ReadFailed(std::move(*r.err));
    }
  }
}

}  // namespace

namespace {

asio::awaitable<Result<RelayEnds>> Ready(RelayEnds ends) { co_return ends; }

std::optional<Error> Take(RelayState& s, Result<RelayEnds> opened) {
  if (!opened) return std::move(opened.error());
  s.ends = std::move(*opened);
  return std::nullopt;
}

}  // namespace

asio::awaitable<Status> Relay(Context ctx, RelayEnds ends) { return Relay(std::move(ctx), Ready(std::move(ends))); }

asio::awaitable<Status> Relay(Context ctx, asio::awaitable<Result<RelayEnds>> open) {
  auto s = std::make_shared<RelayState>();
  // Taken straight into the shared state: a relaying connection keeps this
  // frame for hours, and a local of the opening's result would stay in it.
  if (auto failed = Take(*s, co_await std::move(open))) co_return Fail(std::move(*failed));
  auto ex = co_await asio::this_coro::executor;
  const policy::Timeout& timeouts = s->ends.timeouts;
  s->ctx = ctx;

  std::shared_ptr<CancelScope> scope = s->ends.scope;
  if (!scope) {
    // Transports that carry many requests on one connection end it only by
    // idle time: the copies then must not stop with the session.
    Context base = ctx;
    if (session::TimeoutOnlyFromContext(ctx)) base = ctx.WithoutCancel();
    scope = base.WithCancel().second;
  }
  s->scope = scope;
  // Ending the relay closes the server's side (ending the downlink and any
  // write in progress) and stops the client's reads. What the callback
  // holds must not hold the scope, or neither would ever be freed.
  std::weak_ptr<RelayState> weak = s;
  scope->OnClose([server = s->ends.server, reader = s->ends.client.reader, on_end = s->ends.on_end, weak] {
    if (server) (void)server->Close();
    reader->Interrupt();
    if (on_end) on_end();
    if (auto state = weak.lock()) state->changed.Signal();
  });
  s->timer = signal::ActivityTimer::CancelAfterInactivity(
      ex, [scope = scope] { scope->Cancel(); }, timeouts.ConnectionIdle);

  // The request's copy runs as a task of its own; what follows its end runs
  // in its completion, so that the task keeps no frame beyond the copy's.
  asio::co_spawn(ex, Pump(s->ends.client.reader, s->ends.server_writer, *s),
                 [s](std::exception_ptr e, CopyResult copied) {
                   Status st;
                   if (e) {
                     task::ReportEscaped("relay", e);
                     st = Fail(errors::New("failed to process request").Base(errors::New("task ended with an exception")));
                   } else if (!copied) {
                     st = Fail(errors::New("failed to process request").Base(std::move(copied.error().error)));
                   } else {
                     s->timer->SetTimeout(s->ends.timeouts.DownlinkOnly);
                     // The client has said all it will: the server hears the
                     // end of the request and may still answer.
                     st = s->ends.server_writer->Close();
                   }
                   // A request cut off because the relay is ending has not failed.
                   if (!st && s->scope->IsCancelled()) st = Status{};
                   const bool failed = !st;
                   s->uplink = std::move(st);
                   // A failed request ends the response too.
                   if (failed) s->scope->Cancel();
                   s->changed.Signal();
                 });

  CopyResult down;
  if (!s->ends.ahead.IsEmpty()) {
    s->timer->Update();
    auto st = co_await s->ends.client.writer->WriteMultiBuffer(std::move(s->ends.ahead));
    if (!st) down = WriteFailed(std::move(st.error()));
  }
  if (down) down = co_await Pump(s->ends.server_reader, s->ends.client.writer, *s);

  // A failure that came after the relay began ending (an idle time-out, the
  // session's end, the request's failure) is how requests end, not a
  // failure of the response.
  std::optional<Error> failure;
  if (!down && !s->scope->IsCancelled()) {
    failure = errors::New("failed to process response").Base(std::move(down.error().error));
  }
  if (down) {
    s->timer->SetTimeout(timeouts.UplinkOnly);
    // The response is complete: the client hears its end, and the request
    // may go on until it ends or the one-way time-out passes.
    if (auto st = s->ends.client.writer->Close(); !st) failure = std::move(st.error());
    while (!failure) {
      if (s->uplink) break;
      if (s->scope->IsCancelled()) break;
      co_await s->changed.AsyncWait(kTuple);
    }
  }
  // The request's own failure explains the response's.
  if (s->uplink && !*s->uplink) failure = s->uplink->error();
  s->timer->SetTimeout(std::chrono::nanoseconds(0));
  scope->Cancel();
  if (failure) co_return Fail(errors::New("connection ends").Base(std::move(*failure)));
  co_return Status{};
}

}  // namespace ze::proxy
