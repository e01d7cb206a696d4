/*
 * Runs the client side of a TLS 1.3 handshake and record layer on OpenSSL's crypto primitives
 * alone: HMAC, digests, key agreement and signature checks. ClientSession::Start writes the
 * ClientHello into the caller's output. Each whole server record then goes to OnRecord, which
 * decrypts it under the current read keys, reassembles handshake messages and steps a state
 * machine from ServerHello to Finished, appending any reply (an alert, a second hello, the
 * client's flight) to the same output. A Transcript hashes every handshake message in order, and a
 * Secrets block holds the key schedule that SetRead and SetWrite turn into record ciphers. Once
 * connected, Seal protects application data and OnPostHandshake handles tickets and key updates.
 */
#include "transport/internet/tls/engine/client.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "transport/internet/tls/engine/wire.h"

namespace ze::internet::tls::engine {

namespace {

namespace hs {
// Handshake message type bytes as they appear in the first byte of a message header; kMessageHash
// is only written, as the synthetic message that stands for the first ClientHello after a retry.
inline constexpr std::uint8_t kClientHello = 1, kServerHello = 2, kNewSessionTicket = 4, kEndOfEarlyData = 5,
                              kEncryptedExtensions = 8, kCertificate = 11, kCertificateRequest = 13,
                              kCertificateVerify = 15, kFinished = 20, kKeyUpdate = 24, kCompressedCertificate = 25,
                              kMessageHash = 254;
}

namespace alert {
// Alert description bytes the session sends through Fatal or checks in OnRecord; AlertName below
// covers these and more for error texts.
inline constexpr std::uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMac = 20, kRecordOverflow = 22,
                              kHandshakeFailure = 40, kBadCertificate = 42, kUnsupportedCertificate = 43,
                              kCertificateExpired = 45, kCertificateUnknown = 46, kIllegalParameter = 47,
                              kUnknownCa = 48, kDecodeError = 50, kDecryptError = 51, kProtocolVersion = 70,
                              kInternalError = 80, kUserCanceled = 90, kMissingExtension = 109,
                              kUnsupportedExtension = 110, kNoApplicationProtocol = 120;
}

// Handshake messages larger than this are refused before they are buffered:
// a certificate chain of a real site is a few KiB, a hostile one may claim
// megabytes.
constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;
// OnCertificate refuses a chain as soon as it already holds this many entries and another follows.
constexpr std::size_t kMaxCertificates = 32;

// A ServerHello whose 32-byte random equals this array exactly is handled as a HelloRetryRequest
// in OnServerHello.
constexpr std::uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                           0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                           0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// The view points into the string's storage without copying, so it is valid only while that string
// lives unchanged.
View AsView(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// One TLS 1.3 cipher suite: the record AEAD, the AEAD key length asked of ExpandLabel("key"), and
// the hash whose length sizes every secret and transcript hash.
struct Suite {
  std::uint16_t id;
  crypto::AeadKind aead;
  std::size_t key_len;
  const char* digest;  // HMAC's digest name
  std::size_t hash_len;
};

// Linear search over the three suites the engine implements; any other id gives nullptr, which
// OnServerHello refuses as a suite that was not offered.
const Suite* FindSuite(std::uint16_t id) {
  static const Suite suites[] = {
      {0x1301, crypto::AeadKind::Aes128Gcm, 16, "SHA256", 32},
      {0x1302, crypto::AeadKind::Aes256Gcm, 32, "SHA384", 48},
      {0x1303, crypto::AeadKind::ChaCha20Poly1305, 32, "SHA256", 32},
  };
  for (const auto& s : suites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Chosen only by hash_len: 48 selects SHA-384, any other length SHA-256, which matches the table
// above.
const EVP_MD* DigestOf(const Suite& s) { return s.hash_len == 48 ? EVP_sha384() : EVP_sha256(); }

// Fetched once per process through the function-local static and shared by every later Hmac call.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// The result always has hash_len bytes, whatever happens inside. The context is created per call
// and freed before returning.
Bytes Hmac(const Suite& s, View key, View data) {
  Bytes out(s.hash_len);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(HmacAlgorithm());
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(s.digest), 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is HMAC's all-zero key; the library wants a non-null one.
  static const std::uint8_t zero[1] = {0};
  // The library writes the produced length here; the output was already sized to hash_len from the
  // suite.
  std::size_t n = 0;
  if (c == nullptr || EVP_MAC_init(c, key.empty() ? zero : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(c, data.data(), data.size()) != 1 || EVP_MAC_final(c, out.data(), &n, out.size()) != 1) {
    out.assign(s.hash_len, 0);
    ERR_clear_error();
  }
  EVP_MAC_CTX_free(c);
  return out;
}

// HKDF-Extract is HMAC keyed with the salt; an empty salt reaches Hmac as an empty key, so the
// zero-key path above applies.
Bytes Extract(const Suite& s, View salt, View ikm) { return Hmac(s, salt, ikm); }

// HKDF-Expand-Label: info is a 16-bit output length, a 1-byte-prefixed "tls13 " plus label, and a
// 1-byte-prefixed context. Blocks T(i) = HMAC(secret, T(i-1) | info | i) are chained until len
// bytes exist, then truncated. Example: a 12-byte IV under SHA-256 needs one 32-byte block cut to
// 12; a 32-byte key needs exactly one block.
Bytes ExpandLabel(const Suite& s, View secret, std::string_view label, View context, std::size_t len) {
  std::string info;
  Writer w(info);
  w.U16(static_cast<std::uint16_t>(len));
  auto l = w.Open(1);
  w.Bytes("tls13 ");
  w.Bytes(label);
  w.Close(l, 1);
  auto c = w.Open(1);
  w.Bytes(context);
  w.Close(c, 1);
  Bytes out;
  Bytes t;
  // The counter starts at 1, as HKDF requires, and grows by one per hash-length block.
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(s, secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// One-shot digest with the suite's hash; HashOf(s, {}) is the empty-string hash that the "derived"
// steps of the key schedule use.
Bytes HashOf(const Suite& s, View data) {
  Bytes out(s.hash_len);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, DigestOf(s), nullptr);
  return out;
}

// Deleters so that unique_ptr frees OpenSSL objects with the matching free function on every
// return path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Two calls to EVP_PKEY_derive: the first, with a null buffer, only reports the size; the second
// fills the buffer, which is then cut to the length actually written. Any failing step clears the
// error queue and yields the same message.
Result<Bytes> Derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> c(EVP_PKEY_CTX_new(mine, nullptr));
  std::size_t n = 0;
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), peer) != 1 ||
      EVP_PKEY_derive(c.get(), nullptr, &n) != 1) {
    ERR_clear_error();
    return Fail(errors::New("tls: key agreement failed"));
  }
  Bytes out(n);
  if (EVP_PKEY_derive(c.get(), out.data(), &n) != 1) {
    ERR_clear_error();
    return Fail(errors::New("tls: key agreement failed"));
  }
  out.resize(n);
  return out;
}

// Curve names handed to EC key generation for the NIST groups; nullptr for every other group,
// which Supported and MakeShare rely on to fall through.
const char* CurveName(std::uint16_t group) {
  switch (group) {
    case group::kP256:
      return "P-256";
    case group::kP384:
      return "P-384";
    case group::kP521:
      return "P-521";
  }
  return nullptr;
}

// Uncompressed point length, 1 + 2 × coordinate size: P-256 gives 1 + 2 × 32 = 65, P-384 1 + 2 ×
// 48 = 97, P-521 1 + 2 × 66 = 133. Agree compares the server's share against this; 0 means the
// group is not a curve.
std::size_t PointSize(std::uint16_t group) {
  switch (group) {
    case group::kP256:
      return 65;
    case group::kP384:
      return 97;
    case group::kP521:
      return 133;
  }
  return 0;
}

// A group counts as usable when the engine can make a share for it: X25519, one of the three
// curves, or any hybrid layout the crypto layer knows. Start skips others and a retry may not ask
// for them.
bool Supported(std::uint16_t group) {
  return group == group::kX25519 || CurveName(group) != nullptr || crypto::hybrid::FindLayout(group) != nullptr;
}

// The signature of a CertificateVerify, over the content TLS 1.3 defines.
Status VerifySignature(std::uint16_t scheme, EVP_PKEY* key, View content, View sig) {
  // Each scheme fixes a digest, the key type the leaf must have, and for ECDSA the curve; the
  // Ed25519 and Ed448 schemes leave the digest null. Mismatching keys are refused before any
  // signature work.
  const EVP_MD* md = nullptr;
  int want_type = 0;
  const char* curve = nullptr;
  bool pss = false;
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256(), want_type = EVP_PKEY_EC, curve = "prime256v1";
      break;
    case 0x0503:
      md = EVP_sha384(), want_type = EVP_PKEY_EC, curve = "secp384r1";
      break;
    case 0x0603:
      md = EVP_sha512(), want_type = EVP_PKEY_EC, curve = "secp521r1";
      break;
    case 0x0804:
      md = EVP_sha256(), want_type = EVP_PKEY_RSA, pss = true;
      break;
    case 0x0805:
      md = EVP_sha384(), want_type = EVP_PKEY_RSA, pss = true;
      break;
    case 0x0806:
      md = EVP_sha512(), want_type = EVP_PKEY_RSA, pss = true;
      break;
    case 0x0809:
      md = EVP_sha256(), want_type = EVP_PKEY_RSA_PSS, pss = true;
      break;
    case 0x080a:
      md = EVP_sha384(), want_type = EVP_PKEY_RSA_PSS, pss = true;
      break;
    case 0x080b:
      md = EVP_sha512(), want_type = EVP_PKEY_RSA_PSS, pss = true;
      break;
    case 0x0807:
      want_type = EVP_PKEY_ED25519;
      break;
    case 0x0808:
      want_type = EVP_PKEY_ED448;
      break;
    default:
      return Fail(errors::New("tls: unsupported signature scheme 0x", fmt::format("{:04x}", scheme)));
  }
  // Base id distinguishes plain RSA keys from RSA-PSS keys, so the rsae schemes accept only the
  // former and the pss schemes only the latter.
  if (EVP_PKEY_get_base_id(key) != want_type) {
    return Fail(errors::New("tls: the certificate's key does not fit signature scheme 0x",
                            fmt::format("{:04x}", scheme)));
  }
  // The curve is read back as the key's group-name parameter and compared as text; a failed read
  // counts as a mismatch.
  if (curve != nullptr) {
    char name[64] = {};
    std::size_t n = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1 ||
        std::string_view(name) != curve) {
      ERR_clear_error();
      return Fail(errors::New("tls: the certificate's curve does not fit signature scheme 0x",
                              fmt::format("{:04x}", scheme)));
    }
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is owned by the digest context c and is freed with it, so it has no deleter of its own.
  bool ok = c && EVP_DigestVerifyInit(c.get(), &pctx, md, nullptr, key) == 1;
  // PSS verification uses a salt as long as the digest and MGF1 over that same digest.
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  // The error queue is cleared on success and failure alike; every verification failure gives one
  // message, whatever step failed.
  ok = ok && EVP_DigestVerify(c.get(), sig.data(), sig.size(), content.data(), content.size()) == 1;
  ERR_clear_error();
  if (!ok) return Fail(errors::New("tls: invalid signature by the server certificate"));
  return {};
}

// Two lowercase hex digits per byte, e.g. {0x0a, 0xff} becomes "0aff".
std::string Hex(View b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

}  // namespace

// Readable names for alert descriptions, used when the server's alert becomes an error text; codes
// not listed give plain "alert".
std::string_view AlertName(std::uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "certificate revoked";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
  }
  return "alert";
}

// --- Transcript and secrets ------------------------------------------------------------

// The running hash of the handshake. Until the server picks a suite the
// messages are kept as they are; the hash starts once it is known.
struct ClientSession::Transcript {
  // Holds raw messages before Start; on the retry path OnServerHello moves it out to hash the
  // first hello.
  std::string pending;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  const Suite* suite = nullptr;

