// The 2022 edition against a separate Python reading of it
// (vectors_2022.inc): key derivation, requests with and without identity
// headers, responses, UDP packets of both constructions; and the checks a
// server and a client make: time window, replayed salts and packets, the
// request salt in the response, padding rules.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/buf/io.h"
#include "common/crypto/hash.h"
#include "proxy/shadowsocks_2022/ss2022.h"
#include "shadowsocks/vectors_2022.inc"
#include "support/fake_connection.h"
#include "support/run.h"

namespace ze::ss2022 {
namespace {

using testing::FakeConnection;
using testing::RunAsync;
namespace v = ss2022_vectors;

// Test clock: readers and writers get &Clock, so a test shifts time by setting g_now; tests that
// skew it put it back to v::kTime, because later tests read the same global.
std::int64_t g_now = v::kTime;
std::int64_t Clock() { return g_now; }

// Turns each pair of hex digits into a byte; a trailing odd digit is dropped, and a non-hex pair
// makes std::stoi throw.
std::vector<std::uint8_t> Unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Two lowercase digits per byte, high nibble first; results are compared as plain strings with the
// vectors and with other Hex output.
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Consecutive byte values from `from`, truncated to uint8_t, so Range(200, 16) is 200..215 and a
// start near 255 would wrap to 0.
Key Range(int from, int n) {
  Key k(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from + i);
  return k;
}

const net::Destination kTarget = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(8080));

// One-user table whose user key is the table key itself, with the third argument false; the
// multi-user tables below pass true. EXPECT rather than ASSERT because the function returns a
// value.
std::shared_ptr<UserTable> Single(Method m, const Key& key, const std::string& email = "u") {
  auto t = std::make_shared<UserTable>(m, key, false);
  auto u = std::make_shared<protocol::MemoryUser>();
  u->email = email;
  EXPECT_TRUE(t->Set({UserEntry{u, key, {}}}));
  return t;
}

// Drains the reader until it reports an error, releasing each buffer after copying it out; the
// error text goes to *end, which after a clean stream contains "EOF".
std::string Read(std::shared_ptr<buf::Reader> r, boost::asio::io_context& io, std::string* end = nullptr) {
  std::string out;
  for (;;) {
    buf::ReadResult got = RunAsync(io, r->ReadMultiBuffer());
    out += got.mb.String();
    buf::ReleaseMulti(got.mb);
    if (got.err) {
      if (end) *end = got.err->String();
      return out;
    }
  }
}

// The request starts as a failure so a Served that was never filled in cannot pass for a success.
struct Served {
  Result<ServerRequest> request = Fail(errors::New("not run"));
  std::string body;
};

// The first first_len bytes go to ReadRequest as data already read, and the rest is queued as one
// later read on the fake connection; if first_len reaches past the end, everything is in the first
// part and nothing is queued.
Served Serve(const UserTable& users, SaltStore& salts, std::span<const std::uint8_t> bytes, std::size_t first_len) {
  boost::asio::io_context io;
  auto conn = std::make_shared<FakeConnection>(io);
  if (bytes.size() > first_len) {
    conn->reads.push_back({std::string(bytes.begin() + static_cast<std::ptrdiff_t>(first_len), bytes.end()), {}});
  }
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  std::vector<std::uint8_t> first(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(first_len, bytes.size())));
  Served s;
  // `salts` belongs to the caller, so two Serve calls with one store see each other's salts, which
  // is how the replay check is reached.
  s.request = RunAsync(io, ReadRequest(&users, &salts, std::move(first), reader, &Clock));
  if (s.request) s.body = Read(s.request->body, io);
  return s;
}

