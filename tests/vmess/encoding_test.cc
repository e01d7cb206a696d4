// VMess against known answers computed by a separate implementation
// (vectors.inc), and the server's checks of time, replay and draining.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/crypto/hash.h"
#include "common/mux/frame.h"
#include "proxy/vmess/vmess.h"
#include "support/run.h"
#include "vmess/vectors.inc"

namespace ze::vmess {
namespace {

namespace ppb = protocol::pb;
using testing::RunAsync;

// Checks VMess encoding against fixed vectors from vmess/vectors.inc, then exercises the server's
// header checks. The vector tests turn hex text into bytes with Unhex and Fixed. They run key
// derivation, auth ids, request and response headers and body chunks, and compare the hex of each
// output. Request headers are then reopened by a ServerSession whose TimedUserValidator reads
// VectorClock. The server tests share g_now through TestClock, build real client headers with
// ClientHeader and feed them through Decode. Unhex reads pairs of lowercase hex digits and drops a
// trailing odd digit.
std::vector<std::uint8_t> Unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(h[i]) * 16 + nib(h[i + 1])));
  return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> Fixed(std::string_view h) {
  std::array<std::uint8_t, N> a{};
  auto v = Unhex(h);
  std::copy_n(v.begin(), N, a.begin());
  return a;
}
// Two lowercase digits per byte, high nibble first; byte 0x5a gives "5a", matching the vectors'
// text.
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
std::string Hex(const std::string& s) { return Hex(crypto::AsBytes(s)); }

// The id must be one FromProto accepts, because its result is dereferenced directly. tests fills
// tests_enabled, which is where experiments such as AuthenticatedLength are named.
std::shared_ptr<const protocol::MemoryUser> User(std::string_view id, ppb::SecurityType security = ppb::AES128_GCM,
                                                 std::string email = "u@example.com", std::string tests = "") {
  pb::Account a;
  a.set_id(std::string(id));
  a.mutable_security_settings()->set_type(security);
  a.set_tests_enabled(tests);
  auto account = Account::FromProto(a);
  auto u = std::make_shared<protocol::MemoryUser>();
  u->account = *account;
  u->email = std::move(email);
  return u;
}

// Pins the validator's clock to the vectors' auth time, so the sealed vector headers fall inside
// the time window.
std::int64_t VectorClock() { return vmess_vectors::kAuthTime; }

TEST(VMessVectors, KeysAndAuthIds) {
  auto user = User(vmess_vectors::kUserIdText);
  // The command key comes from the user id alone and is compared with the vector before anything
  // uses it.
  const Key16 cmd = AccountOf(*user)->cmd_key;
  EXPECT_EQ(Hex(cmd), vmess_vectors::kCmdKey);
  for (const auto& v : vmess_vectors::kKdf) {
    std::vector<std::vector<std::uint8_t>> parts;
    for (std::size_t i = 0; i < v.path_len; ++i) parts.push_back(Unhex(v.path[i]));
    const auto key = Unhex(v.key);
    std::array<std::uint8_t, 32> out{};
    // KDF takes a brace list of path parts, so each path length needs its own call; any length
    // above two is taken as three parts.
    switch (v.path_len) {
      case 0: out = KDF(key, {}); break;
      case 1: out = KDF(key, {parts[0]}); break;
      case 2: out = KDF(key, {parts[0], parts[1]}); break;
      default: out = KDF(key, {parts[0], parts[1], parts[2]}); break;
    }
    EXPECT_EQ(Hex(out), v.out) << v.name;
  }
  for (const auto& v : vmess_vectors::kAuthIds) {
    // Each auth id depends on the command key, the vector's time and four random bytes.
    EXPECT_EQ(Hex(CreateAuthID(cmd, v.time, Fixed<4>(v.random))), v.auth_id) << v.time;
  }
}

// address_type 1 builds IPv4 from 4 raw bytes, 2 builds a domain from address_text, and 3 builds
// IPv6 from 16 raw bytes; any other value leaves the address at its default.
protocol::RequestHeader RequestOf(const vmess_vectors::RequestHeaderVector& v,
                                  std::shared_ptr<const protocol::MemoryUser> user) {
  protocol::RequestHeader r;
  r.version = 1;
  r.command = static_cast<protocol::RequestCommand>(v.command);
  r.option = protocol::OptionBits(v.options);
  r.security = static_cast<ppb::SecurityType>(v.security);
  r.port = net::Port(v.port);
  auto raw = Unhex(v.address);
  if (v.address_type == 1) r.address = net::Address::IPv4(std::span<const std::uint8_t, 4>(raw.data(), 4));
  if (v.address_type == 2) r.address = net::DomainAddress(v.address_text);
  if (v.address_type == 3) r.address = net::Address::IPv6(std::span<const std::uint8_t, 16>(raw.data(), 16));
  r.user = std::move(user);
  return r;
}

