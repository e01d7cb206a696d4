/*
 * Reads the "grpcSettings" JSON object into the fields of GRPCConfig through a table of name
 * bindings, and turns those fields into the typed transport protobuf. Negative integer settings
 * become 0, and the transport code treats 0 as unset. RegisterGRPC files the record under the name
 * "grpc".
 */
#include "transport/internet/grpc/config.h"

#include "infra/conf/handlers.h"
#include "zirn/transport/internet/grpc/encoding/config.pb.h"

namespace ze::conf {

Status GRPCConfig::DecodeJSON(const json::Value& v) {
  // The JSON keys mix camelCase and snake_case exactly as written here. Renaming one of them
  // changes which configuration key is accepted.
  static constexpr Field<GRPCConfig> kFields[] = {
      Bind<&GRPCConfig::authority>("authority"),
      Bind<&GRPCConfig::service_name>("serviceName"),
      Bind<&GRPCConfig::multi_mode>("multiMode"),
      Bind<&GRPCConfig::idle_timeout>("idle_timeout"),
      Bind<&GRPCConfig::health_check_timeout>("health_check_timeout"),
      Bind<&GRPCConfig::permit_without_stream>("permit_without_stream"),
      Bind<&GRPCConfig::initial_windows_size>("initial_windows_size"),
      Bind<&GRPCConfig::user_agent>("user_agent"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> GRPCConfig::Build() const {
  auto config = std::make_unique<::zirn::transport::internet::grpc::encoding::Config>();
  // Negative durations and sizes mean "not set".
  auto non_negative = [](std::int32_t v) { return v < 0 ? 0 : v; };
  config->set_authority(authority);
  config->set_service_name(service_name);
  config->set_multi_mode(multi_mode);
  // Example: an idle_timeout of -1 is written as 0, and the dialer and listener only act on values
  // above 0.
  config->set_idle_timeout(non_negative(idle_timeout));
  config->set_health_check_timeout(non_negative(health_check_timeout));
  config->set_permit_without_stream(permit_without_stream);
  config->set_initial_windows_size(non_negative(initial_windows_size));
  config->set_user_agent(user_agent);
  return config;
}

void RegisterGRPC() {
  // A failed registration ends the process through Fatal instead of letting it run without grpc
  // settings.
  if (auto st = TransportSettingsLoader().Register<GRPCConfig>("grpc"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
