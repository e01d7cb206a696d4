// The Shadowsocks AEAD wire format against a separate Python
// implementation (vectors.inc), and the server's handling of what a client
// or a prober may send: users found by trial decryption, short and garbage
// first reads drained, replayed first flights refused, chunk lengths
// bounded, the address type's high bits ignored.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/buf/io.h"
#include "common/crypto/hash.h"
#include "common/serial/typed_message.h"
#include "proxy/shadowsocks/shadowsocks.h"
#include "shadowsocks/vectors.inc"
#include "common/session/session.h"
#include "features/routing/dispatcher.h"
#include "support/fake_connection.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace ze::shadowsocks {
namespace {

using testing::FakeConnection;
using testing::RunAsync;

// Takes the input two hex digits at a time, so an odd trailing digit is dropped because the loop
// needs i + 1 < size. For example, "0a1" gives the single byte 0x0a; a non-hex pair makes
// std::stoi throw.
std::vector<std::uint8_t> Unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes two lowercase digits per byte, high nibble first (0xAB gives "ab"), so results compare
// directly with the vectors' hex strings.
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Copies the bytes into a string by size, so zero bytes are kept rather than ending the text.
std::string Text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Maps a vector's cipher name to the enum; any name not listed falls through to pb::NONE.
pb::CipherType TypeOf(std::string_view name) {
  if (name == "aes-128-gcm") return pb::AES_128_GCM;
  if (name == "aes-256-gcm") return pb::AES_256_GCM;
  if (name == "chacha20-ietf-poly1305") return pb::CHACHA20_POLY1305;
  if (name == "xchacha20-ietf-poly1305") return pb::XCHACHA20_POLY1305;
  return pb::NONE;
}

// The master key is derived by Account::FromProto from the password and cipher; the email defaults
// to empty for tests that never look a user up.
std::shared_ptr<const protocol::MemoryUser> User(std::string_view password, pb::CipherType type,
                                                 std::string email = "") {
  pb::Account a;
  a.set_password(std::string(password));
  a.set_cipher_type(type);
  auto u = std::make_shared<protocol::MemoryUser>();
  u->account = *Account::FromProto(a);
  u->email = std::move(email);
  return u;
}

// What one body read delivered: the bytes in arrival order and the error text that ended it.
struct Body {
  std::string text;
  // How the stream ended: "EOF" for a clean end.
  std::string end;
};

// Everything the connection delivers through `reader` until it ends.
boost::asio::awaitable<Body> ReadAll(std::shared_ptr<buf::Reader> reader) {
  // Each batch's bytes are appended before the error check, so data that arrives together with the
  // final error is kept. The buffers are released once copied, and the loop runs until the reader
  // reports an error of any kind, a clean end included.
  Body out;
  for (;;) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    out.text += r.mb.String();
    buf::ReleaseMulti(r.mb);
    if (r.err) {
      out.end = r.err->String();
      break;
    }
  }
  co_return out;
}

// The request starts as a failure, so a Served whose session never ran reads as an error; body and
// end are filled only when the request succeeds.
struct Served {
  Result<TCPRequest> request = Fail(errors::New("not run"));
  std::string body;
  std::string end;
};

// The server's side of a connection that delivers `bytes`, `step` at a time.
Served Serve(Validator& v, SaltFilter* salts, std::span<const std::uint8_t> bytes, std::size_t step = 7,
             std::shared_ptr<FakeConnection>* conn_out = nullptr) {
  // A fresh io_context and connection per call keep runs independent, except for the validator and
  // salt filter the caller passes in.
  boost::asio::io_context io;
  auto conn = std::make_shared<FakeConnection>(io);
  // Splits the input into reads of at most `step` bytes, the last one shorter: 20 bytes with step
  // 7 give 7, 7 and 6. This forces the server to reassemble salt, lengths and tags across reads;
  // empty input queues no reads at all.
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    conn->reads.push_back({Text(bytes.subspan(i, std::min(step, bytes.size() - i))), {}});
  }
  // Handing out the connection lets a caller count the reads still queued after the session has
  // failed.
  if (conn_out) *conn_out = conn;
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  Served s;
  // The handshake runs to completion first; the body is read only if it succeeds, on the same
  // io_context.
  s.request = RunAsync(io, ReadTCPSession(&v, salts, reader));
  if (s.request) {
    Body b = RunAsync(io, ReadAll(s.request->body));
    s.body = std::move(b.text);
    s.end = std::move(b.end);
  }
  return s;
}

