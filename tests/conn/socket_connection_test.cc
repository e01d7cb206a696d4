/*
 * Tests the Connection that internet::NewUnixConnection returns. It checks that Beast's HTTP code
 * can use it as an Asio stream, that a readiness wait still sees data that is already buffered,
 * and that a read deadline ends reads and waits but leaves writes alone and can be lifted. It also
 * checks that a caller's own cancellation works under a deadline, and that a Close from another
 * thread ends a pending read. Each test builds a Pair on one io_context and runs each coroutine to
 * completion with RunAsync.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/buf/io.h"
#include "support/run.h"
#include "transport/internet/socket_connection.h"

namespace ze {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::RunAsync;
using Clock = net::Connection::Clock;
// Makes operations return (error_code, result) tuples instead of throwing, so tests can compare
// the error codes, such as timed_out.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Two connected Connections: bytes written on a are read on b, and the other way round.
struct Pair {
  explicit Pair(asio::io_context& io) {
    asio::local::stream_protocol::socket x(io), y(io);
    asio::local::connect_pair(x, y);
    a = internet::NewUnixConnection(std::move(x));
    b = internet::NewUnixConnection(std::move(y));
  }
  std::shared_ptr<net::Connection> a, b;
};

// Library code written against Asio streams (here Beast's HTTP) runs over
// a Connection unchanged.
TEST(SocketConnection, IsAnAsioStreamForLibraries) {
  asio::io_context io;
  Pair p(io);
  http::request<http::string_body> req{http::verb::post, "/x", 11};
  req.body() = "payload";
  req.prepare_payload();
  // Passing *p.a straight to Beast compiles only if Connection meets Asio's async stream
  // requirements.
  auto [wec, wn] = RunAsync(io, http::async_write(*p.a, req, kTuple));
  ASSERT_FALSE(wec) << wec.message();
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> got;
  auto [rec, rn] = RunAsync(io, http::async_read(*p.b, buffer, got, kTuple));
  ASSERT_FALSE(rec) << rec.message();
  EXPECT_EQ(got.target(), "/x");
  EXPECT_EQ(got.body(), "payload");
}

// Readers wait for readiness before they take a buffer. Data that arrived
// before the wait (or between a read and the next wait) must still wake it,
// and a wait honours the read deadline.
TEST(SocketConnection, ReadinessWaitSeesDataThatAlreadyArrived) {
  asio::io_context io;
  Pair p(io);
  auto reader = buf::NewReader(p.b);
  for (const std::string msg : {"first", "second", "third"}) {
    auto [wec, wn] = RunAsync(io, asio::async_write(*p.a, asio::buffer(msg), kTuple));
    ASSERT_FALSE(wec);
    auto r = RunAsync(io, reader->ReadMultiBuffer());
    ASSERT_FALSE(r.err) << r.err->String();
    // Each short message written before the read arrives as exactly one buffer holding that
    // message.
    ASSERT_EQ(r.mb.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.mb[0].Bytes().data()), r.mb[0].Bytes().size()), msg);
  }
  // Two writes before one wait: one wait, then everything.
  for (const std::string msg : {"ab", "cd"}) {
    auto [wec, wn] = RunAsync(io, asio::async_write(*p.a, asio::buffer(msg), kTuple));
    ASSERT_FALSE(wec);
  }
  // Both "ab" and "cd" are already pending when the reader waits, so one read returns all 4 bytes.
  auto r = RunAsync(io, reader->ReadMultiBuffer());
  EXPECT_EQ(r.mb.Len(), 4);

  // Nothing is pending, so the wait can end only when the 5 ms deadline passes, and it reports
  // timed_out.
  p.b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(5));
  auto [ec, n] = RunAsync(io, p.b->async_wait_readable(kTuple));
  EXPECT_EQ(ec, asio::error::timed_out);
}

TEST(SocketConnection, ReadDeadlineEndsOnlyTheReadAndCanBeLifted) {
  asio::io_context io;
  Pair p(io);
  char byte;
  p.b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(5));
  auto [ec, n] = RunAsync(io, p.b->async_read_some(asio::buffer(&byte, 1), kTuple));
  EXPECT_EQ(ec, asio::error::timed_out);
  // Past the deadline, reads fail at once.
  auto [ec2, n2] = RunAsync(io, p.b->async_read_some(asio::buffer(&byte, 1), kTuple));
  EXPECT_EQ(ec2, asio::error::timed_out);
  // Writes in the other direction are untouched by a read deadline.
  std::string hi = "hi";
  auto [wec, wn] = RunAsync(io, p.b->async_write_some(asio::buffer(hi), kTuple));
  EXPECT_FALSE(wec);
  // time_point::max() lifts the deadline, so the next read waits for the "x" byte instead of
  // failing.
  p.b->SetReadDeadline(Clock::time_point::max());
  std::string x = "x";
  auto [xec, xn] = RunAsync(io, asio::async_write(*p.a, asio::buffer(x), kTuple));
  ASSERT_FALSE(xec);
  auto [ec3, n3] = RunAsync(io, p.b->async_read_some(asio::buffer(&byte, 1), kTuple));
  EXPECT_FALSE(ec3);
  EXPECT_EQ(byte, 'x');
}

TEST(SocketConnection, CallersOwnCancellationStillWorksUnderADeadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Pair p(io);
  // The one-hour deadline is far beyond the 5 ms timer, so only the select's cancellation can end
  // the read.
  p.b->SetReadDeadline(Clock::now() + std::chrono::hours(1));
  char byte;
  auto which = RunAsync(io, [](std::shared_ptr<net::Connection> c, char* out) -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    auto r = co_await (c->async_read_some(asio::buffer(out, 1), kTuple) || t.async_wait(kTuple));
    // Index 0 means the read finished first, and index 1 means the timer did.
    co_return r.index();
  }(p.b, &byte));
  EXPECT_EQ(which, 1u) << "the select's timer wins and the read is cancelled";
}

TEST(SocketConnection, CloseFromAnotherThreadEndsAPendingRead) {
  asio::io_context io;
  Pair p(io);
  char byte;
  // The thread sleeps 5 ms so that the read is normally pending before Close. It captures its own
  // shared_ptr copy, so the connection outlives the thread.
  std::thread closer([c = p.b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)c->Close();
  });
  auto [ec, n] = RunAsync(io, p.b->async_read_some(asio::buffer(&byte, 1), kTuple));
  closer.join();
  // Any error is accepted, because the exact code after a close is not pinned down here.
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace ze