TEST(Shadowsocks2022KnownAnswers, KeyDerivation) {
  EXPECT_EQ(Hex(SessionSubkey(Range(0, 32), std::vector<std::uint8_t>(32, 0xaa))), v::kSessionSubkey32);
  EXPECT_EQ(Hex(SessionSubkey(Range(0, 16), std::vector<std::uint8_t>(16, 0xaa))), v::kSessionSubkey16);
  EXPECT_EQ(Hex(IdentitySubkey(Range(100, 32), std::vector<std::uint8_t>(32, 0xaa))), v::kIdentitySubkey32);
  EXPECT_EQ(Hex(KeyHash(Range(0, 32))), v::kKeyHash32);
  // Keys: Base64 joined by ":", each of the method's size.
  auto keys = ParseKeys("AAECAwQFBgcICQoLDA0ODw==:ZGVmZ2hpamtsbW5vcHFycw==", Method::Aes128Gcm);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], Range(0, 16));
  EXPECT_EQ((*keys)[1], Range(100, 16));
  // A 16-byte key is the wrong size for the 256-bit method, so the list is refused.
  EXPECT_FALSE(ParseKeys("AAECAwQFBgcICQoLDA0ODw==", Method::Aes256Gcm));
  EXPECT_FALSE(ParseKeys("not base64!", Method::Aes128Gcm));
  EXPECT_FALSE(ParseKeys("", Method::Aes128Gcm));
  // Names outside the supported methods give no method.
  EXPECT_FALSE(MethodOf("2022-blake3-chacha8-poly1305"));
}

