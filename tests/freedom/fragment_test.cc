/*
 * Tests FragmentWriter, which re-cuts data before it reaches a connection. RecordingConn records
 * each write call as one piece and can be told to fail from a given call on. WriteAll feeds a list
 * of inputs through Write one at a time inside a coroutine and collects the pieces, the byte count
 * each call reported, and the first error. In the cases, packets_from 0 with packets_to 1 re-cuts
 * a TLS handshake record in the first write into several records. Other ranges cut the chosen
 * writes into raw pieces, and packets 0 to 0 cuts every write.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "proxy/freedom/freedom.h"
#include "support/run.h"

namespace ze::freedom {
namespace {

namespace asio = boost::asio;

// Records every write call it receives as one piece; fails writes from
// number `fail_at` (counted from 1) on.
class RecordingConn final : public net::Connection {
 public:
  // A fail_at of 0 never fails. Otherwise, every call from number fail_at on fails.
  explicit RecordingConn(asio::io_context& io, int fail_at = 0) : io_(io), fail_at_(fail_at) {}
  std::vector<std::string> writes;

  executor_type get_executor() override { return io_.get_executor(); }
  void AsyncReadSome(net::MutableBufferList, net::IoHandler h) override {
    // Reads end at once with eof; these tests only write.
    asio::post(io_, [h = std::move(h)]() mutable { std::move(h)(asio::error::eof, 0); });
  }
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler h) override {
    // writes.size() + 1 is the number of this call. With fail_at 2, the first call is recorded and
    // the second and later ones fail with broken_pipe and record nothing.
    if (fail_at_ > 0 && static_cast<int>(writes.size()) + 1 >= fail_at_) {
      // Completion is posted rather than called inline, so the writer always sees a real
      // asynchronous completion.
      asio::post(io_, [h = std::move(h)]() mutable { std::move(h)(asio::error::broken_pipe, 0); });
      return;
    }
    std::string piece;
    // All buffers of one call are joined into one piece, so the piece boundaries are exactly the
    // write-call boundaries.
    for (const auto& b : bufs) piece.append(static_cast<const char*>(b.data()), b.size());
    writes.push_back(piece);
    asio::post(io_, [h = std::move(h), n = piece.size()]() mutable { std::move(h)(boost::system::error_code{}, n); });
  }
  Status Close() override { return {}; }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  std::string_view kind() const override { return "recording"; }

 private:
  asio::io_context& io_;
  int fail_at_;
};

std::string Record(std::string_view body, char type = 22) {
  // The header is the type byte, version bytes 3 and 1, and a two-byte big-endian body length.
  // Record("ABC") is 5 header bytes followed by the 3 body bytes.
  std::string r{type, 0x03, 0x01, static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)};
  r.append(body);
  return r;
}

// Every minimum equals its maximum, so piece length, interval and split count are fixed. The cases
// show that max_split 0 puts no limit on the number of pieces.
pb::Fragment Fragment(std::uint64_t from, std::uint64_t to, std::uint64_t length, std::uint64_t interval = 0,
                      std::uint64_t max_split = 0) {
  pb::Fragment f;
  f.set_packets_from(from);
  f.set_packets_to(to);
  f.set_length_min(length);
  f.set_length_max(length);
  f.set_interval_min(interval);
  f.set_interval_max(interval);
  f.set_max_split_min(max_split);
  f.set_max_split_max(max_split);
  return f;
}

struct Written {
  std::vector<std::string> writes;
  std::vector<std::size_t> reported;
  std::optional<Error> error;
};

// The io_context is local and RunAsync runs it to completion, so the pointers passed into the
// coroutine stay valid for its whole life. The loop stops at the first failing Write, after
// recording that call's reported count.
Written WriteAll(const pb::Fragment& f, const std::vector<std::string>& inputs, int fail_at = 0) {
  asio::io_context io;
  auto conn = std::make_shared<RecordingConn>(io, fail_at);
  FragmentWriter w(f, conn);
  Written out;
  testing::RunAsync(io, [](FragmentWriter* w, const std::vector<std::string>* inputs,
                           Written* out) -> asio::awaitable<void> {
    for (const auto& in : *inputs) {
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
      auto r = co_await w->Write(bytes);
      out->reported.push_back(r.n);
      if (!r.status) {
        out->error = r.status.error();
        co_return;
      }
    }
  }(&w, &inputs, &out));
  out.writes = conn->writes;
  return out;
}

TEST(FragmentWriter, CutsWhatItIsToldToAndNothingElse) {
  const std::string hello = Record("ABCDEFGH");
  struct Case {
    const char* name;
    pb::Fragment fragment;
    std::vector<std::string> inputs;
    std::vector<std::string> want;
  };
  // Trace of the first case: the 8-byte body with length 3 becomes records of 3, 3 and 2 bytes.
  // With interval 0 they go out as one write, and the bytes after the record, "tail", follow as a
  // separate write. With interval 1, each record is its own write.
  const Case cases[] = {
      {"hello records joined without an interval",
       Fragment(0, 1, 3),
       {hello + "tail"},
       {Record("ABC") + Record("DEF") + Record("GH"), "tail"}},
      {"hello records one by one with an interval",
       Fragment(0, 1, 3, 1),
       {hello + "tail"},
       {Record("ABC"), Record("DEF"), Record("GH"), "tail"}},
      {"the last allowed piece takes the rest of the hello", Fragment(0, 1, 3, 0, 2), {hello}, {Record("ABC") + Record("DEFGH")}},
      {"a partial hello is left alone", Fragment(0, 1, 3), {hello.substr(0, 9)}, {hello.substr(0, 9)}},
      {"another record type is left alone", Fragment(0, 1, 3), {Record("ABCDEFGH", 23)}, {Record("ABCDEFGH", 23)}},
      {"only the first write is a hello", Fragment(0, 1, 3), {"x", hello}, {"x", hello}},
      {"writes 2 to 3 only",
       Fragment(2, 3, 3),
       {"aaaaaaa", "bbbbbbb", "ccccccc", "ddddddd"},
       {"aaaaaaa", "bbb", "bbb", "b", "ccc", "ccc", "c", "ddddddd"}},
      {"every write when packets is empty", Fragment(0, 0, 4), {"abcdefghij", "xy"}, {"abcd", "efgh", "ij", "xy"}},
      {"the maximum number of pieces", Fragment(0, 0, 2, 0, 3), {"abcdefghij"}, {"ab", "cd", "efghij"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WriteAll(c.fragment, c.inputs);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.writes, c.want);
    // Every call reports its whole input as written.
    ASSERT_EQ(got.reported.size(), c.inputs.size());
    // Cutting never shrinks the reported count: every call reports its full input length.
    for (std::size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(got.reported[i], c.inputs[i].size());
  }
}

// With a length range of 5 to 17, the record is parsed back into records, and the test checks that
// the bodies rejoin to the input. Every record but the last is at least 5 bytes and below 17; the
// last may be shorter but stays below 17.
TEST(FragmentWriter, RandomPieceLengthsStayInBoundsAndKeepTheBytes) {
  std::string body;
  // The bytes are i*7 truncated to char, so the body is not all one value.
  for (int i = 0; i < 1000; ++i) body.push_back(static_cast<char>(i * 7));
  pb::Fragment f = Fragment(0, 1, 0);
  f.set_length_min(5);
  f.set_length_max(17);
  for (int round = 0; round < 20; ++round) {
    auto got = WriteAll(f, {Record(body)});
    ASSERT_EQ(got.writes.size(), 1u);
    std::string_view joined = got.writes[0];
    std::string bodies;
    std::vector<std::size_t> lengths;
    while (!joined.empty()) {
      // This assertion guards the header reads below against a truncated record.
      ASSERT_GE(joined.size(), 5u);
      EXPECT_EQ(joined.substr(0, 3), std::string_view("\x16\x03\x01", 3));
      // The two length bytes are read big-endian: bytes 0x01, 0x02 give 258.
      std::size_t len = static_cast<std::uint8_t>(joined[3]) << 8 | static_cast<std::uint8_t>(joined[4]);
      ASSERT_GE(joined.size(), 5 + len);
      bodies.append(joined.substr(5, len));
      lengths.push_back(len);
      joined.remove_prefix(5 + len);
    }
    EXPECT_EQ(bodies, body);
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      EXPECT_GE(lengths[i], 5u);
      EXPECT_LT(lengths[i], 17u);
    }
    EXPECT_LT(lengths.back(), 17u);
  }
}

TEST(FragmentWriter, AFailedWriteReportsWhatWentOut) {
  // Split writes report the pieces before the failure.
  auto split = WriteAll(Fragment(0, 0, 3), {"abcdefgh"}, 2);
  ASSERT_TRUE(split.error);
  EXPECT_EQ(split.writes, std::vector<std::string>{"abc"});
  EXPECT_EQ(split.reported, std::vector<std::size_t>{3});
  // A hello is all or nothing.
  auto hello = WriteAll(Fragment(0, 1, 3, 1), {Record("ABCDEFGH")}, 2);
  ASSERT_TRUE(hello.error);
  // The first record was written before the second call failed, yet the hello call reports 0.
  EXPECT_EQ(hello.reported, std::vector<std::size_t>{0});
}

TEST(FragmentWriter, MultiBufferWritesCountOneWritePerBuffer) {
  asio::io_context io;
  auto conn = std::make_shared<RecordingConn>(io);
  // Each buffer of a MultiBuffer counts as one write. With packets 2 to 2, "aaaa" passes whole,
  // "bbbb" is cut into two pieces of 2, and count() ends at 2.
  auto w = std::make_shared<FragmentWriter>(Fragment(2, 2, 2), conn);
  testing::RunAsync(io, [](std::shared_ptr<FragmentWriter> w) -> asio::awaitable<void> {
    buf::MultiBuffer mb = buf::FromString("aaaa");
    mb.push_back(buf::Buffer::New());
    mb.back().WriteString("bbbb");
    (void)co_await w->WriteMultiBuffer(std::move(mb));
  }(w));
  EXPECT_EQ(w->count(), 2u);
  EXPECT_EQ(conn->writes, (std::vector<std::string>{"aaaa", "bb", "bb"}));
}

}  // namespace
}  // namespace ze::freedom
