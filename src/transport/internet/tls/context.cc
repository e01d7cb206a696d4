/*
 * Builds and runs the OpenSSL side of TLS for both roles. NewBaseContext sets what clients and
 * servers share. NewClientContext adds trust roots, pins, names and a process-wide session cache,
 * ClientContextFor caches the result per stream settings id, and Client or EngineClient make each
 * connection, with CheckPeer as the one certificate policy both engines go through.
 * NewServerContext prepares either configured key pairs, reloaded and OCSP-stapled by tasks on a
 * single maintenance thread, or an Issuer that mints short-lived certificates per server name.
 * OpenSSL callbacks find their context through ex_data on the SSL_CTX, so that context must
 * outlive every SSL made from it.
 */
#include "transport/internet/tls/context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/net/http_client.h"
#include "common/session/session.h"
#include "common/task/spawn.h"
#include "common/text/text.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/engine/conn.h"
#include "transport/internet/tls/engine/hello.h"
#include "transport/internet/tls/openssl_conn.h"
#include "zirn/transport/internet/tls/config.pb.h"

namespace ze::internet::tls {

namespace asio = boost::asio;

// --- Small owners -----------------------------------------------------------------------

namespace {

// Deleters that let unique_ptr own OpenSSL objects. ChainFree also frees every certificate in the
// stack, so a ChainPtr owns its entries unless they are popped before it goes.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Every certificate of a PEM text, in order; nullopt when a block does not
// parse (or there is none).
std::optional<std::vector<X509Ptr>> ParseCertificates(const std::string& pem) {
  // The memory BIO reads the string in place, which is fine because pem outlives the BIO within
  // this call.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> out;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  // PEM reading ends with a "no start line" error when the text simply runs out, and only that
  // error counts as a clean end. Example: two good blocks followed by a damaged one leave another
  // error, and the whole text is refused.
  unsigned long err = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (out.empty() || (err != 0 && !clean_end)) return std::nullopt;
  return out;
}

PKeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Errors are cleared either way; a null key is the only sign of failure.
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

std::string Der(X509* x) {
  // The first call only measures the encoding; the second writes it and moves p past the bytes.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

std::string Sha256(const std::string& data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool IsIP(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// ALPN wire form puts a length byte before each protocol: {"h2","http/1.1"} gives
// "\x02h2\x08http/1.1". Empty names and names over 255 bytes are dropped, since one byte cannot
// hold their length.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

// The maintenance thread: file writes and other blocking work that must
// stay off the workers. Never destroyed: contexts that go late in the
// process's exit still post their goodbyes to it.
asio::thread_pool& Maintenance() {
  // One thread, so file writes, reloads and OCSP fetches run one at a time in the order they were
  // posted.
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

// --- Key log ---------------------------------------------------------------------------

class KeyLog {
 public:
  // Takes the descriptor over and closes it on destruction.
  explicit KeyLog(int fd) : fd_(fd) {}
  ~KeyLog() { ::close(fd_); }
  // The handshake thread never blocks on the file: the line is copied and appended on the
  // maintenance thread, which retries short writes and stops at the first error.
  void Write(const char* line) {
    std::string l = std::string(line) + "\n";
    asio::post(Maintenance(), [fd = fd_, keep = keep_alive_, l = std::move(l)] {
      (void)keep;
      std::size_t off = 0;
      while (off < l.size()) {
        ssize_t n = ::write(fd, l.data() + off, l.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    });
  }
  // To be called right after construction with the shared_ptr that owns this log.
  void SetSelf(const std::shared_ptr<KeyLog>& self) { keep_alive_ = self; }

 private:
  int fd_;
  // Writes queued on the maintenance thread keep the file open.
  std::weak_ptr<KeyLog> keep_alive_;
};

// One ex_data slot, allocated once per process, holds the KeyLog of each SSL_CTX that logs.
int KeyLogIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by OpenSSL with each secret line; an SSL_CTX with nothing in the slot is skipped.
void KeyLogLine(const SSL* ssl, const char* line) {
  auto* log = static_cast<KeyLog*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeyLogIndex()));
  if (log != nullptr) log->Write(line);
}

}  // namespace

// --- Shared settings ---------------------------------------------------------------------

namespace {

// Unknown or empty text gives 0, which the callers read as "not set".
int VersionOf(const std::string& v) {
  if (v == "1.0") return TLS1_VERSION;
  if (v == "1.1") return TLS1_1_VERSION;
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  return 0;
}

// Cipher suites a configuration may name, by their registered names; the
// rest (RC4, 3DES, CBC with SHA-256 and the like) are never enabled.
constexpr const char* kSecureSuites[] = {
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
    "TLS_RSA_WITH_AES_128_CBC_SHA",
    "TLS_RSA_WITH_AES_256_CBC_SHA",
    "TLS_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
};

// Registered name → the library's own name, for every suite it knows.
const std::unordered_map<std::string, std::pair<std::string, bool>>& SuiteNames() {
  // Built once from a context at security level 0 with every cipher enabled, so that names the
  // default level hides are still found. The flag marks TLS 1.3 suites, whose protocol id has 0x13
  // in its high byte.
  static const auto* names = [] {
    auto* m = new std::unordered_map<std::string, std::pair<std::string, bool>>();
    SslCtxPtr c(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_security_level(c.get(), 0);
    SSL_CTX_set_cipher_list(c.get(), "ALL:@SECLEVEL=0");
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(c.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* ci = sk_SSL_CIPHER_value(list, i);
      const char* std_name = SSL_CIPHER_standard_name(ci);
      if (std_name == nullptr) continue;
      bool tls13 = (SSL_CIPHER_get_protocol_id(ci) >> 8) == 0x13;
      (*m)[std_name] = {SSL_CIPHER_get_name(ci), tls13};
    }
    ERR_clear_error();
    return m;
  }();
  return *names;
}

// The text is a colon-separated list of registered names; a name outside kSecureSuites or unknown
// to the library is dropped without a word. Example:
// "TLS_AES_128_GCM_SHA256:TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" gives one TLS 1.3 entry and one
// TLS 1.2 entry, the latter under the library's own name.
void ApplyCipherSuites(SSL_CTX* c, const std::string& list_text) {
  if (list_text.empty()) return;
  std::string tls13;
  std::string tls12;
  std::string_view rest = list_text;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string name(text::TrimSpace(rest.substr(0, colon)));
    // A missing colon leaves rest empty, so this item is the last one.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (std::find_if(std::begin(kSecureSuites), std::end(kSecureSuites),
                     [&](const char* s) { return name == s; }) == std::end(kSecureSuites)) {
      continue;
    }
    auto it = SuiteNames().find(name);
    if (it == SuiteNames().end()) continue;
    std::string& list = it->second.second ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += it->second.first;
  }
  // Each half applies only when it names something: a list of TLS 1.2
  // suites alone keeps the TLS 1.3 defaults, and the other way round.
  if (!tls13.empty()) SSL_CTX_set_ciphersuites(c, tls13.c_str());
  // A failure of either setter is cleared, not reported.
  if (!tls12.empty()) SSL_CTX_set_cipher_list(c, tls12.c_str());
  ERR_clear_error();
}

// Names match without regard to case. The ML-KEM hybrid names are known but skipped with a
// warning, unknown names get a warning of their own, and an empty result leaves the library's
// default groups.
void ApplyCurves(const Context& ctx, SSL_CTX* c, const tpb::Config& config) {
  std::string groups;
  for (const auto& raw : config.curve_preferences()) {
    std::string name = text::ToLower(raw);
    const char* group = nullptr;
    if (name == "curvep256") group = "P-256";
    if (name == "curvep384") group = "P-384";
    if (name == "curvep521") group = "P-521";
    if (name == "x25519") group = "X25519";
    if (name == "x25519mlkem768" || name == "secp256r1mlkem768" || name == "secp384r1mlkem1024") {
      errors::LogWarning(ctx, "curve ", raw, " is not available with this TLS library: skipped");
      continue;
    }
    if (group == nullptr) {
      errors::LogWarning(ctx, "unsupported curve name: ", raw);
      continue;
    }
    if (!groups.empty()) groups += ':';
    groups += group;
  }
  if (!groups.empty()) SSL_CTX_set1_groups_list(c, groups.c_str());
  ERR_clear_error();
}

// An empty path or "none" means no key log. A file that cannot be opened is only logged and
// handshakes go on unlogged, so this returns success in every case.
Status ApplyKeyLog(const Context& ctx, SSL_CTX* c, const tpb::Config& config,
                   std::shared_ptr<KeyLog>& keep) {
  const std::string& path = config.master_key_log();
  if (path.empty() || path == "none") return {};
  // Session secrets: readable by the owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    errors::LogError(ctx, "failed to open ", path, " as master key log");
    return {};
  }
  // The caller's context object holds the owning reference in keep, while the SSL_CTX slot only
  // borrows the raw pointer.
  keep = std::make_shared<KeyLog>(fd);
  keep->SetSelf(keep);
  SSL_CTX_set_ex_data(c, KeyLogIndex(), keep.get());
  SSL_CTX_set_keylog_callback(c, KeyLogLine);
  return {};
}

// What clients and servers share: versions, suites, groups, options.
Result<SslCtxPtr> NewBaseContext(const Context& ctx, const tpb::Config& config, bool server,
                                 std::shared_ptr<KeyLog>& keylog) {
  SslCtxPtr c(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!c) return Fail(errors::New("failed to create TLS context: ", TakeOpenSSLErrors()).AtError());
  int min = VersionOf(config.min_version());
  int max = VersionOf(config.max_version());
  // An unset minimum means TLS 1.2; an unset maximum leaves the library's highest version.
  if (min == 0) min = TLS1_2_VERSION;
  // The old versions need the old hashes the default security level refuses.
  if (min < TLS1_2_VERSION) SSL_CTX_set_security_level(c.get(), 0);
  SSL_CTX_set_min_proto_version(c.get(), min);
  if (max != 0) SSL_CTX_set_max_proto_version(c.get(), max);
  // Renegotiation and compression are off, and a peer that closes without close_notify reads as a
  // plain end of stream.
  SSL_CTX_set_options(c.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(c.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read-ahead stays off so that OpenSSL never pulls bytes past the record it is decrypting, and
  // whatever follows stays in the raw connection.
  SSL_CTX_set_read_ahead(c.get(), 0);
  ApplyCipherSuites(c.get(), config.cipher_suites());
  ApplyCurves(ctx, c.get(), config);
  // ApplyKeyLog only ever returns success, so this check never fails as the code stands.
  if (auto st = ApplyKeyLog(ctx, c.get(), config, keylog); !st) return Fail(std::move(st.error()));
  return c;
}

// Without configured protocols both roles use h2, then http/1.1.
std::vector<std::string> AlpnOf(const tpb::Config& config) {
  std::vector<std::string> out(config.next_protocol().begin(), config.next_protocol().end());
  if (out.empty()) out = {"h2", "http/1.1"};
  return out;
}

}  // namespace

// --- Client ------------------------------------------------------------------------------

namespace {

// The process-wide client session cache: least recently used goes first.
class SessionCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Frees the one reference held per entry.
  ~SessionCache() {
    for (auto& [key, s] : entries_) SSL_SESSION_free(s);
  }
  // Takes over the caller's reference to s. A key that is already present has its old session
  // freed first, the new entry goes to the front, and the least recently used entries are dropped
  // once there are more than kCapacity.
  void Put(const std::string& key, SSL_SESSION* s) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      SSL_SESSION_free(it->second->second);
      entries_.erase(it->second);
      index_.erase(it);
    }
    entries_.emplace_front(key, s);
    index_[key] = entries_.begin();
    while (entries_.size() > kCapacity) {
      SSL_SESSION_free(entries_.back().second);
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }
  // A new reference, or nullptr.
  SSL_SESSION* Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Moves the entry to the front; splice keeps the iterator stored in index_ valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    SSL_SESSION* s = it->second->second;
    // The caller gets a reference of its own and must free it.
    SSL_SESSION_up_ref(s);
    return s;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, SSL_SESSION*>> entries_;
  std::unordered_map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> index_;
};

SessionCache& Sessions() {
  static SessionCache cache;
  return cache;
}

// Returning 1 tells OpenSSL that the cache kept the session's reference, and 0 leaves it with
// OpenSSL. Connections without a session key (resumption off) and sessions that cannot be resumed
// are not kept.
int NewSession(SSL* ssl, SSL_SESSION* session) {
  HandshakeNotes* notes = NotesOf(ssl);
  if (notes == nullptr || notes->session_key.empty() || !SSL_SESSION_is_resumable(session)) return 0;
  Sessions().Put(notes->session_key, session);
  return 1;
}

}  // namespace

// Shared by every client connection made from one TLS config. VerifyPeer gets a raw pointer to it
// through the SSL_CTX, and Client passes it on as each connection's owner.
class ClientContext : public std::enable_shared_from_this<ClientContext> {
 public:
  SslCtxPtr ssl_ctx;
  std::shared_ptr<KeyLog> keylog;
  std::vector<std::string> alpn;
  std::string server_name;
  std::vector<std::string> names;
  // Raw SHA-256 digests of DER certificates, 32 bytes each.
  std::vector<std::string> pins;
  bool allow_insecure = false;
  bool resumption = false;
  // For our own engine: the key-exchange groups of "curvePreferences" by
  // code point (those the OpenSSL client cannot use included).
  std::vector<std::uint16_t> groups;
  // Sessions made under other verification settings are never offered:
  // resuming skips the certificate checks.
  std::string session_scope;

