// Shadowsocks decoders: the server's session header with trial decryption
// (raw bytes, and bytes that authenticate as a user's first chunk), the
// UDP packet of the AEAD methods, and the 2022 request header and UDP
// packets (as a server and as a relay reads them).
#include "fuzz.h"
#include "inputs.h"
#include "common/crypto/hash.h"
#include "proxy/shadowsocks/shadowsocks.h"
#include "proxy/shadowsocks_2022/ss2022.h"

namespace {

using namespace ze;
namespace ss = shadowsocks;

// The built account is dereferenced without a check, so the password and cipher given here must
// build one; the password doubles as the email.
std::shared_ptr<const protocol::MemoryUser> SsUser(const char* password, ss::pb::CipherType type) {
  ss::pb::Account a;
  a.set_password(password);
  a.set_cipher_type(type);
  auto u = std::make_shared<protocol::MemoryUser>();
  u->account = *ss::Account::FromProto(a);
  u->email = password;
  return u;
}

// Built once with new and never deleted, so every input meets the same two users, each with a
// different cipher.
ss::Validator& Users() {
  static ss::Validator* v = [] {
    auto* v = new ss::Validator;
    (void)v->Add(SsUser("first", ss::pb::AES_128_GCM));
    (void)v->Add(SsUser("second", ss::pb::XCHACHA20_POLY1305));
    return v;
  }();
  return *v;
}

// Each call has its own salt filter, so one input leaves nothing behind for the next. A refused
// header ends with success, since a refusal is not a finding; an accepted one has its body read at
// most 1024 times, each buffer released, until the first error.
boost::asio::awaitable<Status> Session(std::shared_ptr<buf::BufferedReader> reader) {
  ss::SaltFilter salts(std::chrono::seconds(60), 64);
  auto reading = ss::ReadTCPSession(&Users(), &salts, reader);
  auto read = co_await std::move(reading);
  if (!read) co_return Status{};
  for (int i = 0; i < 1024; ++i) {
    buf::ReadResult r = co_await read->body->ReadMultiBuffer();
    buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
  co_return Status{};
}

// The input as the plaintext of chunks of the second user's stream: the
// first byte picks where to cut it into chunks.
std::string Sealed(std::span<const std::uint8_t> data) {
  // The second user the validator lists and a 32-byte salt of 0x42 start the stream as that user's
  // would.
  const auto* account = ss::AccountOf(*Users().GetAll()[1]);
  std::vector<std::uint8_t> salt(32, 0x42);
  ss::CountingAuthenticator auth(*ss::AeadCipher::New(account->kind, ss::SessionSubkey(account->key, salt)));
  std::string out(salt.begin(), salt.end());
  // Chunk size is 1 + 64 times the first byte: 0 gives 1, 2 gives 129, 255 gives 16321; an empty
  // input yields only the salt.
  const std::size_t step = data.empty() ? 1 : 1 + data[0] * 64;
  if (!data.empty()) data = data.subspan(1);
  for (std::size_t at = 0; at < data.size(); at += step) {
    auto piece = data.subspan(at, std::min(step, data.size() - at));
    // Per chunk, the two-byte big-endian length is sealed into 18 bytes, then the payload into its
    // size plus 16, in that order on the one authenticator.
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(piece.size() >> 8), static_cast<std::uint8_t>(piece.size())};
    std::vector<std::uint8_t> sealed(18);
    (void)auth.Seal(len, sealed);
    out.append(sealed.begin(), sealed.end());
    sealed.assign(piece.size() + 16, 0);
    (void)auth.Seal(piece, sealed);
    out.append(sealed.begin(), sealed.end());
  }
  return out;
}

ZE_FUZZ_TARGET(shadowsocks_tcp) {
  {
    boost::asio::io_context io;
    auto conn = fuzz::ConnectionOf(io, data);
    fuzz::RunToEnd(io, Session(std::make_shared<buf::BufferedReader>(buf::NewReader(conn))));
  }
  if (data.size() > 0x20000) return;
  boost::asio::io_context io;
  const std::string sealed = Sealed(data);
  // The leading 0x3f makes ConnectionOf deliver the sealed stream in reads of 1 + 63 % 64 = 64
  // bytes.
  auto conn = fuzz::ConnectionOf(io, crypto::AsBytes(std::string(1, '\x3f') + sealed));
  fuzz::RunToEnd(io, Session(std::make_shared<buf::BufferedReader>(buf::NewReader(conn))));
}

ZE_FUZZ_TARGET(shadowsocks_udp) {
  (void)ss::DecodeUDPPacket(Users(), data);
  // The same bytes as the sealed plaintext of a datagram of a known user.
  const auto user = Users().GetAll()[0];
  const auto* account = ss::AccountOf(*user);
  // A 16-byte salt of 0x24, then the input sealed under the first user's session subkey with a
  // zero nonce: 32 bytes longer than the input, and read by both the trial decoder and the
  // per-user decoder.
  std::vector<std::uint8_t> packet(16, 0x24);
  auto aead = ss::AeadCipher::New(account->kind, ss::SessionSubkey(account->key, packet));
  packet.resize(16 + data.size() + 16);
  const std::uint8_t nonce[12] = {};
  aead->Seal(nonce, data, std::span<std::uint8_t>(packet.data() + 16, data.size() + 16));
  (void)ss::DecodeUDPPacket(Users(), packet);
  (void)ss::DecodeUDPPacketFor(user, packet);
  auto plain = SsUser("plain", ss::pb::NONE);
  (void)ss::DecodeUDPPacketFor(plain, data);
}

// --- 2022 ---------------------------------------------------------------------------

constexpr std::int64_t kNow = 1700000000;
// Every 2022 decoder here gets this clock, so time checks give the same answer on each replay, and
// ss2022_tcp seals this same time into its header.
std::int64_t FixedClock() { return kNow; }

// n bytes counting up from `from`, each cut to eight bits: Range(50, 16) is 50 through 65.
ss2022::Key Range(int from, int n) {
  ss2022::Key k(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from + i);
  return k;
}

// Built once and never deleted: server key Range(50, 16) and one user keyed Range(0, 16), the keys
// ss2022_tcp builds its request from.
const ss2022::UserTable& Multi() {
  static ss2022::UserTable* t = [] {
    auto* t = new ss2022::UserTable(ss2022::Method::Aes128Gcm, Range(50, 16), true);
    auto u = std::make_shared<protocol::MemoryUser>();
    (void)t->Set({ss2022::UserEntry{u, Range(0, 16), {}}});
    return t;
  }();
  return *t;
}

boost::asio::awaitable<Status> Request2022(std::vector<std::uint8_t> first, std::shared_ptr<buf::BufferedReader> r) {
  ss2022::SaltStore salts(std::chrono::seconds(60), 64);
  auto reading = ss2022::ReadRequest(&Multi(), &salts, std::move(first), r, &FixedClock);
  auto read = co_await std::move(reading);
  if (!read) co_return Status{};
  for (int i = 0; i < 1024; ++i) {
    buf::ReadResult got = co_await read->body->ReadMultiBuffer();
    buf::ReleaseMulti(got.mb);
    if (got.err) break;
  }
  co_return Status{};
}

ZE_FUZZ_TARGET(ss2022_tcp) {
  // Raw bytes as the first read.
  {
    boost::asio::io_context io;
    auto conn = std::make_shared<testing::FakeConnection>(io);
    std::vector<std::uint8_t> first(data.begin(), data.end());
    fuzz::RunToEnd(io, Request2022(std::move(first), std::make_shared<buf::BufferedReader>(buf::NewReader(conn))));
  }
  // The bytes as the variable header (then chunks) of a request that
  // authenticates, with a fresh time.
  if (data.size() > 0xFFFF) return;
  // The input's length fills two bytes of the fixed header, hence the 0xFFFF limit above.
  const ss2022::Key user = Range(0, 16);
  std::vector<std::uint8_t> salt(16, 0x5a);
  std::vector<std::uint8_t> out = salt;
  // After the 16-byte salt comes the user key's hash, as one AES block under the identity subkey
  // of the server key and the salt.
  std::uint8_t id[16];
  ss2022::AesBlockEncrypt(ss2022::IdentitySubkey(Range(50, 16), salt), ss2022::KeyHash(user), id);
  out.insert(out.end(), id, id + 16);
  ss::CountingAuthenticator auth(
      *ss::AeadCipher::New(ss::CipherKind::Aes128Gcm, ss2022::SessionSubkey(user, salt)));
  // 11 bytes: byte 0 stays zero, bytes 1 to 8 hold kNow big-endian, bytes 9 and 10 the input's
  // length; sealed, they take 27.
  std::uint8_t fixed[11] = {0};
  for (int i = 0; i < 8; ++i) fixed[1 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(kNow) >> (56 - 8 * i));
  fixed[9] = static_cast<std::uint8_t>(data.size() >> 8);
  fixed[10] = static_cast<std::uint8_t>(data.size());
  std::vector<std::uint8_t> sealed(27);
  (void)auth.Seal(fixed, sealed);
  out.insert(out.end(), sealed.begin(), sealed.end());
  // The first read is salt, identity and sealed fixed header, 16 + 16 + 27 = 59 bytes; the input,
  // sealed next by the same authenticator, is the connection's only read.
  std::vector<std::uint8_t> first = out;
  sealed.assign(data.size() + 16, 0);
  (void)auth.Seal(data, sealed);
  boost::asio::io_context io;
  auto conn = std::make_shared<testing::FakeConnection>(io);
  conn->reads.push_back({std::string(sealed.begin(), sealed.end()), {}});
  fuzz::RunToEnd(io, Request2022(std::move(first), std::make_shared<buf::BufferedReader>(buf::NewReader(conn))));
}

ZE_FUZZ_TARGET(ss2022_udp) {
  (void)ss2022::DecodeClientPacket(Multi(), data, &FixedClock);
  // A relay's view of the same bytes.
  (void)ss2022::RewriteRelayPacket(Multi(), data);
  (void)ss2022::DecodeServerPacket(ss2022::Method::Aes256Gcm, Range(0, 32), data, &FixedClock);
  (void)ss2022::DecodeServerPacket(ss2022::Method::ChaCha20Poly1305, Range(0, 32), data, &FixedClock);
  // The bytes as an authenticated body after a valid separate header.
  const ss2022::Key key = Range(0, 16);
  // Its first eight bytes salt the session subkey and bytes 4 to 15 are the body's nonce; the
  // header goes first, as one AES block encrypted under key.
  std::uint8_t sep[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 9};
  std::vector<std::uint8_t> packet(16);
  ss2022::AesBlockEncrypt(key, sep, packet);
  auto aead = ss::AeadCipher::New(ss::CipherKind::Aes128Gcm, ss2022::SessionSubkey(key, std::span<const std::uint8_t>(sep, 8)));
  packet.resize(16 + data.size() + 16);
  aead->Seal(std::span<const std::uint8_t>(sep + 4, 12), data, std::span<std::uint8_t>(packet.data() + 16, data.size() + 16));
  (void)ss2022::DecodeServerPacket(ss2022::Method::Aes128Gcm, key, packet, &FixedClock);
}

}  // namespace
