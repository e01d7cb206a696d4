// The "httpupgradeSettings" object of stream settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

class HttpUpgradeConfig final : public Buildable {
 public:
  std::string host;
  std::string path;
  std::map<std::string, std::string> headers;
  bool accept_proxy_protocol = false;

  Status DecodeJSON(const json::Value& v) override;
  // The typed message is a zirn.transport.internet.httpupgrade.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

void RegisterHttpUpgrade();

}  // namespace ze::conf