  // The digest of the DER encoding is compared byte for byte with each pin.
  bool Pinned(X509* x) const {
    std::string h = Sha256(Der(x));
    return std::find(pins.begin(), pins.end(), h) != pins.end();
  }
};

namespace {

// An IP is matched against the IP entries of the certificate, a host name against its DNS names.
void SetVerifyName(X509_VERIFY_PARAM* p, const std::string& name) {
  if (IsIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(p, name.c_str(), name.size());
    // A name is checked against the subject alternative names only, and a
    // wildcard stands for one whole label.
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  }
}

// X509_V_OK when the chain verifies for `name` (any name when empty),
// else the library's reason.
int VerifyChainFor(X509* leaf, STACK_OF(X509) * untrusted, X509_STORE* roots, const std::string& name,
                   bool partial) {
  // A fresh store context per call, so each name of verifyPeerCertByName is tried on its own
  // against the same roots and untrusted chain. partial lets a chain end at a pinned CA that is
  // not self-signed.
  StoreCtxPtr sc(X509_STORE_CTX_new());
  if (!sc || X509_STORE_CTX_init(sc.get(), roots, leaf, untrusted) != 1) return X509_V_ERR_UNSPECIFIED;
  X509_STORE_CTX_set_purpose(sc.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(sc.get());
  if (partial) X509_VERIFY_PARAM_set_flags(p, X509_V_FLAG_PARTIAL_CHAIN);
  if (!name.empty()) SetVerifyName(p, name);
  int err = X509_verify_cert(sc.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(sc.get());
  ERR_clear_error();
  return err;
}

// The checks of a server's certificates, whichever engine made the
// connection. `library` is the OpenSSL client's own verification context
// (its roots and the name already set), or nullptr: then the chain is
// verified here against the context's roots for `host`.
std::optional<Error> CheckPeer(const ClientContext& cc, X509* leaf, STACK_OF(X509) * chain, const std::string& host,
                               const std::vector<std::string>& names, X509_STORE_CTX* library) {
  if (leaf == nullptr) return errors::New("unexpected certs");
  StorePtr pinned_store;
  // Pins come first. A pinned leaf is accepted outright with no further checks; otherwise a pinned
  // certificate in the chain that is a CA and not the leaf becomes the only root, and with none
  // the peer is refused.
  if (!cc.pins.empty()) {
    if (cc.Pinned(leaf)) return std::nullopt;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      if (X509_cmp(x, leaf) == 0) continue;
      if (cc.Pinned(x) && X509_check_ca(x) >= 1) {
        pinned_store.reset(X509_STORE_new());
        X509_STORE_add_cert(pinned_store.get(), x);
        break;
      }
    }
    if (!pinned_store) return errors::New("peer cert is unrecognized (against pinnedPeerCertSha256)");
  }
  // With a pinned CA, the system roots and the configured roots are left out.
  X509_STORE* roots = pinned_store ? pinned_store.get() : SSL_CTX_get_cert_store(cc.ssl_ctx.get());
  // One name that verifies is enough: names {"a.com","b.com"} accept a certificate for b.com once
  // a.com has failed.
  if (!names.empty()) {
    for (const auto& name : names) {
      if (VerifyChainFor(leaf, chain, roots, name, pinned_store != nullptr) == X509_V_OK) return std::nullopt;
    }
    return errors::New(pinned_store ? "peer cert is invalid (against pinned CA and verifyPeerCertByName)"
                                    : "peer cert is invalid (against root CAs and verifyPeerCertByName)");
  }
  // A pinned CA without names still needs the server name to match; an empty host checks the chain
  // only.
  if (pinned_store) {
    if (VerifyChainFor(leaf, chain, roots, host, true) == X509_V_OK) return std::nullopt;
    return errors::New("peer cert is invalid (against pinned CA and serverName)");
  }
  // allowInsecure only skips this last root check: pins and names above still apply when set.
  if (cc.allow_insecure) return std::nullopt;
  int err = X509_V_OK;
  // The OpenSSL engine's own store context already holds its roots and the host set in Client. The
  // other engine passes null, and the chain is checked here for host.
  if (library != nullptr) {
    if (X509_verify_cert(library) != 1) err = X509_STORE_CTX_get_error(library);
  } else {
    err = VerifyChainFor(leaf, chain, roots, host, false);
  }
  if (err == X509_V_OK) return std::nullopt;
  return errors::New("tls: failed to verify certificate: ", X509_verify_cert_error_string(err));
}

// Replaces OpenSSL's built-in chain check. Names in the connection's notes win over the context's,
// so a per-connection list from domain fronting applies. On a refusal the reason goes to the notes
// for the handshake error, and an error code is set if there is none yet, so the handshake fails.
int VerifyPeer(X509_STORE_CTX* sc, void* arg) {
  auto* cc = static_cast<ClientContext*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sc, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeNotes* notes = ssl != nullptr ? NotesOf(ssl) : nullptr;
  const std::vector<std::string>& names =
      notes != nullptr && notes->verify_names ? *notes->verify_names : cc->names;
  const std::string host = notes != nullptr ? notes->verify_host : std::string();
  auto refused = CheckPeer(*cc, X509_STORE_CTX_get0_cert(sc), X509_STORE_CTX_get0_untrusted(sc), host, names, sc);
  if (!refused) return 1;
  if (notes != nullptr) notes->error = std::move(*refused);
  if (X509_STORE_CTX_get_error(sc) == X509_V_OK) X509_STORE_CTX_set_error(sc, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Covers only the fields that bear on verification and negotiation. Serialising deterministically
// makes equal settings give equal digests, so configs with the same trust share cached sessions
// and configs with different trust never do.
std::string ScopeDigest(const tpb::Config& config) {
  tpb::Config scope;
  scope.set_allow_insecure(config.allow_insecure());
  *scope.mutable_certificate() = config.certificate();
  scope.set_disable_system_root(config.disable_system_root());
  *scope.mutable_verify_peer_cert_by_name() = config.verify_peer_cert_by_name();
  *scope.mutable_pinned_peer_cert_sha256() = config.pinned_peer_cert_sha256();
  *scope.mutable_next_protocol() = config.next_protocol();
  scope.set_min_version(config.min_version());
  scope.set_max_version(config.max_version());
  std::string bytes;
  google::protobuf::io::StringOutputStream out(&bytes);
  {
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(true);
    scope.SerializeToCodedStream(&coded);
  }
  return Sha256(bytes);
}

}  // namespace

Result<std::shared_ptr<ClientContext>> NewClientContext(const Context& ctx, const tpb::Config& config) {
  auto cc = std::make_shared<ClientContext>();
  auto base = NewBaseContext(ctx, config, false, cc->keylog);
  if (!base) return Fail(std::move(base.error()));
  cc->ssl_ctx = std::move(*base);
  SSL_CTX* c = cc->ssl_ctx.get();

  if (config.disable_system_root()) {
    // Only what is configured is trusted. A certificate that does not
    // parse fails the whole configuration: trusting the system instead
    // would open what the user meant to close.
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const auto& cert : config.certificate()) {
      auto parsed = ParseCertificates(cert.certificate());
      if (!parsed) {
        return Fail(errors::New("failed to load root certificates")
                        .Base(errors::New("failed to append cert").AtWarning())
                        .AtError());
      }
      // The store takes a reference of its own, so the parsed copies can be freed when the loop
      // ends.
      for (auto& x : *parsed) X509_STORE_add_cert(store, x.get());
    }
    ERR_clear_error();
  } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
    ERR_clear_error();
    errors::LogError(ctx, "failed to load system root certificate");
  }

  cc->alpn = AlpnOf(config);
  // "fromMitm" is resolved per connection from the session, so nothing is kept here.
  cc->server_name = text::EqualFold(config.server_name(), "fromMitm") ? std::string() : config.server_name();
  cc->names.assign(config.verify_peer_cert_by_name().begin(), config.verify_peer_cert_by_name().end());
  cc->pins.assign(config.pinned_peer_cert_sha256().begin(), config.pinned_peer_cert_sha256().end());
  cc->allow_insecure = config.allow_insecure();
  cc->resumption = config.enable_session_resumption();
  // TLS named-group code points for the engine's hello. Names not in the table are dropped here
  // without a word, while ApplyCurves warns about them on the OpenSSL side.
  for (const auto& raw : config.curve_preferences()) {
    static const std::pair<const char*, std::uint16_t> kGroups[] = {
        {"curvep256", 23},       {"curvep384", 24},          {"curvep521", 25},          {"x25519", 29},
        {"x25519mlkem768", 4588}, {"secp256r1mlkem768", 4587}, {"secp384r1mlkem1024", 4589}};
    std::string name = text::ToLower(raw);
    for (const auto& [n, code] : kGroups) {
      if (name == n) cc->groups.push_back(code);
    }
  }
  cc->session_scope = ScopeDigest(config);

  // With SSL_VERIFY_PEER the handshake fails when VerifyPeer returns 0. cc.get() is borrowed; the
  // ClientContext owns this SSL_CTX, so the pointer stays valid while the context is in use.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, VerifyPeer, cc.get());
  if (cc->resumption) {
    // Clients keep sessions only in the shared SessionCache through NewSession, never in OpenSSL's
    // internal store.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, NewSession);
  } else {
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Tickets are turned off too, so no session a client could offer again is ever received.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  }
  if (cc->allow_insecure) {
    errors::LogWarning(ctx, "TLS server certificates are not verified (allowInsecure)");
  }
  return cc;
}

namespace {

// An entry is good only while the stream settings it was built for are alive, which the weak
// pointer tells.
struct CachedClient {
  std::weak_ptr<const MemoryStreamConfig> settings;
  std::shared_ptr<ClientContext> context;
};

std::mutex g_clients_mu;
std::unordered_map<std::uint64_t, CachedClient> g_clients;

}  // namespace

// The lookup runs under the lock, but building runs outside it. Two first dials may each build a
// context; the later insert replaces the earlier one, and both contexts stay usable by their own
// connections.
Result<std::shared_ptr<ClientContext>> ClientContextFor(const Context& ctx, const StreamSettings& settings) {
  const tpb::Config* config = ConfigFromStreamSettings(settings);
  if (config == nullptr) return Fail(errors::New("not TLS settings").AtError());
  {
    std::lock_guard lock(g_clients_mu);
    auto it = g_clients.find(settings->id);
    if (it != g_clients.end() && !it->second.settings.expired()) return it->second.context;
  }
  auto built = NewClientContext(ctx, *config);
  if (!built) return Fail(std::move(built.error()));
  std::lock_guard lock(g_clients_mu);
  // Settings that are gone take their contexts with them.
  std::erase_if(g_clients, [](const auto& kv) { return kv.second.settings.expired(); });
  auto [it, inserted] = g_clients.try_emplace(settings->id, CachedClient{settings, *built});
  if (!inserted) it->second = CachedClient{settings, *built};
  return *built;
}

// options.server_name is sent as SNI unless it is an IP literal, and it is also set as the name to
// verify. ALPN from options replaces the context's list when it is not empty.
std::shared_ptr<Conn> Client(const Context& ctx, std::shared_ptr<net::Connection> raw,
                             std::shared_ptr<ClientContext> context, ClientOptions options) {
  SSL* ssl = SSL_new(context->ssl_ctx.get());
  SSL_set_connect_state(ssl);
  const std::string& name = options.server_name;
  if (!name.empty() && !IsIP(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!name.empty()) SetVerifyName(SSL_get0_param(ssl), name);
  std::string alpn = AlpnWire(options.alpn.empty() ? context->alpn : options.alpn);
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
  }
  OpenSSLConnOptions o;
  o.server = false;
  o.owner = context;
  o.notes.verify_host = name;
  o.notes.verify_names = std::move(options.verify_names);
  if (context->resumption) {
    // The key is the scope digest, a NUL byte, then the name. Two dials to "example.com" with the
    // same digest share a session, while a different name or verification setting never does.
    o.notes.session_key = context->session_scope + '\0' + name;
    if (SSL_SESSION* s = Sessions().Get(o.notes.session_key)) {
      // SSL_set_session takes its own reference, so the one from Get is released right away.
      SSL_set_session(ssl, s);
      SSL_SESSION_free(s);
    }
  }
  ERR_clear_error();
  return NewOpenSSLConn(ctx, std::move(raw), ssl, std::move(o));
}

std::size_t ClientSessionCacheSize() { return Sessions().Size(); }

// The other engine's path: DER certificates, leaf first, are parsed and given to CheckPeer without
// an OpenSSL store context. An empty list, or one where none parse, reaches CheckPeer with a null
// leaf and is refused.
Status VerifyServerCertificates(const ClientContext& context, const std::vector<std::string>& der_chain,
                                const std::string& host, const std::optional<std::vector<std::string>>& names) {
  std::vector<X509Ptr> parsed;
  for (const auto& der : der_chain) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Unparsable certificates count as missing.
    if (x) parsed.push_back(std::move(x));
  }
  ERR_clear_error();
  ChainPtr chain(sk_X509_new_null());
  // The chain borrows the parsed certificates, which stay owned by parsed.
  for (std::size_t i = 1; i < parsed.size(); ++i) sk_X509_push(chain.get(), parsed[i].get());
  X509* leaf = parsed.empty() ? nullptr : parsed[0].get();
  auto refused = CheckPeer(context, leaf, chain.get(), host, names ? *names : context.names, nullptr);
  // The stack only borrowed the certificates.
  while (sk_X509_num(chain.get()) > 0) sk_X509_pop(chain.get());
  if (refused) return Fail(std::move(*refused));
  return {};
}

// Refuses settings this TLS layer cannot serve: a security type other than TLS, ECH in either
// direction, and stream masks. The error carries the caller's source location as its file, and no
// settings at all means plain TCP, which passes.
Status CheckStreamLayers(const StreamSettings& settings, std::string_view by, std::source_location loc) {
  auto refuse = [&](std::string text) { return Fail(Error(loc.file_name(), {std::move(text)}).AtError()); };
  if (!settings) return {};
  if (settings->security_settings) {
    const auto* tls_config = ConfigFromStreamSettings(settings);
    if (tls_config == nullptr) {
      std::string where = by.empty() ? std::string() : " by " + std::string(by);
      return refuse("security " + settings->security_type + " is not supported" + where + " yet");
    }
    if (!tls_config->ech_config_list().empty() || !tls_config->ech_server_keys().empty()) {
      return refuse("encrypted client hello (ECH) is not supported yet");
    }
  }
  if (!settings->tcpmasks.empty()) return refuse("stream masks are not supported yet");
  return {};
}

namespace {
// Relaxed ordering is enough: the flag is read once per dial and guards no other data.
std::atomic<bool> g_engine_for_fingerprints{false};
}  // namespace

void SetEngineForFingerprints(bool on) { g_engine_for_fingerprints.store(on, std::memory_order_relaxed); }
bool EngineForFingerprints() { return g_engine_for_fingerprints.load(std::memory_order_relaxed); }

// Builds the engine's settings from the shared context: groups by code point, verification through
// VerifyServerCertificates, and key-log lines of label, random and secret, each in lower-case hex.
std::shared_ptr<Conn> EngineClient(const Context& ctx, std::shared_ptr<net::Connection> raw,
                                   std::shared_ptr<ClientContext> context, ClientOptions options,
                                   const engine::HelloTemplate& hello) {
  engine::ClientSettings s;
  s.hello = &hello;
  s.server_name = options.server_name;
  s.alpn = options.alpn.empty() ? context->alpn : options.alpn;
  s.groups = context->groups;
  ClientContext* cc = context.get();
  // The lambda keeps a raw ClientContext pointer; the shared context itself is passed on to
  // NewClientConn.
  s.verify = [cc, host = options.server_name, names = std::move(options.verify_names)](
                 const std::vector<std::string>& ders) { return VerifyServerCertificates(*cc, ders, host, names); };
  if (KeyLog* log = context->keylog.get()) {
    s.key_log = [log](std::string_view label, std::span<const std::uint8_t> random,
                      std::span<const std::uint8_t> secret) {
      std::string line(label);
      line += ' ';
      for (auto b : random) line += fmt::format("{:02x}", b);
      line += ' ';
      for (auto b : secret) line += fmt::format("{:02x}", b);
      log->Write(line.c_str());
    };
  }
  return engine::NewClientConn(ctx, std::move(raw), std::move(s), std::move(context));
}

namespace {

// "a.b.example.com" gives itself, "b.example.com" and "example.com".
std::vector<std::string> NameAndParents(const std::string& name) {
  // "example.com" gives only itself, since the loop stops at the last dot; a name without a dot
  // gives itself, and an empty name gives nothing.
  std::vector<std::string> out;
  std::string_view rest = name;
  while (rest.find('.') != std::string_view::npos) {
    out.emplace_back(rest);
    rest.remove_prefix(rest.find('.') + 1);
  }
  if (out.empty() && !name.empty()) out.push_back(name);
  return out;
}

}  // namespace

// The raw connection is closed on every failure path, so callers need not close it. "fromMitm" in
// serverName, verifyPeerCertByName or alpn takes its value from the proxied session in ctx.
asio::awaitable<Result<std::shared_ptr<net::Connection>>> DialClient(Context ctx,
                                                                     std::shared_ptr<net::Connection> raw,
                                                                     net::Destination dest,
                                                                     StreamSettings settings) {
  const tpb::Config* config = ConfigFromStreamSettings(settings);
  auto context = ClientContextFor(ctx, settings);
  if (!context) {
    (void)raw->Close();
    co_return Fail(std::move(context.error()));
  }
  ClientOptions options;
  std::string mitm_name = session::MitmServerNameFromContext(ctx);
  if (text::EqualFold(config->server_name(), "fromMitm")) {
    options.server_name = mitm_name;
  } else {
    // Without a configured name the destination address is used, so an IP destination sends no SNI
    // but is still verified as an IP.
    options.server_name = (*context)->server_name.empty() ? dest.address.String() : (*context)->server_name;
  }
  bool fronting = false;
  // Domain fronting: each "fromMitm" entry expands into the session's name and its parents, so
  // "a.b.example.com" lets a certificate for any of the three pass, alongside the other listed
  // names.
  if (std::any_of(config->verify_peer_cert_by_name().begin(), config->verify_peer_cert_by_name().end(),
                  [](const std::string& n) { return text::EqualFold(n, "fromMitm"); })) {
    fronting = true;
    std::vector<std::string> names;
    for (const auto& n : config->verify_peer_cert_by_name()) {
      if (!text::EqualFold(n, "fromMitm")) {
        names.push_back(n);
        continue;
      }
      for (auto& p : NameAndParents(mitm_name)) names.push_back(std::move(p));
    }
    options.verify_names = std::move(names);
  }
  bool alpn_from_mitm = config->next_protocol_size() == 1 && text::EqualFold(config->next_protocol(0), "fromMitm");
  bool mitm_http11 = session::MitmAlpn11FromContext(ctx);
  if (alpn_from_mitm) {
    // When the proxied client spoke HTTP/1.1 only http/1.1 is offered; otherwise h2 is offered
    // first, then http/1.1.
    options.alpn = mitm_http11 ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{"h2", "http/1.1"};
  }
  std::string name = options.server_name;
  // With the engine switched on, fingerprints it has a hello for go
  // through it; the rest (and the default, for now) through OpenSSL.
  std::shared_ptr<Conn> conn;
  const engine::HelloTemplate* hello =
      EngineForFingerprints() ? engine::FindTemplate(text::ToLower(config->fingerprint())) : nullptr;
  if (hello != nullptr) {
    conn = EngineClient(ctx, raw, *context, std::move(options), *hello);
  } else {
    conn = Client(ctx, raw, *context, std::move(options));
  }
  Status st = co_await conn->Handshake();
  if (!st) {
    (void)raw->Close();
    if (fronting) {
      co_return Fail(errors::New("MITM freedom RAW TLS: failed to verify Domain Fronting certificate from ", name)
                         .Base(std::move(st.error()))
                         .AtWarning());
    }
    co_return Fail(std::move(st.error()));
  }
  // Offering h2 on behalf of an h2 client only works if the server chose h2; any other result
  // closes the connection and is refused.
  if (alpn_from_mitm && !mitm_http11 && conn->NegotiatedProtocol() != "h2") {
    std::string proto = conn->NegotiatedProtocol();
    (void)conn->Close();
    co_return Fail(errors::New("MITM freedom RAW TLS: unexpected Negotiated Protocol (", proto, ") with ", name)
                       .AtWarning());
  }
  co_return std::shared_ptr<net::Connection>(std::move(conn));
}

// --- Server ------------------------------------------------------------------------------

namespace {

// One server certificate ready for handshakes: replaced whole by a reload.
struct KeyPair {
  X509Ptr leaf;
  ChainPtr chain;
  PKeyPtr key;
  std::vector<std::string> names;  // lower-cased common name and DNS names
  // The epoch when the date cannot be read, which the Issuer then treats as already expired.
  std::chrono::system_clock::time_point not_after;
};

// The common name comes first when present, then each DNS subject alternative name; IP and other
// kinds of entry are left out. Select matches SNI against these.
std::vector<std::string> NamesOf(X509* x) {
  std::vector<std::string> out;
  X509_NAME* subject = X509_get_subject_name(x);
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n > 0) out.push_back(text::ToLower(std::string(reinterpret_cast<char*>(utf8), n)));
    OPENSSL_free(utf8);
  }
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type != GEN_DNS) continue;
    const auto* d = ASN1_STRING_get0_data(g->d.dNSName);
    out.push_back(text::ToLower(std::string(reinterpret_cast<const char*>(d), ASN1_STRING_length(g->d.dNSName))));
  }
  GENERAL_NAMES_free(sans);
  return out;
}