// A client's stream for `user` to `target`, built by our own writer.
std::vector<std::uint8_t> ClientStream(const protocol::MemoryUser& user, const net::Destination& target,
                                       const std::string& payload) {
  // No salt is passed to WriteTCPRequest here, so each call gives a different stream, which the
  // replay test relies on for its fresh salt.
  boost::asio::io_context io;
  auto conn = std::make_shared<FakeConnection>(io);
  auto head = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  auto writer = WriteTCPRequest(*AccountOf(user), target, head);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only compile in functions returning
  // void.
  EXPECT_TRUE(writer);
  auto st = RunAsync(io, (*writer)->WriteMultiBuffer(buf::FromBytesCopy(crypto::AsBytes(payload))));
  EXPECT_TRUE(st);
  // Everything the writer put on the connection: the salt followed by the sealed chunks.
  return std::vector<std::uint8_t>(conn->written.begin(), conn->written.end());
}

TEST(ShadowsocksKnownAnswers, KeysStreamsAndPacketsMatchPython) {
  for (const auto& v : ss_vectors::kVectors) {
    SCOPED_TRACE(std::string(v.name));
    auto user = User(ss_vectors::kPassword, TypeOf(v.name), "kat@example.com");
    const Account& account = *AccountOf(*user);
    // The key derived from the password must equal Python's, and the subkey derived from that key
    // and the vector's salt must match as well.
    EXPECT_EQ(Hex(account.key), v.key);
    const auto salt = Unhex(v.salt);
    EXPECT_EQ(Hex(SessionSubkey(account.key, salt)), v.subkey);

    // Our client writes the stream byte for byte: the address travels in
    // the first payload's chunk.
    boost::asio::io_context io;
    // The vector's salt is passed to WriteTCPRequest below, which makes the output deterministic
    // enough to compare byte for byte.
    auto conn = std::make_shared<FakeConnection>(io);
    auto head = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    const auto target = net::TCPDestination(net::Address::IPv4(127, 0, 0, 1), net::Port(8080));
    auto writer = WriteTCPRequest(account, target, head, salt);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(RunAsync(io, (*writer)->WriteMultiBuffer(buf::FromBytesCopy(crypto::AsBytes("hello")))));
    // 300 bytes running 0..255 and then 0..43, so every byte value appears; the second write
    // produces a chunk of its own.
    std::string big(300, '\0');
    for (int i = 0; i < 300; ++i) big[i] = static_cast<char>(i % 256);
    ASSERT_TRUE(RunAsync(io, (*writer)->WriteMultiBuffer(buf::FromBytesCopy(crypto::AsBytes(big)))));
    // The whole stream is compared, so the chunk boundaries of the two writes must match Python's
    // as well as the bytes.
    EXPECT_EQ(Hex(crypto::AsBytes(conn->written)), v.request);

    // Our server reads Python's stream.
    Validator validator;
    // With the default step of 7, the salt, the length fields and the tags of Python's stream are
    // split across reads.
    ASSERT_TRUE(validator.Add(user));
    Served s = Serve(validator, nullptr, Unhex(v.request));
    ASSERT_TRUE(s.request) << s.request.error().String();
    EXPECT_EQ(s.request->user->email, "kat@example.com");
    EXPECT_EQ(s.request->target.String(), "tcp:127.0.0.1:8080");
    EXPECT_EQ(s.body, "hello" + big);

    // Datagrams both ways.
    const auto packet = Unhex(v.packet);
    // The validator finds the user by trial decryption, since the packet names no user.
    auto decoded = DecodeUDPPacket(validator, packet);
    ASSERT_TRUE(decoded) << decoded.error().String();
    EXPECT_EQ(decoded->source.String(), "udp:example.com:53");
    EXPECT_EQ(Text(decoded->payload), "query");
    // The first SaltSize bytes of Python's packet are reused as the salt, so re-encoding the
    // decoded source and payload must reproduce the packet exactly.
    auto encoded = EncodeUDPPacket(account, decoded->source, crypto::AsBytes("query"),
                                   std::span<const std::uint8_t>(packet.data(), SaltSize(account.kind)));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(Hex(*encoded), v.packet);
  }
}

