// Ciphers, keys, the chunk codec, accounts, the salt filter and the user
// store.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

#include <cstring>

#include "common/crypto/hash.h"
#include "common/crypto/random.h"
#include "common/text/text.h"
#include "proxy/shadowsocks/shadowsocks.h"

namespace ze::shadowsocks {

namespace {

// Labels the behaviour seed's input; it never travels.
constexpr std::string_view kSeedLabel = "SSBSKDF";

// Maps the two AES kinds to their AEAD kind and every other kind to ChaCha20-Poly1305.
// AeadCipher::New handles None and XChaCha20-Poly1305 before calling this, so the default case
// only ever sees ChaCha20Poly1305 from there.
crypto::AeadKind AeadKindOf(CipherKind kind) {
  switch (kind) {
    case CipherKind::Aes128Gcm:
      return crypto::AeadKind::Aes128Gcm;
    case CipherKind::Aes256Gcm:
      return crypto::AeadKind::Aes256Gcm;
    default:
      return crypto::AeadKind::ChaCha20Poly1305;
  }
}

}  // namespace

// Any proto value outside the five listed yields an error rather than a default kind.
Result<CipherKind> CipherOf(pb::CipherType type) {
  switch (type) {
    case pb::AES_128_GCM:
      return CipherKind::Aes128Gcm;
    case pb::AES_256_GCM:
      return CipherKind::Aes256Gcm;
    case pb::CHACHA20_POLY1305:
      return CipherKind::ChaCha20Poly1305;
    case pb::XCHACHA20_POLY1305:
      return CipherKind::XChaCha20Poly1305;
    case pb::NONE:
      return CipherKind::None;
    default:
      return Fail(errors::New("failed to get cipher").Base(errors::New("Unsupported cipher.")));
  }
}

// Key lengths in bytes: AES-128-GCM takes 16, None takes 0, and every other kind (AES-256-GCM and
// both ChaCha20 variants) takes 32. Account::FromProto passes this length to PasswordToKey, and
// SessionSubkey then keeps it.
std::size_t KeySize(CipherKind kind) {
  switch (kind) {
    case CipherKind::Aes128Gcm:
      return 16;
    case CipherKind::None:
      return 0;
    default:
      return 32;
  }
}

// None has no nonce, XChaCha20-Poly1305 uses its own nonce size, and every other kind uses the
// crypto::Aead one.
std::size_t NonceSize(CipherKind kind) {
  if (kind == CipherKind::None) return 0;
  return kind == CipherKind::XChaCha20Poly1305 ? crypto::XChaCha20Poly1305::kNonceSize : crypto::Aead::kNonceSize;
}

// Derives the master key by chaining MD5 and cutting the concatenated digests to size. Each round
// hashes the previous digest followed by the password; the first round hashes the password alone.
// For 32 bytes, D1 = MD5(password), D2 = MD5(D1 || password) and the key is D1 || D2. For 16 bytes
// only D1 is made, and for size 0 the loop never runs and the key is empty.
std::vector<std::uint8_t> PasswordToKey(std::string_view password, std::size_t size) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> input;
  std::array<std::uint8_t, 16> last{};
  bool first = true;
  while (out.size() < size) {
    input.clear();
    if (!first) input.insert(input.end(), last.begin(), last.end());
    input.insert(input.end(), password.begin(), password.end());
    last = crypto::Md5(input);
    out.insert(out.end(), last.begin(), last.end());
    first = false;
  }
  // Trims the last digest when size is not a multiple of 16; for example, 20 bytes keep all of D1
  // and the first 4 bytes of D2.
  out.resize(size);
  return out;
}

