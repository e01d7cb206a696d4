/*
 * Tests for the padded-frame writer, the unpadder, the TLS server-hello detector, the
 * record-completeness check, the buffer reshaper and the padding-seed parser. Frames are built
 * with QiroPadding, which takes the pending id string, writes the id only while that string is
 * non-empty, and then empties it. QiroUnpadding reads frames back through a TrafficState built
 * from the same id, keeping its progress in one of the state's two DirectionStates across calls.
 * QiroFilterTls updates the shared TrafficState flags and its countdown from each buffer it
 * inspects. Helpers build byte vectors, wrap them in buffers, and check each frame's layout.
 */
#include "proxy/vision_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/context/context.h"

namespace ze::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Identifier written ahead of the first frame. Every TrafficState in these tests is built from
// these same bytes so that the unpadder accepts the stream.
const Bytes kId = {0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xa5};

// QiroPadding empties the string it is given, so each writer needs its own fresh copy.
std::string IdString() { return std::string(kId.begin(), kId.end()); }

// Sizes the buffer to exactly the data. The cast is needed because buffer sizes are int32.
buf::Buffer BufferOf(const Bytes& data) {
  buf::Buffer b = buf::Buffer::NewWithSize(static_cast<std::int32_t>(data.size()));
  b.Write(data);
  return b;
}

// Copies the bytes out, so comparisons still work after the buffer has been moved into a call or
// destroyed.
Bytes BytesOf(const buf::Buffer& b) {
  auto s = b.Bytes();
  return {s.begin(), s.end()};
}

// Payload that never contains a record start (23, 3, 3) or the id by chance.
Bytes Filler(std::size_t n, std::uint8_t seed = 0) {
  // Each byte is 0x40 plus a value below 64, which keeps it in 64..127 and never 0, 3 or 23. For
  // example, i = 1 with seed 0 gives 0x47. The seed shifts the pattern so that separate runs and
  // inputs differ.
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0x40 + (i * 7 + seed) % 64);
  return out;
}

// High byte first. The bytes 0x01 then 0x2c read as 300.
std::uint16_t BigEndian16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Header fields of one frame, as read back by ParseFrame.
struct ParsedFrame {
  bool has_id;
  std::uint8_t command;
  std::uint16_t content;
  std::uint16_t padding;
};

// Checks the layout of one frame (lengths consistent, padding all zeros)
// and returns its header.
ParsedFrame ParseFrame(const Bytes& f, bool has_id) {
  // Offset of the 5-byte header: 16 when the frame starts with the id, else 0. The header holds
  // one command byte, then the content length and the padding length, both big-endian.
  const std::size_t h = has_id ? 16 : 0;
  EXPECT_GE(f.size(), h + 5);
  if (has_id) {
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), kId);
  }
  ParsedFrame p{has_id, f[h], BigEndian16(f, h + 1), BigEndian16(f, h + 3)};
  // The header lengths must account for every byte of the frame, with nothing left over or
  // missing.
  EXPECT_EQ(f.size(), h + 5 + p.content + p.padding);
  for (std::size_t i = h + 5 + p.content; i < f.size(); ++i) {
    // Stops at the first non-zero byte, so a bad frame reports one failure instead of hundreds.
    if (f[i] != 0) {
      ADD_FAILURE() << "padding byte " << i << " is " << int(f[i]);
      break;
    }
  }
  return p;
}

