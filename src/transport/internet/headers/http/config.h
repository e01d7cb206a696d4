// The "http" connection header of the TCP transport's "header" object.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"
#include "zirn/transport/internet/headers/http/config.pb.h"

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

// "type": "http"; request and response are always built, with their
// defaults when absent.
class HTTPHeaderConfig final : public Buildable {
 public:
  HTTPRequestConfig request;
  HTTPResponseConfig response;

  Status DecodeJSON(const json::Value& v) override;
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Files the record with the TCP header loader; once, at start-up.
void RegisterHTTPHeader();

}  // namespace ze::conf
