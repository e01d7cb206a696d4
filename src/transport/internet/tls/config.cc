/*
 * Turns the JSON "tlsSettings" record into a tls Config message and checks each field on the way.
 * Certificates are read from plain files or joined from inline lines, while ALPN, fingerprint,
 * pins and ECH settings are validated and removed options are refused. The first failing check
 * ends Build with an error and no partial message. A mutex-guarded clock hook lets tests move the
 * time that the allowInsecure cutoff and minted certificates read.
 */
#include "transport/internet/tls/config.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "common/context/context.h"
#include "common/text/encoding.h"
#include "common/text/text.h"
#include "infra/conf/handlers.h"
#include "transport/internet/tls/fingerprint.h"
#include "zirn/transport/internet/tls/config.pb.h"

namespace ze::conf {

namespace tpb = ::zirn::transport::internet::tls;

namespace {

// Guards g_now, which tests may swap while other threads read the clock.
std::mutex g_clock_mu;
SystemNow g_now = nullptr;


// Inline PEM arrives as a list of lines, which are rejoined with newlines and no trailing one:
// {"a","b"} gives "a\nb".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The trimmed, non-empty items of a ","-separated list.
std::vector<std::string> SplitList(std::string_view text) {
  // Example: " a, ,b ," gives {"a","b"}; an empty text gives nothing.
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = ze::text::TrimSpace(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    // The last item has no comma after it, so the loop ends once it has been taken.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A file wins over inline content when both are given, and its path is recorded so that the reload
// task can read it again.
Result<tpb::Certificate> BuildCertificate(const TLSCertConfig& c) {
  tpb::Certificate out;
  if (!c.cert_file.empty()) {
    auto bytes = ReadPlainFile(c.cert_file);
    if (!bytes) return Fail(errors::New("failed to parse certificate").Base(std::move(bytes.error())));
    out.set_certificate(std::move(*bytes));
    out.set_certificate_path(c.cert_file);
  } else if (!c.cert_str.empty()) {
    out.set_certificate(JoinLines(c.cert_str));
  } else {
    // A certificate is required; a missing key is not an error, and the entry is then built
    // without one.
    return Fail(errors::New("failed to parse certificate").Base(errors::New("both file and bytes are empty.")));
  }
  if (!c.key_file.empty()) {
    auto bytes = ReadPlainFile(c.key_file);
    if (!bytes) return Fail(errors::New("failed to parse key").Base(std::move(bytes.error())));
    out.set_key(std::move(*bytes));
    out.set_key_path(c.key_file);
  } else if (!c.key_str.empty()) {
    out.set_key(JoinLines(c.key_str));
  }
  // Any usage text other than "issue" or "verify", the empty one included, means encipherment.
  if (c.usage == "issue") {
    out.set_usage(tpb::Certificate::AUTHORITY_ISSUE);
  } else if (c.usage == "verify") {
    out.set_usage(tpb::Certificate::AUTHORITY_VERIFY);
  } else {
    out.set_usage(tpb::Certificate::ENCIPHERMENT);
  }
  out.set_ocsp_stapling(c.ocsp_stapling);
  out.set_build_chain(c.build_chain);
  // Inline content has no file to reload.
  const bool from_file = !c.cert_file.empty() || !c.key_file.empty();
  // Example: an inline certificate and key with oneTimeLoading false still builds with
  // one_time_loading true, so the server starts no reload task for it.
  out.set_one_time_loading(from_file ? c.one_time_loading : true);
  return out;
}

}  // namespace

// Certificates and keys come from plain files only: the sources a
// configuration document may come from (URLs, standard input) are no
// place for a private key.
Result<std::string> ReadPlainFile(const std::string& path) {
  // Opened in binary mode so the bytes reach the PEM parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::New("failed to read file: ", path));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lock is held while the hook runs, so a hook must not itself call TLSNow or
// SetTLSClockForTest.
std::chrono::system_clock::time_point TLSNow() {
  std::lock_guard lock(g_clock_mu);
  return g_now != nullptr ? g_now() : std::chrono::system_clock::now();
}

void SetTLSClockForTest(SystemNow now) {
  std::lock_guard lock(g_clock_mu);
  g_now = now;
}

Status TLSCertConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<TLSCertConfig> kFields[] = {
      Bind<&TLSCertConfig::cert_file>("certificateFile"),
      Bind<&TLSCertConfig::cert_str>("certificate"),
      Bind<&TLSCertConfig::key_file>("keyFile"),
      Bind<&TLSCertConfig::key_str>("key"),
      Bind<&TLSCertConfig::usage>("usage"),
      Bind<&TLSCertConfig::ocsp_stapling>("ocspStapling"),
      Bind<&TLSCertConfig::one_time_loading>("oneTimeLoading"),
      Bind<&TLSCertConfig::build_chain>("buildChain"),
  };
  return DecodeRecord(*this, v, kFields);
}

Status TLSConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<TLSConfig> kFields[] = {
      Bind<&TLSConfig::certs>("certificates"),
      Bind<&TLSConfig::server_name>("serverName"),
      Bind<&TLSConfig::alpn>("alpn"),
      Bind<&TLSConfig::enable_session_resumption>("enableSessionResumption"),
      Bind<&TLSConfig::disable_system_root>("disableSystemRoot"),
      Bind<&TLSConfig::min_version>("minVersion"),
      Bind<&TLSConfig::max_version>("maxVersion"),
      Bind<&TLSConfig::cipher_suites>("cipherSuites"),
      Bind<&TLSConfig::fingerprint>("fingerprint"),
      Bind<&TLSConfig::reject_unknown_sni>("rejectUnknownSni"),
      Bind<&TLSConfig::curve_preferences>("curvePreferences"),
      Bind<&TLSConfig::master_key_log>("masterKeyLog"),
      Bind<&TLSConfig::allow_insecure>("allowInsecure"),
      Bind<&TLSConfig::pinned_peer_cert_sha256>("pinnedPeerCertSha256"),
      Bind<&TLSConfig::verify_peer_cert_by_name>("verifyPeerCertByName"),
      Bind<&TLSConfig::verify_peer_cert_in_names>("verifyPeerCertInNames"),
      Bind<&TLSConfig::ech_server_keys>("echServerKeys"),
      Bind<&TLSConfig::ech_config_list>("echConfigList"),
      Bind<&TLSConfig::ech_force_query>("echForceQuery"),
      Bind<&TLSConfig::ech_sockopt>("echSockopt"),
  };
  return DecodeRecord(*this, v, kFields);
}

// Each check runs in field order, and the first failure returns at once with nothing built.
Result<std::unique_ptr<google::protobuf::Message>> TLSConfig::Build() const {
  auto config = std::make_unique<tpb::Config>();
  for (const auto& c : certs) {
    auto built = BuildCertificate(c);
    if (!built) return Fail(std::move(built.error()));
    *config->add_certificate() = std::move(*built);
  }
  // "fromMitm" here is kept as text; the dialer takes the name from the proxied session for each
  // connection.
  config->set_server_name(server_name);

  // "fromMitm" in alpn takes the whole list from the proxied session, so it may not share the list
  // with other entries; the match ignores case, and a single entry skips the check.
  if (alpn.size() > 1) {
    for (const auto& p : alpn) {
      if (text::EqualFold(p, "fromMitm")) {
        return Fail(errors::New("only one element is allowed in \"alpn\" when using \"fromMitm\" in it"));
      }
    }
  }
  for (const auto& p : alpn) config->add_next_protocol(p);

  config->set_enable_session_resumption(enable_session_resumption);
  config->set_disable_system_root(disable_system_root);
  // Versions and suite names are stored as text and only read when the OpenSSL context is built,
  // where unknown values are ignored.
  config->set_min_version(min_version);
  config->set_max_version(max_version);
  config->set_cipher_suites(cipher_suites);

  // Lower-cased before the check, so "Chrome" and "chrome" are stored alike; "unsafe" is accepted
  // without being a known fingerprint.
  const std::string fp = text::ToLower(fingerprint);
  if (!fp.empty() && fp != "unsafe" && !internet::tls::IsKnownFingerprint(fp)) {
    return Fail(errors::New("unknown \"fingerprint\": ", fp));
  }
  config->set_fingerprint(fp);

  config->set_reject_unknown_sni(reject_unknown_sni);
  // Curve names are not checked here; unknown ones are skipped with a warning when the context is
  // built.
  for (const auto& c : curve_preferences) config->add_curve_preferences(c);
  // A file path; empty or "none" turns the key log off when the context is built.
  config->set_master_key_log(master_key_log);

  if (allow_insecure) {
    // Compared with TLSNow, so tests can step past the cutoff: past it the option is refused,
    // before it a warning is logged and the flag is kept.
    if (TLSNow() >= kAllowInsecureEnd) {
      return Fail(Removed("\"allowInsecure\"", "\"pinnedPeerCertSha256\""));
    }
    errors::LogWarning(Context(),
                       "\"allowInsecure\" will be removed automatically after 2026-06-01, please use "
                       "\"pinnedPeerCertSha256\"(pcs) and \"verifyPeerCertByName\"(vcn) instead, PLEASE CONTACT "
                       "YOUR SERVICE PROVIDER (AIRPORT)");
    config->set_allow_insecure(true);
  }

  // Colons are stripped, so the colon-separated and the plain hex forms are both accepted; each
  // item must decode to 32 bytes, the length of a SHA-256 digest.
  for (const auto& item : SplitList(pinned_peer_cert_sha256)) {
    std::string hex;
    for (char ch : item) {
      if (ch != ':') hex.push_back(ch);
    }
    auto bytes = text::DecodeHex(hex);
    if (!bytes) return Fail(std::move(bytes.error()));
    if (bytes->size() != 32) return Fail(errors::New("incorrect pinnedPeerCertSha256 length: ", item));
    config->add_pinned_peer_cert_sha256(std::move(*bytes));
  }
  for (auto& name : SplitList(verify_peer_cert_by_name)) config->add_verify_peer_cert_by_name(std::move(name));
  // Any value, even false or null, is refused, because presence alone fills the optional.
  if (verify_peer_cert_in_names) {
    return Fail(Removed("\"verifyPeerCertInNames\"", "\"verifyPeerCertByName\""));
  }

  if (!ech_server_keys.empty()) {
    // Server keys are standard base64 in the JSON and are stored decoded; the config list is
    // stored as given.
    auto keys = text::DecodeBase64Std(ech_server_keys);
    if (!keys) return Fail(errors::New("invalid ECH Config ", ech_server_keys));
    config->set_ech_server_keys(std::move(*keys));
  }
  config->set_ech_config_list(ech_config_list);
  // The empty value is allowed alongside the three named modes.
  if (ech_force_query != "" && ech_force_query != "full" && ech_force_query != "half" &&
      ech_force_query != "none") {
    return Fail(errors::New("invalid \"echForceQuery\": ", ech_force_query));
  }
  config->set_ech_force_query(ech_force_query);
  // Only built when "echSockopt" was present in the JSON.
  if (ech_sockopt) {
    auto so = ech_sockopt->Build();
    if (!so) return Fail(errors::New("Failed to build ech sockopt.").Base(std::move(so.error())));
    *config->mutable_ech_socket_settings() = std::move(*so);
  }
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

// Any registration failure ends the process through Fatal.
void RegisterTLS() {
  if (auto st = SecurityConfigLoader().Register<TLSConfig>("tls"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
