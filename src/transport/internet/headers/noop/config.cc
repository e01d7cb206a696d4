/*
 * Maps the "none" TCP connection-header JSON to an empty noop ConnectionConfig message. Decoding
 * accepts null or an object and reads nothing from it. Building always yields a fresh empty
 * message, and RegisterNoOpHeader files the type under "none".
 */
#include "transport/internet/headers/noop/config.h"

#include "infra/conf/handlers.h"
#include "zirn/transport/internet/headers/noop/config.pb.h"

namespace ze::conf {

Status NoOpConnectionHeaderConfig::DecodeJSON(const json::Value& v) {
  if (!v.is_null() && !v.is_object()) return Fail(v.Mismatch("object"));
  return {};
}

Result<std::unique_ptr<google::protobuf::Message>> NoOpConnectionHeaderConfig::Build() const {
  return std::make_unique<::zirn::transport::internet::headers::noop::ConnectionConfig>();
}

void RegisterNoOpHeader() {
  if (auto st = TCPHeaderLoader().Register<NoOpConnectionHeaderConfig>("none"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf
