// "settings" of the loopback outbound ("loopback").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

class LoopbackConfig final : public Buildable {
 public:
  std::string inbound_tag;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.loopback.Config; never fails.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the record with the outbound protocol loader; once, at start-up.
void RegisterLoopback();

}  // namespace ze::conf
