// The "rawSettings" / "tcpSettings" object of stream settings and the
// connection headers its "header" names ("none", "http").
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"
#include "zirn/transport/internet/headers/http/config.pb.h"
#include "zirn/transport/internet/tcp/config.pb.h"

namespace ze::conf {

// "request" of the "http" header. Absent or empty keys keep the defaults.
struct HTTPRequestConfig {
  std::string version;
  std::string method;
  StringList path;
  // Null values are kept as such to be refused by Build.
  std::map<std::string, std::optional<StringList>> headers;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::transport::internet::headers::http::RequestConfig> Build() const;
};

// "response" of the "http" header.
struct HTTPResponseConfig {
  std::string version;
  std::string status;
  std::string reason;
  std::map<std::string, std::optional<StringList>> headers;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::transport::internet::headers::http::ResponseConfig> Build() const;
};

// "type": "none".
class NoOpConnectionHeaderConfig final : public Buildable {
 public:
  Status DecodeJSON(const json::Value& v) override;
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// "type": "http"; request and response are always built, with their
// defaults when absent.
class HTTPHeaderConfig final : public Buildable {
 public:
  HTTPRequestConfig request;
  HTTPResponseConfig response;

  Status DecodeJSON(const json::Value& v) override;
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// The loader of "header" objects: id key "type", and the whole object is
// the record.
const JSONConfigLoader& TCPHeaderLoader();

class TCPConfig final : public Buildable {
 public:
  json::Value header;
  bool accept_proxy_protocol = false;

  Status DecodeJSON(const json::Value& v) override;
  // The typed message is a zirn.transport.internet.tcp.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

}  // namespace ze::conf