// Two users share a cipher and differ only by password, and the emails are tried in an order
// unlike the order added, so a match cannot come from simply taking the first user.
TEST(ShadowsocksServer, TrialDecryptionFindsTheRightUser) {
  Validator v;
  ASSERT_TRUE(v.Add(User("first", pb::AES_256_GCM, "one@example.com")));
  ASSERT_TRUE(v.Add(User("second", pb::AES_256_GCM, "two@example.com")));
  ASSERT_TRUE(v.Add(User("third", pb::CHACHA20_POLY1305, "three@example.com")));
  const auto target = net::TCPDestination(net::Address::Domain("example.com"), net::Port(443));
  for (const char* email : {"two@example.com", "three@example.com", "one@example.com"}) {
    auto user = v.GetByEmail(email);
    ASSERT_TRUE(user);
    Served s = Serve(v, nullptr, ClientStream(*user, target, "payload"));
    ASSERT_TRUE(s.request) << s.request.error().String();
    EXPECT_EQ(s.request->user->email, email);
    EXPECT_EQ(s.request->target.String(), "tcp:example.com:443");
    EXPECT_EQ(s.body, "payload");
  }
  // A password nobody has.
  Served s = Serve(v, nullptr, ClientStream(*User("fourth", pb::AES_256_GCM), target, "payload"));
  // The error chain shows trial decryption ending in Not Found once every user has failed.
  ASSERT_FALSE(s.request);
  EXPECT_NE(s.request.error().String().find("failed to match an user > proxy/shadowsocks: Not Found"),
            std::string::npos);
}

TEST(ShadowsocksServer, ShortAndGarbageFirstReadsAreDrained) {
  Validator v;
  ASSERT_TRUE(v.Add(User("first", pb::AES_128_GCM)));
  // Garbage longer than any drain: the drainer stops after its size, so
  // the connection still has bytes when the session fails.
  std::vector<std::uint8_t> garbage(6000);
  // Byte i is (i * 7 + 3) mod 256, a fixed pattern that no user's key can decrypt.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::shared_ptr<FakeConnection> conn;
  // Reads of 100 bytes, so consumption is measured in whole reads.
  Served s = Serve(v, nullptr, garbage, 100, &conn);
  ASSERT_FALSE(s.request);
  EXPECT_EQ(s.request.error().String().rfind("common/drain: drained connection > proxy/shadowsocks: failed to match an user", 0),
            0u)
      << s.request.error().String();
  // 54 bytes at least, 54 + 3266 + 64 at most.
  const std::size_t consumed = garbage.size() - conn->reads.size() * 100;
  EXPECT_GE(consumed, 54u);
  EXPECT_LE(consumed, 54u + 3266 + 64 + 100);
  // The same server drains the same amount each time (up to its random
  // part): the size depends on the users, not on the input.
  std::shared_ptr<FakeConnection> again;
  // Different garbage (all 0x55) on the same validator.
  Served t = Serve(v, nullptr, std::vector<std::uint8_t>(6000, 0x55), 100, &again);
  ASSERT_FALSE(t.request);
  const std::size_t consumed_again = 6000 - again->reads.size() * 100;
  // The absolute difference is taken as max minus min, which avoids unsigned wraparound; 64 covers
  // the random part and 100 covers one read's rounding.
  EXPECT_LE(std::max(consumed, consumed_again) - std::min(consumed, consumed_again), 64u + 100);

  // 49 bytes, then the end: too short to try a key on.
  Served shorter = Serve(v, nullptr, std::span<const std::uint8_t>(garbage.data(), 49));
  // 49 bytes arrive in 7-byte reads and then the stream ends, so the session fails on the short
  // read rather than on a key.
  ASSERT_FALSE(shorter.request);
  EXPECT_NE(shorter.request.error().String().find("failed to read 50 bytes"), std::string::npos);
}

TEST(ShadowsocksServer, ReplayedFirstFlightIsRefused) {
  Validator v;
  ASSERT_TRUE(v.Add(User("first", pb::AES_128_GCM)));
  // Salts are remembered for 60-second intervals, at most 1000 per generation.
  SaltFilter salts(std::chrono::seconds(60), 1000);
  const auto bytes =
      ClientStream(*User("first", pb::AES_128_GCM), net::TCPDestination(net::LocalHostIP(), net::Port(80)), "x");
  // The first run records the stream's salt in the shared filter; the second run, with identical
  // bytes, is refused on that salt.
  Served once = Serve(v, &salts, bytes);
  ASSERT_TRUE(once.request) << once.request.error().String();
  Served twice = Serve(v, &salts, bytes);
  ASSERT_FALSE(twice.request);
  EXPECT_NE(twice.request.error().String().find("salt seen before"), std::string::npos);
  // A fresh salt from the same client is fine.
  Served fresh = Serve(v, &salts, ClientStream(*User("first", pb::AES_128_GCM),
                                               net::TCPDestination(net::LocalHostIP(), net::Port(80)), "x"));
  // A second ClientStream call produces a new salt, which the filter has not seen.
  EXPECT_TRUE(fresh.request);
}

