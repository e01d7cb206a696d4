/*
 * Checks the ZUDP pieces on their own, without a worker. It covers which inbound flows get a
 * global ID, how that ID is a keyed BLAKE3 hash of the source text, how the base key is parsed and
 * how parse errors leave the input out of their message, and how the packet writer and reader turn
 * UDP packets into mux frames and back. The writer's output goes through the shared frame parser,
 * so both directions are checked against the same frame form.
 */
#include <gtest/gtest.h>

#include "common/crypto/blake3.h"
#include "common/zudp/zudp.h"
#include "core/instance.h"
#include "mux/mux_support.h"
#include "support/run.h"

namespace ze {
namespace {

namespace asio = boost::asio;

using mux::SessionStatus;
using muxtest::FrameBytes;
using muxtest::Meta;
using testing::RunAsync;

// Builds a context with the cone flag and an inbound carrying the given name and source.
Context InboundContext(bool cone, const std::string& name, net::Destination source) {
  auto in = std::make_shared<session::Inbound>();
  in->name = name;
  in->source = std::move(source);
  return session::ContextWithInbound(session::ContextWithCone(Context(), cone), in);
}

TEST(Zudp, GlobalIDOnlyForConeUDPFlowsOfSourceKeyedInbounds) {
  const auto udp_src = net::UDPDestination(net::Address::IPv4(192, 0, 2, 7), net::Port(40000));
  const auto tcp_src = net::TCPDestination(net::Address::IPv4(192, 0, 2, 7), net::Port(40000));
  const mux::GlobalID zero{};
  // Each of these inbound names, with a cone UDP source, gets the ID derived from the source
  // alone.
  for (const char* name : {"dokodemo-door", "socks", "shadowsocks", "tun", "wireguard"}) {
    auto id = zudp::GetGlobalID(InboundContext(true, name, udp_src));
    EXPECT_NE(id, zero) << name;
    EXPECT_EQ(id, zudp::GlobalIDOf(udp_src)) << name;
  }
  // In turn: not cone, a TCP source, an inbound name outside the list, and a context with no
  // inbound at all.
  EXPECT_EQ(zudp::GetGlobalID(InboundContext(false, "socks", udp_src)), zero);
  EXPECT_EQ(zudp::GetGlobalID(InboundContext(true, "socks", tcp_src)), zero);
  EXPECT_EQ(zudp::GetGlobalID(InboundContext(true, "vless", udp_src)), zero);
  EXPECT_EQ(zudp::GetGlobalID(session::ContextWithCone(Context(), true)), zero);
  auto other = net::UDPDestination(net::Address::IPv4(192, 0, 2, 7), net::Port(40001));
  // A source differing only in port gets a different ID.
  EXPECT_NE(zudp::GlobalIDOf(other), zudp::GlobalIDOf(udp_src));
}

TEST(Zudp, GlobalIDIsTheKeyedHashOfTheSourceText) {
  zudp::BaseKey key;
  // A fixed, known key, so the expected hash can be computed in the test.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Sets a process-wide key that later GlobalIDOf calls in this process use.
  zudp::SetBaseKey(key);
  const auto src = net::UDPDestination(net::Address::IPv4(198, 51, 100, 4), net::Port(5353));
  std::array<std::uint8_t, 8> want;
  const std::string text = src.String();
  // The ID is the first 8 bytes of the keyed BLAKE3 hash of the source's text form.
  crypto::Blake3Keyed(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, want);
  EXPECT_EQ(zudp::GlobalIDOf(src), want);
  EXPECT_EQ(text, "udp:198.51.100.4:5353");
}

TEST(Zudp, BaseKeyParsingNeverShowsTheValue) {
  // 32 bytes 0x00..0x1f, URL-safe base64 without padding.
  auto ok = zudp::ParseBaseKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  ASSERT_TRUE(ok) << ok.error().String();
  // The decoded key's bytes equal their indices.
  for (std::size_t i = 0; i < ok->size(); ++i) EXPECT_EQ((*ok)[i], i);

  struct Case {
    std::string value;
    std::string want;
  };
  // Each expected suffix gives the byte length the value decodes to, which is rejected for not
  // being 32.
  const Case cases[] = {
      {"c2VjcmV0LXNob3J0LWtleQ", "len 16"},
      // Padding is not part of the form.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "len 32"},
      // The standard alphabet's '+' and '/' are not URL-safe.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd+h8", "len 30"},
      {"", "len 0"},
  };
  for (const auto& c : cases) {
    auto r = zudp::ParseBaseKey(c.value);
    ASSERT_FALSE(r) << c.value;
    const std::string text = r.error().Message();
    EXPECT_EQ(text, "zirn.zudp.basekey: invalid value (BaseKey must be 32 bytes): " + c.want) << c.value;
    // The value never appears in the message. The empty case is skipped, since find of an empty
    // string always matches at 0.
    if (!c.value.empty()) EXPECT_EQ(text.find(c.value), std::string::npos);
  }
}

TEST(ZudpPacketWriter, DropsPacketsAbove7526) {
  asio::io_context io;
  auto sink = std::make_shared<buf::MultiBufferContainer>();
  const auto dest = net::UDPDestination(net::Address::IPv4(192, 0, 2, 1), net::Port(443));
  const auto own = net::UDPDestination(net::Address::IPv4(192, 0, 2, 9), net::Port(8443));
  const mux::GlobalID gid{1, 1, 2, 3, 5, 8, 13, 21};
  zudp::PacketWriter w(sink, dest, gid);
  buf::MultiBuffer mb;
  // In order: one byte over the limit, exactly at the limit with the writer's own destination, an
  // empty packet, and a small packet naming another endpoint.
  for (int size : {7527, 7526, 0, 10}) {
    buf::Buffer b = buf::Buffer::New();
    b.Extend(size);
    if (size == 7526) b.SetUDP(dest);
    if (size == 10) b.SetUDP(own);
    mb.push_back(std::move(b));
  }
  // All four buffers go through a single write.
  ASSERT_TRUE(RunAsync(io, w.WriteMultiBuffer(std::move(mb))));

  auto c = std::make_shared<buf::MultiBufferContainer>();
  // The output is moved into a fresh container so it can be read back as a stream of frames.
  c->mb = std::move(sink->mb);
  buf::BufferedReader r(c);
  auto first = RunAsync(io, muxtest::ReadFrame(r, true));
  ASSERT_TRUE(first) << first.error().String();
  // The first frame kept opens session 0 with New, carrying the global ID and the writer's
  // destination.
  EXPECT_EQ(first->meta.session_id, 0);
  EXPECT_EQ(first->meta.session_status, SessionStatus::New);
  EXPECT_EQ(first->meta.option, mux::kOptionData);
  EXPECT_EQ(first->meta.target, dest);
  EXPECT_EQ(first->meta.global_id, gid);
  // 7526 bytes pass; the 7527-byte packet produced no frame.
  EXPECT_EQ(first->data.size(), 7526u);
  auto second = RunAsync(io, muxtest::ReadFrame(r, true));
  ASSERT_TRUE(second) << second.error().String();
  // A packet naming a different endpoint goes as Keep with that endpoint as the frame's target.
  EXPECT_EQ(second->meta.session_status, SessionStatus::Keep);
  EXPECT_EQ(second->meta.target, own);
  EXPECT_EQ(second->data.size(), 10u);
  // After the two frames comes EOF, so the empty packet produced no frame either.
  auto end = RunAsync(io, muxtest::ReadFrame(r, true));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::IsEOF(end.error()));
}

TEST(ZudpPacketReader, ReturnsKeepPacketsSkipsKeepAliveAndStopsAtOtherFrames) {
  asio::io_context io;
  const auto own = net::UDPDestination(net::DomainAddress("peer.example"), net::Port(9000));
  // Frames in order: data "a", a KeepAlive, a Keep with no data, "b" for another endpoint, End,
  // and a Keep after End.
  std::string stream = FrameBytes(Meta(0, SessionStatus::Keep), "a") +
                       FrameBytes(Meta(0, SessionStatus::KeepAlive), "ignored") +
                       FrameBytes(Meta(0, SessionStatus::Keep)) +  // no data: nothing to return
                       FrameBytes(Meta(0, SessionStatus::Keep, own), "b") + FrameBytes(Meta(0, SessionStatus::End)) +
                       FrameBytes(Meta(0, SessionStatus::Keep), "after the end");
  auto c = std::make_shared<buf::MultiBufferContainer>();
  c->mb = buf::FromString(stream);
  zudp::PacketReader r(c);
  auto a = RunAsync(io, r.ReadMultiBuffer());
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.mb.String(), "a");
  ASSERT_EQ(a.mb.size(), 1u);
  // The frame named no target, so the packet carries no UDP endpoint.
  EXPECT_EQ(a.mb.front().UDP(), nullptr);
  // The second read skips the KeepAlive and the empty Keep.
  auto b = RunAsync(io, r.ReadMultiBuffer());
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.mb.String(), "b");
  ASSERT_NE(b.mb.front().UDP(), nullptr);
  EXPECT_EQ(*b.mb.front().UDP(), own);
  // End stops the reader, so the Keep after it is never returned.
  auto end = RunAsync(io, r.ReadMultiBuffer());
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(errors::IsEOF(*end.err));

  // A metadata length under 4 is the end too.
  auto short_len = std::make_shared<buf::MultiBufferContainer>();
  short_len->mb = buf::FromString(std::string("\x00\x02\x00\x00", 4));
  zudp::PacketReader r2(short_len);
  auto e2 = RunAsync(io, r2.ReadMultiBuffer());
  ASSERT_TRUE(e2.err);
  EXPECT_TRUE(errors::IsEOF(*e2.err));
}

}  // namespace
}  // namespace ze
