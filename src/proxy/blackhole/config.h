// "settings" of the blackhole outbound ("blackhole", "block").
#pragma once

#include <memory>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

class BlackholeConfig final : public Buildable {
 public:
  // {"type": "none"} or {"type": "http"}, kept as written until built.
  json::Value response;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.blackhole.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Response types by lower-case name: id key "type", the object itself as
// settings.
const JSONConfigLoader& BlackholeResponseLoader();

// Files the record with the outbound protocol loader under its two names;
// once, at start-up.
void RegisterBlackhole();

}  // namespace ze::conf
