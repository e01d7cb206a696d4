/*
 * Tests the runtime primitives: Context values and cancel scopes, the Notifier and DoneEvent
 * signals, AsyncMutex, WorkerPool threads and task::Spawn's exception logging. Most tests run
 * coroutines on one io_context and use poll, run and restart to control how far they get. kTuple
 * makes awaited operations hand back their error code in a tuple instead of throwing, so cancelled
 * or failed waits can be inspected.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/context/context.h"
#include "common/context/scope.h"
#include "common/runtime/worker_pool.h"
#include "common/signal/async_mutex.h"
#include "common/signal/done.h"
#include "common/signal/notifier.h"
#include "common/task/spawn.h"
#include "support/log_capture.h"

namespace ze {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
// Completion token giving results as a tuple that starts with the error code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Waiting long enough that only a missing wake-up could make it expire.
constexpr auto kNever = std::chrono::hours(1);

TEST(Context, ValuesShadowAndParentsStayUnchanged) {
  static constexpr ContextKey<int> kA{"a"};
  static constexpr ContextKey<std::string> kB{"b"};
  Context root;
  // With returns a new context and leaves the one it was called on unchanged.
  Context one = root.With(kA, 1);
  // The later With(kA, 2) shadows the 1 only in two; one still sees 1.
  Context two = one.With(kB, std::string("x")).With(kA, 2);
  EXPECT_EQ(root.Get(kA), nullptr);
  EXPECT_EQ(*one.Get(kA), 1);
  EXPECT_EQ(*two.Get(kA), 2);
  EXPECT_EQ(*two.Get(kB), "x");
  EXPECT_EQ(one.Get(kB), nullptr);
}

TEST(Context, CancellingAParentCancelsChildrenAndRunsCallbacksOnce) {
  auto [parent_ctx, parent] = Context().WithCancel();
  auto [child_ctx, child] = parent_ctx.WithCancel();
  std::vector<std::string> order;
  child->OnClose([&] { order.push_back("child-1"); });
  child->OnClose([&] { order.push_back("child-2"); });
  // OnClose returns an id, and a callback removed through it never runs.
  std::uint64_t removed = child->OnClose([&] { order.push_back("removed"); });
  child->RemoveOnClose(removed);

  parent->Cancel();
  // A second Cancel has no effect: each callback runs only once.
  parent->Cancel();
  EXPECT_TRUE(child_ctx.IsCancelled());
  EXPECT_TRUE(child->Done().IsDone());
  // Newest first: what was opened last is closed first.
  EXPECT_EQ(order, (std::vector<std::string>{"child-2", "child-1"}));

  bool ran = false;
  child->OnClose([&] { ran = true; });
  EXPECT_TRUE(ran) << "a callback registered after cancellation runs at once";
}

TEST(Context, FinishedChildrenDoNotAccumulateInTheParent) {
  auto [parent_ctx, parent] = Context().WithCancel();
  // Each of the 1000 children is cancelled right after it is created.
  for (int i = 0; i < 1000; ++i) {
    auto [c, child] = parent_ctx.WithCancel();
    child->Cancel();
  }
  // If dead children had left callbacks behind, cancelling would still be
  // correct but the parent would have grown; observe it through a weak ref.
  std::weak_ptr<CancelScope> weak;
  {
    auto [c, child] = parent_ctx.WithCancel();
    weak = child;
    child->Cancel();
  }
  // Once the child scope is cancelled and its last handle is gone, nothing else keeps it alive,
  // not even the parent.
  EXPECT_TRUE(weak.expired());
  parent->Cancel();
}

TEST(Notifier, SignalIsKeptUntilConsumedAndCoalesced) {
  asio::io_context io;
  signal::Notifier n;
  n.Signal();
  n.Signal();  // coalesces with the first
  int woke = 0;
  bool second_timed_out = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The stored signal makes the first wait finish at once.
        auto [ec] = co_await n.AsyncWait(kTuple);
        EXPECT_FALSE(ec);
        ++woke;
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        // The signal was consumed, so the 20 ms timer wins the race and the result index is 1.
        auto r = co_await (n.AsyncWait(kTuple) || t.async_wait(kTuple));
        second_timed_out = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(second_timed_out);
}

TEST(Notifier, CancelledWaitLeavesNoWaiterBehind) {
  asio::io_context io;
  signal::Notifier n;
  std::vector<int> events;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(1));
        // The timer wins; the wait is cancelled through the || operator.
        auto r = co_await (n.AsyncWait(kTuple) || t.async_wait(kTuple));
        events.push_back(static_cast<int>(r.index()));
        // The signal now must go to a pending slot, not to the dead waiter.
        n.Signal();
        auto [ec] = co_await n.AsyncWait(kTuple);
        // An error on the second wait would record -1 instead of 2.
        events.push_back(ec ? -1 : 2);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<int>{1, 2}));
}

TEST(Notifier, WakesAWaiterOfAnotherThread) {
  // One worker thread running its own io_context.
  runtime::WorkerPool pool(1);
  signal::Notifier n;
  std::promise<std::thread::id> woke_on;
  auto& io = pool.At(0);
  std::promise<void> waiting;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The posted handler runs only after the coroutine suspends in AsyncWait, so the main
        // thread signals a registered waiter.
        asio::post(io, [&] { waiting.set_value(); });
        auto [ec] = co_await n.AsyncWait(kTuple);
        EXPECT_FALSE(ec);
        woke_on.set_value(std::this_thread::get_id());
      },
      asio::detached);
  waiting.get_future().wait();
  // Signalled from the main thread while the waiter sits on the worker.
  n.Signal();
  auto id = woke_on.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id()) << "resumed on its own worker, not inline";
}

TEST(DoneEvent, WakesEveryWaiterAndLaterWaitsCompleteAtOnce) {
  asio::io_context io;
  signal::DoneEvent done;
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec] = co_await done.AsyncWait(kTuple);
          if (!ec) ++woke;
        },
        asio::detached);
  }
  // poll runs the three coroutines until they suspend in AsyncWait.
  io.poll();
  EXPECT_EQ(woke, 0);
  // Close returns true only for the call that actually closes the event.
  EXPECT_TRUE(done.Close());
  EXPECT_FALSE(done.Close());
  io.restart();
  io.poll();
  EXPECT_EQ(woke, 3);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await done.AsyncWait(kTuple);
        if (!ec) ++woke;
      },
      asio::detached);
  io.restart();
  // A wait that starts after Close finishes without any new signal.
  io.run();
  EXPECT_EQ(woke, 4);
}

TEST(AsyncMutex, HandsOverInArrivalOrderAndSurvivesCancelledWaiters) {
  asio::io_context io;
  signal::AsyncMutex mu;
  std::vector<int> order;
  // The lock is held before any locker starts, so every locker has to queue.
  ASSERT_TRUE(mu.TryLock());
  auto locker = [&](int id) -> asio::awaitable<void> {
    auto [ec] = co_await mu.AsyncLock(kTuple);
    if (ec) co_return;
    // The lock scope releases the mutex when the coroutine ends, letting the next waiter in.
    signal::AsyncMutexLock lock(mu);
    order.push_back(id);
    asio::steady_timer t(io, std::chrono::milliseconds(1));
    co_await t.async_wait(kTuple);
  };
  asio::co_spawn(io, locker(1), asio::detached);
  // This waiter gives up before it gets the lock.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(1));
        auto r = co_await (mu.AsyncLock(kTuple) || t.async_wait(kTuple));
        // Had the waiter that gives up got the lock, it would release it and record 99; the
        // expected order shows that it never does.
        if (r.index() == 0) {
          mu.Unlock();
          order.push_back(99);
        }
      },
      asio::detached);
  asio::co_spawn(io, locker(3), asio::detached);
  io.poll();
  // The test's own hold on the lock ends after 10 ms, well after the 1 ms timer of the waiter that
  // gives up has fired.
  asio::steady_timer release(io, std::chrono::milliseconds(10));
  release.async_wait([&](error_code) { mu.Unlock(); });
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(mu.TryLock()) << "the lock ends up free";
  mu.Unlock();
}

TEST(WorkerPool, RunsOneLoopPerThreadRoundRobin) {
  runtime::WorkerPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::promise<void>> done(6);
  for (int i = 0; i < 6; ++i) {
    // Next hands out loops round-robin, so six posts over three loops reach all three threads.
    asio::post(pool.Next(), [&, i] {
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      }
      done[i].set_value();
    });
  }
  for (auto& d : done) d.get_future().wait();
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Spawn, EscapedExceptionsAreLoggedNotLost) {
  testing::LogCapture capture;
  asio::io_context io;
  bool after = false;
  // Spawn takes an executor, a coroutine, a task name and a callback; the callback still runs when
  // the coroutine throws.
  task::Spawn(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "probe", [&] { after = true; });
  io.run();
  EXPECT_TRUE(after);
  EXPECT_TRUE(capture.Contains("task probe ended with an exception: boom"));
}

}  // namespace
}  // namespace ze
