/*
 * Generates X.509 certificates and keys in memory with OpenSSL and returns them as PEM and DER
 * text. MakeCert builds one certificate in order: a fresh key, a random serial, subject and issuer
 * names, validity relative to now, the extensions from CertSpec, and a signature by the issuer's
 * key or its own. An issuer is passed as a Cert and parsed back from its DER and key PEM, so a
 * chain is built by feeding each result into the next call; MakeChain does this for root,
 * intermediate and leaf. Every OpenSSL step goes through Check, which throws std::runtime_error
 * through Fail, and OpenSSL objects sit in Owned unique_ptrs so that a throw still frees them.
 */
#include "support/tls_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace ze::testing::tls {
namespace {

// Lets each OpenSSL free function serve as a unique_ptr deleter through a template argument.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free>;
using Asn1String = Owned<ASN1_STRING, ASN1_STRING_free>;
using GeneralName = Owned<GENERAL_NAME, GENERAL_NAME_free>;

// Takes the whole error queue, so that a failure leaves nothing behind for
// the next OpenSSL call in the same thread to trip over.
[[noreturn]] void Fail(const std::string& what) {
  std::string text = "test certificate: " + what;
  char buf[256];
  // Drains every queued error, appending each one's text after ": ".
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

// Passes a non-null pointer through; null means the OpenSSL call failed.
template <class T>
T* Check(T* p, const std::string& what) {
  if (p == nullptr) Fail(what);
  return p;
}

// OpenSSL status calls report success as a positive value, so 0 and negatives both fail.
void Check(int ok, const std::string& what) {
  if (ok <= 0) Fail(what);
}

Key NewKey(CertSpec::Key type) {
  EVP_PKEY* k = nullptr;
  // Any enum value not handled leaves k null, and Check then throws.
  switch (type) {
    case CertSpec::Key::EcP256:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case CertSpec::Key::Rsa2048:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case CertSpec::Key::Ed25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  return Key(Check(k, "key generation"));
}

Asn1String Ia5(const std::string& text) {
  Asn1String s(Check(ASN1_IA5STRING_new(), "IA5String"));
  Check(ASN1_STRING_set(s.get(), text.data(), static_cast<int>(text.size())), "IA5String");
  return s;
}

// GENERAL_NAME_set0_value takes ownership of the string, hence the release.
GeneralName Name(int type, Asn1String value) {
  GeneralName gn(Check(GENERAL_NAME_new(), "GeneralName"));
  GENERAL_NAME_set0_value(gn.get(), type, value.release());
  return gn;
}

void Push(GENERAL_NAMES* names, GeneralName gn) {
  if (sk_GENERAL_NAME_push(names, gn.get()) <= 0) Fail("subjectAltName");
  // Released only after the push succeeded; if it fails, gn still owns and frees the name.
  gn.release();
}

void AddExt(X509* x, int nid, void* value, bool critical) {
  // X509_add1_ext_i2d encodes value into the certificate; the caller keeps and frees its own
  // structure. The error text is the extension's short name.
  Check(X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT), OBJ_nid2sn(nid));
}

void AddSubjectAltName(X509* x, const CertSpec& spec) {
  // With no names at all, no subjectAltName extension is added.
  if (spec.dns_names.empty() && spec.ip_addresses.empty()) return;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(Check(GENERAL_NAMES_new(), "subjectAltName"));
  for (const auto& dns : spec.dns_names) Push(names.get(), Name(GEN_DNS, Ia5(dns)));
  for (const auto& ip : spec.ip_addresses) {
    // a2i_IPADDRESS gives 4 octets for IPv4 and 16 for IPv6, or null for text it cannot parse.
    Asn1String octets(a2i_IPADDRESS(ip.c_str()));
    if (!octets) Fail("not an IP address: " + ip);
    Push(names.get(), Name(GEN_IPADD, std::move(octets)));
  }
  // With an empty subject the names are all there is to identify the
  // holder, and then they must be critical.
  AddExt(x, NID_subject_alt_name, names.get(), spec.common_name.empty());
}

void AddUsage(X509* x, const CertSpec& spec) {
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(Check(BASIC_CONSTRAINTS_new(), "basicConstraints"));
  // 0xff is DER's encoding of TRUE for the CA flag.
  bc->ca = spec.is_ca ? 0xff : 0;
  AddExt(x, NID_basic_constraints, bc.get(), true);

  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(Check(ASN1_BIT_STRING_new(), "keyUsage"));
  auto set = [&](int bit) { Check(ASN1_BIT_STRING_set_bit(ku.get(), bit, 1), "keyUsage"); };
  if (spec.is_ca) {
    set(5);  // keyCertSign
    set(6);  // cRLSign
  } else {
    set(0);  // digitalSignature
    // TLS 1.2 RSA key transport; strict peers refuse the key for it
    // without this bit.
    if (spec.key == CertSpec::Key::Rsa2048) set(2);  // keyEncipherment
  }
  AddExt(x, NID_key_usage, ku.get(), true);

  // A CA gets no extendedKeyUsage.
  if (spec.is_ca) return;
  // clientAuth as well, so that one leaf serves mutual-TLS tests too.
  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(Check(EXTENDED_KEY_USAGE_new(), "extendedKeyUsage"));
  for (int nid : {NID_server_auth, NID_client_auth}) {
    if (sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid)) <= 0) Fail("extendedKeyUsage");
  }
  // Marked non-critical, unlike basicConstraints and keyUsage above.
  AddExt(x, NID_ext_key_usage, eku.get(), false);
}