// Our encoder makes the vector's bytes, and our server opens them back
// into the same request.
TEST(VMessVectors, RequestHeadersSealAndOpen) {
  boost::asio::io_context io;
  auto user = User(vmess_vectors::kUserIdText);
  const Key16 cmd = AccountOf(*user)->cmd_key;
  const Key16 key = Fixed<16>(vmess_vectors::kBodyKey);
  const Key16 iv = Fixed<16>(vmess_vectors::kBodyIv);
  for (const auto& v : vmess_vectors::kRequestHeaders) {
    SCOPED_TRACE(v.name);
    const protocol::RequestHeader req = RequestOf(v, user);
    // Zero padding of the vector's length keeps the plaintext deterministic.
    std::vector<std::uint8_t> padding(v.padding_len, 0);
    auto plain = EncodeHeaderPlaintext(req, key, iv, vmess_vectors::kResponseV, padding);
    ASSERT_TRUE(plain);
    EXPECT_EQ(Hex(*plain), v.plaintext);
    // The fixed auth id and connection nonce make the sealed bytes reproducible.
    const std::string sealed = SealRequestHeader(cmd, crypto::AsBytes(*plain), Fixed<16>(vmess_vectors::kAuthId),
                                                 Fixed<8>(vmess_vectors::kConnectionNonce));
    EXPECT_EQ(Hex(sealed), v.sealed);

    // The validator and history are new for each vector. Every vector reuses one auth id and one
    // body key and IV, which a shared pair would refuse as a replay or a duplicated session.
    TimedUserValidator validator(&VectorClock);
    ASSERT_TRUE(validator.Add(user));
    SessionHistory history;
    ServerSession server(&validator, &history);
    auto in = std::make_shared<buf::MultiBufferContainer>();
    // Four body bytes follow the header so the read below can show where decoding stopped.
    in->mb = buf::FromString(sealed + "body");
    auto reader = std::make_shared<buf::BufferedReader>(in);
    auto got = RunAsync(io, server.DecodeRequestHeader(reader, false));
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(got->command, req.command);
    EXPECT_EQ(got->option, req.option);
    EXPECT_EQ(got->security, req.security);
    // For command 3 the server reports the mux marker name as its address rather than the vector's
    // destination.
    if (v.command == 3) {
      EXPECT_EQ(got->address.Domain(), mux::kMarkerName);
    } else {
      EXPECT_EQ(got->Destination().String(), req.Destination().String());
    }
    EXPECT_EQ(got->user, user);
    // Nothing of the body was taken with the header.
    EXPECT_EQ(reader->BufferedBytes(), 4);
  }
}

TEST(VMessVectors, ResponseHeader) {
  boost::asio::io_context io;
  const Key16 rkey = Fixed<16>(vmess_vectors::kResponseKey);
  const Key16 riv = Fixed<16>(vmess_vectors::kResponseIv);
  // The response key and IV are derived from the body key and IV with the same function.
  EXPECT_EQ(Hex(ResponseKeyOf(Fixed<16>(vmess_vectors::kBodyKey))), vmess_vectors::kResponseKey);
  EXPECT_EQ(Hex(ResponseKeyOf(Fixed<16>(vmess_vectors::kBodyIv))), vmess_vectors::kResponseIv);
  EXPECT_EQ(Hex(SealResponseHeader(rkey, riv, vmess_vectors::kResponseHeader.v)), vmess_vectors::kResponseHeader.sealed);

  ClientRandom r;
  auto key = Unhex(vmess_vectors::kBodyKey);
  auto iv = Unhex(vmess_vectors::kBodyIv);
  // Bytes 0 to 15 of body hold the key and bytes 16 to 31 the IV; byte 32 is the response value
  // the client expects.
  std::copy(key.begin(), key.end(), r.body.begin());
  std::copy(iv.begin(), iv.end(), r.body.begin() + 16);
  // 0x5a matches the sealed header. 0x5b is refused, and the message gives both values in decimal:
  // 91 expected, 90 received.
  for (std::uint8_t v : {std::uint8_t{0x5a}, std::uint8_t{0x5b}}) {
    r.body[32] = v;
    ClientSession client(r, 1);
    auto in = std::make_shared<buf::MultiBufferContainer>();
    in->mb = buf::FromBytesCopy(Unhex(vmess_vectors::kResponseHeader.sealed));
    auto st = RunAsync(io, client.DecodeResponseHeader(std::make_shared<buf::BufferedReader>(in)));
    if (v == 0x5a) {
      EXPECT_TRUE(st) << st.error().String();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().String().find("unexpected response header. Expecting 91 but actually 90"), std::string::npos)
          << st.error().String();
    }
  }
}

