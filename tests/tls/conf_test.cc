/*
 * Checks how TLS settings written as JSON become the TLS protobuf config. BuildTLS decodes the
 * text with DecodeText, calls TLSConfig::Build, and passes either error on. ErrorOf reduces the
 * outcome to "built" or the error text, so tables of cases can compare strings. ClockAt fixes the
 * time seen by the allowInsecure rule while the object lives, letting a test place itself before
 * or after the cut-off. The tests cover field mapping, certificates from files and inline lines,
 * exact error messages, and the date-bound allowInsecure flag.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transport/internet/tls/config.h"
#include "zirn/transport/internet/tls/config.pb.h"

namespace ze::conf {
namespace {

namespace tpb = ::zirn::transport::internet::tls;

Result<tpb::Config> BuildTLS(const std::string& json) {
  TLSConfig c;
  if (auto st = DecodeText(json, c); !st) return Fail(std::move(st.error()));
  auto built = c.Build();
  if (!built) return Fail(std::move(built.error()));
  return static_cast<const tpb::Config&>(**built);
}

std::string ErrorOf(const std::string& json) {
  auto r = BuildTLS(json);
  return r ? std::string("built") : r.error().String();
}

// The clock of the "allowInsecure" rule, for one test.
class ClockAt {
 public:
  // at_ is static because the captureless lambda given to SetTLSClockForTest can read a static but
  // not a member. A second live ClockAt would overwrite the first one's time, and whichever
  // destructor runs first clears the hook.
  explicit ClockAt(std::chrono::system_clock::time_point t) {
    at_ = t;
    SetTLSClockForTest([] { return at_; });
  }
  // Clears the hook on scope exit, so the fixed time only applies inside this object's scope.
  ~ClockAt() { SetTLSClockForTest(nullptr); }

 private:
  static inline std::chrono::system_clock::time_point at_;
};

TEST(TLSSettings, KeysBecomeFields) {
  // One object sets every plain key. The checks show fingerprint lower-cased, pinned hashes
  // stripped of spaces, colons and empty comma entries, names trimmed with empty entries dropped,
  // and echServerKeys turned into raw bytes.
  auto c = BuildTLS(R"({"serverName": "example.com", "alpn": ["h2"], "enableSessionResumption": true,
      "disableSystemRoot": true, "minVersion": "1.2", "maxVersion": "1.3",
      "cipherSuites": "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256", "fingerprint": "HelloChrome_120",
      "rejectUnknownSni": true, "curvePreferences": ["X25519", "CurveP256"], "masterKeyLog": "/tmp/k",
      "pinnedPeerCertSha256": " AB:cd:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd ,,",
      "verifyPeerCertByName": " a.example.com, ,b.example.com ", "echConfigList": "udp://1.1.1.1",
      "echForceQuery": "half", "echServerKeys": "AAEC", "echSockopt": {"mark": 7}})");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->server_name(), "example.com");
  ASSERT_EQ(c->next_protocol_size(), 1);
  EXPECT_EQ(c->next_protocol(0), "h2");
  EXPECT_TRUE(c->enable_session_resumption());
  EXPECT_TRUE(c->disable_system_root());
  EXPECT_EQ(c->min_version(), "1.2");
  EXPECT_EQ(c->max_version(), "1.3");
  EXPECT_EQ(c->cipher_suites(), "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(c->fingerprint(), "hellochrome_120");
  EXPECT_TRUE(c->reject_unknown_sni());
  ASSERT_EQ(c->curve_preferences_size(), 2);
  EXPECT_EQ(c->curve_preferences(1), "CurveP256");
  EXPECT_EQ(c->master_key_log(), "/tmp/k");
  ASSERT_EQ(c->pinned_peer_cert_sha256_size(), 1);
  // 64 hex digits give 32 bytes, and the first byte comes from "AB" whatever its letter case.
  EXPECT_EQ(c->pinned_peer_cert_sha256(0).size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(c->pinned_peer_cert_sha256(0)[0]), 0xab);
  ASSERT_EQ(c->verify_peer_cert_by_name_size(), 2);
  EXPECT_EQ(c->verify_peer_cert_by_name(0), "a.example.com");
  EXPECT_EQ(c->verify_peer_cert_by_name(1), "b.example.com");
  EXPECT_EQ(c->ech_config_list(), "udp://1.1.1.1");
  EXPECT_EQ(c->ech_force_query(), "half");
  EXPECT_EQ(c->ech_server_keys(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(c->ech_socket_settings().mark(), 7);
  EXPECT_FALSE(c->allow_insecure());

  // Nothing set: nothing chosen here (the defaults are the layer's).
  auto empty = BuildTLS("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->next_protocol_size(), 0);
  EXPECT_EQ(empty->fingerprint(), "");
}

TEST(TLSSettings, Certificates) {
  testing::TempDir dir;
  const std::string cert_file = dir.File("c.pem"), key_file = dir.File("k.pem");
  std::ofstream(cert_file) << "CERT FROM FILE";
  std::ofstream(key_file) << "KEY FROM FILE";
  // The four entries cover key and certificate files, inline lines, a verify-only root without a
  // key, and a file with oneTimeLoading true and the usage "other".
  auto c = BuildTLS(R"({"certificates": [
      {"certificateFile": ")" + cert_file + R"(", "keyFile": ")" + key_file +
                    R"(", "ocspStapling": 60, "oneTimeLoading": false},
      {"certificate": ["line 1", "line 2"], "key": ["k1", "k2"], "usage": "issue", "buildChain": true},
      {"certificate": ["ca"], "usage": "verify"},
      {"certificateFile": ")" + cert_file + R"(", "oneTimeLoading": true, "usage": "other"}]})");
  ASSERT_TRUE(c) << c.error().String();
  ASSERT_EQ(c->certificate_size(), 4);
  const auto& f = c->certificate(0);
  EXPECT_EQ(f.certificate(), "CERT FROM FILE");
  EXPECT_EQ(f.key(), "KEY FROM FILE");
  EXPECT_EQ(f.certificate_path(), cert_file);
  EXPECT_EQ(f.key_path(), key_file);
  EXPECT_EQ(f.ocsp_stapling(), 60u);
  EXPECT_FALSE(f.one_time_loading());
  // With no usage given, ENCIPHERMENT is chosen, and entry 3 shows that "other" maps to it as
  // well.
  EXPECT_EQ(f.usage(), tpb::Certificate::ENCIPHERMENT);
  const auto& inl = c->certificate(1);
  EXPECT_EQ(inl.certificate(), "line 1\nline 2");
  EXPECT_EQ(inl.key(), "k1\nk2");
  EXPECT_EQ(inl.usage(), tpb::Certificate::AUTHORITY_ISSUE);
  EXPECT_TRUE(inl.build_chain());
  // Inline content has nothing to reload.
  EXPECT_TRUE(inl.one_time_loading());
  EXPECT_EQ(c->certificate(2).usage(), tpb::Certificate::AUTHORITY_VERIFY);
  EXPECT_EQ(c->certificate(2).key(), "");
  EXPECT_TRUE(c->certificate(3).one_time_loading());
  EXPECT_EQ(c->certificate(3).usage(), tpb::Certificate::ENCIPHERMENT);
}

TEST(TLSSettings, Errors) {
  testing::TempDir dir;
  const std::string missing = dir.File("missing.pem");
  // Each case pairs a bad input with its exact error chain, where " > " separates an outer message
  // from its cause.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"certificates": [{}]})",
       "infra/conf: failed to parse certificate > infra/conf: both file and bytes are empty."},
      {R"({"certificates": [{"certificateFile": ")" + missing + R"("}]})",
       "infra/conf: failed to parse certificate > infra/conf: failed to read file: " + missing},
      {R"({"certificates": [{"certificate": ["c"], "keyFile": ")" + missing + R"("}]})",
       "infra/conf: failed to parse key > infra/conf: failed to read file: " + missing},
      {R"({"alpn": ["h2", "FromMitm"]})",
       R"(infra/conf: only one element is allowed in "alpn" when using "fromMitm" in it)"},
      {R"({"fingerprint": "HelloNobody"})", R"(infra/conf: unknown "fingerprint": hellonobody)"},
      {R"({"pinnedPeerCertSha256": "abcd"})", "infra/conf: incorrect pinnedPeerCertSha256 length: abcd"},
      {R"({"pinnedPeerCertSha256": "zz"})", "common/text: invalid hex byte: z"},
      {R"({"pinnedPeerCertSha256": "abc"})", "common/text: odd length hex string"},
      {R"({"verifyPeerCertInNames": []})",
       R"(infra/conf: The feature "verifyPeerCertInNames" has been removed and migrated to "verifyPeerCertByName". )"
       "Please update your config(s) according to release note and documentation."},
      {R"({"echServerKeys": "!!"})", "infra/conf: invalid ECH Config !!"},
      {R"({"echForceQuery": "some"})", R"(infra/conf: invalid "echForceQuery": some)"},
      {R"({"echSockopt": {"domainStrategy": "bogus"}})",
       "infra/conf: Failed to build ech sockopt. > infra/conf: unsupported domain strategy: bogus"},
  };
  // A failing comparison prints the JSON, so the report names which input broke.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.json), c.error) << c.json;
  // Every fingerprint table and the plain client are known.
  for (const char* name : {"", "unsafe", "chrome", "Random", "hellofirefox_99", "helloqq_11_1", "hellonative",
                           "hellochrome_120_pq", "helloandroid_11_okhttp"}) {
    // Each name must build, including the empty one and mixed-case spellings.
    EXPECT_EQ(ErrorOf(std::string(R"({"fingerprint": ")") + name + R"("})"), "built") << name;
  }
}

TEST(TLSSettings, AllowInsecureUntilItsLastDay) {
  // The flag is accepted one second before kAllowInsecureEnd and refused from that instant on.
  const auto end = std::chrono::system_clock::time_point(kAllowInsecureEnd);
  {
    ClockAt before(end - std::chrono::seconds(1));
    // The capture is created before BuildTLS so the removal warning lands in it.
    testing::LogCapture log;
    auto c = BuildTLS(R"({"allowInsecure": true})");
    ASSERT_TRUE(c) << c.error().String();
    EXPECT_TRUE(c->allow_insecure());
    EXPECT_TRUE(log.Contains("\"allowInsecure\" will be removed automatically after 2026-06-01"));
  }
  // Checks both the exact end and 200 days past it, and both give the removal message.
  for (auto at : {end, end + std::chrono::hours(24 * 200)}) {
    ClockAt after(at);
    EXPECT_EQ(ErrorOf(R"({"allowInsecure": true})"),
              R"(infra/conf: The feature "allowInsecure" has been removed and migrated to "pinnedPeerCertSha256". )"
              "Please update your config(s) according to release note and documentation.");
  }
  // Off is off, whatever the date.
  ClockAt after(end);
  auto off = BuildTLS(R"({"allowInsecure": false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->allow_insecure());
}

}  // namespace
}  // namespace ze::conf