  // Messages must be added in wire order, since the hash covers them as one byte stream.
  void Add(std::string_view m) {
    if (ctx) {
      EVP_DigestUpdate(ctx.get(), m.data(), m.size());
    } else {
      pending.append(m);
    }
  }
  // Feeds everything held so far into the new digest before clearing it, so messages added before
  // and after the suite was known are hashed in their original order.
  void Start(const Suite& s) {
    suite = &s;
    ctx.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), DigestOf(s), nullptr);
    EVP_DigestUpdate(ctx.get(), pending.data(), pending.size());
    pending.clear();
  }
  // Finalises a copy of the running context, so the transcript can keep growing; the result covers
  // every message added so far. Callers use it only after Start.
  Bytes Hash() const {
    Bytes out(suite->hash_len);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> copy(EVP_MD_CTX_new());
    unsigned int n = 0;
    EVP_MD_CTX_copy_ex(copy.get(), ctx.get());
    EVP_DigestFinal_ex(copy.get(), out.data(), &n);
    return out;
  }
};

// The key schedule of one connection: the handshake secret, the two handshake traffic secrets and
// the two application traffic secrets; each key update replaces one of the application secrets.
struct ClientSession::Secrets {
  const Suite* suite = nullptr;
  Bytes handshake;
  Bytes client_hs, server_hs;
  Bytes client_ap, server_ap;
};

// --- Session ----------------------------------------------------------------------------

ClientSession::ClientSession(ClientSettings settings)
    : settings_(std::move(settings)), transcript_(std::make_unique<Transcript>()) {
  // With no hello template given, the session uses ChromeTemplate().
  if (settings_.hello == nullptr) settings_.hello = &ChromeTemplate();
}

