#include "agent/api.h"

#include "agent/core.h"
#include "features/inbound/inbound.h"
#include "features/outbound/outbound.h"
#include "features/routing/router.h"
#include "infra/conf/config.h"
#include "infra/conf/handlers.h"

namespace agent::api {

namespace json = ze::conf::json;

namespace {

// {"<key>":[object]}, read back through the document reader so that the
// object meets exactly the rules of a configuration file.
ze::Result<ze::conf::Config> DecodeAsList(const std::string& key, const json::Value& object) {
  std::string doc = "{";
  json::AppendQuoted(doc, key);
  doc += ":[" + json::Write(object) + "]}";
  return ze::conf::DecodeJSONConfig(doc);
}

template <class F>
ze::Result<std::shared_ptr<F>> Feature() {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  auto f = (*inst)->GetFeature<F>();
  if (!f) return ze::Fail(ze::errors::New("feature not available"));
  return f;
}

}  // namespace

ze::Status AddInboundHandler(const ze::Context&, const ::zirn::core::InboundHandlerConfig& config) {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  return ze::core::AddInboundHandler(**inst, config);
}

ze::Status AddOutboundHandler(const ze::Context&, const ::zirn::core::OutboundHandlerConfig& config) {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  return ze::core::AddOutboundHandler(**inst, config);
}

ze::Status AddInboundHandlerFromJSONConfig(const ze::Context& ctx, const json::Value& object) {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  auto doc = DecodeAsList("inbounds", object);
  if (!doc) return ze::Fail(std::move(doc.error()));
  for (const auto& raw : doc->inbounds) {
    ze::conf::InboundDetourConfig in;
    if (auto st = in.DecodeJSON(raw); !st) return st;
    auto built = in.Build();
    if (!built) return ze::Fail(std::move(built.error()));
    if (auto st = AddInboundHandler(ctx, *built); !st) return st;
  }
  return {};
}

ze::Status AddOutboundHandlerFromJSON(const ze::Context& ctx, const json::Value& object) {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  auto doc = DecodeAsList("outbounds", object);
  if (!doc) return ze::Fail(std::move(doc.error()));
  for (const auto& raw : doc->outbounds) {
    ze::conf::OutboundDetourConfig out;
    if (auto st = out.DecodeJSON(raw); !st) return st;
    auto built = out.Build();
    if (!built) return ze::Fail(std::move(built.error()));
    if (auto st = AddOutboundHandler(ctx, *built); !st) return st;
  }
  return {};
}

ze::Status AddRuleFromJSON(const ze::Context&, const json::Value& object) {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  std::string doc = R"({"routing":{"rules":[)" + json::Write(object) + "]}}";
  auto decoded = ze::conf::DecodeJSONConfig(doc);
  if (!decoded) return ze::Fail(std::move(decoded.error()));
  ze::conf::RouterConfig empty;
  const ze::conf::RouterConfig& routing = decoded->routing ? *decoded->routing : empty;
  auto built = routing.Build();
  if (!built) return ze::Fail(std::move(built.error()));
  return AddRule(ze::serial::ToTypedMessage(*built));
}

ze::Status AddRule(const ze::serial::TypedMessage& config) {
  auto router = Feature<ze::routing::Router>();
  if (!router) return ze::Fail(std::move(router.error()));
  return (*router)->AddRule(config, true);
}

ze::Status RemoveInbound(const ze::Context& ctx, const std::string& tag) {
  auto m = Feature<ze::inbound::Manager>();
  if (!m) return ze::Fail(std::move(m.error()));
  return (*m)->RemoveHandler(ctx, tag);
}

ze::Status RemoveOutbound(const ze::Context& ctx, const std::string& tag) {
  auto m = Feature<ze::outbound::Manager>();
  if (!m) return ze::Fail(std::move(m.error()));
  return (*m)->RemoveHandler(ctx, tag);
}

ze::Status RemoveRule(const std::string& tag) {
  auto router = Feature<ze::routing::Router>();
  if (!router) return ze::Fail(std::move(router.error()));
  return (*router)->RemoveRule(tag);
}

}  // namespace agent::api
