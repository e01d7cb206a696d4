/*
 * Exercises the mux frame layer: metadata that round-trips through WriteTo and Unmarshal,
 * malformed metadata that must fail with a given reason, the size checks of the packet and stream
 * data readers, the writers that split a session's data into frames, and the marker destination.
 * Parse runs Unmarshal as a coroutine on a fresh io_context over a reader that ReaderOver builds
 * from raw bytes. ParseAll reads muxtest frames from one reader until a clean end, turning a
 * writer's sink back into frames. Bytes and Prefixed build the hand-made inputs of the malformed
 * cases.
 */
#include <gtest/gtest.h>

#include "common/mux/frame.h"
#include "common/session/session.h"
#include "mux/mux_support.h"
#include "support/run.h"

namespace ze {
namespace {

namespace asio = boost::asio;

using muxtest::FrameBytes;
using muxtest::Meta;
using muxtest::PutBe16;
using mux::SessionStatus;
using testing::RunAsync;

// Each int is narrowed to a char, so values from 0 to 255 become those exact bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Metadata bytes with their length prefix.
std::string Prefixed(const std::string& meta) {
  // The prefix is written by PutBe16 from the metadata's size, ahead of the metadata bytes.
  std::string s;
  PutBe16(s, meta.size());
  return s + meta;
}

// The reader sees exactly these bytes and then the end of the stream.
std::shared_ptr<buf::BufferedReader> ReaderOver(const std::string& bytes) {
  auto c = std::make_shared<buf::MultiBufferContainer>();
  c->mb = buf::FromString(bytes);
  return std::make_shared<buf::BufferedReader>(c);
}

// Each call runs on its own io_context; the coroutine lambda takes r and si as parameters rather
// than capturing them, because captures would live in the temporary lambda object, which is gone
// before the coroutine finishes.
Result<mux::FrameMetadata> Parse(const std::string& bytes, bool source_info = false) {
  asio::io_context io;
  auto r = ReaderOver(bytes);
  return RunAsync(io, [](std::shared_ptr<buf::BufferedReader> r, bool si) -> asio::awaitable<Result<mux::FrameMetadata>> {
    mux::FrameMetadata m;
    auto st = co_await m.Unmarshal(*r, si);
    if (!st) co_return Fail(std::move(st.error()));
    co_return m;
  }(r, source_info));
}

TEST(MuxFrame, MetadataRoundTrips) {
  const net::Destination tcp4 = net::TCPDestination(net::Address::IPv4(1, 2, 3, 4), net::Port(80));
  const net::Destination udp_domain = net::UDPDestination(net::DomainAddress("dns.example"), net::Port(53));
  // The first four bytes and the last byte are set; the rest stay zero.
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  const net::Destination udp6 = net::UDPDestination(net::Address::IPv6(v6), net::Port(443));
  const mux::GlobalID gid{1, 2, 3, 4, 5, 6, 7, 8};

  struct Case {
    const char* name;
    mux::FrameMetadata meta;
    bool source_info;
    net::Destination want_target;
    mux::GlobalID want_gid;
  };
  // Returns a copy of m with option and global_id replaced.
  auto with = [](mux::FrameMetadata m, std::uint8_t option, mux::GlobalID g) {
    m.option = option;
    m.global_id = g;
    return m;
  };
  // A new TCP session whose inbound carries source and local; it is only meaningful when written
  // and read with source_info set.
  auto reverse = Meta(9, SessionStatus::New, tcp4);
  auto info = std::make_shared<session::Inbound>();
  info->source = net::TCPDestination(net::Address::IPv4(10, 0, 0, 1), net::Port(1234));
  info->local = net::UDPDestination(net::DomainAddress("local.example"), net::Port(99));
  reverse.inbound = info;

  // want_target and want_gid are what the reader must produce, which can differ from what the
  // metadata held when it was written.
  std::vector<Case> cases = {
      {"new tcp ipv4", Meta(1, SessionStatus::New, tcp4), false, tcp4, {}},
      {"new udp with global id", with(Meta(2, SessionStatus::New, udp_domain), mux::kOptionData, gid), false,
       udp_domain, gid},
      // Without the data bit the server would not look for it, so it is
      // not read even when the bytes are there.
      {"global id needs the data bit", with(Meta(3, SessionStatus::New, udp_domain), 0, gid), false, udp_domain, {}},
      {"global id only for udp", with(Meta(4, SessionStatus::New, tcp4), mux::kOptionData, gid), false, tcp4, {}},
      {"keep with packet destination", with(Meta(5, SessionStatus::Keep, udp6), mux::kOptionData, {}), false, udp6,
       {}},
      {"keep without destination", Meta(6, SessionStatus::Keep), false, {}, {}},
      {"end with error", with(Meta(7, SessionStatus::End), mux::kOptionError, {}), false, {}, {}},
      {"reverse source info", reverse, true, tcp4, {}},
  };
  // Each case is written with WriteTo, read back with Parse, and compared field by field.
  for (auto& c : cases) {
    buf::Buffer b = buf::Buffer::New();
    ASSERT_TRUE(c.meta.WriteTo(b)) << c.name;
    std::string bytes = b.String();
    // "global id needs the data bit" writes the ID anyway: the writer sends
    // it, the reader must not take it without the data bit.
    auto got = Parse(bytes, c.source_info);
    ASSERT_TRUE(got) << c.name << ": " << got.error().String();
    EXPECT_EQ(got->session_id, c.meta.session_id) << c.name;
    EXPECT_EQ(got->session_status, c.meta.session_status) << c.name;
    EXPECT_EQ(got->option, c.meta.option) << c.name;
    EXPECT_EQ(got->target, c.want_target) << c.name;
    EXPECT_EQ(got->global_id, c.want_gid) << c.name;
    // Inbound details exist only when source information is read; otherwise inbound must stay
    // null.
    if (c.source_info) {
      ASSERT_NE(got->inbound, nullptr) << c.name;
      EXPECT_EQ(got->inbound->source, info->source);
      EXPECT_EQ(got->inbound->local, info->local);
    } else {
      EXPECT_EQ(got->inbound, nullptr) << c.name;
    }
  }
}

TEST(MuxFrame, MalformedMetadataFailsWithItsReason) {
  // The four-byte head shared by every "new" case below.
  const std::string new_tcp_head = Bytes({0, 1, 1, 0});
  // port 80, IPv4 1.2.3.4
  const std::string tcp_target = Bytes({1, 0, 80, 1, 1, 2, 3, 4});
  struct Case {
    const char* name;
    std::string bytes;
    bool source_info;
    std::string want;
  };
  // A length prefix of 600 followed by 600 zero bytes, over the 512 limit that the case name
  // gives.
  std::string too_long;
  PutBe16(too_long, 600);
  too_long += std::string(600, '\0');
  // Worked sizes: three metadata bytes fail as "insufficient buffer: 3", and the head plus three
  // target bytes fail at 7; in the last case the prefixed metadata is 2+4+8 = 14 bytes, and
  // cutting at 9 leaves 7 of the 12 promised, so the read hits an unexpected EOF.
  const Case cases[] = {
      {"metadata over 512", too_long, false, "invalid metalen 600"},
      {"metadata under 4", Prefixed(Bytes({0, 1, 2})), false, "insufficient buffer: 3"},
      {"new under 8", Prefixed(new_tcp_head + Bytes({1, 0, 80})), false, "insufficient buffer: 7"},
      {"unknown network", Prefixed(new_tcp_head + Bytes({9, 0, 80, 1, 1, 2, 3, 4})), false,
       "unknown network type: 9"},
      {"unknown address type", Prefixed(new_tcp_head + Bytes({1, 0, 80, 7, 1, 2, 3, 4})), false,
       "failed to parse address and port"},
      {"address cut short", Prefixed(new_tcp_head + Bytes({1, 0, 80, 3, 1, 2, 3, 4})), false,
       "failed to parse address and port"},
      {"bad source network", Prefixed(new_tcp_head + tcp_target + Bytes({5})), true,
       "reading source: unknown network type: 5"},
      {"bad local address", Prefixed(new_tcp_head + tcp_target + Bytes({0, 1, 0, 80, 9})), true,
       "reading local: failed to parse address and port"},
      {"keep with bad packet destination", Prefixed(Bytes({0, 1, 2, 1, 4})), false, "unknown network type: 4"},
      {"cut inside the metadata", Prefixed(new_tcp_head + tcp_target).substr(0, 9), false, "unexpected EOF"},
  };
  // Each want only needs to appear somewhere in the error text, which may carry context around it.
  for (const auto& c : cases) {
    auto got = Parse(c.bytes, c.source_info);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().String().find(c.want), std::string::npos) << c.name << ": " << got.error().String();
  }
  auto long_meta = Parse(too_long);
  ASSERT_FALSE(long_meta);
  // Overlong metadata is reported with Error severity.
  EXPECT_EQ(long_meta.error().severity(), Severity::Error);
  // A clean end between frames stays the end of the stream.
  auto empty = Parse("");
  ASSERT_FALSE(empty);
  // No bytes at all is a clean EOF, unlike a frame cut inside its metadata.
  EXPECT_TRUE(errors::IsEOF(empty.error()));
}

TEST(MuxFrame, DataReadersCheckSizes) {
  asio::io_context io;
  std::string big;
  // A declared length of 8193 with all its bytes present: the packet reader rejects the size
  // itself, not a short read.
  PutBe16(big, 8193);
  big += std::string(8193, 'x');
  auto packet = RunAsync(io, mux::ReadPacketData(*ReaderOver(big), {}));
  ASSERT_FALSE(packet);
  EXPECT_NE(packet.error().String().find("packet size too large: 8193"), std::string::npos);
  // A stream chunk of that size is still one frame's data.
  auto chunk = RunAsync(io, mux::ReadStreamData(*ReaderOver(big)));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Len(), 8193);

