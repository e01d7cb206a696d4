/*
 * Tests the protocol sniffers for HTTP, TLS, QUIC, BitTorrent and uTP, comparing each result as
 * one string through Outcome. Inputs come from captured traffic or from builders. Hello, Extension
 * and ServerNames assemble client hellos whose length fields can be made wrong one at a time, and
 * Initial seals frames into client Initial packets through the test sealer. A dedicated test
 * proves that sealer against the published packet before the other QUIC cases rely on it. The
 * hostile tests run every sniffer on every prefix of each capture and on randomly damaged QUIC
 * packets, expecting either no named server or the right one.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/protocol/bittorrent/sniff.h"
#include "common/protocol/http/headers.h"
#include "common/protocol/http/sniff.h"
#include "common/protocol/quic/sniff.h"
#include "common/protocol/sniff.h"
#include "common/protocol/tls/sniff.h"
#include "common/session/session.h"
#include "sniff/captures.h"
#include "sniff/quic_seal.h"

namespace ze {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::sniff::CryptoFrame;
using test::sniff::InitialFields;
using test::sniff::SealInitial;

// Copies text bytes; the array overload below copies a fixed byte array, such as a capture, in
// full.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
template <std::size_t N>
Bytes B(const std::uint8_t (&a)[N]) {
  return Bytes(a, a + N);
}
// Takes a by value so the caller's left operand is untouched and the joined copy can be returned.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One comparable word per outcome: "ok:" + domain, "no-clue",
// "need-more-data", "unexpected-eof", or the error's own message.
template <class T>
std::string Outcome(const Result<std::shared_ptr<T>>& r) {
  // A success reports whatever Domain returns, so sniffers that find no name yield just "ok:", as
  // the BitTorrent cases expect.
  if (r) return "ok:" + (*r)->Domain();
  if (protocol::IsNoClue(r.error())) return "no-clue";
  if (protocol::IsNeedMoreData(r.error())) return "need-more-data";
  if (errors::IsUnexpectedEOF(r.error())) return "unexpected-eof";
  return r.error().Message();
}

// An empty Context carries no session content, so no attributes are recorded.
std::string HTTPOutcome(const Bytes& b) { return Outcome(protocol::http::SniffHTTP(b, Context())); }

// ---- HTTP ----

TEST(SniffHTTP, Outcomes) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty", "", "no-clue"},
      {"G,E is shorter than get", "GE", "no-clue"},
      {"P,O,S fails get, shorter than post", "POS", "no-clue"},
      {"six bytes cannot rule out connect", "XXXXXX", "no-clue"},
      {"seven bytes of no method", "XXXXXXX", "not an HTTP method"},
      {"method compared without case", "gEt / HTTP/1.1\r\nHost: a.b\r\n\r\n", "ok:a.b"},
      {"CONNECT", "CONNECT a.b:443 HTTP/1.1\r\nHost: a.b:443\r\n\r\n", "ok:a.b"},
      {"port dropped", "GET / HTTP/1.1\r\nHost: a.b:8080\r\n\r\n", "ok:a.b"},
      {"host lower-cased, spaces trimmed", "GET / HTTP/1.1\r\nhOsT:   A.B  \r\n\r\n", "ok:a.b"},
      {"LF line ends", "GET / HTTP/1.1\nHost: a.b\n\n", "ok:a.b"},
      {"IPv6 loopback bracketed", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "ok:[::1]"},
      {"IPv6 loopback with port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "ok:[::1]"},
      {"IPv4 host", "GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", "ok:127.0.0.1"},
      {"no Host header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "no-clue"},
      {"Host after the blank line is body", "GET / HTTP/1.1\r\n\r\nHost: a.b\r\n", "no-clue"},
      {"line without a colon skipped", "GET / HTTP/1.1\r\ngarbage\r\nHost: a.b\r\n\r\n", "ok:a.b"},
      {"Host line not yet complete", "GET / HTTP/1.1\r\nHost: exa", "no-clue"},
      {"port not a number", "GET / HTTP/1.1\r\nHost: a.b:http\r\n\r\n", "invalid port range: http"},
      {"too many colons", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", "address a:b:c: too many colons in address"},
  };
  // The case name is streamed into the failure message so that a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(HTTPOutcome(B(c.input)), c.want) << c.name;
}

TEST(SniffHTTP, CurlRequest) {
  auto r = protocol::http::SniffHTTP(B(test::sniff::kHttpCurl), Context());
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ((*r)->Domain(), "example.org");
  EXPECT_EQ((*r)->Protocol(), "http1");
  // The protocol name follows the number SniffHeader is built with. 1 gives "http2" and 2 gives
  // "unknown", while a sniffed request gives "http1".
  EXPECT_EQ(protocol::http::SniffHeader(1, "x").Protocol(), "http2");
  EXPECT_EQ(protocol::http::SniffHeader(2, "x").Protocol(), "unknown");
}

TEST(SniffHTTP, RecordsAttributesOnlyIntoAnEmptyMap) {
  // Text after the blank line is body and must not become an attribute. The X-Thing value has
  // spaces at both ends, but its inner space must survive.
  const Bytes request = B("GET /p?q=1 HTTP/1.1\r\nHost: a.b:8080\r\nX-Thing:  v w \r\n\r\nBody: no\r\n");
  auto content = std::make_shared<session::Content>();
  Context ctx = session::ContextWithContent(Context(), content);
  auto r = protocol::http::SniffHTTP(request, ctx);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ((*r)->Domain(), "a.b");
  // Header names are lower-cased and values trimmed, and the request line adds :method and :path.
  // The host attribute keeps its port even though Domain drops it.
  std::unordered_map<std::string, std::string> want = {
      {":method", "GET"}, {":path", "/p?q=1"}, {"host", "a.b:8080"}, {"x-thing", "v w"}};
  EXPECT_EQ(content->attributes, want);

  // A map that already holds attributes belongs to someone else.
  auto taken = std::make_shared<session::Content>();
  taken->SetAttribute("k", "v");
  ASSERT_TRUE(protocol::http::SniffHTTP(request, session::ContextWithContent(Context(), taken)));
  // The existing single attribute is all that remains, yet the sniff itself still succeeds.
  EXPECT_EQ(taken->attributes.size(), 1u);

  // A request line that is not three words records no method or path.
  auto odd = std::make_shared<session::Content>();
  ASSERT_TRUE(protocol::http::SniffHTTP(B("GET /a b HTTP/1.1\r\nHost: a.b\r\n\r\n"),
                                        session::ContextWithContent(Context(), odd)));
  EXPECT_EQ(odd->attributes.count(":method"), 0u);
  // Headers are still recorded when the request line is skipped.
  EXPECT_EQ(odd->attributes.at("host"), "a.b");
}

TEST(SniffHTTP, ParseHost) {
  struct Case {
    std::string text;
    std::string want;  // destination text or error message
  } cases[] = {
      {"a.b", "tcp:a.b:80"},
      {"a.b:8080", "tcp:a.b:8080"},
      {"[::1]", "tcp:[::1]:80"},
      {"[::1]:443", "tcp:[::1]:443"},
      {"1.2.3.4:0", "tcp:1.2.3.4:0"},
      {"a.b:", "invalid port range: "},
      {"a.b:65536", "invalid port range: 65536"},
      {"[::1", "address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    // Port 80 is filled in only when the text has none. Port 0 is accepted and 65536 is rejected.
    auto d = protocol::http::ParseHost(c.text, net::Port(80));
    EXPECT_EQ(d ? d->String() : d.error().Message(), c.want) << c.text;
  }
}

TEST(HTTPHeaders, XForwardedFor) {
  boost::beast::http::fields h;
  EXPECT_TRUE(protocol::http::ParseXForwardedFor(h).empty());
  h.insert("x-forwarded-for", "1.2.3.4, 2001:db8::1,example.com");
  h.insert("X-Forwarded-For", "9.9.9.9");
  auto list = protocol::http::ParseXForwardedFor(h);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], net::Address::IPv4(1, 2, 3, 4));
  EXPECT_EQ(list[1].String(), "[2001:db8::1]");
  EXPECT_EQ(list[2], net::DomainAddress("example.com"));
}

TEST(HTTPHeaders, RemoveHopByHop) {
  boost::beast::http::fields h;
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                           "Transfer-Encoding", "Upgrade", "Keep-Alive", "X-Private", "Host", "Accept"}) {
    h.insert(name, "v");
  }
  // The Connection value names extra hop-by-hop headers without regard to case and despite
  // surrounding spaces, so X-Private goes too. Connection itself is removed, leaving only Host and
  // Accept.
  h.insert("Connection", "Keep-Alive ,  x-private");
  h.insert("Connection", "Accept");  // only the first Connection header names others
  protocol::http::RemoveHopByHopHeaders(h);
  std::vector<std::string> left;
  for (const auto& f : h) left.emplace_back(f.name_string());
  EXPECT_EQ(left, (std::vector<std::string>{"Host", "Accept"}));
}

// ---- TLS ----

// A client hello assembled field by field, so that single fields can be
// made wrong.
struct Hello {
  // 32 bytes is the largest session ID accepted; the tests use 33 to go one past it.
  Bytes session_id = Bytes(32, 0xaa);
  Bytes ciphers = {0x13, 0x01, 0x13, 0x02};
  // Added to the real cipher suites length when it is written, so the length field can disagree
  // with the bytes that follow.
  int cipher_len_delta = 0;
  Bytes compression = {0x00};
  Bytes extensions;
  // Same as cipher_len_delta, applied to the extensions length.
  int extensions_len_delta = 0;

  Bytes Handshake() const {
    // Legacy version 3.3, then a 32-byte random.
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x11);  // random
    body.push_back(static_cast<std::uint8_t>(session_id.size()));
    body.insert(body.end(), session_id.begin(), session_id.end());
    int cl = static_cast<int>(ciphers.size()) + cipher_len_delta;
    body.push_back(static_cast<std::uint8_t>(cl >> 8));
    body.push_back(static_cast<std::uint8_t>(cl));
    body.insert(body.end(), ciphers.begin(), ciphers.end());
    body.push_back(static_cast<std::uint8_t>(compression.size()));
    body.insert(body.end(), compression.begin(), compression.end());
    int el = static_cast<int>(extensions.size()) + extensions_len_delta;
    body.push_back(static_cast<std::uint8_t>(el >> 8));
    body.push_back(static_cast<std::uint8_t>(el));
    body.insert(body.end(), extensions.begin(), extensions.end());
    // Handshake type 1 (client hello) with a 24-bit length whose top byte is always zero.
    Bytes h = {0x01, 0x00, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    return Cat(h, body);
  }
  Bytes Record() const {
    Bytes hs = Handshake();
    // Record type 22 (handshake), version 3.1, and the handshake length in two bytes.
    Bytes r = {0x16, 0x03, 0x01, static_cast<std::uint8_t>(hs.size() >> 8), static_cast<std::uint8_t>(hs.size())};
    return Cat(r, hs);
  }
};

// Type, then the length (body size plus len_delta) in two bytes, then the body, with nothing
// checked.
Bytes Extension(std::uint16_t type, const Bytes& body, int len_delta = 0) {
  int len = static_cast<int>(body.size()) + len_delta;
  Bytes e = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  return Cat(e, body);
}

// Each entry is a type byte, a two-byte length and the name. The list gets its own two-byte
// length, adjusted by list_len_delta, inside extension 0.
Bytes ServerNames(const std::vector<std::pair<std::uint8_t, std::string>>& names, int list_len_delta = 0) {
  Bytes list;
  for (const auto& [type, name] : names) {
    list.push_back(type);
    list.push_back(static_cast<std::uint8_t>(name.size() >> 8));
    list.push_back(static_cast<std::uint8_t>(name.size()));
    list.insert(list.end(), name.begin(), name.end());
  }
  int len = static_cast<int>(list.size()) + list_len_delta;
  Bytes b = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  return Extension(0, Cat(b, list));
}

// An unrelated extension, placed before or instead of the server name.
const Bytes kSupportedVersions = Extension(43, {0x02, 0x03, 0x04});

Hello WithExtensions(Bytes ext) {
  Hello h;
  h.extensions = std::move(ext);
  return h;
}

TEST(SniffTLS, Captures) {
  struct Case {
    const char* name;
    Bytes record;
    std::string want;
  } cases[] = {
      {"openssl", B(test::sniff::kTlsOpenSSL), "ok:example.org"},
      {"curl", B(test::sniff::kTlsCurl), "ok:example.org"},
      {"no server name", B(test::sniff::kTlsNoServerName), "not TLS header"},
      {"name ends with a dot", B(test::sniff::kTlsTrailingDot), "not client hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(protocol::tls::SniffTLS(c.record)), c.want) << c.name;
  auto r = protocol::tls::SniffTLS(B(test::sniff::kTlsOpenSSL));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Protocol(), "tls");
}

TEST(SniffTLS, RecordSplitAcrossReads) {
  // Whatever the split, the first part alone leaves the decision open and
  // the whole record names the server.
  for (const Bytes& whole : {B(test::sniff::kTlsOpenSSL), B(test::sniff::kTlsCurl)}) {
    // n starts at zero, so the empty input is covered, and stops one short of the whole record.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      Bytes first(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_EQ(Outcome(protocol::tls::SniffTLS(first)), "no-clue") << n;
    }
    EXPECT_EQ(Outcome(protocol::tls::SniffTLS(whole)), "ok:example.org");
  }
}

TEST(SniffTLS, RecordHeader) {
  Bytes good = B(test::sniff::kTlsOpenSSL);
  Bytes alert = good;
  // 21 is the alert content type, and a major version byte of 2 is refused as well.
  alert[0] = 21;
  Bytes ssl2 = good;
  ssl2[1] = 2;
  // Bytes after a complete record do not disturb the result.
  Bytes extra = Cat(good, B("next record"));
  EXPECT_EQ(Outcome(protocol::tls::SniffTLS(alert)), "not TLS header");
  EXPECT_EQ(Outcome(protocol::tls::SniffTLS(ssl2)), "not TLS header");
  EXPECT_EQ(Outcome(protocol::tls::SniffTLS(extra)), "ok:example.org");
}

TEST(SniffTLS, ClientHelloFields) {
  Hello odd_ciphers = WithExtensions(ServerNames({{0, "a.example"}}));
  // Three bytes cannot be a list of two-byte cipher suites.
  odd_ciphers.ciphers = {0x13, 0x01, 0x13};
  Hello long_ciphers = WithExtensions(ServerNames({{0, "a.example"}}));
  long_ciphers.cipher_len_delta = 1000;
  Hello long_session = WithExtensions(ServerNames({{0, "a.example"}}));
  long_session.session_id = Bytes(33, 1);
  Hello ext_short = WithExtensions(ServerNames({{0, "a.example"}}));
  ext_short.extensions_len_delta = -1;
  Hello ext_long = WithExtensions(ServerNames({{0, "a.example"}}));
  ext_long.extensions_len_delta = 1;
  Hello no_session = WithExtensions(ServerNames({{0, "a.example"}}));
  no_session.session_id.clear();

  struct Case {
    const char* name;
    Hello hello;
    std::string want;
  } cases[] = {
      {"server name after another extension", WithExtensions(Cat(kSupportedVersions, ServerNames({{0, "a.example"}}))),
       "ok:a.example"},
      {"empty session ID", no_session, "ok:a.example"},
      {"odd cipher suites length", odd_ciphers, "not client hello"},
      {"cipher suites past the end", long_ciphers, "not client hello"},
      {"session ID over 32 bytes", long_session, "no-clue"},
      {"extensions length one short", ext_short, "not client hello"},
      {"extensions length one long", ext_long, "not client hello"},
      {"extension body past the end", WithExtensions(Extension(10, {0, 2, 0, 29}, 1)), "not client hello"},
      {"extension header cut", WithExtensions(Cat(kSupportedVersions, {0x00, 0x0a, 0x00})), "not client hello"},
      {"name list length wrong", WithExtensions(ServerNames({{0, "a.example"}}, 1)), "not client hello"},
      {"name past the list", WithExtensions(Extension(0, {0, 4, 0, 0, 9, 'a'})), "not client hello"},
      {"server name body too short", WithExtensions(Extension(0, {0})), "not client hello"},
      {"only another name type", WithExtensions(ServerNames({{1, "x"}})), "not TLS header"},
      {"host name after another type", WithExtensions(ServerNames({{1, "x"}, {0, "a.example"}})), "ok:a.example"},
      {"first host name decides", WithExtensions(ServerNames({{0, "a.example"}, {0, "b.example"}})), "ok:a.example"},
      {"name with a space", WithExtensions(ServerNames({{0, "a .example"}})), "need-more-data"},
      {"name with a zero byte", WithExtensions(ServerNames({{0, std::string("a\0b", 3)}})), "need-more-data"},
      {"name ends with a dot", WithExtensions(ServerNames({{0, "a.example."}})), "not client hello"},
      {"no extensions", WithExtensions({}), "not TLS header"},
      {"no server name extension", WithExtensions(kSupportedVersions), "not TLS header"},
  };
  // Each row changes a single field of an otherwise valid hello, so the expected message belongs
  // to that field alone.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(protocol::tls::SniffTLS(c.hello.Record())), c.want) << c.name;
  }
}

TEST(SniffTLS, ClientHelloCutShort) {
  // Offsets in the handshake message of WithExtensions(server name): 4 + 2
  // + 32 + 1 + 32 = 71 session ID end, + 2 + 4 = 77 cipher suites end, + 2
  // compression end.
  Bytes h = WithExtensions(ServerNames({{0, "a.example"}})).Handshake();
  struct Case {
    std::size_t len;
    std::string want;
  } cases[] = {
      {41, "no-clue"},           // before the session ID length can be trusted
      {72, "no-clue"},           // session ID but not the cipher suites length
      {75, "not client hello"},  // cipher suites cut
      {77, "no-clue"},           // nothing after the cipher suites
      {79, "not client hello"},  // no extensions length
      {80, "not client hello"},  // half an extensions length
      {81, "not client hello"},  // extensions length unequal to what follows
  };
  for (const auto& c : cases) {
    // A fresh header is used for every cut so that no state carries over between rows.
    protocol::tls::SniffHeader header;
    Bytes cut(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(c.len));
    auto st = protocol::tls::ReadClientHello(cut, header);
    // Only success and no-clue get fixed words here; every other error is compared by its message.
    std::string got = st ? "ok" : protocol::IsNoClue(st.error()) ? "no-clue" : st.error().Message();
    EXPECT_EQ(got, c.want) << c.len;
  }
  Hello long_compression = WithExtensions(ServerNames({{0, "a.example"}}));
  // The compression list starts at offset 78 and runs to 278. A 100-byte cut cannot settle its
  // length, so the result is no-clue rather than the refusal given for the cut cipher suites.
  long_compression.compression = Bytes(200, 0);
  Bytes lc = long_compression.Handshake();
  protocol::tls::SniffHeader header;
  auto st = protocol::tls::ReadClientHello(std::span(lc).first(100), header);
  ASSERT_FALSE(st);
  EXPECT_TRUE(protocol::IsNoClue(st.error()));
}

// ---- QUIC ----

// The client hello of curl's TLS capture, without the record header.
Bytes CurlClientHello() {
  // Drops the five-byte record header, leaving the handshake message that CRYPTO frames carry.
  Bytes r = B(test::sniff::kTlsCurl);
  return Bytes(r.begin() + 5, r.end());
}

// 1162 bytes of payload, plus 22 header bytes (1+4+1+8+1+1+2+4) and the 16-byte tag, make a
// 1200-byte packet. Sealed with packet number 2 this matches the RFC capture.
Bytes Initial(Bytes frames, std::uint32_t pn = 0, std::uint32_t version = 1) {
  InitialFields fields;
  fields.version = version;
  fields.packet_number = pn;
  fields.frames = std::move(frames);
  fields.min_payload = 1162;
  return SealInitial(fields);
}

TEST(SniffQUIC, RFC9001ClientInitial) {
  auto r = protocol::quic::SniffQUIC(B(test::sniff::kQuicRfc9001ClientInitial));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ((*r)->Domain(), "example.com");
  EXPECT_EQ((*r)->Protocol(), "quic");
}

TEST(SniffQUIC, TestSealerReproducesRFC9001Packet) {
  // The packets the other tests build are only worth something if they are
  // protected the way a client does it.
  auto keys = test::sniff::ClientInitialKeys(1, Bytes{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
  // Keys derived from the default connection ID must equal these bytes. Sealing its CRYPTO frame
  // with packet number 2 must then reproduce the capture byte for byte.
  EXPECT_EQ(keys.key, (Bytes{0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46, 0x77, 0x30, 0xef, 0xcb, 0xe3, 0xb1,
                             0xa2, 0x2d}));
  EXPECT_EQ(keys.iv, (Bytes{0xfa, 0x04, 0x4b, 0x2f, 0x42, 0xa3, 0xfd, 0x3b, 0x46, 0xfb, 0x25, 0x5c}));
  EXPECT_EQ(keys.hp, (Bytes{0x9f, 0x50, 0x44, 0x9e, 0x04, 0xa0, 0xe8, 0x10, 0x28, 0x3a, 0x1e, 0x99, 0x33, 0xad,
                            0xed, 0xd2}));
  EXPECT_EQ(Initial(B(test::sniff::kQuicRfc9001CryptoFrame), 2), B(test::sniff::kQuicRfc9001ClientInitial));
}

TEST(SniffQUIC, ClientHelloSpanningTwoPackets) {
  const Bytes hello = CurlClientHello();
  const std::size_t half = hello.size() / 2;
  const Bytes front(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(half));
  const Bytes back(hello.begin() + static_cast<std::ptrdiff_t>(half), hello.end());
  const Bytes p1 = Initial(CryptoFrame(0, front), 0);
  // The second frame's offset is where the first one ends, so the two halves join into the whole
  // hello.
  const Bytes p2 = Initial(CryptoFrame(half, back), 1);

  EXPECT_EQ(Outcome(protocol::quic::SniffQUIC(p1)), "need-more-data");
  EXPECT_EQ(Outcome(protocol::quic::SniffQUIC(Cat(p1, p2))), "ok:example.org");
  // The later half first: the gap must not read as a name.
  EXPECT_EQ(Outcome(protocol::quic::SniffQUIC(p2)), "need-more-data");
  EXPECT_EQ(Outcome(protocol::quic::SniffQUIC(Cat(p2, p1))), "ok:example.org");
}

TEST(SniffQUIC, FramesAndVersions) {
  const Bytes hello = CurlClientHello();
  Bytes ack = {0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00};              // one extra range
  Bytes ack_ecn = {0x03, 0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};    // three counts
  Bytes close = {0x1c, 0x0a, 0x00, 0x03, 'b', 'y', 'e'};
  Bytes mixed = Cat(Cat(Cat(Cat(Bytes{0x00, 0x01}, ack), ack_ecn), close), CryptoFrame(0, hello));
  // Two CRYPTO frames out of order in one packet.
  Bytes split = Cat(CryptoFrame(100, std::span(hello).subspan(100)), CryptoFrame(0, std::span(hello).first(100)));

  // Version 1, both connection IDs empty, then a one-byte length of 0x14.
  Bytes handshake_packet = {0xe0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x14};  // type 2, 20 bytes
  handshake_packet.resize(handshake_packet.size() + 20, 0x5a);

  Bytes bad_tag = Initial(CryptoFrame(0, hello));
  // Flipping one tag bit must make authentication fail.
  bad_tag.back() ^= 1;

  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"padding, ping, ack, ack with ECN, close, crypto", Initial(mixed), "ok:example.org"},
      {"crypto frames out of order", Initial(split), "ok:example.org"},
      {"draft 29", Initial(CryptoFrame(0, hello), 0, 0xff00001d), "ok:example.org"},
      {"non-Initial packet skipped", Cat(handshake_packet, Initial(CryptoFrame(0, hello))), "ok:example.org"},
      {"only a non-Initial packet", handshake_packet, "need-more-data"},
      {"stream frame", Initial(Bytes{0x08, 0x00, 0x01, 'x'}), "not initial packet"},
      {"application close frame", Initial(Bytes{0x1d, 0x00, 0x00}), "not initial packet"},
      {"crypto data past 32768 bytes", Initial(CryptoFrame(32760, Bytes(9, 'x'))), "short buffer"},
      {"crypto data ending at 32768 bytes", Initial(CryptoFrame(32760, Bytes(8, 'x'))), "need-more-data"},
      {"crypto offset near 2^62", Initial(CryptoFrame((std::uint64_t{1} << 62) - 1, Bytes(1, 'x'))), "short buffer"},
      {"crypto length past the packet", Initial(Bytes{0x06, 0x00, 0x44, 0xff, 'x'}), "unexpected-eof"},
      {"ack cut short", Initial(Bytes{0x02, 0x05, 0x00, 0x7f, 0xff}, 0), "unexpected-eof"},
      {"close reason past the packet", Initial(Bytes{0x1c, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00}), "unexpected-eof"},
      {"tag does not verify", bad_tag, "message authentication failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(protocol::quic::SniffQUIC(c.data)), c.want) << c.name;
}

TEST(SniffQUIC, Headers) {
  Bytes rfc = B(test::sniff::kQuicRfc9001ClientInitial);
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b = rfc;
    b[i] = v;
    return b;
  };
  // The first 16 bytes run through the token length: 1 + 4 + 1 + 8 + 1 + 1.
  Bytes short_length = Bytes(rfc.begin(), rfc.begin() + 16);
  short_length.insert(short_length.end(), {0x03, 0, 0, 0});
  Bytes tiny = Bytes(rfc.begin(), rfc.begin() + 16);
  tiny.insert(tiny.end(), {0x08, 0, 0, 0, 0, 0, 0, 0, 0});  // no room for the sample

  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"empty", {}, "no-clue"},
      {"short header", with(0, 0x40), "not initial packet"},
      {"fixed bit clear", with(0, 0x80), "not initial packet"},
      {"version 2", Cat({0xc0, 0x6b, 0x33, 0x43, 0xcf}, Bytes(rfc.begin() + 5, rfc.end())), "not quic"},
      {"version cut", Bytes(rfc.begin(), rfc.begin() + 3), "not quic"},
      {"connection ID past the end", Bytes(rfc.begin(), rfc.begin() + 10), "not quic"},
      {"token past the end", Cat(Bytes(rfc.begin(), rfc.begin() + 15), {0x44, 0x00}), "not quic"},
      {"length below 4", short_length, "not quic"},
      {"no room for the sample", tiny, "not quic"},
      {"packet runs past the data", Bytes(rfc.begin(), rfc.end() - 1), "no-clue"},
      {"garbage after the packet", Cat(rfc, {0x00, 0x00}), "ok:example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(protocol::quic::SniffQUIC(c.data)), c.want) << c.name;
}

// ---- BitTorrent ----

TEST(SniffBittorrent, Handshake) {
  // 20 bytes: the length byte 19 and the 19-character name.
  const Bytes hs = Cat({19}, B("BitTorrent protocol"));
  Bytes full = hs;
  full.insert(full.end(), 48, 0x01);  // reserved, info hash, peer ID
  Bytes wrong = hs;
  wrong[5] = 'x';
  Bytes wrong_len = hs;
  wrong_len[0] = 20;
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"20 bytes", hs, "ok:"},
      {"whole handshake", full, "ok:"},
      {"19 bytes", Bytes(hs.begin(), hs.end() - 1), "no-clue"},
      {"any 19 bytes", Bytes(19, 'z'), "no-clue"},
      {"wrong name", wrong, "not bittorrent header"},
      {"wrong length byte", wrong_len, "not bittorrent header"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(protocol::bittorrent::SniffBittorrent(c.data)), c.want) << c.name;
  EXPECT_EQ((*protocol::bittorrent::SniffBittorrent(hs))->Protocol(), "bittorrent");
}

TEST(SniffBittorrent, UTP) {
  // type SYN (4), version 1, no extension, connection ID, timestamp.
  const Bytes syn = {0x41, 0x00, 0x12, 0x34, 0x9a, 0xbc, 0xde, 0xf0, 0, 0, 0, 0,
                     0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b = syn;
    b[i] = v;
    return b;
  };
  // Extension 1 (of type 0 next) with 2 bytes, then connection ID and
  // timestamp.
  Bytes chained = {0x21, 0x01, 0x00, 0x02, 0xaa, 0xbb, 0x12, 0x34, 0x00, 0x00, 0x00, 0x07,
                   0, 0, 0, 0, 0, 0, 0, 0};
  Bytes bad_next = chained;
  bad_next[2] = 0x02;
  Bytes long_ext = chained;
  long_ext[3] = 0x20;
  Bytes zero_time = syn;
  // These bytes hold the timestamp, which must not be zero.
  for (int i = 4; i < 8; ++i) zero_time[static_cast<std::size_t>(i)] = 0;
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"syn", syn, "ok:"},
      {"extension chain", chained, "ok:"},
      {"19 bytes", Bytes(syn.begin(), syn.end() - 1), "no-clue"},
      {"version 2", with(0, 0x42), "not bittorrent header"},
      {"type 5", with(0, 0x51), "not bittorrent header"},
      {"extension 2", with(1, 0x02), "not bittorrent header"},
      {"next extension 2", bad_next, "not bittorrent header"},
      {"extension past the data", long_ext, "no-clue"},
      {"zero timestamp", zero_time, "not bittorrent header"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(protocol::bittorrent::SniffUTP(c.data)), c.want) << c.name;
}

// ---- hostile input ----

// Every sniffer on every prefix of every capture, each prefix in a buffer
// of its own size so that the sanitizer sees any read past it. A cut
// capture must never name a server other than the whole one names.
TEST(SniffHostile, EveryTruncation) {
  const Bytes hello = CurlClientHello();
  const std::size_t half = hello.size() / 2;
  const Bytes two_packets = Cat(Initial(CryptoFrame(0, std::span(hello).first(half)), 0),
                                Initial(CryptoFrame(half, std::span(hello).subspan(half)), 1));
  struct Capture {
    const char* name;
    Bytes data;
    std::string domain;
  } captures[] = {
      {"http", B(test::sniff::kHttpCurl), "example.org"},
      {"tls openssl", B(test::sniff::kTlsOpenSSL), "example.org"},
      {"tls curl", B(test::sniff::kTlsCurl), "example.org"},
      {"tls without name", B(test::sniff::kTlsNoServerName), ""},
      {"tls trailing dot", B(test::sniff::kTlsTrailingDot), ""},
      {"quic rfc", B(test::sniff::kQuicRfc9001ClientInitial), "example.com"},
      {"quic two packets", two_packets, "example.org"},
  };
  for (const auto& c : captures) {
    for (std::size_t n = 0; n <= c.data.size(); ++n) {
      auto cut = std::make_unique<std::uint8_t[]>(n + 1);  // never a null pointer, even for n = 0
      std::copy_n(c.data.begin(), n, cut.get());
      std::span<const std::uint8_t> in(cut.get(), n);
      // All five sniffers run so the sanitizer can see their reads, but only the first three can
      // name a server.
      std::string outcomes[] = {
          Outcome(protocol::http::SniffHTTP(in, Context())),  Outcome(protocol::tls::SniffTLS(in)),
          Outcome(protocol::quic::SniffQUIC(in)),             Outcome(protocol::bittorrent::SniffBittorrent(in)),
          Outcome(protocol::bittorrent::SniffUTP(in)),
      };
      for (const auto& o : {outcomes[0], outcomes[1], outcomes[2]}) {
        if (o.starts_with("ok:")) {
          // For captures with an empty domain, any named server fails here. ASSERT stops at the
          // first bad prefix.
          ASSERT_EQ(o, "ok:" + c.domain) << c.name << " cut at " << n;
        }
      }
    }
  }
}

// Random damage to the RFC packet (mostly refused by its tag) and to the
// plaintext of packets sealed properly (reaching the frame parser).
TEST(SniffHostile, MutatedQUIC) {
  // A fixed seed makes any failing input repeat on every run.
  std::mt19937 rng(20240611);
  // Picks from 0..n−1; n must be positive.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const Bytes rfc = B(test::sniff::kQuicRfc9001ClientInitial);

  for (int i = 0; i < 3000; ++i) {
    Bytes b = rfc;
    int edits = 1 + static_cast<int>(below(4));
    for (int e = 0; e < edits; ++e) {
      // Half the edits hit the header, where lengths live.
      std::size_t at = below(2) == 0 ? below(24) : below(b.size());
      b[at] = static_cast<std::uint8_t>(below(256));
    }
    // One run in four is also truncated, anywhere from nothing up to the full length.
    if (below(4) == 0) b.resize(below(b.size() + 1));
    auto r = protocol::quic::SniffQUIC(b);
    if (r) {
      // Mutations that still authenticate must not change the name.
      EXPECT_EQ((*r)->Domain(), "example.com");
    }
  }

  const Bytes hello = CurlClientHello();
  const std::uint8_t kTypes[] = {0x00, 0x01, 0x02, 0x03, 0x06, 0x1c};
  for (int i = 0; i < 1500; ++i) {
    Bytes frames;
    int count = 1 + static_cast<int>(below(6));
    for (int f = 0; f < count; ++f) {
      std::uint8_t type = kTypes[below(sizeof kTypes)];
      frames.push_back(type);
      // A few varints with random sizes and values, then random bytes.
      int fields = static_cast<int>(below(6));
      for (int v = 0; v < fields; ++v) {
        int size = 1 << below(4);
        // Largest value for each width: 63, 16383, 2^30 − 1 and 2^62 − 1. One in three fields
        // takes it.
        std::uint64_t max = size == 8 ? (std::uint64_t{1} << 62) - 1 : (std::uint64_t{1} << (8 * size - 2)) - 1;
        std::uint64_t value = below(3) == 0 ? max : std::uniform_int_distribution<std::uint64_t>(0, 40000)(rng) % (max + 1);
        test::sniff::AppendVarint(frames, value, size);
      }
      std::size_t junk = below(40);
      for (std::size_t j = 0; j < junk; ++j) frames.push_back(static_cast<std::uint8_t>(below(256)));
    }
    if (below(3) == 0) frames = Cat(frames, CryptoFrame(below(400), std::span(hello).first(below(hello.size()))));
    InitialFields fields;
    fields.frames = frames;
    fields.min_payload = below(2) == 0 ? 0 : 1162;
    fields.packet_number_len = 1 + static_cast<int>(below(4));
    // Keeps 0 to 20 bytes of connection ID, so the empty-ID key path is reached too.
    fields.dcid.resize(below(21));
    if (fields.frames.size() < 20) fields.frames.resize(20, 0);  // room for the sample
    (void)protocol::quic::SniffQUIC(SealInitial(fields));
  }
}

}  // namespace
}  // namespace ze