// timegm reads the fields as UTC; a time that cannot be converted gives the epoch.
std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

// A key pair built from PEM texts, or nullptr with the reason logged.
std::shared_ptr<const KeyPair> BuildKeyPair(const Context& ctx, const std::string& cert_pem,
                                            const std::string& key_pem) {
  // The first certificate must belong to the key; the rest become the chain, released into the
  // stack, which then owns them.
  auto certs = ParseCertificates(cert_pem);
  PKeyPtr key = ParseKey(key_pem);
  if (!certs || !key || X509_check_private_key((*certs)[0].get(), key.get()) != 1) {
    ERR_clear_error();
    errors::LogWarning(ctx, "ignoring invalid X509 key pair");
    return nullptr;
  }
  auto kp = std::make_shared<KeyPair>();
  kp->leaf = std::move((*certs)[0]);
  kp->chain.reset(sk_X509_new_null());
  for (std::size_t i = 1; i < certs->size(); ++i) sk_X509_push(kp->chain.get(), (*certs)[i].release());
  kp->key = std::move(key);
  kp->names = NamesOf(kp->leaf.get());
  kp->not_after = TimeOf(X509_get0_notAfter(kp->leaf.get()));
  return kp;
}

// --- Issuing CA --------------------------------------------------------------------------

namespace {

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A name a certificate may be minted for: letters, digits, hyphens and
// dots, at most 253 characters, no empty label.
bool IsHostName(const std::string& name) {
  // Expects lower case, which Select ensures. "a..b" and "a." are refused, and each label may hold
  // at most 63 characters.
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char ch : name) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// The memory BIO owns the bytes, so they are copied out before it is freed.
std::string PemOf(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string PemOf(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct Minted {
  std::string cert_pem;
  std::string key_pem;
};

// Mints a fresh P-256 leaf for domain, signed by the first certificate and the key of the CA
// entry. The leaf is valid from one hour before now to one hour after, clipped to the CA's own
// validity.
Result<Minted> IssueCertificate(const tpb::Certificate& ca, const std::string& domain) {
  auto ca_certs = ParseCertificates(ca.certificate());
  if (!ca_certs) {
    return Fail(errors::New("failed to parse raw certificate").Base(errors::New("failed to decode certificate")));
  }
  PKeyPtr ca_key = ParseKey(ca.key());
  if (!ca_key) {
    return Fail(errors::New("failed to parse raw certificate").Base(errors::New("failed to decode key")));
  }
  X509* ca_cert = (*ca_certs)[0].get();
  auto fail = [&] {
    ERR_clear_error();
    return Fail(errors::New("failed to generate new certificate for ", domain));
  };
  PKeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  if (!key || !x) return fail();
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail();
  // Clearing the top bit keeps the 128-bit serial positive when it is read as a signed integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  auto now = conf::TLSNow();
  auto from = now - std::chrono::hours(1);
  auto to = now + std::chrono::hours(1);
  auto ca_from = TimeOf(X509_get0_notBefore(ca_cert));
  auto ca_to = TimeOf(X509_get0_notAfter(ca_cert));
  // Example: a CA that expires in 30 minutes gives a leaf that expires with it, so For mints again
  // once fewer than two minutes are left.
  from = std::max(from, ca_from);
  to = std::min(to, ca_to);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), std::chrono::system_clock::to_time_t(from));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), std::chrono::system_clock::to_time_t(to));
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca_cert));
  X509_set_pubkey(x.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca_cert, x.get(), nullptr, nullptr, 0);
  std::string san = "DNS:" + domain;
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, san.c_str()},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return fail();
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Ed25519 signs without a separate digest, so the digest passed must be null for it.
  const EVP_MD* md = EVP_PKEY_get_id(ca_key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), ca_key.get(), md) <= 0) return fail();
  Minted m;
  m.cert_pem = PemOf(x.get());
  // build_chain appends the CA certificate, which BuildKeyPair then stores as the chain the server
  // sends.
  if (ca.build_chain()) m.cert_pem += "\n" + PemOf(ca_cert);
  m.key_pem = PemOf(key.get());
  return m;
}

}  // namespace

