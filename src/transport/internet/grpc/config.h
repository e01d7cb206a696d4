// The "grpcSettings" object of stream settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

class GRPCConfig final : public Buildable {
 public:
  std::string authority;
  std::string service_name;
  bool multi_mode = false;
  std::int32_t idle_timeout = 0;
  std::int32_t health_check_timeout = 0;
  bool permit_without_stream = false;
  std::int32_t initial_windows_size = 0;
  std::string user_agent;

  Status DecodeJSON(const json::Value& v) override;
  // The typed message is a zirn.transport.internet.grpc.encoding.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the record with the transport settings loader; once, at start-up.
void RegisterGRPC();

}  // namespace ze::conf
