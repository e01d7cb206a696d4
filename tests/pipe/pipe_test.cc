/*
 * Tests the in-memory pipe made by pipe::New and a few pieces built on asio coroutines, each
 * driven on a local io_context through RunAsync. The pipe cases cover close and interrupt,
 * back-pressure from the size limit, dropping overflow, timed reads, injected errors, options
 * taken from the buffer policy, and a two-thread transfer checked by SHA-256. The rest cover
 * ActivityTimer's inactivity deadline, task::Run's first-error and cancellation behaviour, and
 * cnc::Connection, which joins an uplink pipe writer and a downlink pipe reader into a connection
 * with read deadlines.
 */
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "common/cnc/connection.h"
#include "common/context/scope.h"
#include "common/runtime/worker_pool.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "features/policy/policy.h"
#include "support/run.h"
#include "transport/pipe/pipe.h"

namespace ze {
namespace {

namespace asio = boost::asio;
using buf::FromString;
using testing::RunAsync;
// as_tuple makes an awaited operation return its error code in a tuple instead of throwing, so a
// failed or cancelled wait does not raise.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After Close, data already written stays readable, new writes fail with closed_pipe, and a read
// after draining gives EOF.
TEST(Pipe, ClosedPipeDrainsThenEnds) {
  asio::io_context io;
  auto [r, w] = pipe::New();
  ASSERT_TRUE(RunAsync(io, w->WriteMultiBuffer(FromString("abc"))));
  ASSERT_TRUE(w->Close());
  auto late = RunAsync(io, w->WriteMultiBuffer(FromString("x")));
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), errors::io_errc::closed_pipe));
  auto first = RunAsync(io, r->ReadMultiBuffer());
  EXPECT_EQ(first.mb.String(), "abc");
  EXPECT_FALSE(first.err);
  auto second = RunAsync(io, r->ReadMultiBuffer());
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(errors::IsEOF(*second.err));
}

// Interrupt always drops buffered data. The reader sees EOF only if the writer had closed with
// nothing pending; in every other case it sees closed_pipe.
TEST(Pipe, InterruptDropsDataAndReadersSeeTheClosedPipe) {
  struct Case {
    const char* name;
    bool write_first;
    bool close_first;
    bool want_eof;
  };
  const Case cases[] = {
      {"closed with data", true, true, false},
      {"closed and drained", false, true, true},
      {"open with data", true, false, false},
      {"open and empty", false, false, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [r, w] = pipe::New();
    if (c.write_first) {
      ASSERT_TRUE(RunAsync(io, w->WriteMultiBuffer(FromString("abc"))));
    }
    if (c.close_first) {
      ASSERT_TRUE(w->Close());
    }
    r->Interrupt();
    EXPECT_EQ(w->Len(), 0) << c.name;
    auto res = RunAsync(io, r->ReadMultiBuffer());
    EXPECT_TRUE(res.mb.empty()) << c.name;
    ASSERT_TRUE(res.err) << c.name;
    EXPECT_EQ(errors::IsEOF(*res.err), c.want_eof) << c.name;
    // Each case gives exactly one of the two errors, never both.
    EXPECT_EQ(errors::Is(*res.err, errors::io_errc::closed_pipe), !c.want_eof) << c.name;
  }
}

// With a limit of 0, the first write passes because the limit is checked against the size buffered
// before appending. That leaves 4 bytes buffered, so the second write sees the pipe over its limit
// and waits.
TEST(Pipe, LimitIsCheckedBeforeAppending) {
  asio::io_context io;
  auto [r, w] = pipe::New(pipe::WithSizeLimit(0));
  int written = 0;
  asio::co_spawn(
      io,
      [&, w = w]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto st = co_await w->WriteMultiBuffer(FromString("data"));
          if (st) ++written;
        }
      },
      asio::detached);
  // poll runs only ready handlers, so the coroutine stays parked at the blocked second write
  // instead of the test hanging.
  io.poll();
  EXPECT_EQ(written, 1) << "the first write passes a 0 limit, the second waits";
  auto got = RunAsync(io, r->ReadMultiBuffer());
  EXPECT_EQ(got.mb.String(), "data");
  // restart is needed because poll left the io_context stopped once it ran out of ready work.
  io.restart();
  io.poll();
  EXPECT_EQ(written, 2) << "a read lets the writer go on";
}