namespace {

// HMAC-SHA1 with a context kept per thread: the one-shot HMAC() looks the
// algorithm up on every call, which costs more than the hashing itself for
// the short inputs here, and every UDP datagram derives a key.
class HmacSha1 {
 public:
  // Fetches HMAC once per thread and binds SHA-1 to the context. Any failure here is fatal, since
  // no later call could compute a subkey.
  HmacSha1() {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
    // The digest is named once: naming it at every init fetches SHA-1
    // again by name, which costs more than the short hashing itself.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr || EVP_MAC_CTX_set_params(ctx_, params) != 1) Fatal("shadowsocks: HMAC is not available");
  }
  ~HmacSha1() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // Each call re-initialises the context with the new key and a null parameter list, so the SHA-1
  // digest set in the constructor carries over. The parts are fed in order and the 20-byte tag is
  // written to out.
  void Compute(Bytes key, std::initializer_list<Bytes> parts, std::uint8_t out[20]) {
    // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer.
    static const std::uint8_t kNoKey = 0;
    std::size_t n = 0;
    // Empty parts are skipped rather than passed to OpenSSL, which lets SessionSubkey hand in an
    // empty previous block on its first round.
    const bool ok = EVP_MAC_init(ctx_, key.empty() ? &kNoKey : key.data(), key.size(), nullptr) == 1 &&
                    std::all_of(parts.begin(), parts.end(),
                                [&](Bytes p) { return p.empty() || EVP_MAC_update(ctx_, p.data(), p.size()) == 1; }) &&
                    EVP_MAC_final(ctx_, out, &n, 20) == 1;
    // A tag of any other length would leave out partly unwritten, so it is fatal too.
    if (!ok || n != 20) Fatal("shadowsocks: HMAC failed");
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// One instance per thread, built on first use; the context is stateful between init and final, so
// one instance must never be shared across threads.
HmacSha1& ThreadHmac() {
  thread_local HmacSha1 h;
  return h;
}

}  // namespace

// The output length equals the master key length. The PRK is HMAC(salt, master_key), and each
// block is T(i) = HMAC(PRK, T(i-1) || "ss-subkey" || i) with T(0) empty. A 32-byte key takes two
// blocks, 40 bytes cut to 32; a 16-byte key needs only T(1).
std::vector<std::uint8_t> SessionSubkey(Bytes master_key, Bytes salt) {
  // HKDF (RFC 5869) with SHA-1: extract, then expand with "ss-subkey".
  static constexpr std::string_view kInfo = "ss-subkey";
  HmacSha1& hmac = ThreadHmac();
  std::uint8_t prk[20];
  hmac.Compute(salt, {master_key}, prk);
  std::vector<std::uint8_t> out;
  std::uint8_t t[20];
  std::size_t t_len = 0;
  for (std::uint8_t i = 1; out.size() < master_key.size(); ++i) {
    const std::uint8_t counter[1] = {i};
    hmac.Compute(Bytes(prk, 20), {Bytes(t, t_len), crypto::AsBytes(kInfo), Bytes(counter, 1)}, t);
    // From here on, t holds T(i) and becomes the previous block in the next round's input.
    t_len = 20;
    out.insert(out.end(), t, t + 20);
  }
  out.resize(master_key.size());
  return out;
}

// --- AEAD -----------------------------------------------------------------------

Result<AeadCipher> AeadCipher::New(CipherKind kind, Bytes key) {
  // None carries no AEAD and is refused. XChaCha20-Poly1305 gets its own implementation, and the
  // rest go through crypto::Aead. Errors from the underlying constructor, such as a key of the
  // wrong size, pass through unchanged.
  if (kind == CipherKind::None) return Fail(errors::New("no AEAD for cipher none"));
  if (kind == CipherKind::XChaCha20Poly1305) {
    auto x = crypto::XChaCha20Poly1305::New(key);
    if (!x) return Fail(std::move(x.error()));
    return AeadCipher(std::move(*x));
  }
  auto a = crypto::Aead::New(AeadKindOf(kind), key);
  if (!a) return Fail(std::move(a.error()));
  return AeadCipher(std::move(*a));
}

// Packet ciphers are cached per thread, one slot per kind, and rekeyed in place on later calls, so
// a cipher is not rebuilt for every datagram. The returned pointer lives as long as the thread.
// The next call for the same kind on the same thread changes its key, so callers must finish with
// it before that.
Result<AeadCipher*> AeadCipher::ForPacket(CipherKind kind, Bytes key) {
  thread_local std::array<std::optional<AeadCipher>, 5> ciphers;
  auto& slot = ciphers[static_cast<std::size_t>(kind)];
  if (!slot) {
    auto made = New(kind, key);
    if (!made) return Fail(std::move(made.error()));
    slot.emplace(std::move(*made));
    return &*slot;
  }
  // A crypto::Aead keeps its context and only swaps the key.
  if (auto* a = std::get_if<crypto::Aead>(&slot->impl_)) {
    if (auto st = a->SetKey(key); !st) return Fail(std::move(st.error()));
    return &*slot;
  }
  // libsodium keeps no state between calls: a new one is as cheap.
  auto x = crypto::XChaCha20Poly1305::New(key);
  if (!x) return Fail(std::move(x.error()));
  slot->impl_ = std::move(*x);
  return &*slot;
}

// Decided from the variant held, not from the kind.
std::size_t AeadCipher::NonceSize() const {
  return std::holds_alternative<crypto::Aead>(impl_) ? crypto::Aead::kNonceSize
                                                     : crypto::XChaCha20Poly1305::kNonceSize;
}

// Both variants take a fixed-size nonce from the front of the given span, so nonce must be at
// least that long; no associated data is used. out receives the ciphertext and tag.
void AeadCipher::Seal(Bytes nonce, Bytes plain, std::span<std::uint8_t> out) {
  if (auto* a = std::get_if<crypto::Aead>(&impl_)) {
    a->Seal(nonce.first<crypto::Aead::kNonceSize>(), {}, plain, out);
  } else {
    std::get<crypto::XChaCha20Poly1305>(impl_).Seal(nonce.first<crypto::XChaCha20Poly1305::kNonceSize>(), {},
                                                     plain, out);
  }
}

// Returns false when the tag does not verify; out is sized for the plaintext only.
bool AeadCipher::Open(Bytes nonce, Bytes sealed, std::span<std::uint8_t> out) {
  if (auto* a = std::get_if<crypto::Aead>(&impl_)) {
    return a->Open(nonce.first<crypto::Aead::kNonceSize>(), {}, sealed, out);
  }
  return std::get<crypto::XChaCha20Poly1305>(impl_).Open(nonce.first<crypto::XChaCha20Poly1305::kNonceSize>(), {},
                                                         sealed, out);
}

// Treats the nonce as a little-endian counter: bytes are incremented from the first until one does
// not wrap, so FF 00 … becomes 00 01 …. Only when every byte wraps back to zero is the counter
// exhausted, which fails at warning level.
Status CountingAuthenticator::Step() {
  std::size_t i = 0;
  const std::size_t n = aead_.NonceSize();
  while (i < n && ++nonce_[i] == 0) ++i;
  if (i == n) return Fail(errors::New("nonce counter exhausted").AtWarning());
  return {};
}

Status CountingAuthenticator::Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  aead_.Seal(std::span<const std::uint8_t>(nonce_.data(), aead_.NonceSize()), plain, out);
  ++used_;
  return Step();
}

// The nonce advances even when decryption fails, keeping the counter in step with the chunks
// consumed. An exhausted counter is reported ahead of the decryption result.
Status CountingAuthenticator::Open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  const bool ok = aead_.Open(std::span<const std::uint8_t>(nonce_.data(), aead_.NonceSize()), sealed, out);
  ++used_;
  if (auto st = Step(); !st) return st;
  if (!ok) return Fail(errors::New("failed to decrypt payload"));
  return {};
}