  std::string cut;
  // The prefix promises 10 bytes but only 3 follow, so the failure is an unexpected EOF rather
  // than a clean end.
  PutBe16(cut, 10);
  cut += "abc";
  auto short_chunk = RunAsync(io, mux::ReadStreamData(*ReaderOver(cut)));
  ASSERT_FALSE(short_chunk);
  EXPECT_TRUE(errors::IsUnexpectedEOF(short_chunk.error()));

  std::string ok;
  PutBe16(ok, 3);
  ok += "abc";
  const auto dest = net::UDPDestination(net::Address::IPv4(192, 0, 2, 1), net::Port(53));
  // The destination passed to ReadPacketData is attached to the packet as its UDP address.
  auto p = RunAsync(io, mux::ReadPacketData(*ReaderOver(ok), dest));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ(p->front().String(), "abc");
  ASSERT_NE(p->front().UDP(), nullptr);
  EXPECT_EQ(*p->front().UDP(), dest);
}

// One reader and one io_context serve every frame, so each read continues where the previous one
// stopped; the loop ends at the first error, which must be a clean EOF.
std::vector<muxtest::Frame> ParseAll(buf::MultiBuffer mb, bool packet) {
  asio::io_context io;
  auto c = std::make_shared<buf::MultiBufferContainer>();
  c->mb = std::move(mb);
  buf::BufferedReader r(c);
  std::vector<muxtest::Frame> frames;
  while (true) {
    auto f = RunAsync(io, muxtest::ReadFrame(r, packet));
    if (!f) {
      EXPECT_TRUE(errors::IsEOF(f.error())) << f.error().String();
      break;
    }
    frames.push_back(std::move(*f));
  }
  return frames;
}