TEST(Pipe, DiscardingPipeDropsOverflowSilently) {
  asio::io_context io;
  // With a 4-byte limit, "12345" goes in because the buffer was empty when checked. The next two
  // writes find 5 bytes buffered and are dropped, yet still report success.
  auto [r, w] = pipe::New(pipe::DiscardOverflow(pipe::WithSizeLimit(4)));
  for (const char* s : {"12345", "dropped", "dropped too"}) {
    EXPECT_TRUE(RunAsync(io, w->WriteMultiBuffer(FromString(s))));
  }
  EXPECT_EQ(RunAsync(io, r->ReadMultiBuffer()).mb.String(), "12345");
}

TEST(Pipe, TimedReadTimesOutOrReturnsData) {
  asio::io_context io;
  auto [r, w] = pipe::New();
  // Nothing is ever written, so the 5 ms limit passes and the read ends with an "IO timeout" error
  // and no data.
  auto empty = RunAsync(io, r->ReadMultiBufferTimeout(std::chrono::milliseconds(5)));
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->String(), "IO timeout");
  // The write arrives after about 2 ms, long before the one-hour limit, so the timed read returns
  // the data.
  asio::steady_timer later(io, std::chrono::milliseconds(2));
  later.async_wait([w = w, &io](boost::system::error_code) {
    asio::co_spawn(io, w->WriteMultiBuffer(FromString("in time")), asio::detached);
  });
  auto got = RunAsync(io, r->ReadMultiBufferTimeout(std::chrono::hours(1)));
  EXPECT_EQ(got.mb.String(), "in time");
}

TEST(Pipe, ReturnAnErrorReachesAWaitingReader) {
  asio::io_context io;
  auto [r, w] = pipe::New();
  asio::co_spawn(io, r->ReturnAnError(errors::New("handshake failed")), asio::detached);
  auto res = RunAsync(io, r->ReadMultiBuffer());
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Message(), "handshake failed");
  EXPECT_FALSE(r->Recover());
}

TEST(Pipe, OptionsFollowTheBufferPolicy) {
  EXPECT_EQ(pipe::OptionsFromContext(policy::ContextWithBufferPolicy(Context(), {-1})).limit, -1);
  EXPECT_EQ(pipe::OptionsFromContext(policy::ContextWithBufferPolicy(Context(), {4096})).limit, 4096);
  EXPECT_EQ(pipe::OptionsFromContext(Context()).limit, policy::DefaultBufferSize());
}

// 100 MB through a small pipe between two workers, checked by digest.
TEST(Pipe, CrossThreadStressKeepsEveryByteInOrder) {
  // Two workers, so the writer and the reader run on different threads.
  runtime::WorkerPool pool(2);
  // A 64 KiB limit against 100 MB makes the writer block and be woken many times across threads.
  auto [r, w] = pipe::New(pipe::WithSizeLimit(64 * 1024));
  // 100 << 20 is 104,857,600 bytes.
  constexpr std::int64_t kTotal = 100LL << 20;
  std::promise<std::string> sent_digest, got_digest;
  asio::co_spawn(
      pool.At(0),
      [](std::shared_ptr<pipe::Writer> w, std::promise<std::string>* out) -> asio::awaitable<void> {
        EVP_MD_CTX* sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        // A fixed-seed linear congruential generator makes the byte stream repeatable, so the two
        // digests compare both content and order.
        std::uint32_t x = 12345;
        for (std::int64_t sent = 0; sent < kTotal;) {
          buf::MultiBuffer mb;
          // Up to three buffers go in each MultiBuffer, so writes vary in both count and size.
          for (int i = 0; i < 3 && sent < kTotal; ++i) {
            buf::Buffer b = buf::Buffer::New();
            // Each buffer holds 1 to 8192 bytes, taken from the generator state and capped by what
            // remains, so the total is exactly kTotal.
            std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(1 + x % 8192, kTotal - sent));
            auto bytes = b.Extend(n);
            for (auto& c : bytes) {
              x = x * 1103515245 + 12345;
              c = static_cast<std::uint8_t>(x >> 16);
            }
            EVP_DigestUpdate(sha, bytes.data(), bytes.size());
            sent += n;
            mb.push_back(std::move(b));
          }
          auto st = co_await w->WriteMultiBuffer(std::move(mb));
          // The sender has already hashed these bytes, so a failed write leaves the digests
          // unequal.
          if (!st) break;
        }
        (void)w->Close();
        unsigned char d[32];
        EVP_DigestFinal_ex(sha, d, nullptr);
        EVP_MD_CTX_free(sha);
        out->set_value(std::string(reinterpret_cast<char*>(d), 32));
      }(w, &sent_digest),
      asio::detached);
  asio::co_spawn(
      pool.At(1),
      [](std::shared_ptr<pipe::Reader> r, std::promise<std::string>* out) -> asio::awaitable<void> {
        EVP_MD_CTX* sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        for (;;) {
          auto res = co_await r->ReadMultiBuffer();
          // Bytes returned together with an error are hashed first, so data that comes with the
          // final EOF is still counted.
          for (auto& b : res.mb) EVP_DigestUpdate(sha, b.Bytes().data(), b.Bytes().size());
          if (res.err) break;
        }
        unsigned char d[32];
        EVP_DigestFinal_ex(sha, d, nullptr);
        EVP_MD_CTX_free(sha);
        out->set_value(std::string(reinterpret_cast<char*>(d), 32));
      }(r, &got_digest),
      asio::detached);
  // Blocks the test thread until both coroutines have set their promises.
  EXPECT_EQ(sent_digest.get_future().get(), got_digest.get_future().get());
}

