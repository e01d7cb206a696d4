/*
 * Turns the JSON "settings" of a loopback outbound into its protobuf config. Only "inboundTag" is
 * read and copied into the config. The record is filed under "loopback"; a failed registration is
 * fatal.
 */
#include "proxy/loopback/config.h"

#include "zirn/proxy/loopback/config.pb.h"

namespace ze::conf {

Status LoopbackConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<LoopbackConfig> kFields[] = {
      Bind<&LoopbackConfig::inbound_tag>("inboundTag"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> LoopbackConfig::Build() const {
  auto config = std::make_unique<::zirn::proxy::loopback::Config>();
  config->set_inbound_tag(inbound_tag);
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

void RegisterLoopback() {
  if (auto st = OutboundConfigLoader().Register<LoopbackConfig>("loopback"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