// Replaces the random padding with zeros so the written stream matches the vector byte for byte.
void ZeroFill(std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0); }

TEST(VMessVectors, BodyChunks) {
  boost::asio::io_context io;
  for (const auto& v : vmess_vectors::kBodies) {
    SCOPED_TRACE(v.name);
    protocol::RequestHeader req;
    req.command = protocol::RequestCommand::TCP;
    req.option = protocol::OptionBits(v.options);
    req.security = static_cast<ppb::SecurityType>(v.security);
    const Key16 key = Fixed<16>(v.key);
    const Key16 iv = Fixed<16>(v.iv);

    auto sink = std::make_shared<buf::MultiBufferContainer>();
    auto w = NewBodyWriter(req, key, iv, sink);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->chunks);
    w->chunks->SetPaddingFill(&ZeroFill);
    // Only chunk_count minus one payloads are written; the last chunk in the stream is the end
    // marker that WriteEnd adds.
    for (std::size_t i = 0; i + 1 < v.chunk_count; ++i) {
      ASSERT_TRUE(RunAsync(io, w->writer->WriteMultiBuffer(buf::FromBytesCopy(Unhex(v.payloads[i])))));
    }
    ASSERT_TRUE(RunAsync(io, w->chunks->WriteEnd()));
    EXPECT_EQ(Hex(sink->mb.String()), v.stream);

    auto in = std::make_shared<buf::MultiBufferContainer>();
    in->mb = buf::FromBytesCopy(Unhex(v.stream));
    auto r = NewBodyReader(req, key, iv, std::make_shared<buf::BufferedReader>(in));
    ASSERT_TRUE(r);
    for (std::size_t i = 0; i + 1 < v.chunk_count; ++i) {
      buf::ReadResult got = RunAsync(io, (*r)->ReadMultiBuffer());
      ASSERT_FALSE(got.err) << got.err->String();
      EXPECT_EQ(Hex(got.mb.String()), v.payloads[i]);
    }
    // After the payloads, the end chunk must read as a clean EOF with no data, not as an
    // unexpected EOF.
    buf::ReadResult end = RunAsync(io, (*r)->ReadMultiBuffer());
    EXPECT_TRUE(end.mb.IsEmpty());
    ASSERT_TRUE(end.err);
    EXPECT_TRUE(errors::IsEOF(*end.err) && !errors::IsUnexpectedEOF(*end.err));
  }
}

// After 65,536 chunks one direction's nonces would repeat: the writer
// ends the stream instead of sealing another chunk.
TEST(VMessBody, EndsTheStreamBeforeNoncesRepeat) {
  boost::asio::io_context io;
  protocol::RequestHeader req;
  req.command = protocol::RequestCommand::UDP;
  // Keys are constant, and the output is discarded, because only the count of sealed chunks
  // matters.
  req.option = protocol::OptionBits(kOptionChunkStream | kOptionChunkMasking);
  req.security = ppb::AES128_GCM;
  auto sink = std::make_shared<buf::DiscardWriter>();
  auto w = NewBodyWriter(req, Key16{1}, Key16{2}, sink);
  ASSERT_TRUE(w);
  static std::uint8_t byte = 'x';
  auto datagrams = [](std::size_t n) {
    buf::MultiBuffer mb;
    // Each one-byte buffer is a separate datagram, so 65,536 buffers make 65,536 chunks and use up
    // the nonces.
    for (std::size_t i = 0; i < n; ++i) mb.push_back(buf::Buffer::FromBytes({&byte, 1}));
    return mb;
  };
  ASSERT_TRUE(RunAsync(io, w->writer->WriteMultiBuffer(datagrams(65536))));
  // One more datagram must be refused rather than sealed.
  auto st = RunAsync(io, w->writer->WriteMultiBuffer(datagrams(1)));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().String().find("before its nonces repeat"), std::string::npos) << st.error().String();
}