// size is the sealed chunk length including the tag, while the plain 2-byte big-endian field holds
// the payload length only. With a 16-byte overhead, a size of 1040 writes 0x04 0x00. The sealed
// field fills the first SizeBytes() bytes of out.
Status SealedLength::Encode(std::uint16_t size, std::span<std::uint8_t> out) {
  const std::uint16_t payload = static_cast<std::uint16_t>(size - auth_->Overhead());
  const std::uint8_t plain[2] = {static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)};
  return auth_->Seal(plain, out.first(static_cast<std::size_t>(SizeBytes())));
}

// Reverses Encode: it opens the sealed length field, requires a payload of 1 to max_, and returns
// the payload plus overhead. With a 16-byte overhead, 0x04 0x00 yields 1040, the number of bytes
// the reader must take next.
Result<std::uint16_t> SealedLength::Decode(std::span<const std::uint8_t> in) {
  std::uint8_t plain[2];
  if (auto st = auth_->Open(in.first(static_cast<std::size_t>(SizeBytes())), plain); !st) {
    return Fail(std::move(st.error()));
  }
  const std::uint32_t payload = (static_cast<std::uint32_t>(plain[0]) << 8) | plain[1];
  // A zero length would read as the end of the stream, which the protocol
  // signals by closing the connection instead.
  if (payload == 0 || payload > max_) return Fail(errors::New("invalid chunk size: ", payload));
  return static_cast<std::uint16_t>(payload + static_cast<std::uint32_t>(auth_->Overhead()));
}