ClientSession::~ClientSession() = default;

// Only the first failure sends an alert and moves to kFailed; later calls just return their error,
// so at most one alert is written. The alert is sealed under the write keys in force at that
// moment.
Error ClientSession::Fatal(std::uint8_t description, Error e, std::string& out) {
  if (state_ != State::kFailed) {
    state_ = State::kFailed;
    SealAlert(description, out);
  }
  return e;
}

// With write keys, data is cut into chunks of at most kMaxPlaintext and each is sealed; the
// do-while makes even empty data produce one record. Without keys, each chunk becomes a plaintext
// record with legacy version 0x0303, and empty data produces none.
void ClientSession::SealPlain(ContentType type, View data, std::string& out) {
  if (write_) {
    do {
      std::size_t n = std::min(data.size(), kMaxPlaintext);
      write_->Seal(type, data.first(n), out);
      data = data.subspan(n);
    } while (!data.empty());
    return;
  }
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kMaxPlaintext);
    Writer w(out);
    w.U8(static_cast<std::uint8_t>(type));
    w.U16(0x0303);
    w.U16(static_cast<std::uint16_t>(n));
    w.Bytes(data.first(n));
    data = data.subspan(n);
  }
}

void ClientSession::SealAlert(std::uint8_t description, std::string& out) {
  // Level 1 (warning) for close_notify, level 2 (fatal) for every other description.
  std::uint8_t a[2] = {static_cast<std::uint8_t>(description == alert::kCloseNotify ? 1 : 2), description};
  SealPlain(ContentType::kAlert, a, out);
}

void ClientSession::SealCloseNotify(std::string& out) {
  // Nothing is written while the handshake is still running or after a failure.
  if (state_ == State::kConnected || state_ == State::kClosed) SealAlert(alert::kCloseNotify, out);
}

// Keys are rotated before the cipher would pass its limit. Application data is cut into chunks of
// at most kMaxPlaintext; this needs write keys, which exist only once the handshake is done.
void ClientSession::Seal(View plain, std::string& out) {
  if (write_ && write_->NearLimit()) UpdateKeys(false, out);
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), kMaxPlaintext);
    write_->Seal(ContentType::kApplicationData, plain.first(n), out);
    plain = plain.subspan(n);
  }
}

// Derives the AEAD key (suite key length) and the IV (AEAD nonce size) from a traffic secret and
// replaces the write cipher, which restarts its sequence numbers.
void ClientSession::SetWrite(View secret) {
  const Suite& s = *secrets_->suite;
  Bytes key = ExpandLabel(s, secret, "key", {}, s.key_len);
  Bytes iv = ExpandLabel(s, secret, "iv", {}, crypto::Aead::kNonceSize);
  auto c = RecordCipher::New(RecordCipher::Mode::kTls13, s.aead, key, iv);
  if (c) write_.emplace(std::move(*c));
}

void ClientSession::SetRead(View secret) {
  const Suite& s = *secrets_->suite;
  Bytes key = ExpandLabel(s, secret, "key", {}, s.key_len);
  Bytes iv = ExpandLabel(s, secret, "iv", {}, crypto::Aead::kNonceSize);
  auto c = RecordCipher::New(RecordCipher::Mode::kTls13, s.aead, key, iv);
  if (c) read_.emplace(std::move(*c));
}

// The KeyUpdate (type, 24-bit length 1, request flag) is sealed under the old keys before the next
// client application secret is derived and installed. Reversing the order would protect it with
// keys the server does not yet have. It does nothing before write keys exist.
void ClientSession::UpdateKeys(bool request, std::string& out) {
  if (!secrets_ || !write_) return;
  std::string m;
  Writer w(m);
  w.U8(hs::kKeyUpdate);
  w.U24(1);
  w.U8(request ? 1 : 0);
  write_->Seal(ContentType::kHandshake, AsView(m), out);
  const Suite& s = *secrets_->suite;
  secrets_->client_ap = ExpandLabel(s, secrets_->client_ap, "traffic upd", {}, s.hash_len);
  SetWrite(secrets_->client_ap);
  ++own_updates_;
}

// Hybrid layouts are tried first; otherwise an X25519 share is its 32 raw public bytes and a curve
// share is the key's encoded public point. The private half stays in `offered` for Agree, and the
// share bytes are returned as a copy.
Result<Bytes> ClientSession::MakeShare(std::uint16_t g, OfferedShare& offered) {
  offered.group = g;
  if (const auto* layout = crypto::hybrid::FindLayout(g)) {
    auto key = crypto::hybrid::ClientKey::Generate(*layout);
    if (!key) return Fail(errors::New("tls: failed to make a key share for group ", g));
    offered.share.assign(key->share().begin(), key->share().end());
    offered.hybrid.emplace(std::move(*key));
    return offered.share;
  }
  EVP_PKEY* k = nullptr;
  if (g == group::kX25519) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (const char* curve = CurveName(g)) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  }
  if (k == nullptr) {
    ERR_clear_error();
    return Fail(errors::New("tls: failed to make a key share for group ", g));
  }
  offered.ec.reset(k);
  if (g == group::kX25519) {
    std::size_t n = 32;
    offered.share.resize(32);
    EVP_PKEY_get_raw_public_key(k, offered.share.data(), &n);
  } else {
    unsigned char* p = nullptr;
    std::size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
    offered.share.assign(p, p + n);
    OPENSSL_free(p);
  }
  return offered.share;
}

// Hybrid groups finish through their own key; for X25519 and the curves the server's bytes are
// first checked for length, then turned into a peer key for Derive.
Result<Bytes> ClientSession::Agree(const OfferedShare& mine, View theirs) {
  if (mine.hybrid) {
    auto secret = mine.hybrid->Finish(theirs);
    if (!secret) return Fail(errors::New("tls: invalid key share from the server for group ", mine.group));
    return std::move(*secret);
  }
  crypto::hybrid::PKeyPtr peer;
  if (mine.group == group::kX25519) {
    if (theirs.size() != 32) return Fail(errors::New("tls: invalid key share length ", theirs.size(), " for X25519"));
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirs.data(), theirs.size()));
  } else {
    // A curve share must have PointSize bytes and start with 4, the uncompressed-point marker.
    if (theirs.size() != PointSize(mine.group) || theirs[0] != 4) {
      return Fail(errors::New("tls: invalid key share length ", theirs.size(), " for group ", mine.group));
    }
    // The peer key takes its curve from our own key's parameters, then the server's point; failure
    // of either step empties peer and gives the error below.
    peer.reset(EVP_PKEY_new());
    if (peer && (EVP_PKEY_copy_parameters(peer.get(), mine.ec.get()) != 1 ||
                 EVP_PKEY_set1_encoded_public_key(peer.get(), theirs.data(), theirs.size()) != 1)) {
      peer.reset();
    }
  }
  if (!peer) {
    ERR_clear_error();
    return Fail(errors::New("tls: invalid key share from the server for group ", mine.group));
  }
  return Derive(mine.ec.get(), peer.get());
}

