/*
 * Decodes the JSON "tcpSettings" record into its two fields and builds the typed transport message
 * from them. The header is kept as raw JSON while decoding and is only loaded and checked in
 * Build, so a bad header shows up as a build error rather than a decode error. RegisterTCP makes
 * the record known under "tcp".
 */
#include "transport/internet/tcp/config.h"

#include "common/serial/typed_message.h"
#include "infra/conf/handlers.h"
#include "zirn/transport/internet/tcp/config.pb.h"

namespace ze::conf {

Status TCPConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<TCPConfig> kFields[] = {
      Bind<&TCPConfig::header>("header"),
      Bind<&TCPConfig::accept_proxy_protocol>("acceptProxyProtocol"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> TCPConfig::Build() const {
  auto config = std::make_unique<::zirn::transport::internet::tcp::Config>();
  // A null header leaves header_settings unset, which MakeHeader in the transport reads as "no
  // header".
  if (!header.is_null()) {
    auto loaded = TCPHeaderLoader().Load(header);
    if (!loaded)
      return Fail(errors::New("invalid TCP header config").Base(std::move(loaded.error())).AtError());
    auto built = loaded->record->Build();
    if (!built)
      return Fail(errors::New("invalid TCP header config").Base(std::move(built.error())).AtError());
    *config->mutable_header_settings() = serial::ToTypedMessage(**built);
  }
  // Only true is written, so a false flag leaves the message at its default.
  if (accept_proxy_protocol) config->set_accept_proxy_protocol(true);
  return config;
}

void RegisterTCP() {
  if (auto st = TransportSettingsLoader().Register<TCPConfig>("tcp"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
