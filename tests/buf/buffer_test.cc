/*
 * Tests the fixed-capacity byte buffer and the MultiBuffer helpers built on it. Buffer writes stop
 * at the 8192-byte standard capacity, and reads move a start/end window that resets once drained.
 * Release returns arrays to the bytes pool, and NewWithSize picks a size class. Split, merge, copy
 * and compact work across a list of buffers. B and Filled only build input; the tests share no
 * state except the bytes pool that New and Release go through.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/buf/buffer.h"
#include "common/bytespool/bytespool.h"
#include "common/net/destination.h"

namespace ze::buf {
namespace {

// Views the string's bytes without copying, so the span is usable only while s's storage lives;
// for a temporary std::string that is the end of the calling expression.
std::span<const std::uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds a fresh standard buffer holding s; callers pass strings short enough to fit one 8192-byte
// buffer.
Buffer Filled(std::string_view s) {
  Buffer b = Buffer::New();
  b.WriteString(s);
  return b;
}

TEST(Buffer, WritesStopAtCapacity) {
  Buffer b = Buffer::New();
  std::vector<std::uint8_t> big(10000, 7);
  // Write reports a short count instead of failing: of 10000 bytes offered, 8192 are taken.
  EXPECT_EQ(b.Write(big), 8192u);
  EXPECT_TRUE(b.IsFull());
  auto st = b.WriteByte(1);
  // Once the buffer is full, even a one-byte write returns an error instead of a count.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "common/buf: buffer is full");
  Buffer c = Buffer::New();
  // WriteAll reports failure when not everything fits, yet the bytes that did fit stay written, as
  // the length check shows.
  EXPECT_FALSE(c.WriteAll(big));
  EXPECT_EQ(c.Len(), 8192);
}

TEST(Buffer, WindowOperations) {
  Buffer b = Filled("0123456789");
  // Indexes are relative to the window and half-open: range 2..5 of "0123456789" is bytes 2, 3 and
  // 4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.BytesRange(2, 5).data()), 3), "234");
  // A negative index counts back from the end: -3 of a 10-byte window keeps the last three bytes,
  // while -20 clamps to 0 and leaves nothing.
  EXPECT_EQ(b.BytesFrom(-3).size(), 3u);
  EXPECT_EQ(b.BytesTo(-20).size(), 0u) << "clamped below zero";
  b.Advance(3);
  EXPECT_EQ(b.String(), "3456789");
  // Resize is relative to the current start: after Advance(3) the window is "3456789", and offsets
  // 1..3 leave "45".
  b.Resize(1, 3);
  EXPECT_EQ(b.String(), "45");
  // Growing past the old end exposes zeroed bytes.
  b.Resize(0, 4);
  EXPECT_EQ(b.String(), std::string("45\0\0", 4));
  // Extend grows the window by 2 at its end and returns a span over the new bytes for the caller
  // to fill, so the length goes from 4 to 6.
  auto ext = b.Extend(2);
  EXPECT_EQ(ext.size(), 2u);
  EXPECT_EQ(b.Len(), 6);
  // Advancing past Len clamps to an empty window instead of failing.
  b.Advance(100);
  EXPECT_TRUE(b.IsEmpty());
}

TEST(Buffer, ReadsConsumeAndResetWhenDrained) {
  Buffer b = Filled("abcdef");
  std::uint8_t out[4];
  // Read copies at most the size of out (4 bytes) and moves start forward by the amount copied.
  auto n = b.Read(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(b.start(), 4);
  // Only 2 bytes remain, so this read is short, and the drained window moves back to offset 0.
  n = b.Read(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(b.start(), 0) << "window resets once everything was read";
  EXPECT_EQ(b.end(), 0);
  // Reading from an empty buffer gives an EOF error rather than a zero count.
  EXPECT_TRUE(errors::IsEOF(b.Read(out).error()));
  Buffer c = Filled("xy");
  // Asking for 3 bytes when 2 are held is EOF, and the next line shows the failed call consumed
  // nothing.
  EXPECT_TRUE(errors::IsEOF(c.ReadBytes(3).error()));
  EXPECT_EQ(c.ReadByte().value(), 'x');
}

TEST(Buffer, ReleaseReturnsStandardArraysAndLeavesNone) {
  Buffer b = Filled("hello");
  // A UDP destination is attached so the test can check that Release clears it as well.
  b.SetUDP(net::UDPDestination(net::Address::IPv4(1, 2, 3, 4), net::Port(53)));
  ASSERT_NE(b.UDP(), nullptr);
  b.Release();
  EXPECT_TRUE(b.is_none());
  EXPECT_EQ(b.Cap(), 0);
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.UDP(), nullptr);
  // A second Release on a buffer already in the none state does nothing.
  b.Release();  // harmless twice

  // Arrays come back from the pool: a released one is handed out again.
  std::uint8_t* p = bytespool::AllocStandard();
  bytespool::FreeStandard(p);
  Buffer again = Buffer::New();
  EXPECT_EQ(again.data(), p);

  // Unmanaged memory is never returned to any pool.
  std::vector<std::uint8_t> mine(100, 1);
  // FromBytes wraps memory the caller owns; Release must leave its contents untouched.
  Buffer u = Buffer::FromBytes(mine);
  EXPECT_EQ(u.Len(), 100);
  u.Release();
  EXPECT_EQ(mine[0], 1);
}

TEST(Buffer, NewWithSizeUsesTheSizeClass) {
  // Requests up to 8192 bytes get the standard class; 32767 rounds up to the 32768-byte class from
  // the byte pools; 200000, above both, gets exactly what was asked.
  EXPECT_EQ(Buffer::NewWithSize(100).Cap(), 8192);
  Buffer big = Buffer::NewWithSize(32767);
  EXPECT_EQ(big.Cap(), 32768);
  EXPECT_EQ(big.ownership(), Ownership::BytesPools);
  EXPECT_EQ(Buffer::NewWithSize(200000).Cap(), 200000);
}

TEST(MultiBuffer, SplitSizeSplitsTheFirstBufferOrMovesWholeOnes) {
  MultiBuffer mb;
  mb.push_back(Filled(std::string(100, 'a')));
  // Taking 30 bytes out of one 100-byte buffer trims the original in place (its start moves to 30)
  // rather than replacing it.
  MultiBuffer part = SplitSize(mb, 30);
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part.Len(), 30);
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(mb[0].start(), 30);
  // Asking for exactly the 70 bytes left moves the whole buffer out, leaving mb empty.
  MultiBuffer whole = SplitSize(mb, 70);
  EXPECT_EQ(whole.Len(), 70);
  EXPECT_TRUE(mb.empty());

  MultiBuffer three;
  for (int i = 0; i < 3; ++i) three.push_back(Filled(std::string(10, 'x')));
  // Only whole buffers that fit are moved: of three 10-byte buffers and a limit of 25, two move
  // (20 bytes) and the third stays whole rather than being split.
  MultiBuffer two = SplitSize(three, 25);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(three.size(), 1u);
}

TEST(MultiBuffer, SplitBytesAndSplitFirstBytes) {
  MultiBuffer mb;
  mb.push_back(Filled("hello "));
  mb.push_back(Filled("world"));
  std::uint8_t out[8];
  // The 8 bytes come as 6 from "hello " and 2 from "world", which leaves "rld" behind.
  EXPECT_EQ(SplitBytes(mb, out), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "hello wo");
  ASSERT_EQ(mb.size(), 1u) << "the emptied first buffer is released";
  EXPECT_EQ(mb.String(), "rld");

  MultiBuffer first;
  first.push_back(Filled(std::string(50, 'z')));
  first.push_back(Filled("next"));
  std::uint8_t ten[10];
  // SplitFirstBytes reads only from the first buffer and drops that buffer whole, even the bytes
  // it did not copy.
  EXPECT_EQ(SplitFirstBytes(first, ten), 10u);
  EXPECT_EQ(first.String(), "next") << "the other 40 bytes of the first buffer are gone";
}

TEST(MultiBuffer, MergeCopyCompact) {
  MultiBuffer a;
  // 9000 bytes need two standard buffers: one of 8192 bytes and one of 808.
  MergeBytes(a, B(std::string(9000, 'q')));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.Len(), 9000);
  // The 4 bytes fit in the 808-byte buffer's free space, so no third buffer is added.
  MergeBytes(a, B("tail"));
  EXPECT_EQ(a.size(), 2u) << "the last buffer's free space is used first";

  MultiBuffer b;
  b.push_back(Filled("x"));
  // MergeMulti moves b's buffers into a and leaves b empty: 9004 + 1 = 9005 bytes.
  MergeMulti(a, b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.Len(), 9005);

  std::uint8_t out[8200];
  // Stops after the first buffer that did not fit entirely.
  EXPECT_EQ(a.Copy(out), 8192u + 8u);

  MultiBuffer small;
  for (int i = 0; i < 5; ++i) small.push_back(Filled("ab"));
  // An empty buffer sits in the middle; Compact drops it and packs the five 2-byte buffers into
  // one.
  small.insert(small.begin() + 2, Buffer::New());
  MultiBuffer packed = Compact(std::move(small));
  ASSERT_EQ(packed.size(), 1u);
  EXPECT_EQ(packed.String(), "ababababab");
}

}  // namespace
}  // namespace ze::buf