// Mints and caches certificates per server name. Readers take a shared lock. A miss takes the
// unique lock, checks again, drops certificates with two minutes or less left, tries the
// authorities in order until one gives a usable pair, and rebuilds the name index from everything
// kept.
class Issuer {
 public:
  // Client-chosen names must not grow the store without bound.
  static constexpr std::size_t kCapacity = 1024;

  Issuer(const Context& ctx, std::vector<tpb::Certificate> authorities)
      : ctx_(ctx.WithoutCancel()), authorities_(std::move(authorities)) {}

  Result<std::shared_ptr<const KeyPair>> For(const std::string& sni) {
    auto now = conf::TLSNow();
    auto soon = now + std::chrono::minutes(2);
    {
      std::shared_lock lock(mu_);
      auto it = index_.find(sni);
      // A certificate is reused only while more than two minutes of it are left.
      if (it != index_.end() && it->second->not_after > soon) return it->second;
    }
    // Checked before the write lock is taken, so a bad client name never holds up other
    // handshakes.
    if (!IsHostName(sni)) return Fail(errors::New("failed to create a new certificate for ", sni));
    std::unique_lock lock(mu_);
    // Another handshake may have issued it meanwhile.
    if (auto it = index_.find(sni); it != index_.end() && it->second->not_after > soon) return it->second;
    std::erase_if(issued_, [&](const std::shared_ptr<const KeyPair>& kp) {
      if (kp->not_after > soon) return false;
      if (!kp->names.empty()) {
        errors::LogInfo(ctx_, "old certificate for ", kp->names[0], " (expire on ", Rfc3339(kp->not_after),
                        ") discarded");
      }
      return true;
    });
    std::shared_ptr<const KeyPair> fresh;
    for (const auto& ca : authorities_) {
      auto minted = IssueCertificate(ca, sni);
      if (!minted) {
        errors::LogInfoInner(ctx_, minted.error(), "failed to issue new certificate for ", sni);
        continue;
      }
      fresh = BuildKeyPair(ctx_, minted->cert_pem, minted->key_pem);
      if (!fresh) {
        errors::LogInfo(ctx_, "failed to parse new certificate for ", sni);
        continue;
      }
      errors::LogInfo(ctx_, "new certificate for ", sni, " (expire on ", Rfc3339(fresh->not_after), ") issued");
      break;
    }
    if (!fresh) return Fail(errors::New("failed to create a new certificate for ", sni));
    issued_.push_back(fresh);
    while (issued_.size() > kCapacity) issued_.erase(issued_.begin());
    // Rebuilt from scratch, so the names of dropped certificates vanish, and of two certificates
    // with the same name the later one wins.
    index_.clear();
    for (const auto& kp : issued_) {
      for (const auto& n : kp->names) index_[n] = kp;
    }
    return fresh;
  }

