/*
 * Builds the envelope by concatenation. Success pastes data_json in verbatim, so it must already
 * be valid JSON. Error writes the message as a JSON string through AppendQuoted.
 */
#include "agent/response.h"

#include "infra/conf/json.h"

namespace agent::response {

std::string Success(std::optional<std::string_view> data_json) {
  std::string out = R"({"code":0,"msg":"OK")";
  if (data_json) {
    out += R"(,"data":)";
    out += *data_json;
  }
  out += "}";
  return out;
}

std::string Error(std::string_view message) {
  std::string out = R"({"code":-1,"msg":)";
  ze::conf::json::AppendQuoted(out, message);
  out += "}";
  return out;
}

}  // namespace agent::response