TEST(Shadowsocks2022KnownAnswers, RequestsMatchPythonBothWays) {
  g_now = v::kTime;
  struct Case {
    const char* name;
    Method method;
    std::vector<Key> keys;
    std::string_view bytes;
    std::string payload;  // what the client sent
  };
  const Case cases[] = {
      {"aes-128", Method::Aes128Gcm, {Range(0, 16)}, v::kRequest128, "helloworld"},
      {"aes-256 identity", Method::Aes256Gcm, {Range(100, 32), Range(0, 32)}, v::kRequest256Identity, ""},
      {"chacha", Method::ChaCha20Poly1305, {Range(0, 32)}, v::kRequestChaCha, "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case checks both directions: our writer must produce exactly the vector, and our server
    // must read the vector back.
    const auto want = Unhex(c.bytes);
    // Our writer.
    boost::asio::io_context io;
    auto conn = std::make_shared<FakeConnection>(io);
    ClientRandom r;
    // A fixed salt and padding length make the writer deterministic, so its bytes can equal the
    // vector.
    r.salt.assign(KeySize(c.method), 0xaa);
    r.padding = 3;
    RequestWriter w(c.method, c.keys, kTarget, r, buf::NewWriter(conn), &Clock);
    // With no payload only Start writes the header; "helloworld" goes as two writes and the vector
    // holds the output of both.
    if (c.payload.empty()) {
      ASSERT_TRUE(RunAsync(io, w.Start()));
    } else if (c.payload == "helloworld") {
      ASSERT_TRUE(RunAsync(io, w.WriteMultiBuffer(buf::FromBytesCopy(crypto::AsBytes("hello")))));
      ASSERT_TRUE(RunAsync(io, w.WriteMultiBuffer(buf::FromBytesCopy(crypto::AsBytes("world")))));
    } else {
      ASSERT_TRUE(RunAsync(io, w.WriteMultiBuffer(buf::FromBytesCopy(crypto::AsBytes(c.payload)))));
    }
    EXPECT_EQ(Hex(crypto::AsBytes(conn->written)), c.bytes);

    // Our server, with the first read cut where the fixed header ends.
    std::shared_ptr<UserTable> table;
    // One key means a single-user table; with two, the first is the server's key (table with
    // identity headers on) and the second the user's.
    if (c.keys.size() == 1) {
      table = Single(c.method, c.keys[0]);
    } else {
      table = std::make_shared<UserTable>(c.method, c.keys[0], true);
      auto u = std::make_shared<protocol::MemoryUser>();
      u->email = "multi";
      ASSERT_TRUE(table->Set({UserEntry{u, c.keys[1], {}}}));
    }
    SaltStore salts(std::chrono::seconds(60), SIZE_MAX);
    // Salt, one 16-byte identity header per key before the last, and the 27-byte sealed fixed
    // header (11 bytes plus 16 of tag, as built by hand below): 16+0+27 = 43 for aes-128, 32+16+27
    // = 75 for aes-256 with identity.
    const std::size_t first = KeySize(c.method) + (c.keys.size() - 1) * 16 + 27;
    Served s = Serve(*table, salts, want, first);
    ASSERT_TRUE(s.request) << s.request.error().String();
    EXPECT_EQ(s.request->target.String(), "tcp:127.0.0.1:8080");
    EXPECT_EQ(s.body, c.payload);
    // The same bytes again: a replayed salt.
    Served again = Serve(*table, salts, want, first);
    ASSERT_FALSE(again.request);
    EXPECT_NE(again.request.error().String().find("salt seen before"), std::string::npos);
    // A first read that stops short of the fixed header.
    SaltStore fresh(std::chrono::seconds(60), SIZE_MAX);
    EXPECT_FALSE(Serve(*table, fresh, want, first - 1).request);
  }
}

TEST(Shadowsocks2022Server, TimeWindowAndHeaderRules) {
  const auto bytes = Unhex(v::kRequest128);
  auto table = Single(Method::Aes128Gcm, Range(0, 16));
  // Accepted skew is inclusive at ±30 seconds: -30 and 30 pass, -31 and 31 are refused.
  for (std::int64_t skew : {-31, -30, 0, 30, 31}) {
    g_now = v::kTime + skew;
    SaltStore salts(std::chrono::seconds(60), SIZE_MAX);
    // 16-byte aes-128 salt plus the 27-byte sealed fixed header.
    Served s = Serve(*table, salts, bytes, 16 + 27);
    EXPECT_EQ(static_cast<bool>(s.request), skew >= -30 && skew <= 30) << skew;
  }
  g_now = v::kTime;
  // Hand-made headers: zero padding and no payload; padding past the end.
  struct Bad {
    std::vector<std::uint8_t> var;
    const char* error;
  };
  const Bad bads[] = {
      {{0x01, 127, 0, 0, 1, 0x1f, 0x90, 0, 0}, "without payload or padding"},
      {{0x01, 127, 0, 0, 1, 0x1f, 0x90, 0, 5, 0, 0}, "padding runs past"},
      {{0x01, 127, 0, 0, 1, 0x1f, 0x90, 0}, "before its padding length"},
      {{0x09, 127, 0, 0, 1, 0x1f, 0x90, 0, 1, 0}, "failed to read address"},
  };
  for (const auto& b : bads) {
    const Key key = Range(0, 16);
    std::vector<std::uint8_t> salt(16, 0x33);
    // Builds a request by hand: salt, then the sealed 11-byte fixed header, then the sealed
    // variable header, with one counting authenticator so each Seal uses the next nonce, as the
    // server expects.
    shadowsocks::CountingAuthenticator auth(*shadowsocks::AeadCipher::New(shadowsocks::CipherKind::Aes128Gcm,
                                                                         SessionSubkey(key, salt)));
    std::vector<std::uint8_t> out = salt;
    std::uint8_t fixed[11] = {0};
    // Bytes 1..8 carry kTime big-endian; byte 0 stays zero, and bytes 9..10 hold the variable
    // header's length, whose high byte is zero because every case is shorter than 256.
    for (int i = 0; i < 8; ++i) fixed[1 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v::kTime) >> (56 - 8 * i));
    fixed[9] = 0;
    fixed[10] = static_cast<std::uint8_t>(b.var.size());
    std::vector<std::uint8_t> sealed(27);
    ASSERT_TRUE(auth.Seal(fixed, sealed));
    out.insert(out.end(), sealed.begin(), sealed.end());
    // Sealed output is the input plus a 16-byte tag.
    sealed.assign(b.var.size() + 16, 0);
    ASSERT_TRUE(auth.Seal(b.var, sealed));
    out.insert(out.end(), sealed.begin(), sealed.end());
    SaltStore salts(std::chrono::seconds(60), SIZE_MAX);
    // The whole request arrives in the first read, so only the header checks can fail it.
    Served s = Serve(*table, salts, out, out.size());
    ASSERT_FALSE(s.request) << b.error;
    EXPECT_NE(s.request.error().String().find(b.error), std::string::npos) << s.request.error().String();
  }
  // A multi-user server refuses an identity it does not know.
  auto multi = std::make_shared<UserTable>(Method::Aes128Gcm, Range(50, 16), true);
  auto u = std::make_shared<protocol::MemoryUser>();
  ASSERT_TRUE(multi->Set({UserEntry{u, Range(0, 16), {}}}));
  SaltStore salts(std::chrono::seconds(60), SIZE_MAX);
  Served s = Serve(*multi, salts, bytes, bytes.size());
  ASSERT_FALSE(s.request);
}

