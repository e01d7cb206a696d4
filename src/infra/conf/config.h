// The configuration document: its top-level sections, how text becomes the
// document record, how documents merge and how the record builds into the
// engine's typed configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/conf/log.h"
#include "infra/conf/policy.h"
#include "infra/conf/router.h"
#include "zirn/core/config.pb.h"

namespace ze::conf {

struct Config {
  // An object; it must be empty, its settings moved to each handler.
  std::optional<json::Value> transport;
  std::optional<LogConfig> log;
  std::optional<RouterConfig> routing;
  std::optional<PolicyConfig> policy;
  // Handler envelopes, kept as written until they are built.
  std::vector<json::Value> inbounds;
  std::vector<json::Value> outbounds;
  // Sections of services this engine does not provide: decoding keeps them,
  // building refuses them by name.
  std::optional<json::Value> dns;
  std::optional<json::Value> api;
  std::optional<json::Value> metrics;
  std::optional<json::Value> stats;
  std::optional<json::Value> reverse;
  std::optional<json::Value> fake_dns;
  std::optional<json::Value> observatory;
  std::optional<json::Value> burst_observatory;
  std::optional<json::Value> version;

  Status DecodeJSON(const json::Value& v);

  // Every section of `later` replaces this one's; inbounds and outbounds
  // merge by tag (see config.cc). `file` names the later document in logs
  // and decides where new outbounds go.
  void Override(Config later, std::string_view file);

  // The typed configuration, complete or not at all.
  Result<::zirn::core::Config> Build() const;
};

// Reads a document: comments are stripped, the text decoded; a failure that
// the decoder can place reads "failed to read config file at line L char C".
Result<Config> DecodeJSONConfig(std::string_view text);

// The "tag" of a handler envelope ("" when it has none).
std::string HandlerTag(const json::Value& handler);

}  // namespace ze::conf