void AddOcsp(X509* x, const std::string& url) {
  // With no URL, no Authority Information Access extension is added.
  if (url.empty()) return;
  Owned<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free> aia(
      Check(AUTHORITY_INFO_ACCESS_new(), "authorityInfoAccess"));
  Owned<ACCESS_DESCRIPTION, ACCESS_DESCRIPTION_free> ad(Check(ACCESS_DESCRIPTION_new(), "authorityInfoAccess"));
  ad->method = OBJ_nid2obj(NID_ad_OCSP);
  GENERAL_NAME_set0_value(ad->location, GEN_URI, Ia5(url).release());
  if (sk_ACCESS_DESCRIPTION_push(aia.get(), ad.get()) <= 0) Fail("authorityInfoAccess");
  // Released only after the stack took the entry, so aia frees it from here on.
  ad.release();
  AddExt(x, NID_info_access, aia.get(), false);
}

// The identifiers let OpenSSL pick the issuer among several with the same
// name without trying each signature. The subject's is the SHA-1 of its
// public key (RFC 5280 method 1); the authority's is the issuer's.
void AddKeyIds(X509* x, X509* issuer) {
  // SHA-1 gives 20 bytes, so len ends at 20.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(X509_pubkey_digest(x, EVP_sha1(), md, &len), "subjectKeyIdentifier");
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> skid(Check(ASN1_OCTET_STRING_new(), "subjectKeyIdentifier"));
  Check(ASN1_OCTET_STRING_set(skid.get(), md, static_cast<int>(len)), "subjectKeyIdentifier");
  AddExt(x, NID_subject_key_identifier, skid.get(), false);

  // A self-signed certificate (no issuer) names its own key as the authority. An issuer without a
  // subjectKeyIdentifier leaves out authorityKeyIdentifier altogether.
  const ASN1_OCTET_STRING* issuer_id = issuer ? X509_get0_subject_key_id(issuer) : skid.get();
  if (issuer_id == nullptr) return;
  Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> akid(Check(AUTHORITY_KEYID_new(), "authorityKeyIdentifier"));
  // Duplicated because akid frees its keyid along with itself.
  akid->keyid = Check(ASN1_OCTET_STRING_dup(issuer_id), "authorityKeyIdentifier");
  AddExt(x, NID_authority_key_identifier, akid.get(), false);
}

// Copies the memory BIO's contents; the BIO keeps ownership of its buffer.
std::string MemText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Bio MemBio() { return Bio(Check(BIO_new(BIO_s_mem()), "BIO")); }

}  // namespace

// SHA-256 of der, as 32 raw bytes.
std::string Cert::Sha256() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr), "SHA-256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Each byte becomes two digits, high nibble first: 0xA3 gives "a3", so 32 bytes give 64
// characters.
std::string Cert::Sha256Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Sha256()) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