TEST(Shadowsocks2022KnownAnswers, ResponseMatchesPythonAndIsChecked) {
  g_now = v::kTime;
  const auto want = Unhex(v::kResponse128);
  // The response must carry this request salt; the reader given 0xab bytes instead must reject it.
  const std::vector<std::uint8_t> request_salt(16, 0xaa);
  {
    boost::asio::io_context io;
    auto conn = std::make_shared<FakeConnection>(io);
    // The last argument fixes the response salt at 0xbb so the bytes can equal the vector.
    ResponseWriter w(Method::Aes128Gcm, Range(0, 16), request_salt, buf::NewWriter(conn), &Clock,
                     std::vector<std::uint8_t>(16, 0xbb));
    ASSERT_TRUE(RunAsync(io, w.WriteMultiBuffer(buf::FromBytesCopy(crypto::AsBytes("answer")))));
    ASSERT_TRUE(RunAsync(io, w.WriteMultiBuffer(buf::FromBytesCopy(crypto::AsBytes("more")))));
    EXPECT_EQ(Hex(crypto::AsBytes(conn->written)), v::kResponse128);
  }
  struct Case {
    std::int64_t skew;
    std::uint8_t salt_byte;
    bool ok;
  };
  // Skews 0 and 30 pass, 31 fails, and a request salt that differs from the one in the response
  // fails; a failed response yields no payload bytes at all.
  for (const Case& c : {Case{0, 0xaa, true}, Case{30, 0xaa, true}, Case{31, 0xaa, false}, Case{0, 0xab, false}}) {
    g_now = v::kTime + c.skew;
    boost::asio::io_context io;
    auto conn = std::make_shared<FakeConnection>(io);
    conn->reads.push_back({std::string(want.begin(), want.end()), {}});
    auto r = std::make_shared<ResponseReader>(Method::Aes128Gcm, Range(0, 16), std::vector<std::uint8_t>(16, c.salt_byte),
                                              std::make_shared<buf::BufferedReader>(buf::NewReader(conn)), &Clock);
    std::string end;
    const std::string got = Read(r, io, &end);
    if (c.ok) {
      EXPECT_EQ(got, "answermore");
      EXPECT_NE(end.find("EOF"), std::string::npos) << end;
    } else {
      EXPECT_EQ(got, "") << c.skew;
    }
  }
  g_now = v::kTime;
}

