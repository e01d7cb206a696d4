// The "wsSettings" object of stream settings, and the path rules the
// HTTP-upgrade transport shares.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

struct PathWithEarlyData {
  std::string path;
  std::uint32_t ed = 0;
};

// A query parameter "ed" in the path sets the early-data limit and leaves
// the path; the rest of the query is written back sorted by name. A path
// that is not a URL stays as it is.
PathWithEarlyData SplitEarlyData(std::string_view path);

class WebSocketConfig final : public Buildable {
 public:
  std::string host;
  std::string path;
  std::map<std::string, std::string> headers;
  bool accept_proxy_protocol = false;
  std::uint32_t heartbeat_period = 0;

  Status DecodeJSON(const json::Value& v) override;
  // The typed message is a zirn.transport.internet.websocket.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

void RegisterWebSocket();

}  // namespace ze::conf

namespace ze::internet::websocket {

// "" becomes "/", and a path gains a leading "/" when it has none.
std::string NormalizePath(std::string_view path);

}  // namespace ze::internet::websocket