// 20000 bytes split at 8192 give 8192 + 8192 + 3616; SetError before WriteEnd makes the closing
// End frame carry the error option.
TEST(MuxWriter, StreamWritesAreCutIntoPiecesOfAtMost8192) {
  asio::io_context io;
  auto sink = std::make_shared<buf::MultiBufferContainer>();
  const auto target = net::TCPDestination(net::DomainAddress("example.com"), net::Port(443));
  auto w = mux::NewWriter(7, target, sink, mux::TransferType::Stream, {}, nullptr);
  std::string payload(20000, '\0');
  // Bytes cycle through 0 to 250, so reordered or misplaced pieces change the joined content.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(RunAsync(io, w->WriteMultiBuffer(buf::FromString(payload))));
  w->SetError();
  ASSERT_TRUE(RunAsync(io, w->WriteEnd()));

  auto frames = ParseAll(std::move(sink->mb), false);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].meta.session_status, SessionStatus::New);
  EXPECT_EQ(frames[0].meta.target, target);
  EXPECT_EQ(frames[0].data.size(), 8192u);
  EXPECT_EQ(frames[1].meta.session_status, SessionStatus::Keep);
  EXPECT_EQ(frames[1].data.size(), 8192u);
  EXPECT_EQ(frames[2].meta.session_status, SessionStatus::Keep);
  EXPECT_EQ(frames[2].data.size(), 3616u);
  EXPECT_EQ(frames[0].data + frames[1].data + frames[2].data, payload);
  EXPECT_EQ(frames[3].meta.session_status, SessionStatus::End);
  EXPECT_EQ(frames[3].meta.option, mux::kOptionError);
  for (const auto& f : frames) EXPECT_EQ(f.meta.session_id, 7);
}

