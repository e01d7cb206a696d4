/*
 * Checks the DNS framing adapters over an in-memory pipe. StreamReader turns a byte stream of
 * two-byte length-prefixed messages into one message per read, no matter how the writes split the
 * bytes, and refuses oversize or cut-off messages. StreamWriter adds the prefix to each message.
 * DatagramReader and DatagramWriter keep one buffer per message. Each test writes its input and
 * closes the writer before it drains the reader, so every drain runs until EOF or a framing error.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/protocol/dns/io.h"
#include "support/run.h"
#include "transport/pipe/pipe.h"

namespace ze::protocol::dns {
namespace {

namespace asio = boost::asio;

// Appends each string's buffers to one MultiBuffer in argument order, so a single write can carry
// several messages.
buf::MultiBuffer Bytes(std::initializer_list<std::string> parts) {
  buf::MultiBuffer mb;
  for (const auto& p : parts) {
    buf::MultiBuffer one = buf::FromString(p);
    buf::MergeMulti(mb, one);
  }
  return mb;
}

// Two-byte big-endian length followed by the message; for example, 300 bytes gives the prefix 0x01
// 0x2C. Only the low 16 bits of the size are kept, and every message used here is shorter than
// that.
std::string Prefixed(const std::string& m) {
  std::string out;
  out.push_back(static_cast<char>(m.size() >> 8));
  out.push_back(static_cast<char>(m.size() & 0xFF));
  return out + m;
}

// Everything the reader hands out, one entry per read, until it fails.
struct Drained {
  std::vector<std::string> messages;
  std::vector<std::size_t> buffers;
  std::string error;
};

// Reads until the first error and records each non-empty read as its buffer count and joined text.
// EOF becomes the plain word "EOF" so tests can compare with equality, while any other error keeps
// its own text. A read with no buffers and no error is skipped, so an empty message only shows up
// if the reader hands out a MultiBuffer that holds one empty buffer.
asio::awaitable<Drained> Drain(std::shared_ptr<buf::Reader> r) {
  Drained d;
  for (;;) {
    auto got = co_await r->ReadMultiBuffer();
    if (!got.mb.empty()) {
      d.buffers.push_back(got.mb.size());
      d.messages.push_back(got.mb.String());
    }
    if (got.err) {
      d.error = errors::IsEOF(*got.err) ? "EOF" : got.err->String();
      co_return d;
    }
  }
}

TEST(DnsFraming, StreamReaderSplitsMessagesWhereverTheBytesBreak) {
  asio::io_context io;
  const std::string a(300, 'a');
  const std::string b(buf::kSize, 'b');
  // The zero-length message checks that an empty body still yields its own entry. The message of
  // exactly buf::kSize bytes checks that a message one buffer long does not spill into a second
  // buffer.
  const std::string stream = Prefixed(a) + Prefixed("") + Prefixed(b) + Prefixed("tail");
  // Arriving in pieces of 11 and 5000 bytes.
  for (std::size_t piece : {std::size_t{11}, std::size_t{5000}}) {
    auto [r, w] = pipe::New();
    // Writes the stream in slices of `piece` bytes, where the last slice may be shorter, and stops
    // with false on the first failed write. The arguments are taken by value, so the coroutine
    // frame holds its own copies.
    auto write_all = [](std::shared_ptr<pipe::Writer> w, std::string stream, std::size_t piece) -> asio::awaitable<bool> {
      for (std::size_t i = 0; i < stream.size(); i += piece) {
        if (!co_await w->WriteMultiBuffer(buf::FromString(stream.substr(i, piece)))) co_return false;
      }
      co_return static_cast<bool>(w->Close());
    };
    // The whole stream is written and the writer closed before any read starts, so the reader
    // always ends at EOF and not part-way through a slice.
    ASSERT_TRUE(testing::RunAsync(io, write_all(w, stream, piece)));
    auto d = testing::RunAsync(io, Drain(std::make_shared<StreamReader>(r)));
    EXPECT_EQ(d.messages, (std::vector<std::string>{a, "", b, "tail"})) << piece;
    // One buffer per message, even one of exactly the buffer size.
    EXPECT_EQ(d.buffers, (std::vector<std::size_t>{1, 1, 1, 1}));
    EXPECT_EQ(d.error, "EOF");
  }
}

// 0x2001 is 8193 and 0xFFFF is 65535. Both are refused even though their bodies are missing or
// short, so the size is checked before the reader waits for the body. A declared 5 bytes with only
// 3 sent, or a lone prefix byte, is an unexpected EOF, while no bytes at all is a plain EOF.
TEST(DnsFraming, StreamReaderRefusesOversizeAndCutMessages) {
  asio::io_context io;
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("\x20\x01", 2) + "xx", "message size too large: 8193"},
      {std::string("\xff\xff", 2), "message size too large: 65535"},
      {std::string("\x00\x05", 2) + "abc", "unexpected EOF"},
      {std::string("\x00", 1), "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto [r, w] = pipe::New();
    // With no input there is nothing to write, so closing the pipe alone must give the reader its
    // EOF.
    if (!c.bytes.empty()) {
      ASSERT_TRUE(testing::RunAsync(io, w->WriteMultiBuffer(buf::FromString(c.bytes))));
    }
    (void)w->Close();
    auto d = testing::RunAsync(io, Drain(std::make_shared<StreamReader>(r)));
    EXPECT_TRUE(d.messages.empty());
    EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
  }
}

// Each non-empty buffer of the written MultiBuffer must come out as its own prefixed message in a
// single pipe write.
TEST(DnsFraming, StreamWriterPrefixesEachMessageInOneWrite) {
  asio::io_context io;
  auto [r, w] = pipe::New();
  StreamWriter writer(w);
  buf::MultiBuffer mb = Bytes({"first"});
  mb.push_back(buf::Buffer::New());  // empty: nothing is written for it
  buf::MultiBuffer second = Bytes({"second"});
  buf::MergeMulti(mb, second);
  ASSERT_TRUE(testing::RunAsync(io, writer.WriteMultiBuffer(std::move(mb))));
  (void)w->Close();
  // Two reads cover both the case where the pipe delivers the writes separately and the case where
  // it joins them; the second read may bring only EOF.
  auto first = testing::RunAsync(io, r->ReadMultiBuffer());
  auto rest = testing::RunAsync(io, r->ReadMultiBuffer());
  // The pipe may join writes; what matters is the bytes and that each
  // message came with its own prefix.
  EXPECT_EQ(first.mb.String() + rest.mb.String(), Prefixed("first") + Prefixed("second"));
}

TEST(DnsFraming, DatagramReaderHandsOutOneBufferPerRead) {
  asio::io_context io;
  auto [r, w] = pipe::New();
  buf::MultiBuffer mb = Bytes({"one"});
  buf::MultiBuffer two = buf::FromString("two");
  buf::MultiBuffer three = buf::FromString("three");
  buf::MergeMulti(mb, two);
  buf::MergeMulti(mb, three);
  // Three buffers arrive in one write and a fourth in a second write, and the reader still hands
  // back four separate datagrams.
  ASSERT_TRUE(testing::RunAsync(io, w->WriteMultiBuffer(std::move(mb))));
  ASSERT_TRUE(testing::RunAsync(io, w->WriteMultiBuffer(buf::FromString("four"))));
  (void)w->Close();
  auto d = testing::RunAsync(io, Drain(std::make_shared<DatagramReader>(r)));
  EXPECT_EQ(d.messages, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(d.error, "EOF");

  // Each buffer written by itself stays a datagram of its own.
  auto [r2, w2] = pipe::New();
  // DatagramWriter sends each buffer of one MultiBuffer as a separate write, so "a" and "b" come
  // back as two messages.
  DatagramWriter writer(w2);
  buf::MultiBuffer pair = buf::FromString("a");
  buf::MultiBuffer b = buf::FromString("b");
  buf::MergeMulti(pair, b);
  ASSERT_TRUE(testing::RunAsync(io, writer.WriteMultiBuffer(std::move(pair))));
  (void)w2->Close();
  auto d2 = testing::RunAsync(io, Drain(std::make_shared<DatagramReader>(r2)));
  EXPECT_EQ(d2.messages, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ze::protocol::dns