  std::size_t Size() {
    std::shared_lock lock(mu_);
    return issued_.size();
  }
  std::size_t AuthorityCount() const { return authorities_.size(); }
  // A copy, so the reload task can compare and edit it without holding the lock.
  tpb::Certificate Authority(std::size_t i) {
    std::shared_lock lock(mu_);
    return authorities_[i];
  }
  void ReplaceAuthority(std::size_t i, tpb::Certificate cert) {
    std::unique_lock lock(mu_);
    authorities_[i] = std::move(cert);
  }

 private:
  Context ctx_;
  std::vector<tpb::Certificate> authorities_;
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<const KeyPair>> issued_;
  std::unordered_map<std::string, std::shared_ptr<const KeyPair>> index_;
};


// A configured server certificate: its key pair and OCSP staple, each
// replaced whole by the background task while handshakes read them.
struct Slot {
  // Handshakes load these without a lock. A reload stores a whole new pair and clears the staple,
  // which belonged to the old certificate.
  std::atomic<std::shared_ptr<const KeyPair>> pair;
  std::atomic<std::shared_ptr<const std::string>> ocsp;
  // The bytes it was built from, and where they came from.
  tpb::Certificate source;
};

struct Selected {
  std::shared_ptr<const KeyPair> pair;
  std::shared_ptr<const std::string> ocsp;
};

