// Keys, headers and packets of the 2022 edition.
#include <openssl/evp.h>

#include <chrono>
#include <cstring>

#include "common/crypto/blake3.h"
#include "common/crypto/random.h"
#include "common/text/encoding.h"
#include "common/text/text.h"
#include "proxy/shadowsocks_2022/ss2022.h"

namespace ze::ss2022 {

namespace asio = boost::asio;
namespace ss = shadowsocks;

namespace {

// Appends `v` big-endian, high byte first: 0x1234 becomes 0x12 then 0x34.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Appends the eight bytes of `v` big-endian, most significant first; GetU64 reads them back in the
// same order.
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads two big-endian bytes; the caller must make sure both bytes exist.
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Inverse of PutU64; the caller must supply at least eight readable bytes.
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// A non-null clock replaces the system's Unix seconds for every timestamp written or checked
// below.
std::int64_t NowFrom(UnixClock clock) { return clock != nullptr ? clock() : SystemUnixTime(); }

// Every key that reaches here comes from a size-checked key or a subkey of the same length, so a
// cipher that refuses it ends the process instead of failing one connection.
std::shared_ptr<ss::CountingAuthenticator> NewAuth(Method m, const Key& key) {
  auto aead = ss::AeadCipher::New(CipherOf(m), key);
  if (!aead) Fatal("shadowsocks 2022: cipher refused its own key size");
  return std::make_shared<ss::CountingAuthenticator>(std::move(*aead));
}

// The chunk writer shares the authenticator that sealed the header, so body chunks keep working on
// the same object after the header's seals; each chunk's payload is capped at kMaxChunkPayload.
std::shared_ptr<buf::Writer> NewChunks(std::shared_ptr<ss::CountingAuthenticator> auth,
                                       std::shared_ptr<buf::Writer> w) {
  auto size = std::make_shared<ss::SealedLength>(auth, kMaxChunkPayload);
  return std::make_shared<crypto::ChunkWriter>(auth, size, std::move(w), false);
}

// Reading counterpart of NewChunks: it uses the same authenticator that opened the header, with
// the same kMaxChunkPayload cap.
std::shared_ptr<buf::Reader> NewChunkReader(std::shared_ptr<ss::CountingAuthenticator> auth,
                                            std::shared_ptr<buf::BufferedReader> r) {
  auto size = std::make_shared<ss::SealedLength>(auth, kMaxChunkPayload);
  return std::make_shared<crypto::ChunkReader>(auth, size, std::move(r), false);
}

// Seals `plain` and appends it to `out`.
Status SealInto(crypto::Authenticator& auth, Bytes plain, std::vector<std::uint8_t>& out) {
  // Remember where the new record starts. The pointers are taken only after the resize, because
  // the resize may move the vector's storage.
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  // Skipping the copy for an empty `plain` avoids a memcpy from a possibly null pointer. An empty
  // input still produces a record of kTagSize bytes.
  if (!plain.empty()) std::memcpy(out.data() + at, plain.data(), plain.size());
  // Seals in place: input and output start at the same address, and the output is kTagSize bytes
  // longer.
  return auth.Seal(Bytes(out.data() + at, plain.size()), std::span<std::uint8_t>(out.data() + at, plain.size() + kTagSize));
}

// Splits a flat byte vector into pooled buffers of at most buf::kSize bytes each: a vector of two
// and a half kSize becomes three buffers. An empty vector gives an empty MultiBuffer.
buf::MultiBuffer ToMulti(const std::vector<std::uint8_t>& bytes) {
  buf::MultiBuffer mb;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, buf::kSize);
    buf::Buffer b = buf::Buffer::New();
    std::memcpy(b.Extend(static_cast<std::int32_t>(n)).data(), bytes.data() + at, n);
    mb.push_back(std::move(b));
    at += n;
  }
  return mb;
}

// Concatenates every non-empty buffer, then releases `mb`, so the caller must not use `mb`
// afterwards.
std::vector<std::uint8_t> Flatten(buf::MultiBuffer& mb) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(mb.Len()));
  for (auto& b : mb) {
    if (b.is_none()) continue;
    auto bytes = b.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  buf::ReleaseMulti(mb);
  return out;
}

// Padding is sealed with the header, so its bytes need not be random:
// zeros keep every output reproducible from its inputs.
void ZeroPadding(std::vector<std::uint8_t>& out, std::uint16_t n) { out.resize(out.size() + n); }

}  // namespace

// The match ignores case, but the error message repeats the name as the caller gave it.
Result<Method> MethodOf(std::string_view name) {
  const std::string s = text::ToLower(name);
  if (s == "2022-blake3-aes-128-gcm") return Method::Aes128Gcm;
  if (s == "2022-blake3-aes-256-gcm") return Method::Aes256Gcm;
  if (s == "2022-blake3-chacha20-poly1305") return Method::ChaCha20Poly1305;
  return Fail(errors::New("unsupported method ", name));
}

// Also sets the salt length used throughout: 16 bytes for AES-128-GCM, 32 bytes for the other two
// methods.
std::size_t KeySize(Method m) { return m == Method::Aes128Gcm ? 16 : 32; }

