/*
 * Tests the raw-connection path of the proxy. UnwrapRawConn peels wrapper layers down to the
 * socket and collects the statistics counters found on the way. The tests also check which
 * connections count as plain TCP without security, and copying between sockets through readv reads
 * or splice. Loopback socket pairs carry real data, Layer fakes named wrappers, and captured logs
 * show which copy path ran. Writers shut down their send side so that readers end at EOF.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "proxy/raw.h"
#include "support.h"
#include "support/fake_connection.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "transport/internet/socket_connection.h"
#include "transport/internet/stat.h"

namespace ze::proxy {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using ConnPtr = std::shared_ptr<net::Connection>;
using testing::TestCounter;
// Makes awaited reads return an (error, count) tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A layer that passes bytes through unchanged but names itself as
// something else, standing in for layers this build may not have yet.
class Layer final : public net::Connection {
 public:
  Layer(ConnPtr inner, std::string kind) : inner_(std::move(inner)), kind_(std::move(kind)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(net::MutableBufferList b, net::IoHandler h) override {
    inner_->AsyncReadSome(b, std::move(h));
  }
  void AsyncWriteSome(net::ConstBufferList b, net::IoHandler h) override {
    inner_->AsyncWriteSome(b, std::move(h));
  }
  Status Close() override { return inner_->Close(); }
  void SetReadDeadline(Clock::time_point t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { inner_->SetWriteDeadline(t); }
  // Only the kind differs from the inner connection; the raw-transport check goes by this name.
  std::string_view kind() const override { return kind_; }
  net::Connection* inner() override { return inner_.get(); }

 private:
  ConnPtr inner_;
  std::string kind_;
};

// Connects two sockets over loopback through an acceptor on an ephemeral port. The blocking
// connect completes against the listening socket before accept, so no event loop is needed. The
// acceptor closes on return; the two connected sockets live on in the wrappers.
std::pair<ConnPtr, ConnPtr> TcpPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io);
  asio::ip::tcp::socket b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {internet::NewTcpConnection(std::move(a)), internet::NewTcpConnection(std::move(b))};
}

// Wraps a connection with read and write counters. With both counters null, the connection comes
// back unwrapped, as the stat test shows.
ConnPtr Counted(ConnPtr c, std::shared_ptr<TestCounter> r, std::shared_ptr<TestCounter> w) {
  return internet::stat::NewCounterConnection(std::move(c), std::move(r), std::move(w));
}

// Counts Update calls so tests can check that a copy reported activity.
class CountingUpdater final : public buf::ActivityUpdater {
 public:
  void Update() override { ++updates; }
  int updates = 0;
};

std::string RandomBytes(std::size_t n) {
  // The fixed seed gives the same bytes on every run, and truncation to char spreads them over all
  // byte values.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes everything, then half-closes the socket so the peer's reads end at EOF; the write status
// is ignored.
asio::awaitable<void> WriteAndShutdown(ConnPtr c, std::string data) {
  (void)co_await buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  ::shutdown(c->native_handle(), SHUT_WR);
}

// Reads until any error, eof included, keeping every byte read.
asio::awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::string b(65536, '\0');
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), kTuple);
    out.append(b.data(), n);
    if (ec) co_return out;
  }
}

TEST(RawConn, UnwrapAndRawTransport) {
  asio::io_context io;
  auto [a, b] = TcpPair(io);
  auto rc = std::make_shared<TestCounter>();
  auto wc = std::make_shared<TestCounter>();
  ConnPtr counted = Counted(a, rc, wc);
  EXPECT_EQ(counted->kind(), "stat");

  // Unwrapping returns the bottom socket and the counters of the stat layer above it.
  RawConn raw = UnwrapRawConn(counted);
  EXPECT_EQ(raw.conn, a);
  EXPECT_EQ(raw.read_counter, rc);
  EXPECT_EQ(raw.write_counter, wc);

  // Security layers and anything else above the socket are peeled too.
  RawConn through = UnwrapRawConn(Counted(std::make_shared<Layer>(a, "tls"), rc, nullptr));
  EXPECT_EQ(through.conn, a);
  // The stat layer here was given no write counter.
  EXPECT_EQ(through.write_counter, nullptr);
  RawConn bare = UnwrapRawConn(b);
  EXPECT_EQ(bare.conn, b);
  EXPECT_EQ(bare.read_counter, nullptr);

  struct Case {
    ConnPtr conn;
    bool raw;
  };
  // A PROXY-protocol layer still counts as raw, while tls, reality and the HTTP header layer do
  // not. A fake is not a socket at all.
  const Case cases[] = {
      {a, true},
      {counted, true},
      {Counted(std::make_shared<Layer>(a, "proxyprotocol"), rc, wc), true},
      {Counted(std::make_shared<Layer>(a, "tls"), rc, wc), false},
      {std::make_shared<Layer>(a, "reality"), false},
      {Counted(std::make_shared<Layer>(a, "http-header"), rc, wc), false},
      {std::make_shared<testing::FakeConnection>(io), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRAWTransportWithoutSecurity(*c.conn), c.raw) << c.conn->kind();
}

TEST(RawConn, ReadVCountsEveryByteAndEndsAtEOF) {
  asio::io_context io;
  auto [a, b] = TcpPair(io);
  std::string data = RandomBytes(300000);
  asio::co_spawn(io, WriteAndShutdown(a, data), asio::detached);
  auto sink = std::make_shared<buf::MultiBufferContainer>();
  auto updater = std::make_shared<CountingUpdater>();
  auto counter = std::make_shared<TestCounter>();
  testing::LogCapture logs;
  // Reads from b into sink until EOF, adding each byte to counter and calling the updater.
  // Reaching EOF counts as success.
  Status st = testing::RunAsync(io, ReadV(Context(), buf::NewReader(b), sink, updater, counter));
  ASSERT_TRUE(st) << st.error().String();
  EXPECT_EQ(sink->mb.String(), data);
  EXPECT_EQ(counter->Value(), static_cast<std::int64_t>(data.size()));
  EXPECT_GT(updater->updates, 0);
  EXPECT_TRUE(logs.Contains("CopyRawConn (maybe) readv"));

  auto broken = std::make_shared<testing::FakeConnection>(io);
  broken->reads.push_back({"part", {}});
  // A reset after "part": the error comes back with a prefix, and the bytes read before it stay in
  // the sink.
  broken->reads.push_back({"", asio::error::connection_reset});
  auto sink2 = std::make_shared<buf::MultiBufferContainer>();
  // A null updater is accepted.
  Status failed = testing::RunAsync(io, ReadV(Context(), buf::NewReader(broken), sink2, nullptr, counter));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().String().starts_with("proxy: failed to process response > "))
      << failed.error().String();
  EXPECT_EQ(sink2->mb.String(), "part");
}

TEST(RawConn, SpliceSwitch) {
  // No setting, "auto" and "enable" turn splice on. Anything else, including an empty string or a
  // different letter case, turns it off.
  EXPECT_TRUE(SpliceEnabledFrom(std::nullopt));
  EXPECT_TRUE(SpliceEnabledFrom("auto"));
  EXPECT_TRUE(SpliceEnabledFrom("enable"));
  EXPECT_FALSE(SpliceEnabledFrom("disable"));
  EXPECT_FALSE(SpliceEnabledFrom(""));
  EXPECT_FALSE(SpliceEnabledFrom("Enable"));
}

struct CopyRun {
  Status status;
  std::string received;
};

asio::awaitable<Status> CopyThenShutdown(ConnPtr src, ConnPtr dst, std::shared_ptr<CountingUpdater> updater) {
  Status st = co_await CopyRawToRaw(Context(), src, dst, updater);
  // Walks the inner chain to the bottom connection, because the socket to half-close is under the
  // wrappers.
  net::Connection* raw = dst.get();
  while (raw->inner() != nullptr) raw = raw->inner();
  ::shutdown(raw->native_handle(), SHUT_WR);
  co_return st;
}

// Sends data into one socket pair, copies it across to a second pair and
// collects what comes out at the far end.
CopyRun CopyAcross(asio::io_context& io, const std::string& data, ConnPtr src_side_peer, ConnPtr src,
                   ConnPtr dst, ConnPtr dst_side_peer, std::shared_ptr<CountingUpdater> updater) {
  CopyRun run;
  asio::co_spawn(io, WriteAndShutdown(src_side_peer, data), asio::detached);
  // The handler stores the status through a reference; run outlives it because the io_context runs
  // to completion before returning.
  asio::co_spawn(io, CopyThenShutdown(src, dst, updater),
                 [&run](std::exception_ptr, Status st) { run.status = st; });
  // ReadAll ends at the far side's EOF. The second run lets the copy coroutine finish, so its
  // status is set.
  run.received = testing::RunAsync(io, ReadAll(dst_side_peer));
  io.restart();
  io.run();
  return run;
}

TEST(RawConn, SpliceMovesAndCountsBytes) {
  if (!SpliceEnabled()) GTEST_SKIP() << "zirn.buf.splice is off in this environment";
  asio::io_context io;
  auto [in_client, in_server] = TcpPair(io);
  auto [out_client, out_server] = TcpPair(io);
  auto rc = std::make_shared<TestCounter>();
  auto wc = std::make_shared<TestCounter>();
  auto updater = std::make_shared<CountingUpdater>();
  // 3 MiB of data.
  std::string data = RandomBytes(3 << 20);
  testing::LogCapture logs;
  // A PROXY-protocol layer on the writing side still allows splice. The read counter on the source
  // and the write counter on the destination must each see every byte.
  CopyRun run = CopyAcross(io, data, in_client, Counted(in_server, rc, nullptr),
                           Counted(std::make_shared<Layer>(out_client, "proxyprotocol"), nullptr, wc),
                           out_server, updater);
  ASSERT_TRUE(run.status) << run.status.error().String();
  EXPECT_TRUE(run.received == data) << "received " << run.received.size() << " of " << data.size();
  EXPECT_EQ(rc->Value(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(wc->Value(), static_cast<std::int64_t>(data.size()));
  EXPECT_GT(updater->updates, 0);
  EXPECT_TRUE(logs.Contains("CopyRawConn splice"));
}

TEST(RawConn, CopyFallsBackToBuffersAboveOtherLayers) {
  asio::io_context io;
  auto [in_client, in_server] = TcpPair(io);
  auto [out_client, out_server] = TcpPair(io);
  auto rc = std::make_shared<TestCounter>();
  auto wc = std::make_shared<TestCounter>();
  auto updater = std::make_shared<CountingUpdater>();
  std::string data = RandomBytes(200000);
  testing::LogCapture logs;
  // A security layer on the writing side, then a PROXY wrapper (which may
  // hold read-ahead bytes) on the reading side: both copy through buffers.
  CopyRun run =
      CopyAcross(io, data, in_client, Counted(in_server, rc, nullptr),
                 Counted(std::make_shared<Layer>(out_client, "tls"), nullptr, wc), out_server, updater);
  ASSERT_TRUE(run.status) << run.status.error().String();
  EXPECT_TRUE(run.received == data);
  EXPECT_EQ(rc->Value(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(wc->Value(), static_cast<std::int64_t>(data.size()));

  auto [in2_client, in2_server] = TcpPair(io);
  auto [out2_client, out2_server] = TcpPair(io);
  // The PROXY layer now sits on the reading side, and the copy goes directly from it to the plain
  // socket.
  CopyRun run2 = CopyAcross(io, data, in2_client, std::make_shared<Layer>(in2_server, "proxyprotocol"),
                            out2_client, out2_server, updater);
  ASSERT_TRUE(run2.status);
  EXPECT_TRUE(run2.received == data);
  // Neither copy used splice.
  EXPECT_FALSE(logs.Contains("CopyRawConn splice"));
}

// A read of five bytes and a write of three land in the read and write counters separately, and
// the write reaches the fake unchanged.
TEST(StatConnection, CountsReadsAndWrites) {
  asio::io_context io;
  auto fake = std::make_shared<testing::FakeConnection>(io);
  fake->reads.push_back({"12345", {}});
  auto rc = std::make_shared<TestCounter>();
  auto wc = std::make_shared<TestCounter>();
  ConnPtr c = Counted(fake, rc, wc);
  EXPECT_EQ(c->inner(), fake.get());
  EXPECT_EQ(Counted(fake, nullptr, nullptr), fake);
  std::string got = testing::RunAsync(io, ReadAll(c));
  EXPECT_EQ(got, "12345");
  ASSERT_TRUE(
      testing::RunAsync(io, buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>("abc"), 3})));
  EXPECT_EQ(rc->Value(), 5);
  EXPECT_EQ(wc->Value(), 3);
  EXPECT_EQ(fake->written, "abc");
}

}  // namespace
}  // namespace ze::proxy