TEST(Shadowsocks2022KnownAnswers, UdpPacketsBothWays) {
  g_now = v::kTime;
  UDPHeader h;
  h.session_id = 0x0102030405060708;
  h.packet_id = 9;
  h.timestamp = v::kTime;
  h.address = net::UDPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(8080));
  h.payload = {'p', 'i', 'n', 'g'};
  const Key psk = Range(0, 32);
  const Key ipsk = Range(100, 32);
  // Key lists run from the outermost key to the user's: {psk} alone has no identity header, and
  // {ipsk, psk} adds one for the server holding ipsk.
  auto single = EncodeClientPacket(Method::Aes256Gcm, {psk}, h);
  ASSERT_TRUE(single);
  EXPECT_EQ(Hex(*single), v::kUdpClient256);
  auto identity = EncodeClientPacket(Method::Aes256Gcm, {ipsk, psk}, h);
  ASSERT_TRUE(identity);
  EXPECT_EQ(Hex(*identity), v::kUdpClient256Identity);

  auto decoded = DecodeClientPacket(*Single(Method::Aes256Gcm, psk, "one"), Unhex(v::kUdpClient256), &Clock);
  ASSERT_TRUE(decoded) << decoded.error().String();
  // The email shows which table entry matched.
  EXPECT_EQ(decoded->entry.user->email, "one");
  EXPECT_EQ(decoded->header.session_id, 0x0102030405060708u);
  EXPECT_EQ(decoded->header.packet_id, 9u);
  EXPECT_EQ(decoded->header.address.String(), "udp:127.0.0.1:8080");
  EXPECT_EQ(std::string(decoded->header.payload.begin(), decoded->header.payload.end()), "ping");

  UserTable multi(Method::Aes256Gcm, ipsk, true);
  auto u = std::make_shared<protocol::MemoryUser>();
  u->email = "multi";
  ASSERT_TRUE(multi.Set({UserEntry{u, psk, {}}}));
  auto via_identity = DecodeClientPacket(multi, Unhex(v::kUdpClient256Identity), &Clock);
  ASSERT_TRUE(via_identity) << via_identity.error().String();
  EXPECT_EQ(via_identity->entry.user->email, "multi");
  // Without the identity header the multi-user server cannot place it.
  EXPECT_FALSE(DecodeClientPacket(multi, Unhex(v::kUdpClient256), &Clock));

  UDPHeader reply;
  reply.session_id = 0x1112131415161718;
  reply.packet_id = 0;
  reply.timestamp = v::kTime;
  reply.client_session_id = 0x0102030405060708;
  reply.address = h.address;
  reply.payload = {'p', 'o', 'n', 'g'};
  auto server = EncodeServerPacket(Method::Aes256Gcm, psk, reply);
  ASSERT_TRUE(server);
  // A reply names the client's session in client_session_id, and decoding gives both ids back.
  EXPECT_EQ(Hex(*server), v::kUdpServer256);
  auto back = DecodeServerPacket(Method::Aes256Gcm, psk, *server, &Clock);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client_session_id, 0x0102030405060708u);
  EXPECT_EQ(back->session_id, 0x1112131415161718u);
  // A client packet is not a server packet.
  EXPECT_FALSE(DecodeServerPacket(Method::Aes256Gcm, psk, *single, &Clock));

  auto chacha = DecodeClientPacket(*Single(Method::ChaCha20Poly1305, psk), Unhex(v::kUdpChaChaClient), &Clock);
  ASSERT_TRUE(chacha) << chacha.error().String();
  EXPECT_EQ(chacha->header.packet_id, 9u);
  EXPECT_EQ(std::string(chacha->header.payload.begin(), chacha->header.payload.end()), "ping");
  // Ours decodes as well (its nonce is random).
  auto ours = EncodeClientPacket(Method::ChaCha20Poly1305, {psk}, h);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(DecodeClientPacket(*Single(Method::ChaCha20Poly1305, psk), *ours, &Clock));

  // Damage and time.
  auto damaged = Unhex(v::kUdpClient256);
  // Flipping one bit of the last byte breaks authentication.
  damaged.back() ^= 1;
  EXPECT_FALSE(DecodeClientPacket(*Single(Method::Aes256Gcm, psk), damaged, &Clock));
  // 31 seconds lies outside the accepted window.
  g_now = v::kTime + 31;
  EXPECT_FALSE(DecodeClientPacket(*Single(Method::Aes256Gcm, psk), Unhex(v::kUdpClient256), &Clock));
  g_now = v::kTime;
}