TEST(ShadowsocksFilter, BoundedAndForgetting) {
  // At most 2 salts per generation. Trace: a and d fill the first generation; b starts a new one,
  // while the old one still holds a, so a is refused; c joins b.
  SaltFilter f(std::chrono::seconds(60), 2);
  const auto t0 = SaltFilter::Clock::now();
  // Every element after the first is zero, so a and d agree on all 16 of a's bytes and differ only
  // in length.
  const std::uint8_t a[16] = {1}, b[16] = {2}, c[16] = {3}, d[32] = {1};
  EXPECT_TRUE(f.CheckAt(a, t0));
  EXPECT_FALSE(f.CheckAt(a, t0));
  // A 32-byte salt whose first bytes equal a 16-byte one is another salt.
  EXPECT_TRUE(f.CheckAt(d, t0));
  // Full: the generation moves on, and `a` is still remembered in the old one.
  EXPECT_TRUE(f.CheckAt(b, t0));
  // The lookup covers the previous generation as well as the current one.
  EXPECT_FALSE(f.CheckAt(a, t0));
  EXPECT_TRUE(f.CheckAt(c, t0));
  // Two intervals later everything is forgotten.
  EXPECT_TRUE(f.CheckAt(a, t0 + std::chrono::seconds(61)));
  // b was stored after a, in the generation that was current at t0, yet it is forgotten by 122
  // seconds.
  EXPECT_TRUE(f.CheckAt(b, t0 + std::chrono::seconds(122)));
}

// A stream of hand-sealed chunks of the given payload sizes.
std::vector<std::uint8_t> RawChunks(const Account& account, std::span<const std::uint8_t> first,
                                    std::initializer_list<std::uint32_t> sizes) {
  // A fixed salt of 0x11 bytes keeps the stream deterministic; the tests that use it pass no salt
  // filter, so reusing it is accepted.
  std::vector<std::uint8_t> salt(SaltSize(account.kind), 0x11);
  std::vector<std::uint8_t> out = salt;
  // One authenticator seals every length and payload in call order, so the reader must open them
  // in exactly that order.
  CountingAuthenticator auth(*AeadCipher::New(account.kind, SessionSubkey(account.key, salt)));
  auto add = [&](std::span<const std::uint8_t> payload, std::uint32_t declared) {
    // The declared length goes in two bytes, big-endian, truncated to 16 bits, so 0x4000 is
    // written as 0x40 0x00.
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
    // A sealed length is 2 bytes plus a 16-byte tag; a 7-byte payload then adds 7 + 16, so that
    // chunk totals 41 bytes.
    std::vector<std::uint8_t> sealed(2 + 16);
    EXPECT_TRUE(auth.Seal(len, sealed));
    out.insert(out.end(), sealed.begin(), sealed.end());
    sealed.assign(payload.size() + 16, 0);
    EXPECT_TRUE(auth.Seal(payload, sealed));
    out.insert(out.end(), sealed.begin(), sealed.end());
  };
  // The first chunk carries only the address, with its true length.
  add(first, static_cast<std::uint32_t>(first.size()));
  for (std::uint32_t n : sizes) {
    // A size of 0 gives a chunk that declares length 0 and whose sealed payload is the 16-byte tag
    // alone.
    std::vector<std::uint8_t> payload(n, 'z');
    add(payload, n);
  }
  return out;
}

TEST(ShadowsocksServer, ChunkLengthsUpTo3FFF) {
  auto user = User("first", pb::CHACHA20_POLY1305);
  Validator v;
  ASSERT_TRUE(v.Add(user));
  const std::uint8_t addr[] = {0x01, 127, 0, 0, 1, 0, 80};
  // 16 KiB chunks, as other implementations send them, arrive whole.
  Served ok = Serve(v, nullptr, RawChunks(*AccountOf(*user), addr, {0x3FFF, 0x3FFF, 5}), 1000);
  // Each 0x3FFF chunk spans many of the 1000-byte reads, so the reader must gather a full chunk
  // across reads.
  ASSERT_TRUE(ok.request) << ok.request.error().String();
  EXPECT_EQ(ok.body, std::string(0x3FFF * 2 + 5, 'z'));
  EXPECT_NE(ok.end.find("EOF"), std::string::npos) << ok.end;
  // One byte more ends the stream with an error, as does a zero length.
  for (std::uint32_t bad : {0x4000u, 0u}) {
    // The 7-byte chunk is delivered before the bad length stops the stream; the handshake itself
    // succeeds, and the error shows only as the body's end.
    Served s = Serve(v, nullptr, RawChunks(*AccountOf(*user), addr, {7, bad}), 1000);
    ASSERT_TRUE(s.request);
    EXPECT_EQ(s.body, "zzzzzzz");
    EXPECT_EQ(s.end, "proxy/shadowsocks: invalid chunk size: " + std::to_string(bad));
  }
}