TEST(ActivityTimer, FiresAfterInactivityAndNotBefore) {
  asio::io_context io;
  using namespace std::chrono;
  auto start = steady_clock::now();
  steady_clock::time_point fired{};
  auto t = signal::ActivityTimer::CancelAfterInactivity(
      io.get_executor(), [&] { fired = steady_clock::now(); }, milliseconds(20));
  // Keep it busy for a while: it must not fire while updates keep coming.
  asio::steady_timer tick(io);
  int ticks = 0;
  // Each tick pushes the timer back and schedules the next tick 5 ms later, stopping after 10
  // ticks, which keeps the timer busy for about 50 ms.
  std::function<void(boost::system::error_code)> on_tick = [&](boost::system::error_code) {
    if (++ticks > 10) return;
    t->Update();
    tick.expires_after(milliseconds(5));
    tick.async_wait(on_tick);
  };
  on_tick({});
  // run returns only when no work is left, that is, after the ticks stop and the timer has fired.
  io.run();
  ASSERT_NE(fired, steady_clock::time_point{});
  // Updates ran for about 50 ms; the timer fires at least one interval
  // after the last of them (no upper bound: this machine may be slow).
  EXPECT_GE(fired - start, milliseconds(50 + 20));
  EXPECT_TRUE(t->finished());
}

TEST(ActivityTimer, ZeroTimeoutFiresAtOnceAndLaterCallsDoNothing) {
  asio::io_context io;
  int fired = 0;
  auto t = signal::ActivityTimer::CancelAfterInactivity(io.get_executor(), [&] { ++fired; },
                                                        std::chrono::hours(1));
  t->SetTimeout(std::chrono::seconds(0));
  // The count is already 1 before io.run, so a zero timeout runs the callback inside SetTimeout
  // itself.
  EXPECT_EQ(fired, 1);
  t->SetTimeout(std::chrono::milliseconds(1));
  t->SetTimeout(std::chrono::seconds(0));
  io.run();
  // Once fired, the timer stays finished: neither the short timeout nor another zero fires it
  // again.
  EXPECT_EQ(fired, 1);
}

TEST(TaskRun, ReturnsTheFirstErrorWithoutWaitingForTheRest) {
  asio::io_context io;
  auto slow_done = std::make_shared<bool>(false);
  std::vector<task::Task> tasks;
  tasks.push_back([](std::shared_ptr<bool> done) -> task::Task {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(kTuple);
    *done = true;
    co_return Status{};
  }(slow_done));
  tasks.push_back([]() -> task::Task { co_return Fail(errors::New("broken")); }());
  std::optional<Status> result;
  // Starts as true so the check below fails if the coroutine never records a value.
  bool slow_was_done = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await task::Run(Context(), std::move(tasks));
        // Read right after Run returns; the 50 ms task must still be pending at that point.
        slow_was_done = *slow_done;
      },
      asio::detached);
  // run keeps going until the abandoned slow task finishes as well, which is why its flag is set
  // by the end.
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Message(), "broken");
  EXPECT_FALSE(slow_was_done);
  EXPECT_TRUE(*slow_done) << "the other task was left to finish on its own";
}