TEST(MuxWriter, PacketsGoOnePerFrameWithTheirDestinations) {
  asio::io_context io;
  auto sink = std::make_shared<buf::MultiBufferContainer>();
  const auto target = net::UDPDestination(net::Address::IPv4(192, 0, 2, 1), net::Port(53));
  const auto other = net::UDPDestination(net::Address::IPv4(192, 0, 2, 2), net::Port(5353));
  const mux::GlobalID gid{9, 9, 9, 9, 9, 9, 9, 1};
  auto w = mux::NewWriter(3, target, sink, mux::TransferType::Packet, gid, nullptr);
  buf::MultiBuffer mb;
  auto add = [&](std::string s, const net::Destination* d) {
    buf::Buffer b = buf::Buffer::NewWithSize(static_cast<std::int32_t>(s.size()));
    b.WriteString(s);
    if (d) b.SetUDP(*d);
    mb.push_back(std::move(b));
  };
  add("first", &target);
  add("", nullptr);
  add(std::string(8193, 'x'), &other);  // larger than the peer accepts: dropped
  add("second", &other);
  add("third", nullptr);
  ASSERT_TRUE(RunAsync(io, w->WriteMultiBuffer(std::move(mb))));

  auto frames = ParseAll(std::move(sink->mb), true);
  // Only three frames: the empty buffer and the oversized one produce none; the first frame is New
  // with the global ID, the second carries its own destination, and the third has no destination
  // at all.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].meta.session_status, SessionStatus::New);
  EXPECT_EQ(frames[0].meta.global_id, gid);
  EXPECT_EQ(frames[0].data, "first");
  EXPECT_EQ(frames[1].meta.session_status, SessionStatus::Keep);
  EXPECT_EQ(frames[1].meta.target, other);
  EXPECT_EQ(frames[1].data, "second");
  EXPECT_EQ(frames[2].meta.session_status, SessionStatus::Keep);
  EXPECT_FALSE(frames[2].meta.target.IsValid());
  EXPECT_EQ(frames[2].data, "third");
}

TEST(MuxWriter, EmptyWritesSendMetadataOnlyAndResponsesNeverSayNew) {
  asio::io_context io;
  auto sink = std::make_shared<buf::MultiBufferContainer>();
  const auto target = net::TCPDestination(net::DomainAddress("example.com"), net::Port(80));
  auto w = mux::NewWriter(1, target, sink, mux::TransferType::Stream, {}, nullptr);
  // Two empty writes give two metadata-only frames, New and then Keep.
  ASSERT_TRUE(RunAsync(io, w->WriteMultiBuffer({})));
  ASSERT_TRUE(RunAsync(io, w->WriteMultiBuffer({})));
  // A response writer on the same sink and session continues with Keep frames; it never sends New,
  // and its WriteEnd without an error leaves the option at 0.
  auto r = mux::NewResponseWriter(1, sink, mux::TransferType::Stream);
  ASSERT_TRUE(RunAsync(io, r->WriteMultiBuffer(buf::FromString("reply"))));
  ASSERT_TRUE(RunAsync(io, r->WriteEnd()));
  auto frames = ParseAll(std::move(sink->mb), false);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].meta.session_status, SessionStatus::New);
  EXPECT_FALSE(frames[0].meta.HasData());
  EXPECT_EQ(frames[1].meta.session_status, SessionStatus::Keep);
  EXPECT_FALSE(frames[1].meta.HasData());
  EXPECT_EQ(frames[2].meta.session_status, SessionStatus::Keep);
  EXPECT_EQ(frames[2].data, "reply");
  EXPECT_EQ(frames[3].meta.session_status, SessionStatus::End);
  EXPECT_EQ(frames[3].meta.option, 0);
}

// A domain equal to kMarkerName is a marker at any port, while the marker's port with any other
// host is not.
TEST(MuxMarker, RecognisedByAddressAlone) {
  auto m = mux::MarkerDestination();
  EXPECT_EQ(m.network, net::Network::TCP);
  EXPECT_EQ(m.port, net::Port(9527));
  EXPECT_TRUE(mux::IsMarker(m));
  EXPECT_TRUE(mux::IsMarker(net::TCPDestination(net::DomainAddress(mux::kMarkerName), net::Port(0))));
  EXPECT_FALSE(mux::IsMarker(net::TCPDestination(net::DomainAddress("example.com"), net::Port(9527))));
  EXPECT_FALSE(mux::IsMarker(net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(9527))));
}

}  // namespace
}  // namespace ze