// The hello is built from the settings, the current shares and any retry cookie. When the patch
// hook rewrites the message, the session id is copied back from the patched bytes, so that the
// echo check in OnServerHello compares against what was actually sent. Only then does the message
// enter the transcript and go out as plaintext.
Status ClientSession::SendHello(std::string& out, bool retry) {
  HelloInput in;
  in.tmpl = settings_.hello;
  in.server_name = settings_.server_name;
  in.alpn = settings_.alpn;
  in.groups = settings_.groups;
  in.cookie = cookie_;
  in.retry = retry;
  for (const auto& s : shares_) in.shares.push_back({s.group, s.share});
  built_ = BuildClientHello(in, hello_state_);
  if (settings_.hooks.patch_hello) {
    HelloView view{built_.message, built_.session_id_offset, hello_state_.random, shares_};
    if (auto st = settings_.hooks.patch_hello(view); !st) return st;
    std::memcpy(hello_state_.session_id.data(), built_.message.data() + built_.session_id_offset, 32);
  }
  client_hello_ = built_.message;
  transcript_->Add(client_hello_);
  SealPlain(ContentType::kHandshake, AsView(client_hello_), out);
  return {};
}

// Works only from kStart, so a second call returns success with no output. With configured groups
// only the first gets a share; otherwise every non-GREASE group of the template does. Groups the
// engine cannot use are skipped, and the state moves on before the hello is sent.
Status ClientSession::Start(std::string& out) {
  if (state_ != State::kStart) return {};
  hello_state_ = NewHelloState(*settings_.hello);
  std::vector<std::uint16_t> share_groups;
  if (!settings_.groups.empty()) {
    share_groups.push_back(settings_.groups.front());
  } else {
    for (auto g : settings_.hello->key_shares) {
      if (g != kGrease) share_groups.push_back(g);
    }
  }
  for (auto g : share_groups) {
    if (!Supported(g)) continue;
    OfferedShare s;
    auto made = MakeShare(g, s);
    if (!made) return Fail(std::move(made.error()));
    shares_.push_back(std::move(s));
  }
  state_ = State::kWaitServerHello;
  return SendHello(out, false);
}

