/*
 * Administration calls on the process-wide engine: each call first gets the current instance
 * through GetCore and fails with its error when there is none. The JSON variants decode one record
 * with the same decoder a configuration file uses, build it into its protobuf form and pass it to
 * the typed Add calls. A JSON rule is wrapped as the single rule of an otherwise empty routing
 * configuration, built, wrapped as a typed message and given to the router feature. The remove
 * calls look up the inbound manager, the outbound manager or the router by type and pass on the
 * tag.
 */
#include "agent/api.h"

#include "agent/core.h"
#include "features/inbound/inbound.h"
#include "features/outbound/outbound.h"
#include "features/routing/router.h"
#include "infra/conf/config.h"
#include "infra/conf/decode.h"
#include "infra/conf/router.h"
#include "infra/conf/handlers.h"

namespace agent::api {

namespace json = ze::conf::json;

namespace {

// One handler record built straight from the request's parsed object, by
// the same decoder a configuration file's entries go through.
template <class Record>
auto BuildRecord(const json::Value& object) -> decltype(std::declval<const Record&>().Build()) {
  // Default-constructed, then filled by Decode; a decode failure is returned before Build runs,
  // and Build's own result, error or value, is passed through.
  Record r;
  if (auto st = ze::conf::Decode(r, object); !st) return ze::Fail(std::move(st.error()));
  return r.Build();
}

template <class F>
ze::Result<std::shared_ptr<F>> Feature() {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  // A missing feature comes back as null and is turned into "feature not available".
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
  // Checked before decoding, so a missing instance is reported ahead of any error in the object.
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  auto built = BuildRecord<ze::conf::InboundDetourConfig>(object);
  if (!built) return ze::Fail(std::move(built.error()));
  // Goes through the typed call, which looks up the instance again.
  return AddInboundHandler(ctx, *built);
}

ze::Status AddOutboundHandlerFromJSON(const ze::Context& ctx, const json::Value& object) {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  auto built = BuildRecord<ze::conf::OutboundDetourConfig>(object);
  if (!built) return ze::Fail(std::move(built.error()));
  return AddOutboundHandler(ctx, *built);
}

ze::Status AddRuleFromJSON(const ze::Context&, const json::Value& object) {
  auto inst = GetCore();
  if (!inst) return ze::Fail(std::move(inst.error()));
  ze::conf::RouterConfig routing;
  // The rule is stored as raw JSON and checked only by Build, together with the rest of the
  // routing section, which is empty here.
  routing.rules.push_back(object);
  auto built = routing.Build();
  if (!built) return ze::Fail(std::move(built.error()));
  // The whole built routing configuration is what the router receives, wrapped as a typed message.
  return AddRule(ze::serial::ToTypedMessage(*built));
}

ze::Status AddRule(const ze::serial::TypedMessage& config) {
  auto router = Feature<ze::routing::Router>();
  if (!router) return ze::Fail(std::move(router.error()));
  return (*router)->AddRule(config, true);
}

ze::Status RemoveInbound(const ze::Context& ctx, const std::string& tag) {
  // Removal needs no decoding: the tag goes to the manager as given.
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
