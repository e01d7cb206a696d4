// The generated certificates are judged by the openssl command, not by
// this code: a fixture that only agrees with itself would let every TLS
// test pass or fail for the wrong reason.
#include "support/shell.h"
#include "support/tls_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace ze::testing::tls {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> OpensslTool() {
  for (const char* p : {"/usr/bin/openssl", "/bin/openssl", "/usr/local/bin/openssl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return std::nullopt;
}

TEST(TLSFixtures, OpensslVerifiesWhatShouldVerifyAndRefusesTheRestForTheRightReason) {
  const auto openssl = OpensslTool();
  if (!openssl) GTEST_SKIP() << "no openssl command";

  const Chain chain = MakeChain({"example.test", "*.wild.example.test", "127.0.0.1", "::1"});
  const Cert& ca = chain.intermediate;
  const Cert expired = MakeCert({.dns_names = {"example.test"}, .not_before = -48h, .not_after = -1h}, &ca);
  const Cert early = MakeCert({.dns_names = {"example.test"}, .not_before = 1h, .not_after = 48h}, &ca);
  const Cert under_leaf = MakeCert({.common_name = "example.test", .dns_names = {"example.test"}}, &chain.leaf);
  // Each key type as issuer and as subject.
  const Cert ed_root = MakeCert({.common_name = "Ed25519 Root", .is_ca = true, .key = CertSpec::Key::Ed25519});
  const Cert rsa_under_ed = MakeCert({.dns_names = {"example.test"}, .key = CertSpec::Key::Rsa2048}, &ed_root);
  const Cert rsa_root = MakeCert({.common_name = "RSA Root", .is_ca = true, .key = CertSpec::Key::Rsa2048});
  const Cert ed_under_rsa = MakeCert({.dns_names = {"example.test"}, .key = CertSpec::Key::Ed25519}, &rsa_root);

  TempDir dir;
  const std::string ca_file = WriteFile(dir.path(), "ca.pem", ca.cert_pem);
  const std::string ca_and_leaf = WriteFile(dir.path(), "ca-leaf.pem", ca.cert_pem + chain.leaf.cert_pem);

  const struct {
    const char* name;
    const Cert& cert;
    const Cert& root;
    const std::string* untrusted;
    const char* purpose;
    std::string checks;
    const char* refusal;  // null: verifies
  } cases[] = {
      {"hostname", chain.leaf, chain.root, &ca_file, "sslserver", "-verify_hostname example.test", nullptr},
      {"wildcard", chain.leaf, chain.root, &ca_file, "sslserver", "-verify_hostname a.wild.example.test", nullptr},
      {"client use", chain.leaf, chain.root, &ca_file, "sslclient", "", nullptr},
      {"IPv4", chain.leaf, chain.root, &ca_file, "sslserver", "-verify_ip 127.0.0.1", nullptr},
      {"IPv6", chain.leaf, chain.root, &ca_file, "sslserver", "-verify_ip ::1", nullptr},
      {"RSA under Ed25519", rsa_under_ed, ed_root, nullptr, "sslserver", "-verify_hostname example.test", nullptr},
      {"Ed25519 under RSA", ed_under_rsa, rsa_root, nullptr, "sslserver", "-verify_hostname example.test", nullptr},
      {"other hostname", chain.leaf, chain.root, &ca_file, "sslserver", "-verify_hostname other.test",
       "hostname mismatch"},
      {"other IP", chain.leaf, chain.root, &ca_file, "sslserver", "-verify_ip 127.0.0.2", "IP address mismatch"},
      {"no intermediate", chain.leaf, chain.root, nullptr, "sslserver", "", "unable to get local issuer certificate"},
      {"expired", expired, chain.root, &ca_file, "sslserver", "", "certificate has expired"},
      {"not yet valid", early, chain.root, &ca_file, "sslserver", "", "certificate is not yet valid"},
      {"issued by a leaf", under_leaf, chain.root, &ca_and_leaf, "sslserver", "", "invalid CA certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cert = WriteFile(dir.path(), "cert.pem", c.cert.cert_pem);
    const std::string anchor = WriteFile(dir.path(), "anchor.pem", c.root.cert_pem);
    // -x509_strict holds the fixtures to RFC 5280 (key identifiers, critical
    // CA extensions); no default store, so nothing but the anchor is trusted.
    std::string cmd = *openssl + " verify -x509_strict -no-CApath -no-CAstore -CAfile " + anchor;
    if (c.untrusted) cmd += " -untrusted " + *c.untrusted;
    cmd += std::string(" -purpose ") + c.purpose + " " + c.checks + " " + cert;
    const ShellResult r = RunShell(cmd);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.ok) << cmd << "\n" << r.output;
    } else {
      EXPECT_FALSE(r.ok) << cmd << "\n" << r.output;
      EXPECT_NE(r.output.find(c.refusal), std::string::npos) << cmd << "\n" << r.output;
    }
  }
}

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

TEST(TLSFixtures, PemDerKeyAndFingerprintDescribeOneCertificate) {
  for (auto key : {CertSpec::Key::EcP256, CertSpec::Key::Rsa2048, CertSpec::Key::Ed25519}) {
    SCOPED_TRACE(static_cast<int>(key));
    const Cert c = MakeCert({.common_name = "one", .key = key, .ocsp_url = "http://127.0.0.1:1/ocsp"});

    std::unique_ptr<BIO, Deleter<BIO_free>> in(BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size())));
    std::unique_ptr<X509, Deleter<X509_free>> x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(x);
    std::string der(static_cast<std::size_t>(i2d_X509(x.get(), nullptr)), '\0');
    auto out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x.get(), &out);
    EXPECT_EQ(der, c.der);

    // The server side loads key_pem as PKCS#8 and pairs it with this certificate.
    EXPECT_TRUE(c.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    std::unique_ptr<BIO, Deleter<BIO_free>> kin(BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size())));
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> k(PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(k);
    EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    ASSERT_EQ(X509_digest(x.get(), EVP_sha256(), md, &md_len), 1);
    EXPECT_EQ(c.Sha256(), std::string(reinterpret_cast<char*>(md), md_len));
    std::string hex;
    for (unsigned int i = 0; i < md_len; ++i) hex += fmt::format("{:02x}", md[i]);
    EXPECT_EQ(c.Sha256Hex(), hex);

    // Positive and all 16 bytes long, as certificate pinning and CRLs
    // compare serials byte for byte.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
    EXPECT_EQ(ASN1_STRING_length(serial), 16);

    std::unique_ptr<STACK_OF(OPENSSL_STRING), Deleter<X509_email_free>> ocsp(X509_get1_ocsp(x.get()));
    ASSERT_EQ(sk_OPENSSL_STRING_num(ocsp.get()), 1);
    EXPECT_STREQ(sk_OPENSSL_STRING_value(ocsp.get(), 0), "http://127.0.0.1:1/ocsp");
  }
  // Fresh key and serial every time: two tests never share a fingerprint.
  EXPECT_NE(MakeCert({.common_name = "one"}).Sha256(), MakeCert({.common_name = "one"}).Sha256());
}

TEST(TLSFixtures, BadInputThrowsWithTheReason) {
  try {
    MakeCert({.ip_addresses = {"10.0.0.300"}});
    ADD_FAILURE() << "made a certificate for an impossible address";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("10.0.0.300"), std::string::npos) << e.what();
  }
  Cert broken;
  broken.der = "not DER";
  EXPECT_THROW(MakeCert({.common_name = "x"}, &broken), std::runtime_error);
}

}  // namespace
}  // namespace ze::testing::tls