// A relay holding the first key of the client's list turns the packet into
// what a client holding the rest of the list sends, byte for byte, so the
// hops behind it cannot tell that a relay was there.
TEST(Shadowsocks2022UDP, RelayRewritesAsTheShorterKeyList) {
  g_now = v::kTime;
  const Key relay_key = Range(200, 16);
  const Key server_key = Range(100, 16);
  const Key user_key = Range(0, 16);
  UDPHeader h;
  h.session_id = 0x0102030405060708;
  h.packet_id = 77;
  h.timestamp = v::kTime;
  h.address = net::UDPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(53));
  h.payload = {'q'};
  // One header sealed for three key lists: through the relay, straight to the server behind it,
  // and straight to a plain server.
  auto full = EncodeClientPacket(Method::Aes128Gcm, {relay_key, server_key, user_key}, h);
  auto shorter = EncodeClientPacket(Method::Aes128Gcm, {server_key, user_key}, h);
  auto direct = EncodeClientPacket(Method::Aes128Gcm, {user_key}, h);
  ASSERT_TRUE(full && shorter && direct);

  UserTable relay(Method::Aes128Gcm, relay_key, true);
  auto hop = std::make_shared<protocol::MemoryUser>();
  hop->email = "hop";
  const net::Destination next = net::TCPDestination(net::Address::IPv4(10, 0, 0, 2), net::Port(8388));
  const net::Destination plain_next = net::TCPDestination(net::Address::IPv4(10, 0, 0, 3), net::Port(8388));
  // Each entry pairs the key behind the relay's own key with the hop to forward to; the relay
  // matches the identity header made for that key.
  ASSERT_TRUE(relay.Set({UserEntry{hop, server_key, next}, UserEntry{hop, user_key, plain_next}}));
  // The result pairs the matched entry, whose relay_to gives the next hop, with the rewritten
  // bytes.
  auto rewritten = RewriteRelayPacket(relay, *full);
  ASSERT_TRUE(rewritten) << rewritten.error().String();
  EXPECT_EQ(rewritten->first.relay_to, next);
  EXPECT_EQ(Hex(rewritten->second), Hex(*shorter));
  // A plain server behind the relay gets plain single-key packets.
  auto to_plain = RewriteRelayPacket(relay, *EncodeClientPacket(Method::Aes128Gcm, {relay_key, user_key}, h));
  ASSERT_TRUE(to_plain);
  EXPECT_EQ(to_plain->first.relay_to, plain_next);
  EXPECT_EQ(Hex(to_plain->second), Hex(*direct));

  // The multi-user server behind takes what the relay forwards.
  UserTable server(Method::Aes128Gcm, server_key, true);
  auto u = std::make_shared<protocol::MemoryUser>();
  u->email = "user";
  ASSERT_TRUE(server.Set({UserEntry{u, user_key, {}}}));
  auto decoded = DecodeClientPacket(server, rewritten->second, &Clock);
  ASSERT_TRUE(decoded) << decoded.error().String();
  EXPECT_EQ(decoded->entry.user->email, "user");
  EXPECT_EQ(decoded->header.packet_id, 77u);

  // Unknown identities, other relays' packets, short and damaged headers
  // are dropped.
  UserTable stranger(Method::Aes128Gcm, relay_key, true);
  ASSERT_TRUE(stranger.Set({UserEntry{hop, Range(150, 16), next}}));
  EXPECT_FALSE(RewriteRelayPacket(stranger, *full));
  // A packet without an identity header for relay_key is not for this relay.
  EXPECT_FALSE(RewriteRelayPacket(relay, *shorter));
  // The packet is cut to its first 47 bytes.
  EXPECT_FALSE(RewriteRelayPacket(relay, std::span<const std::uint8_t>(full->data(), 47)));
  auto damaged = *full;
  // One flipped bit at byte 20 is enough to fail.
  damaged[20] ^= 1;
  EXPECT_FALSE(RewriteRelayPacket(relay, damaged));
  // A table made with identity headers off cannot relay.
  EXPECT_FALSE(RewriteRelayPacket(*Single(Method::Aes128Gcm, relay_key), *full));
}

// Check tells whether an id is still acceptable; only Add records it, so checking alone never
// changes the window.
TEST(Shadowsocks2022UDP, ReplayWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.Check(5));
  w.Add(5);
  EXPECT_FALSE(w.Check(5));
  EXPECT_TRUE(w.Check(3));
  w.Add(3);
  EXPECT_FALSE(w.Check(3));
  // Jumping ahead to 2000 moves the window: ids up to kSize - 1 below the highest are still
  // tracked, and anything older is refused.
  w.Add(2000);
  EXPECT_FALSE(w.Check(5));  // fell behind the window
  EXPECT_TRUE(w.Check(1999));
  EXPECT_TRUE(w.Check(2000 - ReplayWindow::kSize + 1));
  EXPECT_FALSE(w.Check(2000 - ReplayWindow::kSize));
  w.Add(1999);
  EXPECT_FALSE(w.Check(1999));
  EXPECT_FALSE(w.Check(2000));
  // Bits of ids that left the window are cleared for the ids that reuse
  // their slots.
  w.Add(2000 + ReplayWindow::kSize - 1);
  // That id's slot last held a bit from before the jump; seeing it accepted shows the bit was
  // cleared.
  EXPECT_TRUE(w.Check(2000 + ReplayWindow::kSize - 2));
}

}  // namespace
}  // namespace ze::ss2022