// --- Server checks -------------------------------------------------------------------

std::int64_t g_now = 1800000000;
// Reads g_now, so the cases can set times relative to a fixed instant.
std::int64_t TestClock() { return g_now; }

// A client's whole header for `user`, made at `time`.
std::string ClientHeader(const std::shared_ptr<const protocol::MemoryUser>& user, std::int64_t time,
                         std::uint8_t body_seed = 1, std::uint8_t auth_seed = 1) {
  // body_seed fills the body key and IV, and auth_seed fills the auth id's random bytes. Changing
  // either seed gives a distinct session or auth id; the nonce stays fixed.
  ClientRandom r;
  r.body.fill(body_seed);
  r.time = time;
  r.auth_random.fill(auth_seed);
  r.nonce.fill(3);
  net::Destination d = net::TCPDestination(net::DomainAddress("example.com"), net::Port(80));
  ClientSession c(r, 1);
  return *c.EncodeRequestHeader(ClientRequest(d, user, false));
}

// drain defaults to false, so a failed decode stops without reading more.
Result<protocol::RequestHeader> Decode(boost::asio::io_context& io, ServerSession& s, const std::string& bytes,
                                       bool drain = false) {
  auto in = std::make_shared<buf::MultiBufferContainer>();
  in->mb = buf::FromString(bytes);
  return RunAsync(io, s.DecodeRequestHeader(std::make_shared<buf::BufferedReader>(in), drain));
}

TEST(VMessServer, TimeWindowReplayAndDuplicatedSessions) {
  boost::asio::io_context io;
  auto user = User("27848739-7e62-4138-9fd3-098a63964b6b");
  TimedUserValidator validator(&TestClock);
  ASSERT_TRUE(validator.Add(user));
  SessionHistory history;
  ServerSession s(&validator, &history);
  struct {
    const char* name;
    std::int64_t offset;
    std::uint8_t body_seed;
    std::uint8_t auth_seed;
    const char* error;  // null: accepted
  } const cases[] = {
      {"119 s behind", -119, 1, 1, nullptr},
      {"the same auth id again", -119, 2, 1, "replayed request"},
      {"121 s behind", -121, 3, 2, "invalid timestamp, perhaps unsynchronized time"},
      {"121 s ahead", 121, 4, 3, "invalid timestamp, perhaps unsynchronized time"},
      {"120 s ahead", 120, 5, 4, nullptr},
      {"reused body key and IV, fresh auth id", 0, 1, 5, "duplicated session id, possibly under replay attack"},
      {"negative time", -g_now - 5, 6, 6, "timestamp is negative"},
  };
  // Rows run in order against one validator and history. The second row repeats the first's time
  // and auth seed, so its auth id is the same. The sixth row reuses body seed 1. Accepted offsets
  // are 119 s behind and 120 s ahead; 121 s either way fails. The last row's time is -5.
  for (const auto& c : cases) {
    auto got = Decode(io, s, ClientHeader(user, g_now + c.offset, c.body_seed, c.auth_seed));
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().String();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().String().find(c.error), std::string::npos) << c.name << ": " << got.error().String();
    }
  }
  // Another user's header, and garbage.
  auto stranger = User("11111111-2222-3333-4444-555555555555");
  // The stranger was never added, and the error names both failures.
  auto got = Decode(io, s, ClientHeader(stranger, g_now));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().String().find("invalid user"), std::string::npos) << got.error().String();
  EXPECT_NE(got.error().String().find("user do not exist"), std::string::npos) << got.error().String();
}

TEST(VMessServer, UsersAndBehaviourSeed) {
  auto a = User("27848739-7e62-4138-9fd3-098a63964b6b", ppb::AES128_GCM, "A@x");
  auto b = User("11111111-2222-3333-4444-555555555555", ppb::AES128_GCM, "b@x");
  TimedUserValidator v1, v2, v3;
  ASSERT_TRUE(v1.Add(a));
  ASSERT_TRUE(v1.Add(b));
  ASSERT_TRUE(v2.Add(a));
  ASSERT_TRUE(v2.Add(b));
  ASSERT_TRUE(v3.Add(a));
  // The seed depends only on the users, and is fixed once used.
  EXPECT_EQ(v1.GetBehaviorSeed(), v2.GetBehaviorSeed());
  EXPECT_NE(v1.GetBehaviorSeed(), v3.GetBehaviorSeed());
  const auto seed = v3.GetBehaviorSeed();
  // The seed was read before b was added, and it stays unchanged. v3 now holds v1's users but
  // keeps a different seed.
  ASSERT_TRUE(v3.Add(b));
  EXPECT_EQ(v3.GetBehaviorSeed(), seed);
  // One id, two users: refused, since removing one would remove both.
  auto twin = User("27848739-7e62-4138-9fd3-098a63964b6b", ppb::AES128_GCM, "twin@x");
  EXPECT_FALSE(v1.Add(twin));
  // Email lookup ignores case, so "a@X" removes the user added as "A@x" and a second removal
  // fails.
  EXPECT_TRUE(v1.Remove("a@X"));
  EXPECT_FALSE(v1.Remove("a@x"));
  EXPECT_EQ(v1.GetUsers().size(), 1u);
}

