// The configuration document in each of its formats, built into the typed
// configuration, and the control API's two bodies through the routes the
// API serves.
#include "agent/routes.h"
#include "fuzz.h"
#include "infra/conf/config.h"
#include "infra/conf/format.h"
#include "inputs.h"

namespace {

using namespace ze;

ZE_FUZZ_TARGET(config_json) {
  auto doc = conf::DecodeJSONConfig(fuzz::Text(data));
  if (doc) (void)doc->Build();
}

ZE_FUZZ_TARGET(config_yaml) { (void)conf::LoadConfig("yaml", std::string(fuzz::Text(data))); }

ZE_FUZZ_TARGET(config_toml) { (void)conf::LoadConfig("toml", std::string(fuzz::Text(data))); }

ZE_FUZZ_TARGET(agent_api) {
  // Without a running core the routes decode the body and stop before
  // installing anything; the JSON of the handlers is built below as the
  // API would build it.
  (void)agent::HandleRoute("POST", "/start", fuzz::Text(data));
  (void)agent::HandleRoute("POST", "/over", fuzz::Text(data));
  auto doc = conf::DecodeJSONConfig(std::string("{\"inbounds\": [") + std::string(fuzz::Text(data)) + "]}");
  if (doc) (void)doc->Build();
}

}  // namespace
