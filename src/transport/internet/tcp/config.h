// The "rawSettings" / "tcpSettings" object of stream settings.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

class TCPConfig final : public Buildable {
 public:
  json::Value header;
  bool accept_proxy_protocol = false;

  Status DecodeJSON(const json::Value& v) override;
  // The typed message is a zirn.transport.internet.tcp.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the record with the transport settings loader; once, at start-up.
void RegisterTCP();

}  // namespace ze::conf