// Takes exactly one whole record, header included, and returns either application data, a closed
// flag, or nothing (handshake progress, ignored records). Any reply goes to `out`; after a failure
// every call fails.
Result<ClientSession::Input> ClientSession::OnRecord(std::span<std::uint8_t> record, std::string& out) {
  Input in;
  if (state_ == State::kFailed) return Fail(errors::New("tls: connection failed before"));
  if (state_ == State::kClosed) {
    in.closed = true;
    return in;
  }
  auto header = PeekRecord(record);
  if (!header) return Fail(Fatal(alert::kDecodeError, std::move(header.error()), out));
  if (!*header || record.size() != kRecordHeader + (*header)->length) {
    return Fail(Fatal(alert::kInternalError, errors::New("tls: not one whole record"), out));
  }
  ContentType type = (*header)->type;
  std::span<std::uint8_t> plain = record.subspan(kRecordHeader);
  if (type == ContentType::kChangeCipherSpec) {
    // Only the compatibility record between the hellos and the server's
    // Finished; afterwards it has no place.
    if (state_ == State::kConnected || plain.size() != 1 || plain[0] != 1) {
      return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: unexpected change_cipher_spec"), out));
    }
    return in;
  }
  // Once read keys exist, every record must carry the outer application-data type; the real type
  // comes out of decryption.
  if (read_) {
    if (type != ContentType::kApplicationData) {
      return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: unprotected record after the keys changed"), out));
    }
    auto opened = read_->Open(record);
    if (!opened) {
      // Record overflow is told apart from a bad MAC only by the word "oversized" in the cipher's
      // error text.
      bool overflow = opened.error().String().find("oversized") != std::string::npos;
      return Fail(Fatal(overflow ? alert::kRecordOverflow : alert::kBadRecordMac, std::move(opened.error()), out));
    }
    type = opened->type;
    plain = opened->plain;
  } else {
    // Before keys exist, plaintext records are limited to kMaxPlaintext and may not carry
    // application data.
    if (plain.size() > kMaxPlaintext) {
      return Fail(Fatal(alert::kRecordOverflow, errors::New("tls: oversized record (", plain.size(), " bytes)"), out));
    }
    if (type == ContentType::kApplicationData) {
      return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: application data before the handshake"), out));
    }
  }
  switch (type) {
    case ContentType::kAlert: {
      // plain[0] is the level and plain[1] the description. close_notify during the handshake is a
      // failure; a warning-level user_canceled is ignored; any other alert fails the session
      // without an alert in reply.
      if (plain.size() != 2) return Fail(Fatal(alert::kDecodeError, errors::New("tls: malformed alert"), out));
      std::uint8_t d = plain[1];
      if (d == alert::kCloseNotify) {
        if (state_ != State::kConnected) {
          state_ = State::kFailed;
          return Fail(errors::New("tls: connection closed by the server during the handshake"));
        }
        state_ = State::kClosed;
        in.closed = true;
        return in;
      }
      if (d == alert::kUserCanceled && plain[0] == 1) return in;
      state_ = State::kFailed;
      return Fail(errors::New("tls: remote error: ", AlertName(d), " (alert ", int{d}, ")"));
    }
    case ContentType::kApplicationData:
      if (state_ != State::kConnected) {
        return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: application data before the handshake ended"), out));
      }
      // Application data may not interleave with a handshake message that is still partly
      // buffered.
      if (!hs_buf_.empty()) {
        return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: application data inside a handshake message"), out));
      }
      in.data = plain;
      return in;
    case ContentType::kHandshake: {
      if (plain.empty()) return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: empty handshake record"), out));
      // A handshake message may span records and a record may hold several: each has a 4-byte
      // header (type, 24-bit length). Example: header 0b 00 10 00 means a 4096-byte Certificate
      // body, so processing waits until 4100 bytes are buffered. The size cap is checked as soon
      // as a header is visible, before the rest is buffered.
      hs_buf_.append(reinterpret_cast<const char*>(plain.data()), plain.size());
      while (hs_buf_.size() >= 4) {
        auto* p = reinterpret_cast<const std::uint8_t*>(hs_buf_.data());
        std::size_t len = (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        if (len > kMaxHandshakeMessage) {
          return Fail(Fatal(alert::kIllegalParameter,
                            errors::New("tls: handshake message too large (", len, " bytes)"), out));
        }
        if (hs_buf_.size() < 4 + len) break;
        std::string whole = hs_buf_.substr(0, 4 + len);
        hs_buf_.erase(0, 4 + len);
        auto body = AsView(whole).subspan(4);
        const auto msg_type = static_cast<std::uint8_t>(whole[0]);
        // Messages during the handshake go to the state machine; after it, only post-handshake
        // messages are allowed.
        Status st = state_ == State::kConnected ? OnPostHandshake(msg_type, body, out)
                                                : OnHandshakeMessage(msg_type, body, whole, out);
        if (!st) return Fail(std::move(st.error()));
      }
      return in;
    }
    default:
      return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: unexpected record type"), out));
  }
}

// The server's flight must come in this order: ServerHello, EncryptedExtensions, an optional
// CertificateRequest, Certificate, CertificateVerify, Finished. Each message enters the transcript
// before it is handled, except these: ServerHello and Finished, which their handlers add, and
// CertificateVerify, added after checking, since its signature covers the transcript only up to
// the Certificate.
Status ClientSession::OnHandshakeMessage(std::uint8_t type, View body, std::string_view whole, std::string& out) {
  auto unexpected = [&](const char* want) {
    return Fail(Fatal(alert::kUnexpectedMessage,
                      errors::New("tls: unexpected handshake message ", int{type}, " (waiting for ", want, ")"), out));
  };
  switch (state_) {
    case State::kWaitServerHello:
      if (type != hs::kServerHello) return unexpected("ServerHello");
      return OnServerHello(body, whole, out);
    case State::kWaitEncryptedExtensions:
      if (type != hs::kEncryptedExtensions) return unexpected("EncryptedExtensions");
      transcript_->Add(whole);
      if (auto st = OnEncryptedExtensions(body); !st) return Fail(Fatal(alert::kIllegalParameter, std::move(st.error()), out));
      state_ = State::kWaitCertificate;
      return {};
    case State::kWaitCertificate:
      // Only one CertificateRequest is accepted, and only before the Certificate; its context is
      // kept so that the empty client Certificate can echo it.
      if (type == hs::kCertificateRequest && !certificate_requested_) {
        transcript_->Add(whole);
        Reader r(body);
        Reader ctx;
        if (!r.Vector(1, ctx)) return Fail(Fatal(alert::kDecodeError, errors::New("tls: malformed CertificateRequest"), out));
        std::span<const std::uint8_t> c;
        ctx.Bytes(ctx.left(), c);
        cert_request_context_.assign(c.begin(), c.end());
        certificate_requested_ = true;
        return {};
      }
      if (type == hs::kCompressedCertificate) {
        return Fail(Fatal(alert::kUnsupportedCertificate,
                          errors::New("tls: the server compressed its certificates (not supported yet)"), out));
      }
      if (type != hs::kCertificate) return unexpected("Certificate");
      transcript_->Add(whole);
      if (auto st = OnCertificate(body); !st) return Fail(Fatal(alert::kBadCertificate, std::move(st.error()), out));
      state_ = State::kWaitCertificateVerify;
      return {};
    case State::kWaitCertificateVerify:
      if (type != hs::kCertificateVerify) return unexpected("CertificateVerify");
      // The signature check runs on the transcript before this message is added; adding it first
      // would change the hash it signs.
      if (auto st = OnCertificateVerify(body); !st) return Fail(Fatal(alert::kDecryptError, std::move(st.error()), out));
      transcript_->Add(whole);
      state_ = State::kWaitFinished;
      return {};
    case State::kWaitFinished:
      if (type != hs::kFinished) return unexpected("Finished");
      return OnFinished(body, out);
    default:
      return unexpected("nothing");
  }
}

// Parses the fixed fields, then the extensions, then checks version, session id echo, compression
// and suite. It either answers a HelloRetryRequest with a second hello or completes the key
// exchange and installs the server handshake keys.
Status ClientSession::OnServerHello(View body, std::string_view whole, std::string& out) {
  auto bad = [&](std::uint8_t a, auto&&... msg) { return Fail(Fatal(a, errors::New(msg...), out)); };
  Reader r(body);
  std::uint16_t legacy_version = 0, suite_id = 0;
  std::span<const std::uint8_t> random;
  Reader session_id, exts;
  std::uint8_t compression = 0;
  if (!r.U16(legacy_version) || !r.Bytes(32, random) || !r.Vector(1, session_id) || !r.U16(suite_id) ||
      !r.U8(compression)) {
    return bad(alert::kDecodeError, "tls: truncated ServerHello");
  }
  // Whether this is a retry is known from the random before the extensions are read, since it
  // changes what key_share and cookie may hold.
  const bool retry = std::memcmp(random.data(), kRetryRandom, 32) == 0;
  // A ServerHello with no extensions block at all comes from a server speaking an older version.
  if (r.empty()) {
    return bad(alert::kProtocolVersion, "tls: the server chose a version before TLS 1.3 (0x",
               fmt::format("{:04x}", legacy_version), "), which this engine does not speak yet");
  }
  if (!r.Vector(2, exts) || !r.empty()) return bad(alert::kDecodeError, "tls: truncated ServerHello");
  std::uint16_t version = 0;
  std::optional<std::uint16_t> selected_group;
  std::span<const std::uint8_t> server_share;
  bool has_share = false;
  std::vector<std::uint8_t> cookie;
  std::vector<std::uint16_t> seen;
  std::uint16_t unknown = 0;
  // Each extension is read as a 16-bit code and a 2-byte-prefixed body; a code seen twice is
  // refused.
  while (!exts.empty()) {
    std::uint16_t code = 0;
    Reader data;
    if (!exts.U16(code) || !exts.Vector(2, data)) return bad(alert::kDecodeError, "tls: truncated ServerHello extensions");
    if (std::find(seen.begin(), seen.end(), code) != seen.end()) {
      return bad(alert::kIllegalParameter, "tls: duplicate extension ", code, " in ServerHello");
    }
    seen.push_back(code);
    switch (code) {
      case ext::kSupportedVersions:
        if (!data.U16(version) || !data.empty()) return bad(alert::kDecodeError, "tls: malformed supported_versions");
        break;
      case ext::kKeyShare: {
        std::uint16_t g = 0;
        if (!data.U16(g)) return bad(alert::kDecodeError, "tls: malformed key_share");
        selected_group = g;
        // A retry's key_share names only the group; a normal one carries the group followed by a
        // 2-byte-prefixed share.
        if (!retry) {
          Reader k;
          if (!data.Vector(2, k)) return bad(alert::kDecodeError, "tls: malformed key_share");
          k.Bytes(k.left(), server_share);
          has_share = true;
        }
        if (!data.empty()) return bad(alert::kDecodeError, "tls: malformed key_share");
        break;
      }
      case ext::kCookie: {
        Reader c;
        std::span<const std::uint8_t> b;
        // A cookie is allowed only in a retry and must be non-empty, with nothing after it.
        if (!retry || !data.Vector(2, c) || c.left() == 0 || !c.Bytes(c.left(), b) || !data.empty()) {
          return bad(alert::kDecodeError, "tls: malformed cookie");
        }
        cookie.assign(b.begin(), b.end());
        break;
      }
      default:
        // Judged once the version is known: a TLS 1.2 answer carries
        // extensions of its own.
        unknown = unknown ? unknown : code;
        break;
    }
  }
  // Without supported_versions the server chose an older version; any value other than 0x0304 is
  // refused.
  if (version != 0x0304) {
    if (version == 0) {
      return bad(alert::kProtocolVersion, "tls: the server chose a version before TLS 1.3 (0x",
                 fmt::format("{:04x}", legacy_version), "), which this engine does not speak yet");
    }
    return bad(alert::kIllegalParameter, "tls: the server chose unsupported version 0x", fmt::format("{:04x}", version));
  }
  if (legacy_version != 0x0303) return bad(alert::kIllegalParameter, "tls: wrong legacy version in ServerHello");
  if (unknown != 0) return bad(alert::kUnsupportedExtension, "tls: unexpected extension ", unknown, " in ServerHello");
  std::span<const std::uint8_t> sid;
  session_id.Bytes(session_id.left(), sid);
  // The echo must be 32 bytes equal to the id sent, including any change made by the patch hook.
  if (sid.size() != 32 || std::memcmp(sid.data(), hello_state_.session_id.data(), 32) != 0) {
    return bad(alert::kIllegalParameter, "tls: the server did not echo the session ID");
  }
  if (compression != 0) return bad(alert::kIllegalParameter, "tls: the server chose a compression method");
  const Suite* suite = FindSuite(suite_id);
  // The suite must be one the engine implements and one the built hello listed.
  if (suite == nullptr ||
      std::find(built_.cipher_suites.begin(), built_.cipher_suites.end(), suite_id) == built_.cipher_suites.end()) {
    return bad(alert::kIllegalParameter, "tls: the server chose cipher suite 0x", fmt::format("{:04x}", suite_id),
               ", which was not offered");
  }
  // suite_ is non-zero only after a retry, which fixes the suite for the second ServerHello.
  if (suite_ != 0 && suite_ != suite_id) {
    return bad(alert::kIllegalParameter, "tls: the server changed its cipher suite after HelloRetryRequest");
  }
  if (!selected_group) return bad(alert::kMissingExtension, "tls: no key_share in ServerHello");

  // At most one retry. The requested group must have been listed in the hello, must not already
  // have had a share, and must be usable.
  if (retry) {
    if (retried_) return bad(alert::kUnexpectedMessage, "tls: a second HelloRetryRequest");
    const std::uint16_t g = *selected_group;
    bool offered_group = std::find(built_.groups.begin(), built_.groups.end(), g) != built_.groups.end();
    bool had_share = std::any_of(shares_.begin(), shares_.end(), [&](const OfferedShare& s) { return s.group == g; });
    if (!offered_group || had_share || !Supported(g)) {
      return bad(alert::kIllegalParameter, "tls: HelloRetryRequest for group ", g, ", which cannot be used");
    }
    retried_ = true;
    suite_ = suite_id;
    // The first hello enters the transcript as its hash (RFC 8446, 4.4.1).
    std::string first = std::move(transcript_->pending);
    transcript_->pending.clear();
    // Example: under SHA-256 the synthetic message is type 254, length 00 00 20, then the 32-byte
    // hash of the first hello: 36 bytes in all, standing in for that hello.
    Bytes h = HashOf(*suite, AsView(first));
    std::string synthetic;
    Writer w(synthetic);
    w.U8(hs::kMessageHash);
    w.U24(static_cast<std::uint32_t>(h.size()));
    w.Bytes(h);
    transcript_->Start(*suite);
    transcript_->Add(synthetic);
    transcript_->Add(whole);
    // The second hello carries a single share, for the requested group only.
    shares_.clear();
    OfferedShare s;
    auto made = MakeShare(g, s);
    if (!made) return Fail(Fatal(alert::kInternalError, std::move(made.error()), out));
    shares_.push_back(std::move(s));
    cookie_ = std::move(cookie);
    // The compatibility record goes before the second hello.
    static const std::uint8_t ccs[] = {20, 3, 3, 0, 1, 1};
    out.append(reinterpret_cast<const char*>(ccs), sizeof ccs);
    return SendHello(out, true);
  }

  // The normal path: the server's group must match one of the shares that were sent.
  auto mine = std::find_if(shares_.begin(), shares_.end(), [&](const OfferedShare& s) { return s.group == *selected_group; });
  if (mine == shares_.end()) {
    return bad(alert::kIllegalParameter, "tls: the server answered with a key share for group ", *selected_group,
               ", which was not offered");
  }
  auto shared = Agree(*mine, server_share);
  if (!shared) return Fail(Fatal(alert::kIllegalParameter, std::move(shared.error()), out));
  (void)has_share;
  suite_ = suite_id;
  group_ = *selected_group;
  server_hello_.assign(whole);
  // After a retry the transcript was already started with the synthetic hash, so it must not be
  // restarted here.
  if (!transcript_->ctx) transcript_->Start(*suite);
  transcript_->Add(whole);

  // Key schedule: early secret = Extract(no salt, zeros); derived = ExpandLabel(early, "derived",
  // Hash of nothing); handshake secret = Extract(derived, shared secret). Both handshake traffic
  // secrets use the transcript hash through this ServerHello.
  secrets_ = std::make_unique<Secrets>();
  secrets_->suite = suite;
  const Suite& s = *suite;
  Bytes zeros(s.hash_len, 0);
  Bytes early = Extract(s, {}, zeros);
  Bytes empty_hash = HashOf(s, {});
  Bytes derived = ExpandLabel(s, early, "derived", empty_hash, s.hash_len);
  secrets_->handshake = Extract(s, derived, *shared);
  Bytes th = transcript_->Hash();
  secrets_->client_hs = ExpandLabel(s, secrets_->handshake, "c hs traffic", th, s.hash_len);
  secrets_->server_hs = ExpandLabel(s, secrets_->handshake, "s hs traffic", th, s.hash_len);
  // The key-log hook gets the label, the client random and the secret, in the shape of the NSS key
  // log lines.
  if (settings_.key_log) {
    settings_.key_log("CLIENT_HANDSHAKE_TRAFFIC_SECRET", hello_state_.random, secrets_->client_hs);
    settings_.key_log("SERVER_HANDSHAKE_TRAFFIC_SECRET", hello_state_.random, secrets_->server_hs);
  }
  // Bytes buffered past ServerHello arrived as plaintext while the following ones come under the
  // new keys, so a message straddling the change is refused.
  if (!hs_buf_.empty()) return bad(alert::kUnexpectedMessage, "tls: handshake message spans a key change");
  SetRead(secrets_->server_hs);
  state_ = State::kWaitEncryptedExtensions;
  return {};
}

// ALPN must name exactly one non-empty protocol that the settings offered. Application settings
// are refused, extensions that belong elsewhere are refused, and any other extension is ignored.
Status ClientSession::OnEncryptedExtensions(View body) {
  Reader r(body);
  Reader exts;
  if (!r.Vector(2, exts) || !r.empty()) return Fail(errors::New("tls: malformed EncryptedExtensions"));
  std::vector<std::uint16_t> seen;
  while (!exts.empty()) {
    std::uint16_t code = 0;
    Reader data;
    if (!exts.U16(code) || !exts.Vector(2, data)) return Fail(errors::New("tls: malformed EncryptedExtensions"));
    if (std::find(seen.begin(), seen.end(), code) != seen.end()) {
      return Fail(errors::New("tls: duplicate extension ", code, " in EncryptedExtensions"));
    }
    seen.push_back(code);
    if (code == ext::kAlpn) {
      Reader list, name;
      std::span<const std::uint8_t> p;
      if (!data.Vector(2, list) || !list.Vector(1, name) || !list.empty() || !data.empty() || name.left() == 0 ||
          !name.Bytes(name.left(), p)) {
        return Fail(errors::New("tls: malformed ALPN answer"));
      }
      std::string proto(reinterpret_cast<const char*>(p.data()), p.size());
      if (std::find(settings_.alpn.begin(), settings_.alpn.end(), proto) == settings_.alpn.end()) {
        return Fail(errors::New("tls: the server chose protocol \"", proto, "\", which was not offered"));
      }
      alpn_ = std::move(proto);
    } else if (code == ext::kApplicationSettings || code == ext::kApplicationSettingsOld) {
      return Fail(errors::New("tls: the server negotiated application settings (not supported yet)"));
    } else if (code == ext::kKeyShare || code == ext::kSupportedVersions || code == ext::kCookie ||
               code == ext::kPreSharedKey || code == ext::kSignatureAlgorithms || code == ext::kStatusRequest ||
               code == ext::kSct || code == ext::kPadding || code == ext::kPskModes) {
      return Fail(errors::New("tls: extension ", code, " does not belong in EncryptedExtensions"));
    }
    // Others (server_name acknowledged, supported_groups, the ECH retry
    // configurations answering our GREASE, record_size_limit) need nothing.
  }
  return {};
}

// The request context must be empty, as this is a server certificate. Each entry is a
// 3-byte-prefixed DER certificate followed by extensions, which are read and ignored. Verification
// goes to the verify_peer hook when present, else to the verify callback; with neither, the chain
// is accepted once every entry parses.
Status ClientSession::OnCertificate(View body) {
  Reader r(body);
  Reader context, list;
  if (!r.Vector(1, context) || !r.Vector(3, list) || !r.empty()) return Fail(errors::New("tls: malformed Certificate"));
  if (context.left() != 0) return Fail(errors::New("tls: unexpected certificate request context"));
  certificates_.clear();
  while (!list.empty()) {
    Reader cert, exts;
    if (!list.Vector(3, cert) || !list.Vector(2, exts)) return Fail(errors::New("tls: malformed Certificate"));
    if (cert.left() == 0) return Fail(errors::New("tls: empty certificate in the chain"));
    if (certificates_.size() == kMaxCertificates) return Fail(errors::New("tls: too many certificates in the chain"));
    std::span<const std::uint8_t> der;
    cert.Bytes(cert.left(), der);
    certificates_.emplace_back(reinterpret_cast<const char*>(der.data()), der.size());
  }
  if (certificates_.empty()) return Fail(errors::New("tls: the server sent no certificate"));
  // Every certificate must at least parse; the leaf's key checks the
  // signature that follows.
  for (const auto& der : certificates_) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The parser must consume the whole entry: trailing bytes after the DER make it fail too.
    if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      ERR_clear_error();
      return Fail(errors::New("tls: failed to parse certificate from server"));
    }
  }
  Status verified;
  if (settings_.hooks.verify_peer) {
    PeerView view{certificates_, client_hello_, server_hello_};
    verified = settings_.hooks.verify_peer(view);
  } else if (settings_.verify) {
    verified = settings_.verify(certificates_);
  }
  // The rejection is remembered apart from the generic failure state.
  if (!verified) certificate_rejected_ = true;
  return verified;
}

