// The three routes of the control API, apart from the HTTP transport so
// that they can be driven directly.
#pragma once

#include <string>
#include <string_view>

namespace agent {

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

// GET "/status", POST "/start", POST "/over"; everything else is 404.
// `path` excludes any query. Administration requests run one at a time, so
// two requests for the same tags never interleave.
Reply HandleRoute(std::string_view method, std::string_view path, std::string_view body);

}  // namespace agent
