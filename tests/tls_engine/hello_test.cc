// The hello our engine lays out from a template, read back the way a
// server reads it, and the record protection on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transport/internet/tls/engine/hello.h"
#include "transport/internet/tls/engine/record.h"
#include "transport/internet/tls/engine/wire.h"

namespace ze::internet::tls::engine {
namespace {

// A GREASE value has equal high and low bytes, each ending in hex digit a: 0x3a3a passes, while
// 0x3a4a and 0x1a1b fail.
bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct ParsedHello {
  std::vector<std::uint16_t> suites;
  std::vector<std::pair<std::uint16_t, std::string>> extensions;
  std::string session_id;

  // The "<absent>" sentinel keeps a missing extension apart from one with empty data, such as the
  // leading GREASE extension.
  std::string Ext(std::uint16_t code) const {
    for (const auto& [c, d] : extensions) {
      if (c == code) return d;
    }
    return "<absent>";
  }
  std::vector<std::uint16_t> Codes() const {
    std::vector<std::uint16_t> out;
    for (const auto& e : extensions) out.push_back(e.first);
    return out;
  }
};

// Reads a bare handshake message with no record header. It takes the type, the 24-bit length, the
// version and the 32-byte random, then the length-prefixed session ID, suites, compression methods
// and extensions, with nothing left over. Each extension's data is stored without its own length
// prefix.
ParsedHello Parse(const std::string& message) {
  ParsedHello p;
  Reader r(message);
  std::uint8_t type = 0;
  std::uint32_t len = 0;
  std::uint16_t version = 0;
  std::span<const std::uint8_t> random, sid;
  Reader sid_r, suites, comp, exts;
  EXPECT_TRUE(r.U8(type) && r.U24(len) && r.U16(version) && r.Bytes(32, random) && r.Vector(1, sid_r) &&
              r.Vector(2, suites) && r.Vector(1, comp) && r.Vector(2, exts) && r.empty());
  EXPECT_EQ(type, 1);
  // The 24-bit length leaves out the 4-byte handshake header.
  EXPECT_EQ(len + 4, message.size());
  EXPECT_EQ(version, 0x0303);
  sid_r.Bytes(sid_r.left(), sid);
  p.session_id.assign(sid.begin(), sid.end());
  std::uint16_t s = 0;
  while (suites.U16(s)) p.suites.push_back(s);
  while (!exts.empty()) {
    std::uint16_t code = 0;
    Reader d;
    std::span<const std::uint8_t> b;
    EXPECT_TRUE(exts.U16(code) && exts.Vector(2, d));
    d.Bytes(d.left(), b);
    p.extensions.emplace_back(code, std::string(b.begin(), b.end()));
  }
  return p;
}

// Share contents are filler; only their sizes matter to the layout checks. The default 1216 is the
// size ChromeTemplateLayout expects.
HelloInput Input(std::vector<std::string> alpn, std::size_t share_size = 1216) {
  HelloInput in;
  in.tmpl = &ChromeTemplate();
  in.server_name = "www.example.com";
  in.alpn = std::move(alpn);
  in.shares = {{group::kX25519MlKem768, std::vector<std::uint8_t>(share_size, 7)},
               {group::kX25519, std::vector<std::uint8_t>(32, 9)}};
  return in;
}

TEST(EngineHello, ChromeTemplateLayout) {
  // Several connections: the shuffle and GREASE values change, the rest
  // must not.
  std::set<std::vector<std::uint16_t>> orders;
  for (int i = 0; i < 8; ++i) {
    HelloState st = NewHelloState(ChromeTemplate());
    BuiltHello b = BuildClientHello(Input({"h2", "http/1.1"}), st);
    ParsedHello h = Parse(b.message);
    ASSERT_GE(h.suites.size(), 2u);
    EXPECT_TRUE(IsGrease(h.suites[0]));
    EXPECT_EQ(h.suites[1], 0x1301);
    EXPECT_EQ(h.session_id.size(), 32u);
    // session_id_offset must point at the 32 session ID bytes inside the built message.
    EXPECT_EQ(b.message.substr(b.session_id_offset, 32), h.session_id);
    auto codes = h.Codes();
    // GREASE first and second to last; two different values.
    ASSERT_GE(codes.size(), 3u);
    EXPECT_TRUE(IsGrease(codes.front()));
    EXPECT_TRUE(IsGrease(codes[codes.size() - 1]) || IsGrease(codes[codes.size() - 2]));
    EXPECT_EQ(h.Ext(codes.front()), "");
    std::vector<std::uint16_t> middle;
    for (auto c : codes) {
      if (!IsGrease(c)) middle.push_back(c);
    }
    orders.insert(middle);
    // Sorting checks which extensions are present without regard to the shuffled order, which
    // orders collects on its own.
    std::vector<std::uint16_t> sorted = middle;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint16_t> want = {ext::kServerName,     ext::kStatusRequest,     ext::kSupportedGroups,
                                       ext::kEcPointFormats, ext::kSignatureAlgorithms, ext::kAlpn,
                                       ext::kSct,            ext::kExtendedMasterSecret, ext::kCompressCertificate,
                                       ext::kSessionTicket,  ext::kSupportedVersions, ext::kPskModes,
                                       ext::kKeyShare,       ext::kApplicationSettings, ext::kEchOuter,
                                       ext::kRenegotiationInfo};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    // The key shares: a one-byte GREASE share first, then the hybrid and
    // X25519 shares as given.
    std::string ks = h.Ext(ext::kKeyShare);
    ASSERT_GT(ks.size(), 10u);
    // Key share layout: bytes 0-1 hold the list length, bytes 2-3 the first entry's group, bytes
    // 4-5 its share length (1), and byte 6 its single byte (0).
    std::uint16_t first = static_cast<std::uint16_t>((std::uint8_t(ks[2]) << 8) | std::uint8_t(ks[3]));
    EXPECT_TRUE(IsGrease(first));
    EXPECT_EQ(ks.substr(4, 3), std::string("\x00\x01\x00", 3));
    // Worked size: 2 for the list length, 5 for the GREASE entry (2 group + 2 length + 1 byte), 4
    // + 1216 for the hybrid share and 4 + 32 for X25519, giving 1263.
    EXPECT_EQ(ks.size(), 2u + 5u + (4u + 1216u) + (4u + 32u));
    // ALPN and the application settings for h2.
    EXPECT_EQ(h.Ext(ext::kAlpn), std::string("\x00\x0c\x02h2\x08http/1.1", 14));
    EXPECT_EQ(h.Ext(ext::kApplicationSettings), std::string("\x00\x03\x02h2", 5));
    EXPECT_EQ(h.Ext(ext::kServerName), std::string("\x00\x12\x00\x00\x0fwww.example.com", 20));
  }
  // The order changes from connection to connection.
  EXPECT_GT(orders.size(), 1u);
}

TEST(EngineHello, WebSocketDialsOfferHttp11Only) {
  HelloState st = NewHelloState(ChromeTemplate());
  ParsedHello h = Parse(BuildClientHello(Input({"http/1.1"}), st).message);
  // With one protocol the list length is 9: one length byte plus the 8 bytes of "http/1.1".
  EXPECT_EQ(h.Ext(ext::kAlpn), std::string("\x00\x09\x08http/1.1", 11));
  // No application settings without h2 among the protocols.
  EXPECT_EQ(h.Ext(ext::kApplicationSettings), "<absent>");
}

TEST(EngineHello, PaddingAndRetry) {
  // Without the large share (and the ECH extension, whose size is drawn)
  // the hello falls between 256 and 512 bytes: padded to exactly 512.
  HelloTemplate small = ChromeTemplate();
  // The ECH grease extension is removed because its drawn size would make the total length vary.
  std::erase_if(small.extensions, [](const ExtensionSpec& e) { return e.kind == ExtKind::kEchGrease; });
  HelloInput in = Input({"h2", "http/1.1"});
  in.tmpl = &small;
  in.shares = {{group::kX25519, std::vector<std::uint8_t>(32, 9)}};
  HelloState st = NewHelloState(small);
  BuiltHello b = BuildClientHello(in, st);
  ParsedHello h = Parse(b.message);
  EXPECT_EQ(b.message.size(), 512u) << h.Ext(ext::kPadding).size();
  EXPECT_EQ(h.Codes().back(), ext::kPadding);
  // No IP address as a server name.
  in.server_name = "192.0.2.1";
  EXPECT_EQ(Parse(BuildClientHello(in, st).message).Ext(ext::kServerName), "<absent>");
  // The second hello keeps random, session ID and GREASE, drops the GREASE
  // share and echoes the cookie.
  in.server_name = "www.example.com";
  in.retry = true;
  in.cookie = {1, 2, 3};
  // Reusing the same HelloState st is what carries the random, the session ID and the GREASE
  // values into the retry hello.
  BuiltHello again = BuildClientHello(in, st);
  ParsedHello h2 = Parse(again.message);
  // Offset 6 skips the 4-byte handshake header and the 2-byte version, so this compares the
  // 32-byte random.
  EXPECT_EQ(again.message.substr(6, 32), b.message.substr(6, 32));
  EXPECT_EQ(h2.session_id, h.session_id);
  EXPECT_EQ(h2.suites, h.suites);
  // The cookie extension data is a 2-byte length (3) followed by the cookie bytes.
  EXPECT_EQ(h2.Ext(ext::kCookie), std::string("\x00\x03\x01\x02\x03", 5));
  // Only the X25519 entry remains: a 2-byte list length, a 4-byte entry header and 32 bytes.
  EXPECT_EQ(h2.Ext(ext::kKeyShare).size(), 2u + 4u + 32u);
}

TEST(EngineRecord, SealOpenAndRefusals) {
  std::vector<std::uint8_t> key(16, 1), iv(12, 2);
  for (auto kind : {crypto::AeadKind::Aes128Gcm, crypto::AeadKind::Aes256Gcm, crypto::AeadKind::ChaCha20Poly1305}) {
    // The key size follows each AEAD, and the 12-byte IV is shared. Writer and reader come from
    // the same key and IV, so the reader's record sequence matches the writer's.
    key.assign(crypto::Aead::KeySize(kind), 1);
    auto w = RecordCipher::New(RecordCipher::Mode::kTls13, kind, key, iv);
    auto r = RecordCipher::New(RecordCipher::Mode::kTls13, kind, key, iv);
    ASSERT_TRUE(w && r);
    std::string wire;
    // b fills one record up to the plaintext limit, so the second record is the largest one the
    // cipher seals.
    const std::string a = "first", b(kMaxPlaintext, 'x');
    w->Seal(ContentType::kApplicationData, {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}, wire);
    w->Seal(ContentType::kHandshake, {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, wire);
    // The outer type is always application data.
    EXPECT_EQ(wire[0], 23);
    auto span = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(wire.data()), wire.size());
    // PeekRecord fails on bad framing and succeeds holding nothing when the header is incomplete;
    // both layers must hold here.
    auto h1 = PeekRecord(span);
    ASSERT_TRUE(h1 && *h1);
    // Only the first record is passed, sliced by its header's length, so the reader opens records
    // in the order they were sealed.
    auto o1 = r->Open(span.first(kRecordHeader + (*h1)->length));
    ASSERT_TRUE(o1);
    EXPECT_EQ(o1->type, ContentType::kApplicationData);
    EXPECT_EQ(std::string(o1->plain.begin(), o1->plain.end()), a);
    auto rest = span.subspan(kRecordHeader + (*h1)->length);
    // A flipped bit anywhere fails the record.
    rest[kRecordHeader + 100] ^= 1;
    EXPECT_FALSE(r->Open(rest));
  }
  // Framing refusals.
  std::uint8_t not_tls[] = {'G', 'E', 'T', ' ', '/'};
  EXPECT_FALSE(PeekRecord(not_tls));
  // Length 0x5000 is 20480 bytes, refused from the header alone.
  std::uint8_t huge[] = {23, 3, 3, 0x50, 0x00};
  EXPECT_FALSE(PeekRecord(huge));
  // Two bytes are not yet a header: the result is success but empty, meaning more data is needed.
  std::uint8_t partial[] = {23, 3};
  auto p = PeekRecord(partial);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

}  // namespace
}  // namespace ze::internet::tls::engine