// The scheme must be one our hello offered, and the key comes from the leaf, parsed again. The
// signed content is 64 spaces, the 33-byte context text, a zero byte and the transcript hash
// through the Certificate. Under SHA-256 that is 64 + 33 + 1 + 32 = 130 bytes.
Status ClientSession::OnCertificateVerify(View body) {
  Reader r(body);
  std::uint16_t scheme = 0;
  Reader sig;
  if (!r.U16(scheme) || !r.Vector(2, sig) || !r.empty()) return Fail(errors::New("tls: malformed CertificateVerify"));
  if (std::find(built_.signature_algorithms.begin(), built_.signature_algorithms.end(), scheme) ==
      built_.signature_algorithms.end()) {
    return Fail(errors::New("tls: the server signed with scheme 0x", fmt::format("{:04x}", scheme),
                            ", which was not offered"));
  }
  const std::string& leaf = certificates_.front();
  const auto* p = reinterpret_cast<const unsigned char*>(leaf.data());
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(leaf.size())));
  // The key belongs to the parsed certificate x and is used only while x is in scope.
  EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
  if (key == nullptr) {
    ERR_clear_error();
    return Fail(errors::New("tls: the server certificate has no usable key"));
  }
  std::string content(64, ' ');
  content += "TLS 1.3, server CertificateVerify";
  content.push_back('\0');
  Bytes th = transcript_->Hash();
  content.append(reinterpret_cast<const char*>(th.data()), th.size());
  std::span<const std::uint8_t> s;
  sig.Bytes(sig.left(), s);
  return VerifySignature(scheme, key, AsView(content), s);
}

