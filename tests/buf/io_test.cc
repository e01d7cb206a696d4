/*
 * Tests the stream and packet readers and writers of common/buf/io. Some tests script a
 * FakeConnection; others use a real Unix socket pair, writing on end a and reading through a
 * connection that wraps end b. The tests cover bounded full reads, the empty-datagram limit, Copy
 * with options, the vectored reader's adaptive buffer count and Interrupt. They also cover gather
 * writes, BufferedWriter's hold-and-flush behaviour, the timeout wrapper and UDP destination
 * overriding. RunAsync drives a coroutine on the given io_context until it finishes and returns
 * its result.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/buf/io.h"
#include "support/fake_connection.h"
#include "support/run.h"
#include "transport/internet/socket_connection.h"

namespace ze::buf {
namespace {

namespace asio = boost::asio;
using testing::FakeConnection;
using testing::RunAsync;

TEST(ReadFullFrom, RefusesOverrunsAndTellsCleanFromTruncatedEnds) {
  asio::io_context io;
  FakeConnection conn(io);
  Buffer b = Buffer::New();
  // 8190 bytes are already used, so 4 more would reach 8194, past the 8192 capacity; the call
  // fails before any read, as read_calls shows.
  b.Extend(8190);
  auto st = RunAsync(io, ReadFullFrom(b, conn, 4));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "out of bound: 8194");
  EXPECT_EQ(conn.read_calls, 0) << "nothing is read";

  // The scripted reads give "ab" and then end of stream, so the 4-byte read ends early with
  // unexpected EOF.
  conn.reads = {{"ab", {}}, {"", asio::error::eof}};
  Buffer c = Buffer::New();
  st = RunAsync(io, ReadFullFrom(c, conn, 4));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsUnexpectedEOF(st.error()));
  EXPECT_EQ(c.String(), "ab") << "bytes read are kept";

  // End of stream before any byte arrives is plain EOF, not unexpected EOF.
  conn.reads = {{"", asio::error::eof}};
  Buffer d = Buffer::New();
  st = RunAsync(io, ReadFullFrom(d, conn, 4));
  EXPECT_TRUE(errors::IsEOF(st.error()));
}

TEST(PacketReader, GivesUpOnEndlessEmptyDatagrams) {
  asio::io_context io;
  auto conn = std::make_shared<FakeConnection>(io);
  // 100 empty datagrams are queued; the reader gives up after 64 reads with an error instead of
  // looping.
  for (int i = 0; i < 100; ++i) conn->reads.push_back({"", {}});
  PacketReader r(conn);
  auto res = RunAsync(io, r.ReadMultiBuffer());
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Message(), "Reader returns too many empty payloads.");
  EXPECT_EQ(conn->read_calls, 64);
}

TEST(Copy, DeliversBytesThatCameWithTheEndAndCountsThem) {
  asio::io_context io;
  auto conn = std::make_shared<FakeConnection>(io);
  // The data and the end arrive in the same read; Copy must still write the 5 bytes and treat the
  // EOF as a normal finish.
  conn->reads = {{"12345", asio::error::eof}};
  SingleReader r(conn);
  MultiBufferContainer out;
  SizeCounter size;
  // CountSize adds the length of what is copied into size.
  std::vector<CopyOption> opts{CountSize(size)};
  auto res = RunAsync(io, Copy(r, out, opts));
  EXPECT_TRUE(res) << res.error().String();
  EXPECT_EQ(out.mb.String(), "12345");
  EXPECT_EQ(size.size, 5);

  // A failing read is a read error, a failing write a write error.
  conn->reads = {{"", asio::error::connection_reset}};
  // A connection reset during a read surfaces as an error that IsWriteError does not flag.
  auto failed = RunAsync(io, Copy(r, out));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(IsWriteError(failed.error()));
}

// Over a real socket pair: the vectored reader grows after a read that
// filled its buffer and shrinks to what a scatter read filled.
TEST(ReadVReader, AdaptsItsBufferCount) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto conn = internet::NewUnixConnection(std::move(b));
  ReadVReader r(conn, nullptr);

  std::string payload(8192, 'a');
  // Exactly one buffer's worth is sent, so the first read fills its single buffer.
  asio::write(a, asio::buffer(payload));
  auto first = RunAsync(io, r.ReadMultiBuffer());
  EXPECT_EQ(first.mb.Len(), 8192);
  EXPECT_EQ(r.current(), 2u) << "a full single read doubles the count";

  // 3 * 8192 bytes waiting: 2 buffers filled out of 2 -> 4.
  std::string more(3 * 8192, 'b');
  asio::write(a, asio::buffer(more));
  // With 2 buffers, only 2 * 8192 of the 3 * 8192 waiting bytes are taken, and 8192 stay in the
  // socket.
  auto second = RunAsync(io, r.ReadMultiBuffer());
  EXPECT_EQ(second.mb.Len(), 2 * 8192);
  EXPECT_EQ(second.mb.size(), 2u);
  EXPECT_EQ(r.current(), 4u);

  // 8192 left: 1 buffer of 4 filled -> 1.
  auto third = RunAsync(io, r.ReadMultiBuffer());
  EXPECT_EQ(third.mb.Len(), 8192);
  EXPECT_EQ(r.current(), 1u);

  // Closing the peer makes the next read end with EOF.
  a.close();
  auto end = RunAsync(io, r.ReadMultiBuffer());
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(errors::IsEOF(*end.err));
}

// An interrupted socket reader ends the read it is waiting in, and every
// later one, without closing the connection: the other direction goes on,
// and no byte that arrives after the interruption is taken from the socket.
TEST(SocketReaders, InterruptEndsWaitingReadsOnly) {
  // The same checks run for the vectored and the single-buffer reader.
  for (bool vectored : {true, false}) {
    SCOPED_TRACE(vectored ? "vectored" : "single");
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    auto conn = internet::NewUnixConnection(std::move(b));
    std::shared_ptr<Reader> r;
    if (vectored) {
      r = std::make_shared<ReadVReader>(conn, nullptr);
    } else {
      r = std::make_shared<SingleReader>(conn);
    }
    EXPECT_TRUE(r->SpliceSource());
    std::optional<ReadResult> got;
    asio::co_spawn(io, r->ReadMultiBuffer(), [&](std::exception_ptr, ReadResult res) { got = std::move(res); });
    // Nothing was written, so the read is still pending after 20 ms.
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(got) << "a read with nothing to read waits";
    // Interrupt completes the pending read with a closed_pipe error.
    r->Interrupt();
    io.restart();
    io.run();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->err);
    EXPECT_TRUE(errors::Is(*got->err, errors::io_errc::closed_pipe)) << got->err->String();

    // Bytes written after the interruption are not consumed: the read fails, and MSG_PEEK still
    // finds all 4 bytes in the socket.
    asio::write(a, asio::buffer(std::string("late")));
    auto again = RunAsync(io, r->ReadMultiBuffer());
    EXPECT_TRUE(again.mb.IsEmpty());
    ASSERT_TRUE(again.err);
    std::string peek(4, '\0');
    EXPECT_EQ(::recv(conn->native_handle(), peek.data(), peek.size(), MSG_PEEK), 4);
    // A writer on the same connection still works, so the interruption did not close the
    // connection.
    auto w = NewWriter(conn);
    ASSERT_TRUE(RunAsync(io, w->WriteMultiBuffer(FromString("still open"))));
    std::string back(10, '\0');
    asio::read(a, asio::buffer(back));
    EXPECT_EQ(back, "still open");
  }
}

TEST(ReadV, SwitchValues) {
  // Absent, "auto" and "enable" turn vectored reads on; "disable" and the empty string turn them
  // off.
  EXPECT_TRUE(ReadVEnabledFrom(std::nullopt));
  EXPECT_TRUE(ReadVEnabledFrom("auto"));
  EXPECT_TRUE(ReadVEnabledFrom("enable"));
  EXPECT_FALSE(ReadVEnabledFrom("disable"));
  EXPECT_FALSE(ReadVEnabledFrom(""));
}

TEST(Writers, GatherWriteSendsEverythingInOrder) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto conn = internet::NewUnixConnection(std::move(b));
  auto w = NewWriter(conn);
  // For a socket connection, NewWriter returns a BufferToBytesWriter.
  ASSERT_NE(dynamic_cast<BufferToBytesWriter*>(w.get()), nullptr);
  MultiBuffer mb;
  std::string expect;
  // Pieces of 1000..1019 bytes, each filled with a different letter, are merged into one
  // MultiBuffer, so any reordering on the wire would show in the comparison.
  for (int i = 0; i < 20; ++i) {  // more than one gather call
    std::string part(1000 + i, static_cast<char>('a' + i));
    expect += part;
    MultiBuffer piece = FromString(part);
    MergeMulti(mb, piece);
  }
  auto st = RunAsync(io, w->WriteMultiBuffer(std::move(mb)));
  ASSERT_TRUE(st);
  std::string got(expect.size(), '\0');
  asio::read(a, asio::buffer(got));
  EXPECT_EQ(got, expect);
}

TEST(Writers, BufferedWriterHoldsUntilFlushNext) {
  asio::io_context io;
  auto sink = std::make_shared<MultiBufferContainer>();
  // A BufferedWriter starts out buffering: Write keeps the bytes and the sink stays empty.
  BufferedWriter w(sink);
  std::string header = "HEAD";
  RunAsync(io, w.Write({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()}));
  EXPECT_TRUE(sink->mb.empty());
  // After SetFlushNext, the next WriteMultiBuffer sends the held bytes ahead of its own and turns
  // buffering off.
  w.SetFlushNext();
  RunAsync(io, w.WriteMultiBuffer(FromString("body")));
  EXPECT_EQ(sink->mb.String(), "HEADbody");
  EXPECT_FALSE(w.buffered());
  RunAsync(io, w.WriteMultiBuffer(FromString("!")));
  EXPECT_EQ(sink->mb.String(), "HEADbody!") << "unbuffered writes pass straight through";
}

TEST(TimeoutWrapperReader, TimesOutEmptyThenDeliversLateData) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto conn = internet::NewUnixConnection(std::move(b));
  TimeoutWrapperReader r(std::make_shared<SingleReader>(conn));
  // With nothing to read, a 5 ms timeout returns an empty result and no error.
  auto first = RunAsync(io, r.ReadMultiBufferTimeout(std::chrono::milliseconds(5)));
  EXPECT_TRUE(first.mb.empty());
  EXPECT_FALSE(first.err);
  asio::write(a, asio::buffer(std::string("late")));
  // The background read started by the first call delivers it.
  auto second = RunAsync(io, r.ReadMultiBufferTimeout(std::chrono::hours(1)));
  EXPECT_EQ(second.mb.String(), "late");
}

TEST(EndpointOverride, RewritesOnlyTheMatchingAddress) {
  asio::io_context io;
  auto src = std::make_shared<MultiBufferContainer>();
  auto original = net::Address::IPv4(10, 0, 0, 1);
  auto dest = net::Address::Domain("example.com");
  MultiBuffer mb = FromString("a");
  mb[0].SetUDP(net::UDPDestination(original, net::Port(53)));
  MultiBuffer other = FromString("b");
  other[0].SetUDP(net::UDPDestination(net::Address::IPv4(10, 0, 0, 2), net::Port(53)));
  MergeMulti(mb, other);
  src->mb = std::move(mb);
  EndpointOverrideReader r(src, dest, original);
  auto res = RunAsync(io, r.ReadMultiBuffer());
  ASSERT_EQ(res.mb.size(), 2u);
  EXPECT_EQ(res.mb[0].UDP()->address, dest);
  EXPECT_EQ(res.mb[1].UDP()->address, net::Address::IPv4(10, 0, 0, 2));
}

}  // namespace
}  // namespace ze::buf
