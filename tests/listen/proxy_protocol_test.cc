/*
 * Tests the PROXY protocol header code in three layers. Parse is checked on byte spans in the text
 * form (version 1) and the binary form (version 2), with its signature, address blocks and TLVs.
 * Encode, EncodeV1 and EncodeV2 are checked by feeding their output back to Parse. Accept reads a
 * header from a scripted FakeConnection and returns a wrapping connection. Parse answers kComplete
 * with the header length, kNeedMore for a prefix that may still complete, or kInvalid with a
 * reason.
 */
#include "transport/internet/proxy_protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_connection.h"
#include "support/run.h"

namespace ze::internet::proxy_protocol {
namespace {

// A view over the string's own bytes, valid only while that string lives.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The network defaults to TCP when omitted.
net::Destination D(const char* host, std::uint16_t port, net::Network n = net::Network::TCP) {
  return {net::ParseAddress(host), net::Port(port), n};
}

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped, and a non-hex pair
// makes stoi throw.
std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Every version 2 case starts with these bytes; the "damaged signature" case changes only the last
// one.
const std::string kSig = Hex("0d0a0d0a000d0a515549540a");

TEST(ProxyProtocol, ParsesWellFormedHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    int version;
    bool has_addresses;
    net::Destination src, dst;
  };
  // In version 2 cases, the last two bytes of the four after the signature give the block length.
  // 0x0c covers the 12-byte IPv4 block, 0x14 = 20 adds the 8-byte TLV, and 0xd8 = 216 matches the
  // UNIX case's 216 filler bytes.
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", 1, true, D("192.0.2.1", 56324),
       D("198.51.100.2", 443)},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 0 65535\r\n", 1, true, D("2001:db8::1", 0), D("::1", 65535)},
      {"v1 UNKNOWN ignores the rest", "PROXY UNKNOWN ffff::1 anything goes\r\n", 1, false, {}, {}},
      {"v1 bare UNKNOWN", "PROXY UNKNOWN\r\n", 1, false, {}, {}},
      {"v2 TCP over IPv4", kSig + Hex("2111000c") + Hex("c0000201c6336402dc0401bb"), 2, true, D("192.0.2.1", 56324),
       D("198.51.100.2", 443)},
      {"v2 UDP over IPv4", kSig + Hex("2112000c") + Hex("c0000201c6336402dc040035"), 2, true,
       D("192.0.2.1", 56324, net::Network::UDP), D("198.51.100.2", 53, net::Network::UDP)},
      {"v2 TCP over IPv6", kSig + Hex("21210024") + Hex("20010db8000000000000000000000001") +
                               Hex("00000000000000000000000000000001") + Hex("00500051"),
       2, true, D("2001:db8::1", 80), D("::1", 81)},
      {"v2 with TLVs", kSig + Hex("21110014") + Hex("c0000201c6336402dc0401bb") + Hex("0400050102030405"), 2, true,
       D("192.0.2.1", 56324), D("198.51.100.2", 443)},
      {"v2 LOCAL", kSig + Hex("20000000"), 2, false, {}, {}},
      {"v2 LOCAL ignores its addresses", kSig + Hex("2011000c") + Hex("c0000201c6336402dc0401bb"), 2, false, {}, {}},
      {"v2 UNSPEC", kSig + Hex("21000000"), 2, false, {}, {}},
      {"v2 UNIX", kSig + Hex("213100d8") + std::string(216, 'x'), 2, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The appended payload checks that length stops at the header's end and ignores what follows.
    std::string with_payload = c.bytes + "payload";
    auto r = Parse(Bytes(with_payload));
    ASSERT_EQ(r.status, ParseStatus::kComplete) << r.reason;
    EXPECT_EQ(r.length, c.bytes.size());
    EXPECT_EQ(r.header.version, c.version);
    EXPECT_EQ(r.header.has_addresses, c.has_addresses);
    if (c.has_addresses) {
      EXPECT_EQ(r.header.source, c.src);
      EXPECT_EQ(r.header.destination, c.dst);
    }
    // Arriving a byte at a time, the header is never refused early.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // Every strict prefix, from empty to one byte short, must ask for more rather than fail or
      // complete.
      auto partial = Parse(Bytes(c.bytes.substr(0, n)));
      ASSERT_EQ(partial.status, ParseStatus::kNeedMore) << "after " << n << " bytes: " << partial.reason;
    }
  }
}