// One per TLS listener. OpenSSL callbacks reach it through ex_data on the SSL_CTX, and Server
// hands it to each connection as its owner.
class ServerContext : public std::enable_shared_from_this<ServerContext> {
 public:
  ~ServerContext() {
    // The background tasks end with the listener that needed them.
    for (auto& t : timers) {
      // Cancelling on the maintenance thread, where the timers and their tasks run, ends each
      // task's wait with an error.
      asio::post(Maintenance(), [t] { t->cancel(); });
    }
  }

  SslCtxPtr ssl_ctx;
  std::shared_ptr<KeyLog> keylog;
  std::string alpn;  // wire form, in our order of preference
  bool reject_unknown_sni = false;
  std::vector<std::shared_ptr<Slot>> slots;
  std::unique_ptr<Issuer> issuer;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;

  // The certificate for this server name, or an error.
  Result<Selected> Select(const std::string& sni_raw) {
    // Lower-cased to match the names KeyPair keeps and the form IsHostName expects.
    std::string sni = text::ToLower(sni_raw);
    // With an issuer, every name is answered by minting, and configured slots are never consulted.
    if (issuer) {
      auto issued = issuer->For(sni);
      if (!issued) return Fail(std::move(issued.error()));
      return Selected{std::move(*issued), nullptr};
    }
    std::vector<Selected> pairs;
    for (const auto& s : slots) {
      // Each slot is loaded once, so a selection sees a pair and staple that belong together.
      if (auto p = s->pair.load()) pairs.push_back(Selected{std::move(p), s->ocsp.load()});
    }
    if (pairs.empty()) return Fail(errors::New("no certificates configured"));
    // With one certificate, or without SNI, and rejectUnknownSni off, the first pair is used
    // without matching.
    if (!reject_unknown_sni && (pairs.size() == 1 || sni.empty())) return pairs[0];
    std::string wildcard = "*";
    if (auto dot = sni.find('.'); dot != std::string::npos) wildcard += sni.substr(dot);
    for (const auto& p : pairs) {
      for (const auto& n : p.pair->names) {
        if (n == sni || n == wildcard) return p;
      }
    }
    if (reject_unknown_sni) return Fail(errors::New("no certificates configured"));
    // With no match the first pair serves, unless rejectUnknownSni refused above.
    return pairs[0];
  }
};