// The expected value is the HMAC of the transcript through CertificateVerify under the finished
// key of the server handshake secret, compared in constant time. The Finished message is then
// rebuilt and added, and the resulting hash seeds both application secrets.
Status ClientSession::OnFinished(View body, std::string& out) {
  const Suite& s = *secrets_->suite;
  Bytes th = transcript_->Hash();
  Bytes key = ExpandLabel(s, secrets_->server_hs, "finished", {}, s.hash_len);
  Bytes want = Hmac(s, key, th);
  if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0) {
    return Fail(Fatal(alert::kDecryptError, errors::New("tls: the server's Finished does not verify"), out));
  }
  std::string whole;
  {
    Writer w(whole);
    w.U8(hs::kFinished);
    w.U24(static_cast<std::uint32_t>(body.size()));
    w.Bytes(body);
  }
  transcript_->Add(whole);
  Bytes th_server_finished = transcript_->Hash();

  Bytes zeros(s.hash_len, 0);
  // master = Extract(ExpandLabel(handshake, "derived", Hash of nothing), zeros).
  Bytes derived = ExpandLabel(s, secrets_->handshake, "derived", HashOf(s, {}), s.hash_len);
  Bytes master = Extract(s, derived, zeros);
  secrets_->client_ap = ExpandLabel(s, master, "c ap traffic", th_server_finished, s.hash_len);
  secrets_->server_ap = ExpandLabel(s, master, "s ap traffic", th_server_finished, s.hash_len);
  if (settings_.key_log) {
    settings_.key_log("CLIENT_TRAFFIC_SECRET_0", hello_state_.random, secrets_->client_ap);
    settings_.key_log("SERVER_TRAFFIC_SECRET_0", hello_state_.random, secrets_->server_ap);
  }
  if (!hs_buf_.empty()) {
    return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: handshake message spans a key change"), out));
  }

  // Our flight: the compatibility record (unless it went before a second
  // hello), an empty Certificate when one was asked for, then Finished.
  if (!retried_) {
    static const std::uint8_t ccs[] = {20, 3, 3, 0, 1, 1};
    out.append(reinterpret_cast<const char*>(ccs), sizeof ccs);
  }
  SetWrite(secrets_->client_hs);
  // The empty Certificate echoes the request context with an empty 24-bit list. It enters the
  // transcript before the client Finished is computed, since that Finished covers it.
  if (certificate_requested_) {
    std::string cert;
    Writer w(cert);
    w.U8(hs::kCertificate);
    auto b = w.Open(3);
    auto c = w.Open(1);
    w.Bytes(cert_request_context_);
    w.Close(c, 1);
    w.U24(0);
    w.Close(b, 3);
    transcript_->Add(cert);
    write_->Seal(ContentType::kHandshake, AsView(cert), out);
  }
  Bytes ckey = ExpandLabel(s, secrets_->client_hs, "finished", {}, s.hash_len);
  // Covers every message through the server Finished, plus the empty Certificate when one was
  // sent.
  Bytes verify = Hmac(s, ckey, transcript_->Hash());
  std::string fin;
  {
    Writer w(fin);
    w.U8(hs::kFinished);
    w.U24(static_cast<std::uint32_t>(verify.size()));
    w.Bytes(verify);
  }
  write_->Seal(ContentType::kHandshake, AsView(fin), out);
  // The application keys are installed only after Finished was sealed under the handshake keys;
  // from here Seal may be used.
  SetWrite(secrets_->client_ap);
  SetRead(secrets_->server_ap);
  state_ = State::kConnected;
  return {};
}