// The writer and its length codec share one CountingAuthenticator, so length fields and payloads
// draw nonces from one counter in the order they are sealed. A cipher that rejects a subkey of its
// own KeySize is treated as fatal.
std::shared_ptr<crypto::ChunkWriter> NewChunkWriter(CipherKind kind, Bytes subkey, std::shared_ptr<buf::Writer> w,
                                                    std::uint16_t max_payload) {
  auto aead = AeadCipher::New(kind, subkey);
  if (!aead) Fatal("shadowsocks: cipher refused its own key size");
  auto auth = std::make_shared<CountingAuthenticator>(std::move(*aead));
  auto size = std::make_shared<SealedLength>(auth, max_payload);
  return std::make_shared<crypto::ChunkWriter>(auth, size, std::move(w), false);
}

std::shared_ptr<crypto::ChunkReader> NewChunkReader(CipherKind kind, Bytes subkey,
                                                    std::shared_ptr<buf::BufferedReader> r,
                                                    std::uint16_t max_payload) {
  auto aead = AeadCipher::New(kind, subkey);
  if (!aead) Fatal("shadowsocks: cipher refused its own key size");
  return NewChunkReader(std::move(*aead), std::move(r), max_payload);
}

// As with the writer, length and payload opens share one authenticator and so advance one counter.
// This overload takes a cipher already built, such as the one Validator::Get hands back for TCP.
std::shared_ptr<crypto::ChunkReader> NewChunkReader(AeadCipher aead, std::shared_ptr<buf::BufferedReader> r,
                                                    std::uint16_t max_payload) {
  auto auth = std::make_shared<CountingAuthenticator>(std::move(aead));
  auto size = std::make_shared<SealedLength>(auth, max_payload);
  return std::make_shared<crypto::ChunkReader>(auth, size, std::move(r), false);
}

// --- Accounts -------------------------------------------------------------------

Result<std::shared_ptr<Account>> Account::FromProto(const pb::Account& a) {
  // An unknown cipher type fails before any field is set. The key is derived here once, so
  // comparing and encrypting use key rather than the password.
  auto kind = CipherOf(a.cipher_type());
  if (!kind) return Fail(std::move(kind.error()));
  auto out = std::make_shared<Account>();
  out->password = a.password();
  out->cipher_type = a.cipher_type();
  out->kind = *kind;
  out->iv_check = a.iv_check();
  out->key = PasswordToKey(a.password(), KeySize(*kind));
  return out;
}

