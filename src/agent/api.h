// Administration of the running engine: handlers and routing rules added
// from the engine's own JSON language, removed by tag. Engine errors pass
// through unchanged.
#pragma once

#include <string>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/serial/typed_message.h"
#include "infra/conf/json.h"
#include "zirn/core/config.pb.h"

namespace agent::api {

ze::Status AddInboundHandler(const ze::Context& ctx, const ::zirn::core::InboundHandlerConfig& config);
ze::Status AddOutboundHandler(const ze::Context& ctx, const ::zirn::core::OutboundHandlerConfig& config);
// `object` is one inbound (outbound, rule) as the controller sent it;
// JSON null when absent.
ze::Status AddInboundHandlerFromJSONConfig(const ze::Context& ctx, const ze::conf::json::Value& object);
ze::Status AddOutboundHandlerFromJSON(const ze::Context& ctx, const ze::conf::json::Value& object);
ze::Status AddRuleFromJSON(const ze::Context& ctx, const ze::conf::json::Value& object);
ze::Status AddRule(const ze::serial::TypedMessage& config);

ze::Status RemoveInbound(const ze::Context& ctx, const std::string& tag);
ze::Status RemoveOutbound(const ze::Context& ctx, const std::string& tag);
ze::Status RemoveRule(const std::string& tag);

}  // namespace agent::api