// On a plain connection a bad header costs the prober the drain size,
// which depends on the users only (plus at most 64 random bytes); under a
// security layer the server reads nothing more.
TEST(VMessServer, DrainsGarbageOnPlainConnectionsOnly) {
  boost::asio::io_context io;
  auto user = User("27848739-7e62-4138-9fd3-098a63964b6b");
  const std::string garbage(10000, 'G');
  // Each call builds a new validator from the same single user, so the drain size can vary only by
  // its random part.
  auto drained = [&](bool allowed) -> std::int64_t {
    TimedUserValidator validator;
    EXPECT_TRUE(validator.Add(user));
    SessionHistory history;
    ServerSession s(&validator, &history);
    auto in = std::make_shared<buf::MultiBufferContainer>();
    in->mb = buf::FromString(garbage);
    auto reader = std::make_shared<buf::BufferedReader>(in);
    auto got = RunAsync(io, s.DecodeRequestHeader(reader, allowed));
    EXPECT_FALSE(got);
    std::int64_t left = 0;
    // Reads until an error, counting what the server left unread.
    for (;;) {
      buf::ReadResult r = RunAsync(io, reader->ReadMultiBuffer());
      left += r.mb.Len();
      if (r.err) break;
    }
    if (allowed) {
      const std::string text = got.error().String();
      EXPECT_NE(text.find("invalid user"), std::string::npos) << text;
      EXPECT_LT(text.find("drained connection"), text.find("invalid user")) << text;
    }
    return static_cast<std::int64_t>(garbage.size()) - left;
  };
  // With draining off the server consumes just 16 bytes before failing.
  EXPECT_EQ(drained(false), 16);
  std::int64_t lo = 1 << 20, hi = 0;
  // Forty runs bound the drained size from below and above; the spread must stay within the 64
  // random bytes.
  for (int i = 0; i < 40; ++i) {
    const std::int64_t n = drained(true);
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  EXPECT_GE(lo, 54);
  EXPECT_LE(hi, 54 + 3266 + 64);
  EXPECT_LE(hi - lo, 64);
}

TEST(VMessClient, RequestOptionsFollowTheSecurity) {
  const net::Destination tcp = net::TCPDestination(net::DomainAddress("example.com"), net::Port(80));
  struct {
    ppb::SecurityType security;
    const char* tests;
    bool padding_switch;
    ppb::SecurityType sent;
    std::uint8_t options;
  } const cases[] = {
      {ppb::AES128_GCM, "", false, ppb::AES128_GCM, 1 | 4 | 8},
      {ppb::CHACHA20_POLY1305, "AuthenticatedLength", false, ppb::CHACHA20_POLY1305, 1 | 4 | 8 | 16},
      {ppb::NONE, "", false, ppb::NONE, 1 | 4},
      {ppb::NONE, "", true, ppb::NONE, 1 | 4 | 8},
      {ppb::ZERO, "", true, ppb::NONE, 0},
  };
  for (const auto& c : cases) {
    auto r = ClientRequest(tcp, User("27848739-7e62-4138-9fd3-098a63964b6b", c.security, "x", c.tests),
                           c.padding_switch);
    EXPECT_EQ(r.security, c.sent) << ppb::SecurityType_Name(c.security);
    EXPECT_EQ(r.option.Value(), c.options) << ppb::SecurityType_Name(c.security);
  }
  // Any user with the mux marker destination yields the Mux command.
  auto mux = ClientRequest(mux::MarkerDestination(), User("27848739-7e62-4138-9fd3-098a63964b6b"), false);
  EXPECT_EQ(mux.command, protocol::RequestCommand::Mux);
}

}  // namespace
}  // namespace ze::vmess