Cert MakeCert(const CertSpec& spec, const Cert* issuer) {
  X509Ptr issuer_cert;
  Key issuer_key;
  if (issuer != nullptr) {
    // The issuer is rebuilt from its DER and its key PEM; that key PEM is unencrypted, hence the
    // null password arguments.
    auto p = reinterpret_cast<const unsigned char*>(issuer->der.data());
    issuer_cert.reset(Check(d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size())), "issuer certificate"));
    Bio in(Check(BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size())), "BIO"));
    issuer_key.reset(Check(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), "issuer key"));
  }

  Key key = NewKey(spec.key);
  X509Ptr x(Check(X509_new(), "X509_new"));
  Check(X509_set_version(x.get(), X509_VERSION_3), "version");

  // 16 random bytes, the top bit clear so that the number is positive and
  // the next one set so that it keeps all 16 bytes in DER.
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof(serial)), "serial");
  // Example: a first byte of 0xFF becomes 0x7F and 0x00 becomes 0x40, so the first byte always
  // lies in 0x40..0x7F.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);
  Check(ASN1_STRING_set(X509_get_serialNumber(x.get()), serial, sizeof(serial)), "serial");

  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!spec.common_name.empty()) {
    Check(X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(spec.common_name.data()),
                                     static_cast<int>(spec.common_name.size()), -1, 0),
          "common name");
  }
  // A self-signed certificate uses its own subject as the issuer name.
  Check(X509_set_issuer_name(x.get(), issuer_cert ? X509_get_subject_name(issuer_cert.get()) : subject), "issuer");

  std::time_t now = std::time(nullptr);
  // Offsets count from the same now for both bounds; with the defaults, notBefore is now minus
  // 3600 seconds and notAfter is now plus 86400.
  Check(X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, static_cast<long>(spec.not_before.count()), &now),
        "notBefore");
  Check(X509_time_adj_ex(X509_getm_notAfter(x.get()), 0, static_cast<long>(spec.not_after.count()), &now), "notAfter");
  Check(X509_set_pubkey(x.get(), key.get()), "public key");

  // The extensions are added before signing, since the signature covers them.
  AddUsage(x.get(), spec);
  AddSubjectAltName(x.get(), spec);
  AddOcsp(x.get(), spec.ocsp_url);
  AddKeyIds(x.get(), issuer_cert.get());

  // With no issuer the new key signs its own certificate.
  EVP_PKEY* signer = issuer_key ? issuer_key.get() : key.get();
  // Ed25519 hashes inside the signature: it takes no separate digest.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  Check(X509_sign(x.get(), signer, md), "signature");

  Cert out;
  Bio pem = MemBio();
  Check(PEM_write_bio_X509(pem.get(), x.get()), "certificate PEM");
  out.cert_pem = MemText(pem.get());
  Bio key_pem = MemBio();
  Check(PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
  out.key_pem = MemText(key_pem.get());
  // The first call, with a null output, only measures the size; the second writes into der and
  // advances p.
  int n = i2d_X509(x.get(), nullptr);
  Check(n, "certificate DER");
  out.der.resize(static_cast<std::size_t>(n));
  auto p = reinterpret_cast<unsigned char*>(out.der.data());
  Check(i2d_X509(x.get(), &p), "certificate DER");
  return out;
}

std::string WriteFile(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  auto path = dir / name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // The stream is checked after close, so a failed flush also counts as a failed write.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

std::string Chain::LeafChainPem() const { return leaf.cert_pem + intermediate.cert_pem; }

Chain MakeChain(const std::vector<std::string>& leaf_names) {
  CertSpec leaf;
  for (const auto& name : leaf_names) {
    // Sized for an IPv6 address, which also fits an IPv4 one.
    unsigned char buf[sizeof(in6_addr)];
    bool ip = ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
    (ip ? leaf.ip_addresses : leaf.dns_names).push_back(name);
  }
  leaf.common_name = leaf_names.empty() ? "Zirn Test Leaf" : leaf_names.front();

  Chain c;
  // Fields left out of the initializer keep CertSpec's defaults: EC P-256 and a one-hour-back to
  // one-day-ahead validity.
  c.root = MakeCert({.common_name = "Zirn Test Root CA", .is_ca = true});
  c.intermediate = MakeCert({.common_name = "Zirn Test Intermediate CA", .is_ca = true}, &c.root);
  c.leaf = MakeCert(leaf, &c.intermediate);
  return c;
}

// Example: "A\nB\n" gives ["A","B"]. Empty lines are skipped, a last line without a newline is
// still taken, and lines go in verbatim.
std::string PemJSONLines(const std::string& pem) {
  std::string out = "[";
  std::size_t start = 0;
  while (start < pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Checks size past the opening "[" so that a comma goes before every entry but the first.
    if (out.size() > 1) out += ",";
    out += "\"" + line + "\"";
  }
  return out + "]";
}

}  // namespace ze::testing::tls