// --- Background reload and OCSP ----------------------------------------------------------

namespace {

struct OcspReqFree {
  void operator()(OCSP_REQUEST* r) const { OCSP_REQUEST_free(r); }
};
struct OcspRespFree {
  void operator()(OCSP_RESPONSE* r) const { OCSP_RESPONSE_free(r); }
};
struct OcspBasicFree {
  void operator()(OCSP_BASICRESP* r) const { OCSP_BASICRESP_free(r); }
};
struct OcspIdFree {
  void operator()(OCSP_CERTID* r) const { OCSP_CERTID_free(r); }
};

// Whether `der` is a good answer about this certificate: successful, for
// its ID, and current. Anything else is not worth stapling.
bool GoodOcspAnswer(const std::string& der, OCSP_CERTID* id) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<OCSP_RESPONSE, OcspRespFree> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return false;
  std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return false;
  int status = 0;
  int reason = 0;
  ASN1_GENERALIZEDTIME* revoked = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  if (OCSP_resp_find_status(basic.get(), id, &status, &reason, &revoked, &this_update, &next_update) != 1) {
    return false;
  }
  // Allows five minutes of clock skew and no limit on the age of the answer.
  return OCSP_check_validity(this_update, next_update, 300, -1) == 1;
}

// Takes the issuer as the first chain entry and uses only the first responder URL in the leaf. The
// request is posted with a 30-second limit and a 1 MiB body cap, and the answer must pass
// GoodOcspAnswer before it may be stapled.
asio::awaitable<Result<std::string>> FetchOcsp(std::shared_ptr<const KeyPair> kp) {
  if (sk_X509_num(kp->chain.get()) < 1) co_return Fail(errors::New("no issuer certificate in the chain"));
  X509* issuer = sk_X509_value(kp->chain.get(), 0);
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(kp->leaf.get());
  std::string url = urls != nullptr && sk_OPENSSL_STRING_num(urls) > 0 ? sk_OPENSSL_STRING_value(urls, 0) : "";
  X509_email_free(urls);
  if (url.empty()) co_return Fail(errors::New("no OCSP responder in the certificate"));
  std::unique_ptr<OCSP_CERTID, OcspIdFree> id(OCSP_cert_to_id(nullptr, kp->leaf.get(), issuer));
  std::unique_ptr<OCSP_REQUEST, OcspReqFree> req(OCSP_REQUEST_new());
  // add0 takes the ID it is given, hence the duplicate: id is still needed to check the answer.
  if (!id || !req || OCSP_request_add0_id(req.get(), OCSP_CERTID_dup(id.get())) == nullptr) {
    ERR_clear_error();
    co_return Fail(errors::New("failed to make the OCSP request"));
  }
  int n = i2d_OCSP_REQUEST(req.get(), nullptr);
  std::string body(static_cast<std::size_t>(std::max(n, 0)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(body.data());
  i2d_OCSP_REQUEST(req.get(), &out);
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  int tls = 0;
  if (OCSP_parse_url(url.c_str(), &host, &port, &path, &tls) != 1) {
    ERR_clear_error();
    co_return Fail(errors::New("invalid OCSP responder URL: ", url));
  }
  net::http::Request r;
  r.method = "POST";
  r.tls = tls != 0;
  r.host = host;
  r.port = port;
  // The Host value leaves out the port when it is the scheme's default: 443 with TLS, 80 without.
  r.authority = std::string(host) + ((tls != 0 && std::string(port) == "443") || (tls == 0 && std::string(port) == "80")
                                         ? ""
                                         : ":" + std::string(port));
  r.target = path;
  r.headers = {{"Content-Type", "application/ocsp-request"}};
  r.body = std::move(body);
  r.body_limit = 1 << 20;
  OPENSSL_free(host);
  OPENSSL_free(port);
  OPENSSL_free(path);
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(30));
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first wins, and the other operation is cancelled.
  auto done = co_await (net::http::Do(std::move(r)) || limit.async_wait(asio::use_awaitable));
  if (done.index() == 1) co_return Fail(errors::New("OCSP responder did not answer in time"));
  auto resp = std::move(std::get<0>(done));
  if (!resp) co_return Fail(std::move(resp.error()));
  if (resp->status != 200) co_return Fail(errors::New("OCSP responder answered ", resp->status));
  if (!GoodOcspAnswer(resp->body, id.get())) co_return Fail(errors::New("unusable OCSP response"));
  co_return std::move(resp->body);
}

// Re-reads the files a certificate came from, when it names both: true
// when they changed (`src` then holds the new bytes), nothing when one can
// no longer be read (its task ends, as the old files stay in service).
std::optional<bool> ReloadFiles(const Context& ctx, tpb::Certificate& src) {
  // Entries loaded inline have no paths and report no change, so their task only refreshes OCSP.
  if (src.certificate_path().empty() || src.key_path().empty()) return false;
  auto cert = conf::ReadPlainFile(src.certificate_path());
  if (!cert) {
    errors::LogError(ctx, "failed to parse certificate");
    return std::nullopt;
  }
  auto key = conf::ReadPlainFile(src.key_path());
  if (!key) {
    errors::LogError(ctx, "failed to parse key");
    return std::nullopt;
  }
  if (*cert == src.certificate() && *key == src.key()) return false;
  src.set_certificate(std::move(*cert));
  src.set_key(std::move(*key));
  return true;
}

// Each round re-reads the files, swaps in a new pair when they changed, and fetches the staple
// again when stapling is on. The slot is held only within a round, so a dropped ServerContext ends
// the task at the next wake-up or at the cancel from its destructor.
asio::awaitable<void> Maintain(Context ctx, std::weak_ptr<Slot> weak, std::shared_ptr<asio::steady_timer> timer,
                               std::chrono::seconds interval, bool ocsp) {
  for (;;) {
    {
      auto slot = weak.lock();
      if (!slot) co_return;
      const tpb::Certificate& src = slot->source;
      auto changed = ReloadFiles(ctx, slot->source);
      if (!changed) co_return;
      const bool reloaded = *changed;
      if (reloaded) {
        // A pair that does not build keeps the old one in service.
        if (auto kp = BuildKeyPair(ctx, src.certificate(), src.key())) {
          slot->pair.store(std::move(kp));
          // The old staple described the old certificate, so it is cleared until the fetch below.
          slot->ocsp.store(nullptr);
        }
      }
      if (ocsp) {
        // Loaded again, since a reload above may have replaced the pair.
        auto pair = slot->pair.load();
        auto fetched = co_await FetchOcsp(pair);
        if (!fetched) {
          // A failed fetch keeps whatever staple is in service.
          errors::LogWarningInner(ctx, fetched.error(), "ignoring invalid OCSP");
        } else {
          auto current = slot->ocsp.load();
          // Replaced only when the bytes differ.
          if (!current || *current != *fetched) {
            slot->ocsp.store(std::make_shared<const std::string>(std::move(*fetched)));
          }
        }
      }
    }
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled timer ends the task.
    if (ec) co_return;
  }
}

// An issuing CA's files, re-read on its interval: later certificates are
// issued with what they hold then.
asio::awaitable<void> MaintainAuthority(Context ctx, std::weak_ptr<ServerContext> weak, std::size_t index,
                                        std::shared_ptr<asio::steady_timer> timer, std::chrono::seconds interval) {
  for (;;) {
    {
      auto sc = weak.lock();
      if (!sc) co_return;
      // Copied out, edited, then written back under the issuer's lock.
      tpb::Certificate src = sc->issuer->Authority(index);
      auto changed = ReloadFiles(ctx, src);
      if (!changed) co_return;
      if (*changed) sc->issuer->ReplaceAuthority(index, std::move(src));
    }
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

namespace {

int ServerContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs as the server name callback, before a certificate is needed. It picks the pair, attaches it
// and its chain to this SSL, and leaves the OCSP staple in the notes for Staple; a failure ends
// the handshake with unrecognized_name and puts the reason in the notes.
int SelectCertificate(SSL* ssl, int* alert, void*) {
  auto* sc = static_cast<ServerContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerContextIndex()));
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto pair = sc->Select(sni != nullptr ? sni : "");
  if (!pair) {
    if (HandshakeNotes* notes = NotesOf(ssl)) notes->error = std::move(pair.error());
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (HandshakeNotes* notes = NotesOf(ssl)) notes->ocsp_staple = pair->ocsp;
  const KeyPair& kp = *pair->pair;
  // The final 1 replaces whatever was set before, and the library takes its own references, so a
  // reload may swap the KeyPair during the handshake.
  if (SSL_use_cert_and_key(ssl, kp.leaf.get(), kp.key.get(), kp.chain.get(), 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

// Copies the staple into memory from the library's allocator, which OpenSSL then frees; without a
// staple the status request is not acknowledged.
int Staple(SSL* ssl, void*) {
  HandshakeNotes* notes = NotesOf(ssl);
  if (notes == nullptr || !notes->ocsp_staple || notes->ocsp_staple->empty()) return SSL_TLSEXT_ERR_NOACK;
  const std::string& der = *notes->ocsp_staple;
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(der.data(), der.size()));
  if (copy == nullptr) return SSL_TLSEXT_ERR_NOACK;
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(der.size()));
  return SSL_TLSEXT_ERR_OK;
}

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  auto* sc = static_cast<ServerContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerContextIndex()));
  // Our order of preference decides; a client with nothing in common
  // goes on without a protocol rather than being refused.
  const auto* ours = reinterpret_cast<const unsigned char*>(sc->alpn.data());
  for (std::size_t i = 0; i < sc->alpn.size(); i += 1 + ours[i]) {
    std::string_view want(reinterpret_cast<const char*>(ours + i + 1), ours[i]);
    for (unsigned int j = 0; j < inlen; j += 1 + in[j]) {
      // A length byte that runs past the client's list ends the scan of it. Example: ours
      // "h2","http/1.1" against the client's "http/1.1","h2" picks h2.
      if (j + 1 + in[j] > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + j + 1), in[j]) == want) {
        *out = in + j + 1;
        *outlen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Any certificate with the issue usage makes the server mint every certificate, and encipherment
// entries are then ignored. Otherwise each encipherment entry that builds gets a Slot, and entries
// that fail are skipped with a warning. Entries not marked for one-time loading get a reload task
// on the maintenance thread, which holds only a weak reference.
Result<std::shared_ptr<ServerContext>> NewServerContext(const Context& ctx, const tpb::Config& config) {
  auto sc = std::make_shared<ServerContext>();
  auto base = NewBaseContext(ctx, config, true, sc->keylog);
  if (!base) return Fail(std::move(base.error()));
  sc->ssl_ctx = std::move(*base);
  SSL_CTX* c = sc->ssl_ctx.get();
  // Set before any SSL is made, since every server callback reads it.
  SSL_CTX_set_ex_data(c, ServerContextIndex(), sc.get());
  sc->alpn = AlpnWire(AlpnOf(config));
  sc->reject_unknown_sni = config.reject_unknown_sni();

  std::vector<tpb::Certificate> authorities;
  for (const auto& cert : config.certificate()) {
    if (cert.usage() == tpb::Certificate::AUTHORITY_ISSUE) authorities.push_back(cert);
  }
  if (!authorities.empty()) {
    sc->issuer = std::make_unique<Issuer>(ctx, std::move(authorities));
    for (std::size_t i = 0; i < sc->issuer->AuthorityCount(); ++i) {
      const tpb::Certificate ca = sc->issuer->Authority(i);
      if (ca.one_time_loading()) continue;
      // ocspStapling doubles as the reload interval, and zero means an hour: 600 gives a
      // ten-minute cycle.
      auto interval = std::chrono::seconds(ca.ocsp_stapling() != 0 ? ca.ocsp_stapling() : 3600);
      auto timer = std::make_shared<asio::steady_timer>(Maintenance().get_executor());
      sc->timers.push_back(timer);
      task::Spawn(Maintenance().get_executor(),
                  MaintainAuthority(ctx.WithoutCancel(), sc, i, timer, interval), "issuing CA reload");
    }
  } else {
    for (const auto& cert : config.certificate()) {
      if (cert.usage() != tpb::Certificate::ENCIPHERMENT) continue;
      auto kp = BuildKeyPair(ctx, cert.certificate(), cert.key());
      if (!kp) continue;
      auto slot = std::make_shared<Slot>();
      slot->pair.store(std::move(kp));
      slot->source = cert;
      sc->slots.push_back(slot);
      if (cert.one_time_loading()) continue;
      auto interval = std::chrono::seconds(cert.ocsp_stapling() != 0 ? cert.ocsp_stapling() : 3600);
      auto timer = std::make_shared<asio::steady_timer>(Maintenance().get_executor());
      sc->timers.push_back(timer);
      // OCSP is fetched only when ocspStapling is non-zero; otherwise the task only reloads files.
      task::Spawn(Maintenance().get_executor(),
                  Maintain(ctx.WithoutCancel(), slot, timer, interval, cert.ocsp_stapling() != 0),
                  "certificate reload");
    }
  }

  SSL_CTX_set_tlsext_servername_callback(c, SelectCertificate);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_status_cb(c, Staple);
  if (config.enable_session_resumption()) {
    // Sessions are kept in OpenSSL's server-side cache.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  } else {
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    // Both the ticket option and the ticket count are cleared, so neither TLS version issues
    // tickets.
    SSL_CTX_set_num_tickets(c, 0);
  }
  return sc;
}

// Only sets the connection up; the handshake itself is bounded by handshake_timeout. The context
// moves into the connection's owner field.
std::shared_ptr<Conn> Server(const Context& ctx, std::shared_ptr<net::Connection> raw,
                             std::shared_ptr<ServerContext> context,
                             std::chrono::steady_clock::duration handshake_timeout) {
  SSL* ssl = SSL_new(context->ssl_ctx.get());
  SSL_set_accept_state(ssl);
  OpenSSLConnOptions o;
  o.server = true;
  o.owner = std::move(context);
  o.handshake_timeout = handshake_timeout;
  return NewOpenSSLConn(ctx, std::move(raw), ssl, std::move(o));
}

std::size_t IssuedCertificateCount(const ServerContext& context) {
  return context.issuer ? context.issuer->Size() : 0;
}

// Null for absent settings and for a security message of another type.
const tpb::Config* ConfigFromStreamSettings(const StreamSettings& settings) {
  if (!settings) return nullptr;
  return dynamic_cast<const tpb::Config*>(settings->security_settings.get());
}

}  // namespace ze::internet::tls