// The default branch covers ChaCha20Poly1305 and any other value.
ss::CipherKind CipherOf(Method m) {
  switch (m) {
    case Method::Aes128Gcm:
      return ss::CipherKind::Aes128Gcm;
    case Method::Aes256Gcm:
      return ss::CipherKind::Aes256Gcm;
    default:
      return ss::CipherKind::ChaCha20Poly1305;
  }
}

// Splits a colon-separated list of Base64 keys and keeps their order; later code treats the last
// key as the user key and the earlier ones as identity keys. Each key must decode to exactly
// KeySize(m) bytes.
Result<std::vector<Key>> ParseKeys(std::string_view text, Method m) {
  std::vector<Key> keys;
  std::vector<std::string_view> parts;
  // "A:B" gives the parts "A" and "B"; a trailing colon, as in "A:", adds an empty part, which
  // must still pass the decoding and size checks.
  for (std::size_t at = 0;;) {
    const std::size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  for (std::string_view part : parts) {
    auto decoded = text::DecodeBase64Std(part);
    if (!decoded) return Fail(errors::New("bad key: not Base64"));
    if (decoded->size() != KeySize(m)) {
      return Fail(errors::New("bad key: ", decoded->size(), " bytes, the method needs ", KeySize(m)));
    }
    keys.emplace_back(decoded->begin(), decoded->end());
  }
  if (keys.empty()) return Fail(errors::New("missing key"));
  return keys;
}

// Derives with BLAKE3 in key-derivation mode over psk followed by salt, and the result is as long
// as psk. A 32-byte key and a 32-byte salt make 64 bytes of material and a 32-byte subkey.
Key SessionSubkey(const Key& psk, Bytes salt) {
  std::vector<std::uint8_t> material(psk);
  material.insert(material.end(), salt.begin(), salt.end());
  Key out(psk.size());
  crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
  return out;
}

// Same construction as SessionSubkey, but its different context string makes the identity subkey
// differ from the session subkey for the same key and salt.
Key IdentitySubkey(const Key& ipsk, Bytes salt) {
  std::vector<std::uint8_t> material(ipsk);
  material.insert(material.end(), salt.begin(), salt.end());
  Key out(ipsk.size());
  crypto::Blake3DeriveKey("shadowsocks 2022 identity subkey", material, out);
  return out;
}

// Keeps the first 16 bytes of the BLAKE3 hash. That is exactly one AES block, which is the unit
// the identity headers encrypt.
Hash16 KeyHash(const Key& key) {
  const auto full = crypto::Blake3Hash(key);
  Hash16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

namespace {

// A context per thread, key size and direction, re-keyed for each block:
// every UDP packet takes one to three blocks under its own keys, and making
// a context (and looking the cipher up) for each costs more than the block.
struct BlockContexts {
  // Indexed as [aes256][encrypt]; each slot stays null until Get first needs it.
  EVP_CIPHER_CTX* ctx[2][2] = {};
  // EVP_CIPHER_CTX_free accepts null, so slots that were never used are fine here.
  ~BlockContexts() {
    for (auto& row : ctx) {
      for (EVP_CIPHER_CTX* c : row) EVP_CIPHER_CTX_free(c);
    }
  }
  // Creates each context lazily with its cipher and direction but no key, and turns padding off so
  // that one 16-byte update yields 16 bytes at once.
  EVP_CIPHER_CTX* Get(bool aes256, bool encrypt) {
    EVP_CIPHER_CTX*& c = ctx[aes256][encrypt];
    if (c != nullptr) return c;
    // Fetched once for the process; OpenSSL keeps its state to the end.
    static EVP_CIPHER* const kAes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    static EVP_CIPHER* const kAes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    const EVP_CIPHER* cipher = aes256 ? kAes256 : kAes128;
    c = EVP_CIPHER_CTX_new();
    // Any failure to set up a context ends the process, since no packet or identity header can be
    // handled without it.
    if (c == nullptr || cipher == nullptr || EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
      Fatal("shadowsocks 2022: AES is not available");
    }
    return c;
  }
};

// Any key length other than 16 selects AES-256. Exactly 16 bytes are read from `in` and written to
// `out`, so both spans must hold at least one block.
void AesBlock(const Key& key, Bytes in, std::span<std::uint8_t> out, bool encrypt) {
  thread_local BlockContexts contexts;
  EVP_CIPHER_CTX* c = contexts.Get(key.size() != 16, encrypt);
  int n = 0;
  // A null cipher keeps the cipher chosen in Get, and -1 keeps the direction, so only the key
  // changes for each block.
  const bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, -1) == 1 &&
                  EVP_CipherUpdate(c, out.data(), &n, in.data(), 16) == 1;
  if (!ok || n != 16) Fatal("shadowsocks 2022: AES is not available");
}

}  // namespace

// Single-block ECB, used for identity headers and for the UDP separate header.
void AesBlockEncrypt(const Key& key, Bytes in, std::span<std::uint8_t> out) { AesBlock(key, in, out, true); }
void AesBlockDecrypt(const Key& key, Bytes in, std::span<std::uint8_t> out) { AesBlock(key, in, out, false); }

// Whole seconds since the Unix epoch, the unit used by every header timestamp.
std::int64_t SystemUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The salt is as long as the key. The padding length is drawn with RandBetween(1, kMaxPadding +
// 1), and WriteFirst uses it only when the first write carries no payload.
ClientRandom DrawClientRandom(Method m) {
  ClientRandom r;
  r.salt.resize(KeySize(m));
  crypto::RandomBytes(r.salt);
  r.padding = static_cast<std::uint16_t>(crypto::RandBetween(1, kMaxPadding + 1));
  return r;
}

// --- Client request -----------------------------------------------------------------

RequestWriter::RequestWriter(Method m, std::vector<Key> keys, net::Destination target, ClientRandom random,
                             std::shared_ptr<buf::Writer> writer, UnixClock clock)
    : method_(m),
      keys_(std::move(keys)),
      target_(std::move(target)),
      random_(std::move(random)),
      writer_(std::move(writer)),
      clock_(clock) {}

// Builds the whole request head in one buffer (plaintext salt, identity headers, sealed fixed
// header, sealed variable header with as much payload as fits), sends it in one write, and passes
// any payload left over to the chunk writer.
buf::Task<Status> RequestWriter::WriteFirst(std::span<const std::uint8_t> payload) {
  // keys_ runs from the first hop's key to the user's own key, which is last and keys the session.
  const Key& user_key = keys_.back();
  const Bytes salt(random_.salt);
  auto auth = NewAuth(method_, SessionSubkey(user_key, salt));
  // The salt goes out in the clear; the server needs it to derive the same subkeys.
  std::vector<std::uint8_t> out(random_.salt);
  // Identity header i is the hash of key i+1, encrypted under key i's identity subkey for this
  // salt. With three keys this writes two 16-byte blocks: hash(k1) under k0, then hash(k2) under
  // k1.
  for (std::size_t i = 0; i + 1 < keys_.size(); ++i) {
    const Hash16 hash = KeyHash(keys_[i + 1]);
    std::uint8_t block[16];
    AesBlockEncrypt(IdentitySubkey(keys_[i], salt), hash, block);
    out.insert(out.end(), block, block + 16);
  }
  std::vector<std::uint8_t> var;
  if (auto st = ss::WriteAddress(var, target_); !st) co_return st;
  // Padding is used only when there is no payload, and it is at least 1. ReadRequest rejects a
  // header that has neither payload nor padding.
  const std::uint16_t padding = payload.empty() ? std::max<std::uint16_t>(random_.padding, 1) : 0;
  PutU16(var, padding);
  ZeroPadding(var, padding);
  // The first payload rides in the header chunk, up to 32768 bytes.
  const std::size_t room = std::min<std::size_t>(kMaxChunkPayload - var.size(), kMaxFirstPayload);
  const std::size_t first = std::min(room, payload.size());
  // Payload bytes beyond `first` stay out of the header and are sent as chunks below.
  var.insert(var.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<std::uint8_t> fixed;
  // Type 0 marks a client request; the server rejects any other value in this byte.
  fixed.push_back(0);
  PutU64(fixed, static_cast<std::uint64_t>(NowFrom(clock_)));
  // The length of the sealed variable header, which tells the server how many bytes to read after
  // the fixed header.
  PutU16(fixed, static_cast<std::uint16_t>(var.size()));
  // The fixed header is sealed before the variable header on the same authenticator, and the
  // server opens them in the same order.
  if (auto st = SealInto(*auth, fixed, out); !st) co_return st;
  if (auto st = SealInto(*auth, var, out); !st) co_return st;
  // From here on chunks_ is non-null, so WriteMultiBuffer and Start no longer build a header.
  auth_ = auth;
  chunks_ = NewChunks(auth, writer_);
  buf::MultiBuffer mb = ToMulti(out);
  if (auto st = co_await writer_->WriteMultiBuffer(std::move(mb)); !st) co_return st;
  if (first < payload.size()) {
    buf::MultiBuffer rest = buf::FromBytesCopy(payload.subspan(first));
    co_return co_await chunks_->WriteMultiBuffer(std::move(rest));
  }
  co_return Status{};
}

// The first non-empty write becomes the header together with its payload; empty writes made before
// that send nothing.
buf::Task<Status> RequestWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (chunks_) co_return co_await chunks_->WriteMultiBuffer(std::move(mb));
  if (mb.IsEmpty()) co_return Status{};
  const std::vector<std::uint8_t> payload = Flatten(mb);
  const std::span<const std::uint8_t> bytes(payload);
  co_return co_await WriteFirst(bytes);
}

// Sends a header with padding and no payload; once a header has gone out, this does nothing.
buf::Task<Status> RequestWriter::Start() {
  if (chunks_) co_return Status{};
  const std::span<const std::uint8_t> none;
  co_return co_await WriteFirst(none);
}

// --- Client response ----------------------------------------------------------------

ResponseReader::ResponseReader(Method m, Key user_key, std::vector<std::uint8_t> request_salt,
                               std::shared_ptr<buf::BufferedReader> reader, UnixClock clock)
    : method_(m),
      key_(std::move(user_key)),
      request_salt_(std::move(request_salt)),
      reader_(std::move(reader)),
      clock_(clock) {}

// The first call reads and checks the response head: salt, then a sealed header of type, time, the
// request's salt and a length, then the first chunk. For AES-256 it reads 32 + 43 + kTagSize bytes
// first. Later calls read from the chunk reader.
buf::Task<buf::ReadResult> ResponseReader::ReadMultiBuffer() {
  if (body_) co_return co_await body_->ReadMultiBuffer();
  buf::ReadResult r;
  const std::size_t salt_size = KeySize(method_);
  const std::size_t header = 1 + 8 + salt_size + 2;
  std::vector<std::uint8_t> head(salt_size + header + kTagSize);
  const std::span<std::uint8_t> into(head);
  if (auto st = co_await reader_->ReadFull(into); !st) {
    r.err = std::move(st.error());
    co_return r;
  }
  // The session subkey comes from the user key and the server's salt, not from the salt this
  // client sent.
  auto auth = NewAuth(method_, SessionSubkey(key_, Bytes(head.data(), salt_size)));
  std::vector<std::uint8_t> plain(header);
  if (auto st = auth->Open(Bytes(head.data() + salt_size, header + kTagSize), plain); !st) {
    r.err = errors::New("failed to read response header").Base(std::move(st.error()));
    co_return r;
  }
  // Type 1 marks a server response.
  if (plain[0] != 1) {
    r.err = errors::New("bad response header type ", static_cast<int>(plain[0]));
    co_return r;
  }
  if (!FreshTimestamp(static_cast<std::int64_t>(GetU64(plain.data() + 1)), NowFrom(clock_))) {
    r.err = errors::New("response header time out of range");
    co_return r;
  }
  // The server must echo the salt this client sent, which ties the response to this request.
  if (std::memcmp(plain.data() + 9, request_salt_.data(), salt_size) != 0) {
    r.err = errors::New("response header names another request's salt");
    co_return r;
  }
  const std::uint16_t len = GetU16(plain.data() + 9 + salt_size);
  // The header's length field gives the size of the first data chunk, which is followed by its
  // tag.
  std::vector<std::uint8_t> first(len + kTagSize);
  const std::span<std::uint8_t> first_into(first);
  if (auto st = co_await reader_->ReadFull(first_into); !st) {
    // The header promised these bytes, so an EOF here is reported as an unexpected EOF.
    r.err = errors::IsEOF(st.error()) ? errors::UnexpectedEOF() : std::move(st.error());
    co_return r;
  }
  // Opens in place, then drops the tag bytes.
  if (auto st = auth->Open(first, first); !st) {
    r.err = std::move(st.error());
    co_return r;
  }
  first.resize(len);
  // Later reads go through chunks that share the same authenticator.
  body_ = NewChunkReader(auth, reader_);
  r.mb = buf::FromBytesCopy(first);
  co_return r;
}

// --- Server response ----------------------------------------------------------------

ResponseWriter::ResponseWriter(Method m, Key user_key, std::vector<std::uint8_t> request_salt,
                               std::shared_ptr<buf::Writer> writer, UnixClock clock, std::vector<std::uint8_t> salt)
    : method_(m),
      key_(std::move(user_key)),
      request_salt_(std::move(request_salt)),
      writer_(std::move(writer)),
      clock_(clock),
      salt_(std::move(salt)) {}

// Mirrors RequestWriter: the first non-empty write sends salt, the sealed response header and the
// first chunk, and later writes go through the chunk writer.
buf::Task<Status> ResponseWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (chunks_) co_return co_await chunks_->WriteMultiBuffer(std::move(mb));
  if (mb.IsEmpty()) co_return Status{};
  std::vector<std::uint8_t> payload = Flatten(mb);
  // A salt given at construction is used as is; otherwise a random one as long as the key is drawn
  // here.
  if (salt_.empty()) {
    salt_.resize(KeySize(method_));
    crypto::RandomBytes(salt_);
  }
  auto auth = NewAuth(method_, SessionSubkey(key_, salt_));
  // The header carries the first chunk's length: keep that chunk in
  // step with what later chunks carry.
  const std::size_t first = std::min<std::size_t>(payload.size(), kMaxChunkPayload);
  std::vector<std::uint8_t> header;
  // Layout: type 1, time, the client's request salt, then the length of the first chunk.
  header.push_back(1);
  PutU64(header, static_cast<std::uint64_t>(NowFrom(clock_)));
  header.insert(header.end(), request_salt_.begin(), request_salt_.end());
  PutU16(header, static_cast<std::uint16_t>(first));
  // The plaintext salt comes first so the client can derive the session subkey.
  std::vector<std::uint8_t> out(salt_);
  if (auto st = SealInto(*auth, header, out); !st) co_return st;
  if (auto st = SealInto(*auth, Bytes(payload.data(), first), out); !st) co_return st;
  chunks_ = NewChunks(auth, writer_);
  buf::MultiBuffer head = ToMulti(out);
  if (auto st = co_await writer_->WriteMultiBuffer(std::move(head)); !st) co_return st;
  // Whatever exceeds kMaxChunkPayload goes out as ordinary chunks.
  if (first < payload.size()) {
    buf::MultiBuffer rest = buf::FromBytesCopy(Bytes(payload).subspan(first));
    co_return co_await chunks_->WriteMultiBuffer(std::move(rest));
  }
  co_return Status{};
}

// --- Users ----------------------------------------------------------------------------

Status UserTable::Set(std::vector<UserEntry> users) {
  // The new table is built without the lock and swapped in under the exclusive lock, so readers
  // see either the old table or the new one. A duplicate key hash rejects the whole set and leaves
  // the current table unchanged.
  std::map<Hash16, UserEntry> table;
  for (auto& u : users) {
    const Hash16 h = KeyHash(u.key);
    if (!table.emplace(h, std::move(u)).second) return Fail(errors::New("two users share one key"));
  }
  std::unique_lock lk(mu_);
  users_ = std::move(table);
  return {};
}

// Returns a copy made under the shared lock, so the caller holds no reference into the map.
std::optional<UserEntry> UserTable::Find(const Hash16& hash) const {
  std::shared_lock lk(mu_);
  auto it = users_.find(hash);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// Gives a user only when exactly one is configured; this is how the user is found when there are
// no identity headers.
std::optional<UserEntry> UserTable::Single() const {
  std::shared_lock lk(mu_);
  if (users_.size() != 1) return std::nullopt;
  return users_.begin()->second;
}

// --- Server request -----------------------------------------------------------------

namespace {

// Without identity headers the single user is taken. With them, the 16 bytes after the salt are
// decrypted under the server key's identity subkey and must equal some user's KeyHash. `first`
// must hold the salt and those 16 bytes.
Result<UserEntry> IdentifyTCP(const UserTable& users, Bytes first) {
  const std::size_t salt_size = KeySize(users.method());
  if (!users.identity()) {
    auto single = users.Single();
    if (!single) return Fail(errors::New("no user"));
    return *single;
  }
  Hash16 hash;
  AesBlockDecrypt(IdentitySubkey(users.server_key(), first.first(salt_size)), first.subspan(salt_size, 16), hash);
  auto found = users.Find(hash);
  if (!found) return Fail(errors::New("unknown identity"));
  return *found;
}

}  // namespace

// Takes out the 16-byte identity block after the salt, so the next hop receives the salt directly
// followed by the sealed fixed header and the rest of the first read.
Result<std::pair<UserEntry, std::vector<std::uint8_t>>> ReadRelayHeader(const UserTable& users, Bytes first) {
  const std::size_t salt_size = KeySize(users.method());
  if (first.size() < salt_size + 16 + kFixedHeaderSize + kTagSize) return Fail(errors::New("short first read"));
  auto entry = IdentifyTCP(users, first);
  if (!entry) return Fail(std::move(entry.error()));
  std::vector<std::uint8_t> next(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(salt_size));
  next.insert(next.end(), first.begin() + static_cast<std::ptrdiff_t>(salt_size + 16), first.end());
  return std::make_pair(std::move(*entry), std::move(next));
}

// Authenticates the request head from the first read and the stream, then returns the user, the
// TCP target, the request salt and a reader positioned at the payload.
asio::awaitable<Result<ServerRequest>> ReadRequest(const UserTable* users, SaltStore* salts,
                                                   std::vector<std::uint8_t> first,
                                                   std::shared_ptr<buf::BufferedReader> reader, UnixClock clock) {
  const Method m = users->method();
  const std::size_t salt_size = KeySize(m);
  const std::size_t id_size = users->identity() ? 16 : 0;
  // The first read must hold at least the salt, any identity block and the sealed fixed header.
  const std::size_t need = salt_size + id_size + kFixedHeaderSize + kTagSize;
  if (first.size() < need) co_return Fail(errors::New("short first read: ", first.size(), " bytes"));
  const Bytes salt(first.data(), salt_size);
  auto entry = IdentifyTCP(*users, first);
  if (!entry) co_return Fail(std::move(entry.error()));
  auto auth = NewAuth(m, SessionSubkey(entry->key, salt));
  std::uint8_t fixed[kFixedHeaderSize];
  if (auto st = auth->Open(Bytes(first.data() + salt_size + id_size, kFixedHeaderSize + kTagSize), fixed); !st) {
    co_return Fail(errors::New("failed to open request header").Base(std::move(st.error())));
  }
  if (fixed[0] != 0) co_return Fail(errors::New("bad request header type ", static_cast<int>(fixed[0])));
  if (!FreshTimestamp(static_cast<std::int64_t>(GetU64(fixed + 1)), NowFrom(clock))) {
    co_return Fail(errors::New("request header time out of range: a replay or a wrong clock"));
  }
  // The salt is checked only after the header has opened and its time is fresh.
  if (!salts->Check(salt)) co_return Fail(errors::New("salt seen before: replayed request"));
  // The variable header's length follows the type byte and the eight time bytes.
  const std::uint16_t len = GetU16(fixed + 9);
  std::vector<std::uint8_t> request_salt(salt.begin(), salt.end());
  // Bytes past the fixed header already belong to the variable header or the body; unreading them
  // lets ReadFull see them first.
  if (first.size() > need) reader->Unread(buf::FromBytesCopy(Bytes(first).subspan(need)));
  std::vector<std::uint8_t> var(len + kTagSize);
  const std::span<std::uint8_t> into(var);
  if (auto st = co_await reader->ReadFull(into); !st) {
    co_return Fail(errors::New("failed to read request header").Base(std::move(st.error())));
  }
  if (auto st = auth->Open(var, var); !st) {
    co_return Fail(errors::New("failed to open request header").Base(std::move(st.error())));
  }
  var.resize(len);
  auto address = ss::ParseAddress(var);
  if (!address) co_return Fail(errors::New("failed to read address").Base(std::move(address.error())));
  std::size_t at = address->consumed;
  // At least two bytes must follow the address to hold the padding length.
  if (at + 2 > var.size()) co_return Fail(errors::New("request header ends before its padding length"));
  const std::uint16_t padding = GetU16(var.data() + at);
  at += 2;
  // Written as padding > size - at, with at never above size, so the sum cannot overflow.
  if (padding > var.size() - at) co_return Fail(errors::New("padding runs past the request header"));
  at += padding;
  // Pairs with the client's rule of sending padding whenever there is no payload.
  if (at == var.size() && padding == 0) co_return Fail(errors::New("request without payload or padding"));
  // The BufferedReader wrapper lets payload that rode in the variable header be put back in front
  // of the chunked body.
  auto body = std::make_shared<buf::BufferedReader>(NewChunkReader(auth, reader));
  if (at < var.size()) body->Unread(buf::FromBytesCopy(Bytes(var).subspan(at)));
  ServerRequest request;
  request.entry = std::move(*entry);
  request.target = net::TCPDestination(address->address, address->port);
  request.request_salt = std::move(request_salt);
  request.body = std::move(body);
  co_return request;
}

// --- UDP ------------------------------------------------------------------------------

namespace {

// Session ID, then packet ID, each eight bytes big-endian: 16 bytes in total, one AES block.
void PutSessionHeader(std::vector<std::uint8_t>& out, std::uint64_t session, std::uint64_t packet) {
  PutU64(out, session);
  PutU64(out, packet);
}

// type, time, [client session], padding, address, payload
Status PutMainHeader(std::vector<std::uint8_t>& out, const UDPHeader& h, bool server, std::uint16_t padding) {
  out.push_back(h.type);
  PutU64(out, static_cast<std::uint64_t>(h.timestamp));
  // Only server packets carry the client's session ID.
  if (server) PutU64(out, h.client_session_id);
  PutU16(out, padding);
  ZeroPadding(out, padding);
  if (auto st = ss::WriteAddress(out, h.address); !st) return st;
  out.insert(out.end(), h.payload.begin(), h.payload.end());
  return {};
}

// The fixed part is 11 bytes from a client and 19 from a server. For a server packet with padding
// 3, the padding length ends at 19, the padding at 22, and the address starts there.
Result<UDPHeader> ParseMain(Bytes body, bool server, std::int64_t now) {
  UDPHeader h;
  std::size_t at = 0;
  const std::size_t fixed = 1 + 8 + (server ? 8 : 0) + 2;
  if (body.size() < fixed) return Fail(errors::New("packet too short"));
  h.type = body[0];
  // Server packets must carry type 1 and client packets type 0.
  if (h.type != (server ? 1 : 0)) return Fail(errors::New("bad packet type ", static_cast<int>(h.type)));
  h.timestamp = static_cast<std::int64_t>(GetU64(body.data() + 1));
  if (!FreshTimestamp(h.timestamp, now)) return Fail(errors::New("packet time out of range"));
  at = 9;
  if (server) {
    h.client_session_id = GetU64(body.data() + at);
    at += 8;
  }
  const std::uint16_t padding = GetU16(body.data() + at);
  at += 2;
  // Checked as padding > size - at, so the sum cannot overflow.
  if (padding > body.size() - at) return Fail(errors::New("padding runs past the packet"));
  at += padding;
  auto address = ss::ParseAddress(body.subspan(at));
  if (!address) return Fail(errors::New("failed to read address").Base(std::move(address.error())));
  at += address->consumed;
  h.address = net::UDPDestination(address->address, address->port);
  h.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  return h;
}

const std::array<std::uint8_t, 24> kNoNonce{};

// Without AES, one key seals the separate header and the main header with XChaCha20-Poly1305 under
// a random 24-byte nonce. With AES, the separate header is encrypted as one block, each identity
// block follows it, and the main header is sealed after them.
Result<std::vector<std::uint8_t>> Encode(Method m, const std::vector<Key>& keys, const UDPHeader& h, bool server,
                                         std::uint16_t padding) {
  std::vector<std::uint8_t> out;
  const Key& user_key = keys.back();
  if (!IsAES(m)) {
    if (keys.size() != 1) return Fail(errors::New("identity headers need an AES method"));
    std::vector<std::uint8_t> body;
    PutSessionHeader(body, h.session_id, h.packet_id);
    if (auto st = PutMainHeader(body, h, server, padding); !st) return Fail(std::move(st.error()));
    // The first 24 bytes of the packet are the random nonce.
    out.resize(24);
    crypto::RandomBytes(out);
    const std::size_t at = out.size();
    out.resize(at + body.size() + kTagSize);
    auto x = crypto::XChaCha20Poly1305::New(user_key);
    if (!x) return Fail(std::move(x.error()));
    x->Seal(std::span<const std::uint8_t, 24>(out.data(), 24), {}, body,
            std::span<std::uint8_t>(out.data() + at, body.size() + kTagSize));
    return out;
  }
  std::vector<std::uint8_t> sep;
  PutSessionHeader(sep, h.session_id, h.packet_id);
  out.resize(16);
  // The separate header is encrypted with the first key, which is the server key when there are
  // identity headers.
  AesBlockEncrypt(keys.front(), sep, out);
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    // Unlike TCP, each identity block is the next key's hash XOR the plaintext separate header,
    // encrypted directly with key i rather than with a subkey.
    Hash16 plain = KeyHash(keys[i + 1]);
    for (int j = 0; j < 16; ++j) plain[j] ^= sep[j];
    std::uint8_t block[16];
    AesBlockEncrypt(keys[i], plain, block);
    out.insert(out.end(), block, block + 16);
  }
  std::vector<std::uint8_t> body;
  if (auto st = PutMainHeader(body, h, server, padding); !st) return Fail(std::move(st.error()));
  // The session ID, the first eight bytes of the separate header, serves as the salt for this
  // packet's subkey.
  auto aead = ss::AeadCipher::ForPacket(CipherOf(m), SessionSubkey(user_key, Bytes(sep.data(), 8)));
  if (!aead) return Fail(std::move(aead.error()));
  // The nonce is bytes 4 to 15 of the plaintext separate header: the last four bytes of the
  // session ID plus the packet ID.
  const std::size_t at = out.size();
  out.resize(at + body.size() + kTagSize);
  (*aead)->Seal(Bytes(sep.data() + 4, 12), body, std::span<std::uint8_t>(out.data() + at, body.size() + kTagSize));
  return out;
}

}  // namespace

// Forces type 0; client packets carry no client session ID.
Result<std::vector<std::uint8_t>> EncodeClientPacket(Method m, const std::vector<Key>& keys, const UDPHeader& h,
                                                     std::uint16_t padding) {
  UDPHeader c = h;
  c.type = 0;
  return Encode(m, keys, c, false, padding);
}

// Forces type 1 and uses only the user key, so server packets never carry identity blocks.
Result<std::vector<std::uint8_t>> EncodeServerPacket(Method m, const Key& user_key, const UDPHeader& h,
                                                     std::uint16_t padding) {
  UDPHeader s = h;
  s.type = 1;
  return Encode(m, {user_key}, s, true, padding);
}

namespace {

// The body of a packet whose separate header (plaintext in `sep`) and
// identity headers took `skip` bytes.
Result<UDPHeader> OpenAES(Method m, const Key& user_key, std::span<const std::uint8_t, 16> sep, Bytes sealed,
                          bool server, std::int64_t now) {
  // The subkey and nonce are derived exactly as in Encode, from the decrypted separate header.
  if (sealed.size() < kTagSize) return Fail(errors::New("packet too short"));
  auto aead = ss::AeadCipher::ForPacket(CipherOf(m), SessionSubkey(user_key, Bytes(sep.data(), 8)));
  if (!aead) return Fail(std::move(aead.error()));
  std::vector<std::uint8_t> body(sealed.size() - kTagSize);
  if (!(*aead)->Open(Bytes(sep.data() + 4, 12), sealed, body)) return Fail(errors::New("failed to open packet"));
  auto h = ParseMain(body, server, now);
  if (!h) return Fail(std::move(h.error()));
  // The session and packet IDs come from the decrypted separate header, not from the sealed body.
  h->session_id = GetU64(sep.data());
  h->packet_id = GetU64(sep.data() + 8);
  return h;
}

// The packet needs at least the 24-byte nonce, the tag and the 16 bytes of IDs inside the sealed
// body.
Result<UDPHeader> OpenChaCha(const Key& key, Bytes packet, bool server, std::int64_t now) {
  if (packet.size() < 24 + kTagSize + 16) return Fail(errors::New("packet too short"));
  auto x = crypto::XChaCha20Poly1305::New(key);
  if (!x) return Fail(std::move(x.error()));
  const Bytes sealed = packet.subspan(24);
  std::vector<std::uint8_t> body(sealed.size() - kTagSize);
  if (!x->Open(std::span<const std::uint8_t, 24>(packet.data(), 24), {}, sealed, body)) {
    return Fail(errors::New("failed to open packet"));
  }
  // The first 16 bytes of the body are the session and packet IDs; the main header follows them.
  auto h = ParseMain(Bytes(body).subspan(16), server, now);
  if (!h) return Fail(std::move(h.error()));
  h->session_id = GetU64(body.data());
  h->packet_id = GetU64(body.data() + 8);
  return h;
}

}  // namespace

// Identifies the sending user and opens a client packet. ChaCha needs a single user. AES decrypts
// the separate header with the server key, then either matches one identity block against the
// users' KeyHash or falls back to the single user.
Result<DecodedClientPacket> DecodeClientPacket(const UserTable& users, Bytes packet, UnixClock clock) {
  const std::int64_t now = NowFrom(clock);
  DecodedClientPacket out;
  if (!IsAES(users.method())) {
    auto single = users.Single();
    if (!single) return Fail(errors::New("no user"));
    auto h = OpenChaCha(single->key, packet, false, now);
    if (!h) return Fail(std::move(h.error()));
    out.entry = std::move(*single);
    out.header = std::move(*h);
    return out;
  }
  const std::size_t id_size = users.identity() ? 16 : 0;
  if (packet.size() < 16 + id_size + kTagSize) return Fail(errors::New("packet too short"));
  std::array<std::uint8_t, 16> sep;
  AesBlockDecrypt(users.server_key(), packet.first(16), sep);
  std::optional<UserEntry> entry;
  if (users.identity()) {
    Hash16 hash;
    AesBlockDecrypt(users.server_key(), packet.subspan(16, 16), hash);
    // Undoes the XOR with the separate header that Encode applied before encrypting.
    for (int j = 0; j < 16; ++j) hash[j] ^= sep[j];
    entry = users.Find(hash);
    if (!entry) return Fail(errors::New("unknown identity"));
  } else {
    entry = users.Single();
    if (!entry) return Fail(errors::New("no user"));
  }
  auto h = OpenAES(users.method(), entry->key, sep, packet.subspan(16 + id_size), false, now);
  if (!h) return Fail(std::move(h.error()));
  out.entry = std::move(*entry);
  out.header = std::move(*h);
  return out;
}

// Server packets carry no identity block; the separate header is encrypted with the user key
// itself.
Result<UDPHeader> DecodeServerPacket(Method m, const Key& user_key, Bytes packet, UnixClock clock) {
  const std::int64_t now = NowFrom(clock);
  if (!IsAES(m)) return OpenChaCha(user_key, packet, true, now);
  if (packet.size() < 16 + kTagSize) return Fail(errors::New("packet too short"));
  std::array<std::uint8_t, 16> sep;
  AesBlockDecrypt(user_key, packet.first(16), sep);
  return OpenAES(m, user_key, sep, packet.subspan(16), true, now);
}

// Removes one identity layer: it finds the user from the first identity block, re-encrypts the
// separate header under that user's key, and keeps the sealed body. The result is 16 bytes
// shorter, so a 100-byte packet becomes 84 bytes.
Result<std::pair<UserEntry, std::vector<std::uint8_t>>> RewriteRelayPacket(const UserTable& users, Bytes packet) {
  if (!IsAES(users.method()) || !users.identity()) return Fail(errors::New("identity headers need an AES method"));
  if (packet.size() < 16 + 16 + kTagSize) return Fail(errors::New("packet too short"));
  std::array<std::uint8_t, 16> sep;
  AesBlockDecrypt(users.server_key(), packet.first(16), sep);
  Hash16 hash;
  AesBlockDecrypt(users.server_key(), packet.subspan(16, 16), hash);
  for (int j = 0; j < 16; ++j) hash[j] ^= sep[j];
  auto entry = users.Find(hash);
  if (!entry) return Fail(errors::New("unknown identity"));
  std::vector<std::uint8_t> next(packet.size() - 16);
  AesBlockEncrypt(entry->key, sep, std::span<std::uint8_t>(next.data(), 16));
  // Bytes 16 to 31 held the identity block being removed; everything after it is copied unchanged.
  std::memcpy(next.data() + 16, packet.data() + 32, packet.size() - 32);
  return std::make_pair(std::move(*entry), std::move(next));
}

// Any ID above the newest one passes. An ID kSize or more behind it fails. Others pass only if
// their bit in the ring of 64-bit words is clear. Check records nothing; Add does.
bool ReplayWindow::Check(std::uint64_t id) const {
  if (!any_ || id > last_) return true;
  if (last_ - id >= kSize) return false;
  return (bits_[(id / 64) % bits_.size()] >> (id % 64) & 1) == 0;
}

// Moving last_ forward clears the bits of IDs it skips, so reused ring slots lose old IDs. With
// last_ = 100 and id = 103, bits 101 to 103 are cleared before 103 is set. A first ID, or a jump
// of kSize or more, clears the whole ring.
void ReplayWindow::Add(std::uint64_t id) {
  if (!any_ || id > last_) {
    const std::uint64_t from = any_ ? last_ + 1 : id;
    if (!any_ || id - last_ >= kSize) {
      bits_.fill(0);
    } else {
      for (std::uint64_t i = from; i <= id; ++i) bits_[(i / 64) % bits_.size()] &= ~(std::uint64_t{1} << (i % 64));
    }
    any_ = true;
    last_ = id;
  }
  bits_[(id / 64) % bits_.size()] |= std::uint64_t{1} << (id % 64);
}

}  // namespace ze::ss2022