// Tickets are checked for shape (a non-empty ticket, nothing trailing) and dropped. A KeyUpdate
// advances the server application secret and the read keys; a request flag of 1 is answered with
// our own update that does not request another. Any other message type is fatal.
Status ClientSession::OnPostHandshake(std::uint8_t type, View body, std::string& out) {
  switch (type) {
    case hs::kNewSessionTicket: {
      Reader r(body);
      std::uint32_t lifetime = 0, age_add = 0;
      Reader nonce, ticket, exts;
      if (!r.U32(lifetime) || !r.U32(age_add) || !r.Vector(1, nonce) || !r.Vector(2, ticket) || !r.Vector(2, exts) ||
          !r.empty() || ticket.left() == 0) {
        return Fail(Fatal(alert::kDecodeError, errors::New("tls: malformed NewSessionTicket"), out));
      }
      // Resumption is not offered yet: tickets are read and dropped.
      return {};
    }
    case hs::kKeyUpdate: {
      if (body.size() != 1 || body[0] > 1) {
        return Fail(Fatal(alert::kDecodeError, errors::New("tls: malformed KeyUpdate"), out));
      }
      if (!hs_buf_.empty()) {
        return Fail(Fatal(alert::kUnexpectedMessage, errors::New("tls: handshake message spans a key change"), out));
      }
      const Suite& s = *secrets_->suite;
      secrets_->server_ap = ExpandLabel(s, secrets_->server_ap, "traffic upd", {}, s.hash_len);
      SetRead(secrets_->server_ap);
      ++peer_updates_;
      if (body[0] == 1) UpdateKeys(false, out);
      return {};
    }
    default:
      return Fail(Fatal(alert::kUnexpectedMessage,
                        errors::New("tls: unexpected handshake message ", int{type}, " after the handshake"), out));
  }
}

// Fuzz entry point: the first byte chooses the starting state modulo 4, and the rest is cut into
// records fed one by one to OnRecord. It stops at the first incomplete record, failing call or
// failed session.
void FuzzServerRecords(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  ClientSettings settings;
  settings.alpn = {"h2", "http/1.1"};
  settings.server_name = "example.com";
  ClientSession s(std::move(settings));
  std::string out;
  if (!s.Start(out)) return;
  // Example: a first byte of 0x07 gives mode 3, the connected state with read and write keys made
  // from zero secrets.
  const std::uint8_t mode = data[0] % 4;
  data = data.subspan(1);
  if (mode > 0) {
    // Skip the key exchange: the handshake continues in plaintext from
    // EncryptedExtensions, the Certificate or the post-handshake phase
    // (with keys of zeros, so that sealed records may be made by hand).
    s.suite_ = 0x1301;
    s.transcript_->Start(*FindSuite(0x1301));
    s.secrets_ = std::make_unique<ClientSession::Secrets>();
    s.secrets_->suite = FindSuite(0x1301);
    s.secrets_->handshake.assign(32, 0);
    s.secrets_->server_hs.assign(32, 0);
    s.secrets_->client_hs.assign(32, 0);
    s.secrets_->server_ap.assign(32, 0);
    s.secrets_->client_ap.assign(32, 0);
    // Modes 1 and 2 start waiting for EncryptedExtensions or the Certificate with no read keys, so
    // those messages can be fed as plaintext.
    s.state_ = mode == 1 ? ClientSession::State::kWaitEncryptedExtensions : mode == 2 ? ClientSession::State::kWaitCertificate : ClientSession::State::kConnected;
    if (mode == 3) {
      s.SetRead(s.secrets_->server_ap);
      s.SetWrite(s.secrets_->client_ap);
    }
  }
  std::string buf(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t pos = 0;
  while (pos < buf.size() && !s.failed()) {
    auto view = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()) + pos, buf.size() - pos);
    auto h = PeekRecord(view);
    if (!h || !*h || view.size() < kRecordHeader + (*h)->length) return;
    std::span<std::uint8_t> rec(reinterpret_cast<std::uint8_t*>(buf.data()) + pos, kRecordHeader + (*h)->length);
    pos += rec.size();
    out.clear();
    if (!s.OnRecord(rec, out)) return;
  }
}

}  // namespace ze::internet::tls::engine
