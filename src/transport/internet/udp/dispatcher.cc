/*
 * Sends UDP payloads through one routed link that is made on first use and shared by later calls
 * to the same dispatcher. GetInboundRay serializes making that link, reuses the current entry
 * while it is open, and otherwise dispatches a new link, arms an inactivity timer that terminates
 * the entry, and spawns a reader that passes each response buffer to the callback. Every teardown
 * path sets the entry's timer timeout to zero instead of terminating the entry directly, and
 * RemoveRay marks the dispatcher closed so no new link is made.
 */
#include "common/task/tokens.h"
#include "transport/internet/udp/dispatcher.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/context/scope.h"
#include "common/signal/activity_timer.h"
#include "common/task/spawn.h"

namespace ze::internet::udp {

namespace asio = boost::asio;

struct Dispatcher::Entry {
  Entry(buf::Link l, Context c, std::shared_ptr<CancelScope> s)
      : link(std::move(l)), ctx(std::move(c)), scope(std::move(s)) {}

  // Runs once, when the activity timer expires.
  void Terminate() {
    // The exchange makes a second call fatal instead of cancelling twice; the flag also stops
    // GetInboundRay from reusing this entry.
    if (closed.exchange(true, std::memory_order_acq_rel)) Fatal("terminate called more than once");
    scope->Cancel();
    link.reader->Interrupt();
    link.writer->Interrupt();
  }

  buf::Link link;
  Context ctx;
  std::shared_ptr<CancelScope> scope;
  std::shared_ptr<signal::ActivityTimer> timer;
  std::atomic<bool> closed{false};
};

namespace {

asio::awaitable<void> HandleInput(std::shared_ptr<Dispatcher::Entry> e, net::Destination dest,
                                  Dispatcher::Callback callback, std::function<void()> call_close) {
  // Buffers without their own UDP origin are reported with the last origin seen, starting from the
  // dispatch destination.
  net::Destination source = std::move(dest);
  while (!e->ctx.IsCancelled()) {
    auto reader = e->link.reader;
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    // Any non-empty read counts as activity and pushes back the idle timeout.
    if (!r.mb.empty()) e->timer->Update();
    for (auto& b : r.mb) {
      if (b.is_none()) continue;
      if (const net::Destination* from = b.UDP()) source = *from;
      Packet p{std::move(b), source, {}};
      co_await callback(std::move(p));
    }
    // The error is checked only after the batch is delivered, so data read together with it still
    // reaches the callback; EOF is a normal end and is not logged.
    if (r.err) {
      if (!errors::IsEOF(*r.err)) errors::LogInfoInner(e->ctx, *r.err, "failed to handle UDP input");
      break;
    }
  }
  // When reading stops, the entry is torn down through its timer, and then call_close runs if one
  // was given.
  e->timer->SetTimeout(std::chrono::nanoseconds(0));
  if (call_close) call_close();
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<routing::Dispatcher> dispatcher, Callback callback,
                       std::function<void()> call_close, std::chrono::nanoseconds idle_timeout)
    : dispatcher_(std::move(dispatcher)),
      callback_(std::move(callback)),
      call_close_(std::move(call_close)),
      idle_timeout_(idle_timeout) {}

Dispatcher::~Dispatcher() { RemoveRay(); }

void Dispatcher::RemoveRay() {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    // closed_ is set under mu_, so a GetInboundRay making a link either sees it here or at its
    // second check.
    closed_ = true;
    e = conn_;
  }
  if (e && e->timer) e->timer->SetTimeout(std::chrono::nanoseconds(0));
}

asio::awaitable<Result<std::shared_ptr<Dispatcher::Entry>>> Dispatcher::GetInboundRay(Context ctx,
                                                                                    net::Destination dest) {
  // establish_ makes concurrent first sends build one link, not several; kTuple reports
  // cancellation as an error code.
  auto [lock_ec] = co_await establish_.AsyncLock(kTuple);
  if (lock_ec) co_return Fail(errors::New("cancelled while waiting for the link to ", dest.String()));
  signal::AsyncMutexLock guard(establish_);

  std::shared_ptr<Entry> current;
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    // A terminated entry is ignored, so a new link is built in its place.
    if (conn_ && !conn_->closed.load(std::memory_order_acquire)) current = conn_;
  }
  if (closed) co_return Fail(errors::New("dispatcher is closed"));
  if (current) co_return current;

  errors::LogInfo(ctx, "establishing new connection for ", dest.String());
  // Entry::Terminate cancels this child scope; a failed dispatch cancels it at once.
  auto [link_ctx, scope] = ctx.WithCancel();
  auto link = co_await dispatcher_->Dispatch(link_ctx, dest);
  if (!link) {
    scope->Cancel();
    co_return Fail(errors::New("failed to dispatch request to ", dest.String()).Base(link.error()));
  }
  auto e = std::make_shared<Entry>(std::move(*link), link_ctx, scope);
  auto ex = co_await asio::this_coro::executor;
  // The timer holds only a weak pointer, so it does not keep the entry alive, and it does nothing
  // once the entry is gone.
  std::weak_ptr<Entry> weak = e;
  e->timer = signal::ActivityTimer::CancelAfterInactivity(
      ex,
      [weak] {
        if (auto entry = weak.lock()) entry->Terminate();
      },
      idle_timeout_);
  {
    std::lock_guard lk(mu_);
    // closed_ is read again because mu_ is not held across the awaits above.
    closed = closed_;
    if (!closed) conn_ = e;
  }
  if (closed) {
    // RemoveRay ran while the link was being made.
    e->timer->SetTimeout(std::chrono::nanoseconds(0));
    co_return Fail(errors::New("dispatcher is closed"));
  }
  // The reader starts only after the entry is published in conn_.
  task::Spawn(ex, HandleInput(e, dest, callback_, call_close_), "UDP response reader");
  co_return e;
}

asio::awaitable<void> Dispatcher::Dispatch(Context ctx, net::Destination dest, buf::Buffer payload) {
  errors::LogDebug(ctx, "dispatch request to: ", dest.String());
  auto entry = co_await GetInboundRay(ctx, dest);
  if (!entry) {
    errors::LogInfoInner(ctx, entry.error(), "failed to get inbound");
    co_return;
  }
  std::shared_ptr<Entry> e = std::move(*entry);
  buf::MultiBuffer mb;
  mb.push_back(std::move(payload));
  auto writer = e->link.writer;
  auto written = co_await writer->WriteMultiBuffer(std::move(mb));
  if (!written) {
    errors::LogInfoInner(ctx, written.error(), "failed to write first UDP payload");
    // A failed write tears the link down, so once it is terminated a later call builds a new one.
    e->timer->SetTimeout(std::chrono::nanoseconds(0));
  }
}

}  // namespace ze::internet::udp
