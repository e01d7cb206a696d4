/*
 * Tests the statistics wrapper and the non-waiting reads and writes of TCP socket connections. One
 * test counts bytes through a wrapped FakeConnection. The other drives a real loopback pair with
 * TryReadSome and TryWriteSome, covering would_block, ordering behind a queued asynchronous write,
 * end of stream, an expired read deadline and a closed connection.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "support.h"
#include "support/fake_connection.h"
#include "support/run.h"
#include "transport/internet/socket_connection.h"
#include "transport/internet/stat.h"

namespace ze::internet {
namespace {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;
using testing::TestCounter;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ConnPtr Counted(ConnPtr c, std::shared_ptr<TestCounter> r, std::shared_ptr<TestCounter> w) {
  return stat::NewCounterConnection(std::move(c), std::move(r), std::move(w));
}

asio::awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::string b(65536, '\0');
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), kTuple);
    out.append(b.data(), n);
    if (ec) co_return out;
  }
}

TEST(StatConnection, CountsReadsAndWrites) {
  asio::io_context io;
  auto fake = std::make_shared<testing::FakeConnection>(io);
  fake->reads.push_back({"12345", {}});
  auto rc = std::make_shared<TestCounter>();
  auto wc = std::make_shared<TestCounter>();
  ConnPtr c = Counted(fake, rc, wc);
  EXPECT_EQ(c->inner(), fake.get());
  // Null counters give back the same connection, with no wrapper.
  EXPECT_EQ(Counted(fake, nullptr, nullptr), fake);
  std::string got = testing::RunAsync(io, ReadAll(c));
  EXPECT_EQ(got, "12345");
  ASSERT_TRUE(
      testing::RunAsync(io, buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>("abc"), 3})));
  EXPECT_EQ(rc->Value(), 5);
  EXPECT_EQ(wc->Value(), 3);
  EXPECT_EQ(fake->written, "abc");
}

// The reads and writes that never wait: bytes when there are some (counted
// by the statistics layer), would_block when the call would have to wait,
// the end of the stream, and a refused deadline.
TEST(SocketConnection, TryReadAndWriteNeverWait) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io);
  asio::ip::tcp::socket b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  auto rc = std::make_shared<TestCounter>();
  auto wc = std::make_shared<TestCounter>();
  ConnPtr near = Counted(NewTcpConnection(std::move(b)), rc, wc);
  ConnPtr far = NewTcpConnection(std::move(a));
  char buf[64];
  net::MutableBufferList rl;
  rl.push_back(asio::buffer(buf));
  boost::system::error_code ec;
  // Nothing has been sent yet, so the read would have to wait.
  EXPECT_EQ(near->TryReadSome(rl, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  net::ConstBufferList wl;
  wl.push_back(asio::buffer("ping", 4));
  EXPECT_EQ(far->TryWriteSome(wl, ec), 4u);
  EXPECT_FALSE(ec);
  std::size_t n = 0;
  // Retries because the bytes may not have crossed loopback yet.
  for (int i = 0; i < 1000 && n == 0; ++i) n = near->TryReadSome(rl, ec);
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_EQ(rc->Value(), 4);
  EXPECT_EQ(near->TryWriteSome(wl, ec), 4u);
  EXPECT_EQ(wc->Value(), 4);

  // While an asynchronous write waits for room, a write that does not wait
  // must not jump the queue, even once room appears.
  std::string chunk(1 << 16, 'x');
  net::ConstBufferList cl;
  cl.push_back(asio::buffer(chunk));
  // Fills the send buffer until the socket reports would_block.
  for (;;) {
    near->TryWriteSome(cl, ec);
    if (ec) break;
  }
  ASSERT_EQ(ec, asio::error::would_block);
  bool queued_done = false;
  // This write must wait for room and is queued.
  near->AsyncWriteSome(wl, [&](boost::system::error_code, std::size_t) { queued_done = true; });
  std::string sink(1 << 20, '\0');
  net::MutableBufferList sl;
  sl.push_back(asio::buffer(sink));
  std::size_t drained = 0;
  // Drains up to 4 MiB without running the io_context, so the queued write cannot finish yet. The
  // non-waiting write that follows is still refused.
  for (int i = 0; i < 100000 && drained < (4u << 20); ++i) {
    drained += far->TryReadSome(sl, ec);
    if (ec && ec != asio::error::would_block) break;
  }
  EXPECT_FALSE(queued_done);
  EXPECT_EQ(near->TryWriteSome(wl, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  io.restart();
  // Running the loop lets the queued write complete; only after that do non-waiting writes go
  // through again.
  for (int i = 0; i < 1000 && !queued_done; ++i) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(queued_done);
  EXPECT_GT(near->TryWriteSome(wl, ec), 0u);

  (void)far->CloseWrite();
  io.restart();
  io.poll();
  do {
    n = near->TryReadSome(rl, ec);
  } while (ec == asio::error::would_block);
  EXPECT_EQ(ec, asio::error::eof);

  // A deadline already past, processed by poll, makes the next non-waiting read fail with
  // timed_out.
  near->SetReadDeadline(net::Connection::Clock::now() - std::chrono::seconds(1));
  io.restart();
  io.poll();
  EXPECT_EQ(near->TryReadSome(rl, ec), 0u);
  EXPECT_EQ(ec, asio::error::timed_out);
  (void)near->Close();
  io.restart();
  io.poll();
  // After Close, a non-waiting write fails with some error.
  EXPECT_EQ(near->TryWriteSome(wl, ec), 0u);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace ze::internet