TEST(ProxyProtocol, RefusesMalformedHeaders) {
  const std::string v4_block = Hex("c0000201c6336402dc0401bb");
  // Version 1 lines must be upper case and end in CRLF within 107 bytes. They carry exactly a
  // protocol, two addresses and two ports, single-spaced, with no leading zeros, signs or
  // mismatched families. "PROXY TCP6 " plus 100 digits is 111 bytes with no CRLF, so it is refused
  // rather than awaited; the UNKNOWN line is 14 + 92 + 2 = 108 bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"other protocol", "GET / HTTP/1.1\r\n"},
      {"lower case", "proxy TCP4 1.2.3.4 1.2.3.4 1 2\r\n"},
      {"bare LF", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\n"},
      {"CR without LF", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\rX"},
      {"control byte", std::string("PROXY TCP4 1.2.3.4\x01 1.2.3.4 1 2\r\n")},
      {"empty protocol", "PROXY \r\n"},
      {"UDP4", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n"},
      {"three fields", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n"},
      {"five fields", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n"},
      {"double space", "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n"},
      {"trailing space", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 \r\n"},
      {"octet too big", "PROXY TCP4 1.2.3.256 1.2.3.4 1 2\r\n"},
      {"leading zero octet", "PROXY TCP4 01.2.3.4 1.2.3.4 1 2\r\n"},
      {"IPv6 in TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"IPv4 in TCP6", "PROXY TCP6 1.2.3.4 1.2.3.4 1 2\r\n"},
      {"port too big", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n"},
      {"port leading zero", "PROXY TCP4 1.2.3.4 1.2.3.4 01 2\r\n"},
      {"port sign", "PROXY TCP4 1.2.3.4 1.2.3.4 +1 2\r\n"},
      {"no CRLF within 107 bytes", "PROXY TCP6 " + std::string(100, 'f')},
      {"CRLF at 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
      {"v2 version 1", kSig + Hex("1111000c") + v4_block},
      {"v2 version 3", kSig + Hex("3111000c") + v4_block},
      {"v2 command 2", kSig + Hex("2211000c") + v4_block},
      {"v2 INET without protocol", kSig + Hex("2110000c") + v4_block},
      {"v2 UNSPEC family with STREAM", kSig + Hex("21010000")},
      {"v2 family 4", kSig + Hex("2141000c") + v4_block},
      {"v2 protocol 3", kSig + Hex("2113000c") + v4_block},
      {"v2 INET block short", kSig + Hex("2111000b") + v4_block.substr(0, 11)},
      {"v2 INET6 block short", kSig + Hex("21210023") + std::string(35, '\0')},
      {"v2 UNIX block short", kSig + Hex("213100d7") + std::string(215, '\0')},
      {"v2 TLV header cut", kSig + Hex("2111000e") + v4_block + Hex("0400")},
      {"v2 TLV value overruns", kSig + Hex("21110010") + v4_block + Hex("04000501")},
      {"damaged signature", Hex("0d0a0d0a000d0a515549540b") + Hex("2111000c") + v4_block},
  };
  // The short-block cases announce one byte less than the family needs: 11 of 12, 35 of 36, 215 of
  // 216. The TLV cases announce 14 and 16, leaving a TLV header or value incomplete.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto r = Parse(Bytes(bytes));
    EXPECT_EQ(r.status, ParseStatus::kInvalid);
    // Every refusal must carry a reason.
    EXPECT_FALSE(r.reason.empty());
  }
}

TEST(ProxyProtocol, WriterRoundTripsThroughTheParser) {
  struct Case {
    net::Destination src, dst;
    net::Destination want_src, want_dst;  // after the round trip
  };
  const Case cases[] = {
      {D("192.0.2.1", 1), D("198.51.100.2", 443), D("192.0.2.1", 1), D("198.51.100.2", 443)},
      {D("2001:db8::5", 65535), D("::1", 0), D("2001:db8::5", 65535), D("::1", 0)},
      // Mixed families travel as IPv6; the mapped address reads back as IPv4.
      {D("192.0.2.1", 10), D("2001:db8::9", 20), D("192.0.2.1", 10), D("2001:db8::9", 20)},
  };
  for (const auto& c : cases) {
    for (int version : {1, 2}) {
      SCOPED_TRACE(c.src.String() + " v" + std::to_string(version));
      // Encode picks the format by version, and each output must parse whole, with its exact
      // length and the expected addresses.
      auto h = Encode(version, c.src, c.dst);
      ASSERT_TRUE(h);
      auto r = Parse(Bytes(*h));
      ASSERT_EQ(r.status, ParseStatus::kComplete) << r.reason;
      EXPECT_EQ(r.length, h->size());
      EXPECT_EQ(r.header.version, version);
      ASSERT_TRUE(r.header.has_addresses);
      EXPECT_EQ(r.header.source, c.want_src);
      EXPECT_EQ(r.header.destination, c.want_dst);
    }
  }
  // These exact outputs are the bytes the first parser cases read, tying writer and parser to one
  // reference.
  EXPECT_EQ(EncodeV1(D("192.0.2.1", 56324), D("198.51.100.2", 443)),
            "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n");
  EXPECT_EQ(EncodeV2(D("192.0.2.1", 56324), D("198.51.100.2", 443)),
            kSig + Hex("2111000c") + Hex("c0000201c6336402dc0401bb"));
  // A datagram source is marked as such in version 2.
  auto udp = Parse(Bytes(EncodeV2(D("192.0.2.1", 5, net::Network::UDP), D("192.0.2.2", 6, net::Network::UDP))));
  EXPECT_EQ(udp.header.source.network, net::Network::UDP);

  // Without two IP addresses there is nothing to announce.
  net::Destination domain{net::DomainAddress("example.com"), net::Port(80), net::Network::TCP};
  // A domain address gives no IP pair, so version 1 writes UNKNOWN and version 2 a header that
  // parses without addresses.
  EXPECT_EQ(EncodeV1(domain, D("192.0.2.1", 1)), "PROXY UNKNOWN\r\n");
  auto unspec = Parse(Bytes(EncodeV2(domain, D("192.0.2.1", 1))));
  ASSERT_EQ(unspec.status, ParseStatus::kComplete);
  EXPECT_FALSE(unspec.header.has_addresses);
  // A version other than 1 or 2 yields no header.
  EXPECT_FALSE(Encode(3, D("192.0.2.1", 1), D("192.0.2.1", 1)));
}

// Reads until n bytes arrive or a read fails, never asking for more than is still wanted, so
// nothing past n is consumed; bytes read along with an error are kept.
boost::asio::awaitable<std::string> ReadN(std::shared_ptr<net::Connection> c, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    char buf[64];
    auto [ec, k] = co_await c->async_read_some(boost::asio::buffer(buf, std::min(sizeof(buf), n - got.size())),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    got.append(buf, k);
    if (ec) break;
  }
  co_return got;
}

// Header and payload arriving in pieces over a stream. (The fake hands
// over one step per read and drops what does not fit, so no step exceeds
// the room the reader offers: 256 bytes, then what the header announced.)
TEST(ProxyProtocol, AcceptReadsAcrossSegmentsAndServesTheRestFirst) {
  boost::asio::io_context io;
  auto fake = std::make_shared<testing::FakeConnection>(io);
  // The TLV announces 1024 value bytes, so with its 3-byte TLV header and the 12-byte address
  // block the header's length field is 12 + 3 + 1024 = 1039, written 040f.
  std::string big_tlv = Hex("04") + Hex("0400") + std::string(1024, 'z');  // outgrows the first reads
  std::string header = kSig + Hex("2111") + Hex("040f") + Hex("c0000201c6336402dc0401bb") + big_tlv;
  // The first three steps total 10 + 200 + 46 = 256 bytes, the first read's room; the fourth is
  // the remaining 12 + 4 + 1039 − 256 = 799 header bytes.
  fake->reads.push_back({header.substr(0, 10), {}});
  fake->reads.push_back({header.substr(10, 200), {}});
  fake->reads.push_back({header.substr(210, 46), {}});
  fake->reads.push_back({header.substr(256), {}});
  fake->reads.push_back({"after", {}});
  auto r = testing::RunAsync(io, Accept(fake, std::chrono::seconds(5)));
  ASSERT_TRUE(r) << r.error().String();
  // The wrapper keeps the original connection as inner and reports the header's source as its
  // remote endpoint.
  EXPECT_EQ((*r)->kind(), "proxyprotocol");
  EXPECT_EQ((*r)->inner(), fake.get());
  EXPECT_EQ((*r)->RemoteEndpoint(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 56324));
  // "after" comes from a later read of the inner connection, showing Accept consumed exactly the
  // header and no more.
  EXPECT_EQ(testing::RunAsync(io, ReadN(*r, 5)), "after");

  auto small = std::make_shared<testing::FakeConnection>(io);
  // The whole line and three payload bytes come in one read; the surplus must be kept and served
  // before the next read's "def".
  small->reads.push_back({"PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\nabc", {}});
  small->reads.push_back({"def", {}});
  auto s = testing::RunAsync(io, Accept(small, std::chrono::seconds(5)));
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(testing::RunAsync(io, ReadN(*s, 6)), "abcdef") << "bytes read with the header come first";

  auto eof = std::make_shared<testing::FakeConnection>(io);
  // The fake offers nothing after this partial line, so no CRLF ever arrives and Accept fails.
  eof->reads.push_back({"PROXY TCP4 1.2.3.4", {}});
  auto failed = testing::RunAsync(io, Accept(eof, std::chrono::seconds(5)));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().String().find("failed to read PROXY protocol header"), std::string::npos);
}

}  // namespace
}  // namespace ze::internet::proxy_protocol