// Only the derived key is compared. Two accounts with the same password therefore match whenever
// their kinds derive keys of the same length, for example AES-256-GCM and ChaCha20-Poly1305. An
// account of any other type is unequal.
bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->key == key;
}

// The derived key is not written out; FromProto rebuilds it from the password.
std::unique_ptr<google::protobuf::Message> Account::ToProto() const {
  auto m = std::make_unique<pb::Account>();
  m->set_password(password);
  m->set_cipher_type(cipher_type);
  m->set_iv_check(iv_check);
  return m;
}

// Null when the user's account is of another protocol.
const Account* AccountOf(const protocol::MemoryUser& user) { return dynamic_cast<const Account*>(user.account.get()); }

// --- Salt filter ----------------------------------------------------------------

std::size_t SaltFilter::KeyHash::operator()(const Key& k) const noexcept {
  // Mixes the two 8-byte words that follow the length byte; memcpy reads them without any
  // alignment requirement.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, k.data() + 1, 8);
  std::memcpy(&b, k.data() + 9, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

// Returns true for a salt not seen before and records it. New salts go into a_. A swap moves a_ to
// b_, dropping the old b_, once interval_ has passed since the last swap or a_ reaches capacity_.
// A salt found in either set is rejected, so each salt is remembered across at least one swap.
bool SaltFilter::CheckAt(Bytes salt, Clock::time_point now) {
  Key k{};
  // The first key byte holds the copied length, so a salt stays distinct from a longer one that
  // zero-pads to the same bytes. Salts longer than the key's room are truncated.
  const std::size_t n = std::min(salt.size(), k.size() - 1);
  k[0] = static_cast<std::uint8_t>(n);
  std::memcpy(k.data() + 1, salt.data(), n);
  std::lock_guard lk(mu_);
  if (now - last_swap_ >= interval_ || a_.size() >= capacity_) {
    b_ = std::move(a_);
    a_ = {};
    last_swap_ = now;
  }
  if (a_.contains(k) || b_.contains(k)) return false;
  a_.insert(k);
  return true;
}

// --- Validator --------------------------------------------------------------------

Status Validator::Add(std::shared_ptr<const protocol::MemoryUser> user) {
  // Once any user exists, both the new user and the first user must use an AEAD kind. A non-AEAD
  // kind can therefore only ever be the sole user.
  const Account* account = AccountOf(*user);
  if (account == nullptr) return Fail(errors::New("not a Shadowsocks account"));
  std::unique_lock lk(mu_);
  if (!users_.empty() && (!IsAEAD(account->kind) || !IsAEAD(AccountOf(*users_.front())->kind))) {
    return Fail(errors::New("The cipher is not support Single-port Multi-user"));
  }
  // Emails compare case-insensitively; an empty email is never checked for duplicates.
  if (!user->email.empty()) {
    const std::string email = text::ToLower(user->email);
    for (const auto& u : users_) {
      if (text::ToLower(u->email) == email) return Fail(errors::New("User ", user->email, " already exists."));
    }
  }
  // Until the seed is handed out, each key is folded into it by CRC-64 over an HMAC-SHA256 of that
  // key, so the same users added in the same order give the same seed. Once GetBehaviorSeed has
  // fused it, Add leaves the seed alone, and Del never touches it.
  if (!fused_) {
    const auto mac = crypto::HmacSha256(crypto::AsBytes(kSeedLabel), account->key);
    seed_ = crypto::Crc64Update(seed_, crypto::Crc64Table::Ecma, mac);
  }
  users_.push_back(std::move(user));
  return {};
}

// Removes only the first user whose email matches case-insensitively.
Status Validator::Del(std::string_view email) {
  if (email.empty()) return Fail(errors::New("Email must not be empty."));
  const std::string want = text::ToLower(email);
  std::unique_lock lk(mu_);
  for (auto it = users_.begin(); it != users_.end(); ++it) {
    if (text::ToLower((*it)->email) == want) {
      users_.erase(it);
      return {};
    }
  }
  return Fail(errors::New("User ", email, " not found."));
}

// Users with an empty email never match, even for an empty query.
std::shared_ptr<const protocol::MemoryUser> Validator::GetByEmail(std::string_view email) const {
  const std::string want = text::ToLower(email);
  std::shared_lock lk(mu_);
  for (const auto& u : users_) {
    if (!u->email.empty() && text::ToLower(u->email) == want) return u;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const protocol::MemoryUser>> Validator::GetAll() const {
  std::shared_lock lk(mu_);
  return users_;
}

std::size_t Validator::GetCount() const {
  std::shared_lock lk(mu_);
  return users_.size();
}

// Takes the writer lock because it sets fused_ and may write the seed. A seed that is still zero,
// as when no user was added beforehand, is replaced by random bytes.
std::uint64_t Validator::GetBehaviorSeed() {
  std::unique_lock lk(mu_);
  fused_ = true;
  if (seed_ == 0) {
    std::uint8_t b[8];
    crypto::RandomBytes(b);
    std::memcpy(&seed_, b, 8);
  }
  return seed_;
}

// True only for a single user of a non-AEAD kind, the only arrangement Add allows for such kinds.
bool Validator::IsPlain() const {
  std::shared_lock lk(mu_);
  return users_.size() == 1 && !IsAEAD(AccountOf(*users_.front())->kind);
}

// Tries each user in order, deriving a session subkey from the leading salt each time, so the cost
// grows with the user count. A non-AEAD user matches at once with a salt size of 0. Failing every
// user gives "Not Found".
Result<Validator::Match> Validator::Get(Bytes data, Command command, std::vector<std::uint8_t>* opened) const {
  std::shared_lock lk(mu_);
  for (const auto& user : users_) {
    const Account& account = *AccountOf(*user);
    if (!IsAEAD(account.kind)) return Match{user, 0};
    const std::size_t salt_size = SaltSize(account.kind);
    // Data shorter than 32 bytes, or too short for this user's salt plus a tag, is skipped for
    // this user.
    if (data.size() < 32 || data.size() < salt_size + AeadCipher::kOverhead) continue;
    const auto subkey = SessionSubkey(account.key, data.first(salt_size));
    // The first sealed item is opened with an all-zero nonce.
    std::array<std::uint8_t, 24> nonce{};
    Bytes sealed = data.subspan(salt_size);
    // For TCP only the sealed 2-byte length is opened. A fresh cipher is built so that the
    // matching one can be handed on in Match.aead to read the rest of the stream.
    if (command == Command::TCP) {
      if (sealed.size() < 2 + AeadCipher::kOverhead) continue;
      sealed = sealed.first(2 + AeadCipher::kOverhead);
      // The cipher that matches goes on to read the stream.
      auto aead = AeadCipher::New(account.kind, subkey);
      if (!aead) continue;
      std::uint8_t length[2];
      if (aead->Open(std::span<const std::uint8_t>(nonce.data(), aead->NonceSize()), sealed, length)) {
        Match m{user, salt_size, std::nullopt};
        m.aead.emplace(std::move(*aead));
        return m;
      }
      continue;
    }
    // For UDP the rest of the datagram is one sealed packet, opened with the per-thread cached
    // cipher. On success the plaintext moves to *opened when the caller asked for it.
    auto aead = AeadCipher::ForPacket(account.kind, subkey);
    if (!aead) continue;
    std::vector<std::uint8_t> out(sealed.size() - AeadCipher::kOverhead);
    if ((*aead)->Open(std::span<const std::uint8_t>(nonce.data(), (*aead)->NonceSize()), sealed, out)) {
      if (opened != nullptr) *opened = std::move(out);
      return Match{user, salt_size, std::nullopt};
    }
  }
  return Fail(errors::New("Not Found"));
}

}  // namespace ze::shadowsocks
