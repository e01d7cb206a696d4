/*
 * Checks that buf::NewReader and buf::NewWriter, given a Unix socket connection wrapped in the
 * counting layer from internet::stat, pick the vectored reader and the buffer-to-bytes writer. It
 * also checks that bytes moved through those two still reach the layer's read and write counters.
 * One end of a local socket pair is wrapped. Raw bytes written on the other end are read back
 * through the chosen reader, and then the reverse path is tested.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/buf/io.h"
#include "features/stats/stats.h"
#include "support/run.h"
#include "transport/internet/socket_connection.h"
#include "transport/internet/stat.h"

namespace ze {
namespace {

namespace asio = boost::asio;
using testing::RunAsync;

// A minimal stats::Counter over an atomic, so the test can read the totals. Set returns the
// previous value through exchange, and Add returns the new total.
class TestCounter final : public stats::Counter {
 public:
  std::int64_t Value() const override { return v_; }
  std::int64_t Set(std::int64_t v) override { return v_.exchange(v); }
  std::int64_t Add(std::int64_t d) override { return v_ += d; }

 private:
  std::atomic<std::int64_t> v_{0};
};

// A counted socket is read and written around its counting layer (so the
// vectored reader and the gather writer reach the socket), and the layer's
// counters still see every byte exactly once.
TEST(ReaderChoice, CountingLayerIsBypassedButStillCounts) {
  asio::io_context io;
  asio::local::stream_protocol::socket x(io), y(io);
  asio::local::connect_pair(x, y);
  auto read_counter = std::make_shared<TestCounter>();
  auto write_counter = std::make_shared<TestCounter>();
  auto counted = internet::stat::NewCounterConnection(internet::NewUnixConnection(std::move(y)),
                                                     read_counter, write_counter);
  auto reader = buf::NewReader(counted);
  auto writer = buf::NewWriter(counted);
  // The dynamic_casts check the concrete types the factories chose, which shows that neither the
  // reader nor the writer sits on the counting layer's own read or write path.
  EXPECT_NE(dynamic_cast<buf::ReadVReader*>(reader.get()), nullptr);
  EXPECT_NE(dynamic_cast<buf::BufferToBytesWriter*>(writer.get()), nullptr);

  std::string in = "hello, counted world";
  asio::write(x, asio::buffer(in));
  auto got = RunAsync(io, reader->ReadMultiBuffer());
  EXPECT_EQ(got.mb.String(), in);
  // The read counter must equal the 20 bytes of "hello, counted world", counted once even though
  // the reader went around the layer.
  EXPECT_EQ(read_counter->Value(), static_cast<std::int64_t>(in.size()));

  auto st = RunAsync(io, writer->WriteMultiBuffer(buf::FromString("reply")));
  ASSERT_TRUE(st);
  // The write counter must be 5, the length of "reply", and the peer must then read exactly those
  // 5 bytes.
  EXPECT_EQ(write_counter->Value(), 5);
  std::string out(5, '\0');
  asio::read(x, asio::buffer(out));
  EXPECT_EQ(out, "reply");
}

}  // namespace
}  // namespace ze