TEST(ShadowsocksAddress, TypeByteLowNibbleCounts) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* want;  // nullptr: refused
  };
  // 0x11 reads as IPv4. 0x13 reads as a domain of length 3, "a.b", with port 0x0100 = 256. 0xF4
  // reads as IPv6 ::1, port 22. Refused: a domain of length 0, type 2, and an IPv4 address cut
  // short after two bytes.
  const Case cases[] = {
      {{0x01, 10, 0, 0, 1, 0, 53}, "10.0.0.1:53"},
      {{0x11, 10, 0, 0, 1, 0, 53}, "10.0.0.1:53"},
      {{0x13, 3, 'a', '.', 'b', 1, 0}, "a.b:256"},
      {{0xF4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}, "[::1]:22"},
      {{0x03, 0, 0, 80}, nullptr},
      {{0x02, 1, 2, 3, 4, 0, 80}, nullptr},
      {{0x01, 1, 2}, nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.bytes);
    if (c.want == nullptr) {
      EXPECT_FALSE(a) << Hex(c.bytes);
      continue;
    }
    ASSERT_TRUE(a) << Hex(c.bytes) << " " << a.error().String();
    EXPECT_EQ(net::TCPDestination(a->address, a->port).NetAddr(), c.want);
    // The parser must report every byte of each accepted case as consumed, the port included.
    EXPECT_EQ(a->consumed, c.bytes.size());
  }
}

TEST(ShadowsocksUsers, NoneStandsAloneAndEmailsAreUnique) {
  {
    Validator v;
    // With a "none" user added the validator is plain, and no further user of any cipher may join.
    ASSERT_TRUE(v.Add(User("a", pb::NONE)));
    EXPECT_TRUE(v.IsPlain());
    auto st = v.Add(User("b", pb::AES_128_GCM));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().String(), "proxy/shadowsocks: The cipher is not support Single-port Multi-user");
  }
  {
    Validator v;
    // The next lines show that emails are matched without regard to case, both for duplicates on
    // Add and for Del; a second Del of the same user fails.
    ASSERT_TRUE(v.Add(User("a", pb::AES_128_GCM, "x@example.com")));
    EXPECT_FALSE(v.Add(User("b", pb::NONE)));
    EXPECT_FALSE(v.Add(User("b", pb::AES_256_GCM, "X@example.com")));
    EXPECT_FALSE(v.IsPlain());
    EXPECT_TRUE(v.Del("x@EXAMPLE.com"));
    EXPECT_FALSE(v.Del("x@example.com"));
    EXPECT_EQ(v.GetCount(), 0u);
  }
  pb::Account bad;
  bad.set_password("p");
  bad.set_cipher_type(pb::UNKNOWN);
  auto a = Account::FromProto(bad);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().String(), "proxy/shadowsocks: failed to get cipher > proxy/shadowsocks: Unsupported cipher.");
  // Equal accounts are those with equal master keys.
  EXPECT_TRUE(User("p", pb::AES_256_GCM)->account->Equals(*User("p", pb::CHACHA20_POLY1305)->account));
  EXPECT_FALSE(User("p", pb::AES_256_GCM)->account->Equals(*User("p", pb::AES_128_GCM)->account));
}