TEST(VisionPadding, HeaderOnlyFrame) {
  // Padding length is random, so the bounds are checked over 64 independent writers.
  for (int run = 0; run < 64; ++run) {
    std::string pending = IdString();
    // An absent buffer means no content: the frame is only the id, the header and the padding.
    Bytes f = BytesOf(QiroPadding(buf::Buffer(), kCommandPaddingContinue, pending, true, Context(), kDefaultTestseed));
    EXPECT_TRUE(pending.empty()) << "the id goes out once";
    ParsedFrame p = ParseFrame(f, true);
    EXPECT_EQ(p.command, 0);
    EXPECT_EQ(p.content, 0);
    // With no content and long padding under the default seed, the padding falls in 900..1399.
    EXPECT_GE(p.padding, 900);
    EXPECT_LE(p.padding, 1399);

    // The next frame of the same writer carries no id.
    Bytes g = BytesOf(QiroPadding(BufferOf(Filler(10)), kCommandPaddingEnd, pending, false, Context(),
                                  kDefaultTestseed));
    // pending is now empty, so this frame has no id. Its header starts at 0 and its content at 5,
    // and short padding was asked for.
    ParsedFrame q = ParseFrame(g, false);
    EXPECT_EQ(q.command, 1);
    EXPECT_EQ(q.content, 10);
    EXPECT_EQ(Bytes(g.begin() + 5, g.begin() + 15), Filler(10));
  }
}