TEST(TaskRun, SucceedsAfterAllAndStopsOnCancellation) {
  asio::io_context io;
  std::vector<task::Task> ok;
  for (int i = 0; i < 3; ++i) ok.push_back([]() -> task::Task { co_return Status{}; }());
  EXPECT_TRUE(RunAsync(io, task::Run(Context(), std::move(ok))));

  // WithCancel gives a child context and the scope that cancels it.
  auto [ctx, scope] = Context().WithCancel();
  std::vector<task::Task> forever;
  forever.push_back([]() -> task::Task {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await t.async_wait(kTuple);
    co_return Status{};
  }());
  asio::steady_timer cancel(io, std::chrono::milliseconds(1));
  // Cancelling after 1 ms, well before the 30 ms task ends, makes Run return "context canceled"
  // instead of waiting.
  cancel.async_wait([s = scope](boost::system::error_code) { s->Cancel(); });
  auto st = RunAsync(io, task::Run(ctx, std::move(forever)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
}

TEST(LinkConnection, ReadsWritesAndHonoursTheReadDeadline) {
  asio::io_context io;
  auto [up_r, up_w] = pipe::New();
  auto [down_r, down_w] = pipe::New();
  bool closed = false;
  // The connection writes into up_w and reads from down_r; the callback runs when the connection
  // is closed.
  auto conn = cnc::Connection::New(io.get_executor(),
                                   {up_w, down_r, false, [&]() -> Status {
                                      closed = true;
                                      return {};
                                    }});
  // Bytes written to the connection come out of the uplink pipe.
  std::string hello = "hello";
  auto [wec, wn] = RunAsync(io, conn->WriteSome(net::ConstBufferList::From(asio::buffer(hello))));
  EXPECT_FALSE(wec);
  EXPECT_EQ(wn, 5u);
  EXPECT_EQ(RunAsync(io, up_r->ReadMultiBuffer()).mb.String(), "hello");

  // Bytes of the downlink pipe are read through the connection.
  ASSERT_TRUE(RunAsync(io, down_w->WriteMultiBuffer(FromString("world"))));
  char out[3];
  // The 3-byte buffer takes "wor"; the rest of "world" stays for the next read.
  auto [rec, rn] = RunAsync(io, conn->ReadSome(net::MutableBufferList::From(asio::buffer(out))));
  EXPECT_EQ(std::string(out, rn), "wor");
  auto [rec2, rn2] = RunAsync(io, conn->ReadSome(net::MutableBufferList::From(asio::buffer(out))));
  EXPECT_EQ(std::string(out, rn2), "ld");

  // A deadline ends a read that waits for nothing.
  conn->SetReadDeadline(net::Connection::Clock::now() + std::chrono::milliseconds(5));
  // Nothing is buffered, so the read ends with timed_out once the 5 ms deadline passes.
  auto [tec, tn] = RunAsync(io, conn->ReadSome(net::MutableBufferList::From(asio::buffer(out))));
  EXPECT_EQ(tec, asio::error::timed_out);
  // Moving the deadline away lets the next read wait for data again.
  conn->SetReadDeadline(net::Connection::Clock::time_point::max());
  ASSERT_TRUE(RunAsync(io, down_w->WriteMultiBuffer(FromString("!"))));
  auto [ec3, n3] = RunAsync(io, conn->ReadSome(net::MutableBufferList::From(asio::buffer(out))));
  EXPECT_EQ(std::string(out, n3), "!");

  ASSERT_TRUE(conn->Close());
  // Close ran the callback given at construction.
  EXPECT_TRUE(closed);
  auto after = RunAsync(io, up_r->ReadMultiBuffer());
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(errors::IsEOF(*after.err)) << "closing closes the writer";
}

}  // namespace
}  // namespace ze
