/*
 * Decodes the "httpupgradeSettings" JSON object into host, path, extra headers and the
 * proxy-protocol flag. It then builds the httpupgrade Config message from those fields, and
 * RegisterHttpUpgrade files it under "httpupgrade".
 */
#include "transport/internet/httpupgrade/config.h"

#include "common/text/text.h"
#include "infra/conf/handlers.h"
#include "transport/internet/websocket/config.h"
#include "zirn/transport/internet/httpupgrade/config.pb.h"

namespace ze::conf {

Status HttpUpgradeConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<HttpUpgradeConfig> kFields[] = {
      Bind<&HttpUpgradeConfig::host>("host"),
      Bind<&HttpUpgradeConfig::path>("path"),
      Bind<&HttpUpgradeConfig::headers>("headers"),
      Bind<&HttpUpgradeConfig::accept_proxy_protocol>("acceptProxyProtocol"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> HttpUpgradeConfig::Build() const {
  auto config = std::make_unique<::zirn::transport::internet::httpupgrade::Config>();
  // The configured path may carry an early-data setting: p.path and p.ed are the two parts
  // SplitEarlyData returns, and both are stored below.
  PathWithEarlyData p = SplitEarlyData(path);
  auto& header = *config->mutable_header();
  for (const auto& [k, v] : headers) {
    // A "host" entry in any letter case, "HOST" included, fails the whole build, because the
    // request writes Host only from the host field.
    if (text::EqualFold(k, "host")) return Fail(errors::New("\"headers\" can't contain \"host\""));
    header[k] = v;
  }
  config->set_host(host);
  config->set_path(p.path);
  config->set_accept_proxy_protocol(accept_proxy_protocol);
  config->set_ed(p.ed);
  return config;
}

void RegisterHttpUpgrade() {
  if (auto st = TransportSettingsLoader().Register<HttpUpgradeConfig>("httpupgrade"); !st) {
    Fatal(st.error().String());
  }
}

}  // namespace ze::conf