TEST(VisionPadding, PaddingRanges) {
  struct Case {
    std::size_t content;
    bool long_padding;
    Testseed seed;
    int min_pad;
    int max_pad;
  };
  // The last three cap cases follow 8192 - 21 - content: 8000 leaves 171, 8100 leaves 71, and 8171
  // leaves 0, where 21 is the id plus the header. The final case has seed[2] = 0 below a content
  // of 100, which would need negative padding and gets none.
  const Case cases[] = {
      {100, true, kDefaultTestseed, 800, 1299},
      {899, true, kDefaultTestseed, 1, 500},
      {900, true, kDefaultTestseed, 0, 255},  // not shorter than seed[0]
      {100, false, kDefaultTestseed, 0, 255},
      // Near the cap the padding is cut so the frame still fits a buffer.
      {8000, true, {9000, 1, 9000, 1}, 171, 171},
      {8100, false, {900, 500, 900, 8192}, 0, 71},
      {8171, true, {9000, 500, 900, 256}, 0, 0},
      // Seeds that would ask for a negative padding give none.
      {100, true, {900, 1, 0, 1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content " << c.content << " long " << c.long_padding);
    for (int run = 0; run < 16; ++run) {
      std::string pending = IdString();
      Bytes content = Filler(c.content, static_cast<std::uint8_t>(run));
      // Command 0 and a fresh id on each run, so every frame starts with the id and its content
      // sits at offset 21.
      Bytes f = BytesOf(QiroPadding(BufferOf(content), 0, pending, c.long_padding, Context(), c.seed));
      ParsedFrame p = ParseFrame(f, true);
      EXPECT_EQ(p.content, c.content);
      EXPECT_EQ(Bytes(f.begin() + 21, f.begin() + 21 + static_cast<std::ptrdiff_t>(c.content)), content);
      EXPECT_GE(p.padding, c.min_pad);
      EXPECT_LE(p.padding, c.max_pad);
      // Whatever the seed asks for, the frame must not outgrow one buffer.
      EXPECT_LE(f.size(), static_cast<std::size_t>(buf::kSize));
    }
  }
}

// 9000 bytes already exceed the cap, so the frame gets no padding and still carries the whole
// content after its 21-byte prefix.
TEST(VisionPadding, OversizedContentIsFramedWithoutPadding) {
  // Not produced by reshaped writes, but the frame must hold it all.
  Bytes content = Filler(9000);
  std::string pending = IdString();
  Bytes f = BytesOf(QiroPadding(BufferOf(content), 0, pending, true, Context(), {9000, 500, 900, 256}));
  ParsedFrame p = ParseFrame(f, true);
  EXPECT_EQ(p.content, 9000);
  EXPECT_EQ(p.padding, 0);
  EXPECT_EQ(Bytes(f.begin() + 21, f.end()), content);
}

TEST(VisionPadding, FullBuffersReshapedFitOneFrameEach) {
  // A full read with a record start near its end, one without any, and one
  // whose last record start is just past where a head may end.
  std::vector<Bytes> inputs;
  inputs.push_back(Filler(8192));
  // Comma operators write the three-byte record start 23, 3, 3 at offset 8150.
  inputs.back()[8150] = 23, inputs.back()[8151] = 3, inputs.back()[8152] = 3;
  inputs.push_back(Filler(8192, 5));
  inputs.push_back(Filler(8192, 9));
  // A start at 8172 lies past 8171, the furthest point where a head may end, so this read is cut
  // at 4096 instead.
  inputs.back()[8172] = 23, inputs.back()[8173] = 3, inputs.back()[8174] = 3;

  buf::MultiBuffer mb;
  Bytes all;
  for (const Bytes& in : inputs) {
    mb.push_back(BufferOf(in));
    all.insert(all.end(), in.begin(), in.end());
  }
  buf::MultiBuffer shaped = ReshapeMultiBuffer(Context(), std::move(mb));
  // Each 8192-byte read becomes two pieces: 8150 + 42, 4096 + 4096, and 4096 + 4096.
  ASSERT_EQ(shaped.size(), 6u);

  std::string pending = IdString();
  TrafficState state(kId);
  Bytes back;
  for (buf::Buffer& b : shaped) {
    // Only the first piece is written while the id is still pending. After that QiroPadding has
    // emptied the string.
    const bool first = !pending.empty();
    // This seed asks for large paddings on every piece, so the result only stays within one buffer
    // if the cap trims the padding.
    buf::Buffer frame = QiroPadding(std::move(b), 0, pending, true, Context(), {9000, 500, 9000, 8192});
    EXPECT_LE(frame.Len(), buf::kSize);
    ParseFrame(BytesOf(frame), first);
    // Frames are unpadded one at a time through the same state, which carries the reader's
    // progress from frame to frame.
    Bytes got = BytesOf(QiroUnpadding(std::move(frame), state, state.inbound, Context()));
    back.insert(back.end(), got.begin(), got.end());
  }
  // The stripped content of all six frames must equal the three original reads, in order.
  EXPECT_EQ(back, all);
}

// Three frames (two continuing, one ending) followed by plain bytes.
struct Stream {
  // What goes over the connection: the frames followed by the unpadded tail.
  Bytes wire;
  // What a reader must deliver: the frame contents followed by the tail.
  Bytes content;
};

Stream BuildStream(std::uint8_t last_command) {
  // The middle part is empty, giving a frame that carries only header and padding.
  const Bytes parts[] = {Filler(300, 1), Filler(0), Filler(40, 2)};
  const std::uint8_t commands[] = {0, 0, last_command};
  // A record header with two bytes of data, sent after the last frame with no framing at all.
  const Bytes tail = {23, 3, 3, 0, 2, 0xee, 0xff};
  std::string pending = IdString();
  Stream s;
  for (int i = 0; i < 3; ++i) {
    // An empty part is passed as an absent buffer, not as a zero-length one.
    buf::Buffer in = parts[i].empty() ? buf::Buffer() : BufferOf(parts[i]);
    // Short paddings keep the loop over every cut quick.
    Bytes f = BytesOf(QiroPadding(std::move(in), commands[i], pending, i == 0, Context(), {900, 60, 320, 30}));
    // Only the first frame gets long padding (i == 0) and the id.
    s.wire.insert(s.wire.end(), f.begin(), f.end());
    s.content.insert(s.content.end(), parts[i].begin(), parts[i].end());
  }
  s.wire.insert(s.wire.end(), tail.begin(), tail.end());
  s.content.insert(s.content.end(), tail.begin(), tail.end());
  return s;
}

void ExpectInitial(const DirectionState& d) {
  // -1 in every remaining counter is the state before any frame starts and after an ending
  // command.
  EXPECT_EQ(d.remaining_command, -1);
  EXPECT_EQ(d.remaining_content, -1);
  EXPECT_EQ(d.remaining_padding, -1);
}

TEST(VisionUnpadding, RoundTripAtEveryCut) {
  // Both ending commands must return the direction to its initial state and leave the command
  // recorded.
  for (std::uint8_t last : {kCommandPaddingEnd, kCommandPaddingDirect}) {
    Stream s = BuildStream(last);
    // The first frame's id and header arrive whole (a reader recognises a
    // padded stream only from them); any later byte may end a read.
    std::vector<std::size_t> cuts = {0};
    // A cut of 0 sends everything in the second read. Cuts from 21 up to the full size split
    // anywhere after the first id and header.
    for (std::size_t cut = 21; cut <= s.wire.size(); ++cut) cuts.push_back(cut);
    for (std::size_t cut : cuts) {
      SCOPED_TRACE(testing::Message() << "command " << int(last) << " cut " << cut);
      TrafficState state(kId);
      // Only the outbound direction is fed, so the inbound direction must stay in its initial
      // state.
      DirectionState& dir = state.outbound;
      Bytes got = BytesOf(QiroUnpadding(BufferOf(Bytes(s.wire.begin(), s.wire.begin() + cut)), state, dir, Context()));
      Bytes rest = BytesOf(QiroUnpadding(BufferOf(Bytes(s.wire.begin() + cut, s.wire.end())), state, dir, Context()));
      got.insert(got.end(), rest.begin(), rest.end());
      ASSERT_EQ(got, s.content);
      ExpectInitial(dir);
      EXPECT_EQ(dir.current_command, last);
      ExpectInitial(state.inbound);
    }
  }
}

TEST(VisionUnpadding, ByteByByteAfterTheFirstHeader) {
  Stream s = BuildStream(kCommandPaddingEnd);
  TrafficState state(kId);
  // The first 21 bytes (the id and the first header) go in one read, and everything after them one
  // byte per call.
  Bytes got = BytesOf(QiroUnpadding(BufferOf(Bytes(s.wire.begin(), s.wire.begin() + 21)), state, state.inbound,
                                    Context()));
  for (std::size_t i = 21; i < s.wire.size(); ++i) {
    Bytes one = BytesOf(QiroUnpadding(BufferOf({s.wire[i]}), state, state.inbound, Context()));
    got.insert(got.end(), one.begin(), one.end());
  }
  EXPECT_EQ(got, s.content);
  ExpectInitial(state.inbound);

  // Back in the initial state, later data passes as it is.
  Bytes later = Filler(50);
  // With no frame open, bytes are returned as they are and are not scanned for the id again.
  EXPECT_EQ(BytesOf(QiroUnpadding(BufferOf(later), state, state.inbound, Context())), later);
}

TEST(VisionUnpadding, UnpaddedDataPassesUnchanged) {
  Bytes id_then_short = kId;
  id_then_short.insert(id_then_short.end(), {0, 0, 1, 0});  // 20 bytes: too short for a frame
  Bytes other_id = kId;
  other_id[15] ^= 1;
  other_id.insert(other_id.end(), {0, 0, 1, 0, 0, 0x41});
  // Cases: empty; plain filler; a record starting 22, 3, 1; the id followed by 4 bytes, 20 in all,
  // one short of the 21 needed; and an id differing in its last bit.
  const Bytes cases[] = {{}, Filler(100), {22, 3, 1, 0, 5, 1, 0, 0, 1, 3}, id_then_short, other_id};
  for (const Bytes& c : cases) {
    TrafficState state(kId);
    EXPECT_EQ(BytesOf(QiroUnpadding(BufferOf(c), state, state.inbound, Context())), c);
    ExpectInitial(state.inbound);
  }
  TrafficState state(kId);
  // An absent buffer gives back nothing and leaves the state untouched.
  EXPECT_EQ(QiroUnpadding(buf::Buffer(), state, state.inbound, Context()).Len(), 0);
  ExpectInitial(state.inbound);
}

// A server hello record: record header, handshake header, version 3,3,
// random, session id, cipher suite, compression, extensions.
Bytes ServerHello(std::uint16_t suite, bool tls13, std::uint8_t session_id_len = 32) {
  // Byte offsets in the result: record header 0-4, handshake header 5-8, version 9-10, random
  // 11-42, session-id length 43, session id 44-75, suite 76-77, compression 78, extension length
  // 79-80, extensions from 81.
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0xaa);
  body.push_back(session_id_len);
  body.insert(body.end(), session_id_len, 0xbb);
  body.push_back(static_cast<std::uint8_t>(suite >> 8));
  body.push_back(static_cast<std::uint8_t>(suite));
  body.push_back(0);
  Bytes ext;
  // The supported-versions extension (type 43) with one entry, 3,4, is present only for TLS 1.3.
  if (tls13) ext.insert(ext.end(), {0, 43, 0, 2, 3, 4});
  // Key share (type 51) for group 29 with a 32-byte key: 40 bytes in all, which is always the last
  // extension.
  ext.insert(ext.end(), {0, 51, 0, 36, 0, 29, 0, 32});
  ext.insert(ext.end(), 32, 0xcc);
  body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());

  Bytes hs = {2, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  // With a 32-byte session id and TLS 1.3, the lengths come to 118 for the body, 122 for the
  // handshake and 127 for the record.
  Bytes rec = {22, 3, 3, static_cast<std::uint8_t>(hs.size() >> 8), static_cast<std::uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Wraps one byte vector as a single-buffer list for QiroFilterTls.
buf::MultiBuffer One(const Bytes& b) {
  buf::MultiBuffer mb;
  mb.push_back(BufferOf(b));
  return mb;
}

TEST(VisionFilterTls, ServerHelloVerdicts) {
  struct Case {
    const char* name;
    Bytes hello;
    bool enable;
    std::uint16_t cipher;
  };
  // Only a TLS 1.3 hello with a suite from 0x1301 to 0x1304 enables the feature. The suite is
  // stored even when it does not.
  const Case cases[] = {
      {"tls13 aes128gcm", ServerHello(0x1301, true), true, 0x1301},
      {"tls13 aes256gcm", ServerHello(0x1302, true), true, 0x1302},
      {"tls13 chacha", ServerHello(0x1303, true), true, 0x1303},
      {"tls13 ccm", ServerHello(0x1304, true), true, 0x1304},
      {"tls13 ccm8", ServerHello(0x1305, true), false, 0x1305},
      {"tls13 unknown suite", ServerHello(0xc02f, true), false, 0xc02f},
      {"tls13 empty session id", ServerHello(0x1301, true, 0), true, 0x1301},
      {"tls12", ServerHello(0xc02f, false), false, 0xc02f},
      {"tls12 with a tls13 suite", ServerHello(0x1301, false), false, 0x1301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficState state(kId);
    QiroFilterTls(One(c.hello), state, Context());
    // Every case is a complete server hello, so each one ends in a verdict and also marks the
    // stream as TLS 1.2 or above.
    EXPECT_EQ(state.enable_qiro.load(), c.enable);
    EXPECT_EQ(state.cipher.load(), c.cipher);
    EXPECT_TRUE(state.is_tls.load());
    EXPECT_TRUE(state.is_tls12_or_above.load());
    EXPECT_EQ(state.number_of_packet_to_filter.load(), 0) << "a verdict stops the detector";
  }
}

TEST(VisionFilterTls, ServerHelloAcrossBuffers) {
  // The cipher suite (bytes 76-77) is in the first read, the version
  // extension (from byte 81) in the second: the first leaves the detector
  // undecided.
  Bytes hello = ServerHello(0x1302, true);
  TrafficState state(kId);
  // The first 80 bytes hold the suite at 76-77 but end before the extensions start at 81.
  QiroFilterTls(One(Bytes(hello.begin(), hello.begin() + 80)), state, Context());
  EXPECT_FALSE(state.enable_qiro.load());
  // One buffer was inspected, so the countdown went from 8 to 7.
  EXPECT_EQ(state.number_of_packet_to_filter.load(), 7);
  // What the detector still waits for: 127 - 80 = 47 bytes for this hello.
  EXPECT_EQ(state.remaining_server_hello.load(), static_cast<std::int32_t>(hello.size()) - 80);
  QiroFilterTls(One(Bytes(hello.begin() + 80, hello.end())), state, Context());
  EXPECT_TRUE(state.enable_qiro.load());
  EXPECT_EQ(state.number_of_packet_to_filter.load(), 0);
}

TEST(VisionFilterTls, ClientHelloMarksTls) {
  // Handshake type 1 inside a record with version 3,1 marks TLS, but only a server hello marks
  // version 1.2 or above.
  const Bytes client_hello = {22, 3, 1, 0, 8, 1, 0, 0, 4, 3, 3, 0, 0};
  TrafficState state(kId);
  QiroFilterTls(One(client_hello), state, Context());
  EXPECT_TRUE(state.is_tls.load());
  EXPECT_FALSE(state.is_tls12_or_above.load());
  EXPECT_FALSE(state.enable_qiro.load());
  EXPECT_EQ(state.number_of_packet_to_filter.load(), 7);
}

TEST(VisionFilterTls, StopsAfterEightBuffers) {
  // One call at a time: after the eighth, a server hello is not looked at.
  {
    TrafficState state(kId);
    for (int i = 0; i < 8; ++i) {
      // The countdown starts at 8 and drops by one for each inspected buffer, even one with no TLS
      // in it.
      EXPECT_EQ(state.number_of_packet_to_filter.load(), 8 - i);
      QiroFilterTls(One(Filler(100)), state, Context());
    }
    EXPECT_EQ(state.number_of_packet_to_filter.load(), 0);
    QiroFilterTls(One(ServerHello(0x1301, true)), state, Context());
    EXPECT_FALSE(state.is_tls.load());
    EXPECT_FALSE(state.enable_qiro.load());
  }
  // One list: absent buffers do not count, the ninth buffer is not looked at.
  {
    TrafficState state(kId);
    buf::MultiBuffer mb;
    // Absent buffers are interleaved with real ones. Only the 8 real ones count, so the hello at
    // the end comes after the budget is spent.
    for (int i = 0; i < 8; ++i) {
      mb.push_back(buf::Buffer());
      mb.push_back(BufferOf(Filler(10)));
    }
    mb.push_back(BufferOf(ServerHello(0x1301, true)));
    QiroFilterTls(mb, state, Context());
    EXPECT_EQ(state.number_of_packet_to_filter.load(), 0);
    EXPECT_FALSE(state.is_tls.load());
  }
  {
    TrafficState state(kId);
    buf::MultiBuffer mb;
    // 7 real buffers and one absent one, so the hello is the eighth buffer counted and still gets
    // inspected.
    for (int i = 0; i < 7; ++i) mb.push_back(BufferOf(Filler(10)));
    mb.push_back(buf::Buffer());
    mb.push_back(BufferOf(ServerHello(0x1301, true)));
    QiroFilterTls(mb, state, Context());
    EXPECT_TRUE(state.enable_qiro.load());
  }
}

// The first n bytes of data in memory of exactly that size, so that the
// address sanitizer sees any read past the end (a pooled buffer would hide
// it inside its capacity).
struct ExactCopy {
  // mem is declared before mb, so it is initialised first and can be copied into before the buffer
  // is made from it.
  ExactCopy(const Bytes& data, std::size_t n) : mem(new std::uint8_t[n]) {
    std::copy_n(data.begin(), n, mem.get());
    mb.push_back(buf::Buffer::FromBytes({mem.get(), n}));
  }
  // Members are destroyed in reverse order, so mb goes before the memory it was made from is
  // freed.
  std::unique_ptr<std::uint8_t[]> mem;
  buf::MultiBuffer mb;
};

TEST(VisionFilterTls, TruncatedAndHostileServerHellos) {
  const Bytes valid = ServerHello(0x1301, true);
  // The key share is the last 40 bytes, so the version extension ends at 127 - 40 = 87, which is
  // 81 + 6.
  const std::size_t ext_end = valid.size() - 40;  // the key share follows the version extension
  // A session-id length pointing far past the data, and a record length
  // claiming far more than arrives.
  Bytes hostile = valid;
  // Byte 43 is the session-id length. At 255, the suite would lie far beyond the 127 bytes that
  // exist.
  hostile[43] = 255;
  // Record length 0xffff, far more than ever arrives.
  hostile[3] = 0xff, hostile[4] = 0xff;
  Bytes short_record = valid;
  // Record length 1, so the record ends after its first handshake byte, at byte 6, well before any
  // extension.
  short_record[3] = 0, short_record[4] = 1;  // the record would end at byte 6

  // Every prefix is tried, from 0 bytes up to the whole hello.
  for (std::size_t n = 0; n <= valid.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "length " << n);
    {
      TrafficState state(kId);
      // The temporary ExactCopy lives until the end of the full expression, so the memory outlasts
      // the call.
      QiroFilterTls(ExactCopy(valid, n).mb, state, Context());
      // The feature is only enabled once all 87 bytes up to the end of the version extension are
      // present.
      EXPECT_EQ(state.enable_qiro.load(), n >= ext_end);
      // Six bytes (the record header and the handshake type) are enough to mark the stream as TLS.
      EXPECT_EQ(state.is_tls.load(), n >= 6);
    }
    {
      TrafficState state(kId);
      QiroFilterTls(ExactCopy(hostile, n).mb, state, Context());
      EXPECT_FALSE(state.enable_qiro.load()) << "no cipher suite can be read";
      EXPECT_EQ(state.cipher.load(), 0);
    }
    {
      TrafficState state(kId);
      QiroFilterTls(ExactCopy(short_record, n).mb, state, Context());
      EXPECT_FALSE(state.enable_qiro.load()) << "the extension lies outside the record";
      // Once the record header and handshake type are in, the detector reaches a verdict and
      // stops; before that the one call only uses one step of the countdown.
      EXPECT_EQ(state.number_of_packet_to_filter.load(), n >= 6 ? 0 : 7);
    }
  }
}

TEST(VisionRecord, IsCompleteRecord) {
  const Bytes rec5 = {23, 3, 3, 0, 5, 1, 2, 3, 4, 5};
  const Bytes rec1 = {23, 3, 3, 0, 1, 9};
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> buffers;
    bool complete;
  };
  // Complete means that the buffers, taken together, are a whole sequence of 23, 3, 3 records,
  // each with a non-zero length. An empty list counts as complete.
  const Case cases[] = {
      {"empty", {}, true},
      {"empty buffers", {{}, {}}, true},
      {"one record", {rec5}, true},
      {"two records", {cat(rec5, rec1)}, true},
      {"record across buffers", {Bytes(rec5.begin(), rec5.begin() + 3), Bytes(rec5.begin() + 3, rec5.end()), rec1},
       true},
      {"record cut short", {Bytes(rec5.begin(), rec5.end() - 1)}, false},
      {"second record cut short", {rec5, Bytes(rec1.begin(), rec1.end() - 1)}, false},
      {"header cut short", {cat(rec5, {23, 3, 3, 0})}, false},
      {"zero length", {{23, 3, 3, 0, 0}}, false},
      {"handshake record", {{22, 3, 3, 0, 1, 0}}, false},
      {"version 3,1", {{23, 3, 1, 0, 1, 0}}, false},
      {"trailing byte", {cat(rec5, {23})}, false},
  };
  for (const Case& c : cases) {
    buf::MultiBuffer mb;
    for (const Bytes& b : c.buffers) mb.push_back(BufferOf(b));
    EXPECT_EQ(IsCompleteRecord(mb), c.complete) << c.name;
  }
}

TEST(VisionReshape, CutPoints) {
  struct Case {
    std::vector<std::size_t> record_starts;
    std::size_t head;
  };
  // The head ends at the last record start in the buffer when that start is between 21 and 8171,
  // and at 4096 otherwise. For example, {100, 8180} gives 4096 because 8180 is the last start and
  // is out of range.
  const Case cases[] = {
      {{100}, 100},        {{}, 4096},          {{20}, 4096},         {{21}, 21},
      {{8171}, 8171},      {{8172}, 4096},      {{100, 8180}, 4096},  {{8180, 100}, 4096},
      {{100, 5000}, 5000},
  };
  for (const Case& c : cases) {
    Bytes data = Filler(8192);
    // The same comma pattern writes 23, 3, 3 at each listed offset.
    for (std::size_t at : c.record_starts) data[at] = 23, data[at + 1] = 3, data[at + 2] = 3;
    SCOPED_TRACE(testing::Message() << "first record start " << (c.record_starts.empty() ? 0 : c.record_starts[0]));
    buf::MultiBuffer out = ReshapeMultiBuffer(Context(), One(data));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(static_cast<std::size_t>(out[0].Len()), c.head);
    // Cutting must neither lose nor duplicate bytes.
    EXPECT_EQ(out.Len(), 8192);
    EXPECT_EQ(BytesOf(out[0]), Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.head)));
    EXPECT_EQ(BytesOf(out[1]), Bytes(data.begin() + static_cast<std::ptrdiff_t>(c.head), data.end()));
  }
}

