// The "none" connection header of the TCP transport's "header" object.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

// "type": "none".
class NoOpConnectionHeaderConfig final : public Buildable {
 public:
  Status DecodeJSON(const json::Value& v) override;
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the record with the TCP header loader; once, at start-up.
void RegisterNoOpHeader();

}  // namespace ze::conf