TEST(ShadowsocksUDP, PacketsForOtherUsersAndDamagedOnesFail) {
  auto one = User("one", pb::AES_256_GCM, "one");
  auto two = User("two", pb::AES_256_GCM, "two");
  const auto dest = net::UDPDestination(net::Address::IPv4(1, 2, 3, 4), net::Port(53));
  // No salt is passed, so the encoder supplies its own.
  auto packet = EncodeUDPPacket(*AccountOf(*two), dest, crypto::AsBytes("dns"));
  ASSERT_TRUE(packet);
  auto got = DecodeUDPPacketFor(two, *packet);
  ASSERT_TRUE(got);
  EXPECT_EQ(Text(got->payload), "dns");
  EXPECT_FALSE(DecodeUDPPacketFor(one, *packet));
  auto damaged = *packet;
  // Flipping one bit of the last byte breaks the authentication tag.
  damaged.back() ^= 1;
  EXPECT_FALSE(DecodeUDPPacketFor(two, damaged));
  // Each of these truncated prefixes of a valid packet must be refused.
  for (std::size_t n : {0, 10, 32, 47}) {
    EXPECT_FALSE(DecodeUDPPacketFor(two, std::span<const std::uint8_t>(packet->data(), n))) << n;
  }
  Validator v;
  ASSERT_TRUE(v.Add(one));
  ASSERT_TRUE(v.Add(two));
  // Trial decryption over both users picks "two", the only one whose key opens the packet.
  auto found = DecodeUDPPacket(v, *packet);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user->email, "two");
  // "none": the address and payload as they are.
  auto plain = User("x", pb::NONE);
  auto clear = EncodeUDPPacket(*AccountOf(*plain), dest, crypto::AsBytes("dns"));
  ASSERT_TRUE(clear);
  // The IPv4 type byte, the four address bytes, port 53 big-endian and the payload bytes, with no
  // salt or tag.
  EXPECT_EQ(Hex(*clear), "01010203040035646e73");
}

// Refuses every dispatch; DispatchLink also records each destination, so the test can count the
// connections that reached routing.
class RefusingDispatcher final : public routing::Dispatcher {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<buf::Link>> Dispatch(Context, net::Destination) override {
    co_return Fail(errors::New("refused"));
  }
  boost::asio::awaitable<Status> DispatchLink(Context, net::Destination dest, buf::Link) override {
    dispatched.push_back(dest.String());
    co_return Fail(errors::New("refused"));
  }
  std::vector<std::string> dispatched;
};

// "none" lets anyone through in the clear: said once, at Warning, when
// such a server takes connections on an address other hosts can reach.
TEST(ShadowsocksServer, PlainServerOnAPublicAddressWarnsOnce) {
  // The wildcard address must produce the warning; loopback must not.
  for (const char* listen : {"0.0.0.0", "127.0.0.1"}) {
    SCOPED_TRACE(listen);
    pb::ServerConfig config;
    auto* u = config.add_users();
    pb::Account a;
    a.set_password("p");
    a.set_cipher_type(pb::NONE);
    *u->mutable_account() = serial::ToTypedMessage(a);
    auto server = Server::New(Context(), config);
    ASSERT_TRUE(server) << server.error().String();
    testing::LogCapture log;
    auto dispatcher = std::make_shared<RefusingDispatcher>();
    // Two connections on one server, so "once" means once across connections, not once per
    // connection.
    for (int i = 0; i < 2; ++i) {
      boost::asio::io_context io;
      auto conn = std::make_shared<FakeConnection>(io);
      // Type 3, length 11, "example.com", port 0x0050 = 80, then "GET /": 20 bytes given
      // explicitly because of the NUL byte. The literal is split after \x0b so that the 'e' is not
      // read as another hex digit.
      conn->reads.push_back({std::string("\x03\x0b" "example.com" "\x00\x50" "GET /", 20), {}});
      auto in = std::make_shared<session::Inbound>();
      in->source = net::TCPDestination(net::ParseAddress("192.0.2.1"), net::Port(4000));
      in->gateway = net::TCPDestination(net::ParseAddress(listen), net::Port(8388));
      // Process's result is ignored, since the dispatcher always refuses and failure is expected.
      Context ctx = session::ContextWithInbound(Context(), in);
      (void)RunAsync(io, (*server)->Process(ctx, net::Network::TCP, conn, dispatcher));
    }
    int warnings = 0;
    for (const auto& line : log.Lines()) {
      if (line.find("cipher \"none\"") != std::string::npos) ++warnings;
    }
    // Counts log lines naming the "none" cipher across both connections.
    EXPECT_EQ(warnings, std::string(listen) == "0.0.0.0" ? 1 : 0);
    // Without a salt the 50-byte first read is not waited for.
    ASSERT_EQ(dispatcher->dispatched.size(), 2u);
    EXPECT_EQ(dispatcher->dispatched[0], "tcp:example.com:80");
  }
}

}  // namespace
}  // namespace ze::shadowsocks
