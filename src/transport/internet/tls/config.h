// The "tlsSettings" object of stream settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"
#include "infra/conf/sockopt.h"

namespace ze::conf {

// One entry of "certificates": from files or inline, with its use.
struct TLSCertConfig {
  std::string cert_file;
  std::vector<std::string> cert_str;
  std::string key_file;
  std::vector<std::string> key_str;
  std::string usage;
  std::uint64_t ocsp_stapling = 0;
  bool one_time_loading = false;
  bool build_chain = false;

  Status DecodeJSON(const json::Value& v);
};

class TLSConfig final : public Buildable {
 public:
  std::vector<TLSCertConfig> certs;
  std::string server_name;
  std::vector<std::string> alpn;
  bool enable_session_resumption = false;
  bool disable_system_root = false;
  std::string min_version;
  std::string max_version;
  std::string cipher_suites;
  std::string fingerprint;
  bool reject_unknown_sni = false;
  std::vector<std::string> curve_preferences;
  std::string master_key_log;
  bool allow_insecure = false;
  std::string pinned_peer_cert_sha256;
  std::string verify_peer_cert_by_name;
  // Removed: present at all, it is refused with a pointer to its successor.
  std::optional<json::Value> verify_peer_cert_in_names;
  std::string ech_server_keys;
  std::string ech_config_list;
  std::string ech_force_query;
  std::optional<SocketConfig> ech_sockopt;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.transport.internet.tls.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// When "allowInsecure" stops being accepted.
inline constexpr std::chrono::sys_seconds kAllowInsecureEnd{std::chrono::sys_days{
    std::chrono::year{2026} / std::chrono::June / 1}};

// The clock of the TLS settings: the "allowInsecure" rule and the
// certificates the issuing CA mints read it; tests move it. nullptr
// restores the system clock.
using SystemNow = std::chrono::system_clock::time_point (*)();
void SetTLSClockForTest(SystemNow now);
std::chrono::system_clock::time_point TLSNow();

// A certificate or key file's bytes: read as a plain file, never through
// the document loader (which would also take URLs and standard input).
Result<std::string> ReadPlainFile(const std::string& path);

// Files the record with the security settings loader; once, at start-up.
void RegisterTLS();

}  // namespace ze::conf