TEST(VisionReshape, OnlyOversizedBuffersAreCut) {
  buf::MultiBuffer small;
  small.push_back(BufferOf(Filler(8170)));
  small.push_back(BufferOf(Filler(5)));
  small.push_back(buf::Buffer());
  // Buffers of 8170 bytes or less pass through unchanged, and absent ones stay absent.
  buf::MultiBuffer same = ReshapeMultiBuffer(Context(), std::move(small));
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[0].Len(), 8170);
  EXPECT_EQ(BytesOf(same[0]), Filler(8170));
  EXPECT_EQ(same[1].Len(), 5);
  EXPECT_TRUE(same[2].is_none());

  buf::MultiBuffer mixed;
  mixed.push_back(BufferOf(Filler(100)));
  mixed.push_back(BufferOf(Filler(8171)));
  mixed.push_back(BufferOf(Filler(7)));
  buf::MultiBuffer out = ReshapeMultiBuffer(Context(), std::move(mixed));
  std::vector<std::int32_t> lens;
  for (const buf::Buffer& b : out) lens.push_back(b.Len());
  // The 8171-byte buffer has no record start, so it is cut at 4096, leaving 4075. Its neighbours
  // are untouched and keep their order.
  EXPECT_EQ(lens, (std::vector<std::int32_t>{100, 4096, 4075, 7}));
  const Bytes big = Filler(8171);
  EXPECT_EQ(BytesOf(out[1]), Bytes(big.begin(), big.begin() + 4096));
  EXPECT_EQ(BytesOf(out[2]), Bytes(big.begin() + 4096, big.end()));
}

TEST(VisionTestseed, CheckAndDefaults) {
  struct Case {
    std::vector<std::uint32_t> seed;
    bool ok;
    Testseed used;
  };
  // With fewer than four values the default is used, and beyond four only the first four count. A
  // zero in the second or fourth position is rejected with a message that names the testseed.
  const Case cases[] = {
      {{}, true, kDefaultTestseed},
      {{1, 2, 3}, true, kDefaultTestseed},
      {{0, 0, 0}, true, kDefaultTestseed},
      {{1, 2, 3, 4}, true, {1, 2, 3, 4}},
      {{0, 1, 0, 1}, true, {0, 1, 0, 1}},
      {{1, 2, 3, 4, 0}, true, {1, 2, 3, 4}},
      {{1, 0, 3, 4}, false, {}},
      {{1, 2, 3, 0}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.seed.size());
    std::string err = CheckTestseed(c.seed);
    EXPECT_EQ(err.empty(), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(TestseedFrom(c.seed), c.used);
    } else {
      EXPECT_NE(err.find("testseed"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace ze::proxy
