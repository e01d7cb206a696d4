// X.509 certificates made when a test runs: checked-in ones expire and then
// every TLS test fails at once for no fault of the code.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ze::testing::tls {

struct Cert {
  std::string cert_pem;  // this certificate only
  std::string key_pem;   // PKCS#8 ("BEGIN PRIVATE KEY"), unencrypted
  std::string der;       // the certificate

  std::string Sha256() const;     // 32 raw bytes, of der
  std::string Sha256Hex() const;  // lower-case
};

struct CertSpec {
  enum class Key { EcP256, Rsa2048, Ed25519 };

  std::string common_name{};                // empty: an empty subject, and a critical subjectAltName
  std::vector<std::string> dns_names{};     // subjectAltName DNS entries, "*.example.test" allowed
  std::vector<std::string> ip_addresses{};  // subjectAltName IP entries, IPv4 or IPv6 text
  // A CA gets basicConstraints CA:TRUE and keyUsage keyCertSign, cRLSign
  // (both critical). Anything else is a leaf: CA:FALSE, digitalSignature
  // (and keyEncipherment for RSA), extendedKeyUsage serverAuth, clientAuth.
  bool is_ca = false;
  // Both relative to now on the system clock; a negative not_after gives an
  // expired certificate, a positive not_before one not valid yet.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  Key key = Key::EcP256;
  std::string ocsp_url{};  // when set: Authority Information Access, OCSP
};

// Signs with issuer's key (SHA-256, or plain Ed25519), self-signed when
// issuer is null. Each call makes a fresh key and a random 16-byte serial.
// Throws std::runtime_error carrying OpenSSL's error text.
Cert MakeCert(const CertSpec& spec, const Cert* issuer = nullptr);

// Writes text to dir/name and returns the path; throws when it cannot.
std::string WriteFile(const std::filesystem::path& dir, const std::string& name, const std::string& text);

// root CA -> intermediate CA -> leaf, EC P-256 throughout.
struct Chain {
  Cert root, intermediate, leaf;
  // What a server presents: leaf, then intermediate (the root stays with
  // the client as its trust anchor).
  std::string LeafChainPem() const;
};

// Names that parse as IPv4 or IPv6 addresses go to the leaf's IP entries,
// the rest to its DNS entries; the first name is also the leaf's CN.
Chain MakeChain(const std::vector<std::string>& leaf_names);

// A PEM text as the JSON list of its lines that "certificate" and "key"
// take in TLS settings.
std::string PemJSONLines(const std::string& pem);

}  // namespace ze::testing::tls
