/*
 * Decodes control API bodies as JSON objects and turns them into engine changes through the api
 * functions, one request at a time under a single mutex. Start installs inbound, forward, outbound
 * and rule in that order, after first removing whatever those tags named. Over removes each tag it
 * is given. A malformed body gets a 400 with an {"error"} body, while an engine failure comes back
 * as a 200 carrying the error envelope.
 */
#include "agent/routes.h"

#include <mutex>
#include <optional>

#include "agent/api.h"
#include "agent/response.h"
#include "infra/conf/json.h"

namespace agent {

namespace json = ze::conf::json;

namespace {

// Held by Start and Over around every engine change. Without it, one request's clean-up and
// install could interleave with another request's removal of the same tags.
std::mutex g_admin_mu;

Reply BadRequest(std::string_view text) {
  std::string body = R"({"error":)";
  json::AppendQuoted(body, text);
  body += "}";
  return Reply{400, std::move(body)};
}

// The body as a JSON object, or the decoder's complaint.
ze::Result<json::Value> DecodeObject(std::string_view body) {
  auto v = json::Parse(std::string(body));
  if (!v) return ze::Fail(std::move(v.error()));
  if (!v->is_object()) return ze::Fail(v->Mismatch("object"));
  return std::move(*v);
}

struct StartRequest {
  json::Value inbound, outbound, route, forward;  // null when absent
};

struct EndRequest {
  std::string inbound, outbound, route, forward;
};

// A key's value: the exact key first, else one that matches without regard
// to case — the rule the configuration language itself follows.
ze::Status TakeObject(const json::Value& body, std::string_view key, json::Value& out) {
  // A missing key and an explicit null both leave out untouched, so the field stays null and
  // counts as absent. Any other value that is not an object is refused with the decoder's mismatch
  // message.
  const json::Value* v = body.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return ze::Fail(v->Mismatch("object"));
  out = *v;
  return {};
}

ze::Status TakeText(const json::Value& body, std::string_view key, std::string& out) {
  const json::Value* v = body.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return ze::Fail(v->Mismatch("string"));
  out = v->text();
  return {};
}

// The tag a configuration object names, found as the configuration
// language finds it; numbers and booleans in their text form.
std::optional<std::string> TagOf(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Value* v = object.Find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // A tag written as the number 5 comes back as the text "5", the same as the string "5", so both
  // forms name the same handler.
  if (v->is_string() || v->is_number()) return v->text();
  if (v->is_bool()) return std::string(v->bool_value() ? "true" : "false");
  return std::nullopt;
}

void CleanUp(const StartRequest& r) {
  const ze::Context ctx;
  // Removal results are discarded. Before an install, most of these tags do not exist yet. After a
  // failed install, only some of the parts were ever added.
  if (auto tag = TagOf(r.inbound, "tag")) (void)api::RemoveInbound(ctx, *tag);
  if (auto tag = TagOf(r.outbound, "tag")) (void)api::RemoveOutbound(ctx, *tag);
  if (auto tag = TagOf(r.forward, "tag")) (void)api::RemoveOutbound(ctx, *tag);
  if (auto tag = TagOf(r.route, "ruleTag")) (void)api::RemoveRule(*tag);
}

ze::Status Install(const StartRequest& r) {
  const ze::Context ctx;
  // Stops at the first failure without undoing earlier steps; Start's second CleanUp removes
  // whatever did get in.
  if (auto st = api::AddInboundHandlerFromJSONConfig(ctx, r.inbound); !st) return st;
  if (!r.forward.is_null()) {
    if (auto st = api::AddOutboundHandlerFromJSON(ctx, r.forward); !st) return st;
  }
  if (auto st = api::AddOutboundHandlerFromJSON(ctx, r.outbound); !st) return st;
  return api::AddRuleFromJSON(ctx, r.route);
}

Reply Start(std::string_view body) {
  auto obj = DecodeObject(body);
  if (!obj) return BadRequest(obj.error().Message());
  StartRequest r;
  for (auto [key, field] : {std::pair{"inboundConfig", &r.inbound}, std::pair{"outboundConfig", &r.outbound},
                            std::pair{"routeConfig", &r.route}, std::pair{"forwardConfig", &r.forward}}) {
    if (auto st = TakeObject(*obj, key, *field); !st) return BadRequest(st.error().Message());
  }
  // A rule is removed by its tag: one without a tag could never be
  // removed, and would catch the traffic of later paths that reuse its
  // outbound's tag. Refused before anything changes.
  if (!r.route.is_null()) {
    auto tag = TagOf(r.route, "ruleTag");
    if (!tag || tag->empty()) {
      return Reply{200, response::Error("routeConfig: a non-empty ruleTag is required to remove the rule later")};
    }
  }
  std::lock_guard lock(g_admin_mu);
  // Clearing the tags first means a /start that reuses tags replaces what those tags named before.
  CleanUp(r);
  if (auto st = Install(r); !st) {
    CleanUp(r);
    return Reply{200, response::Error(st.error().String())};
  }
  return Reply{200, response::Success()};
}

Reply Over(std::string_view body) {
  auto obj = DecodeObject(body);
  if (!obj) return BadRequest(obj.error().Message());
  EndRequest r;
  for (auto [key, field] : {std::pair{"inboundTag", &r.inbound}, std::pair{"outboundTag", &r.outbound},
                            std::pair{"routeTag", &r.route}, std::pair{"forwardTag", &r.forward}}) {
    if (auto st = TakeText(*obj, key, *field); !st) return BadRequest(st.error().Message());
  }
  const ze::Context ctx;
  std::lock_guard lock(g_admin_mu);
  // Each tag is removed only when it is non-empty, and removal failures are ignored, so /over with
  // unknown tags or an empty object still answers success.
  if (!r.inbound.empty()) (void)api::RemoveInbound(ctx, r.inbound);
  if (!r.outbound.empty()) (void)api::RemoveOutbound(ctx, r.outbound);
  if (!r.forward.empty()) (void)api::RemoveOutbound(ctx, r.forward);
  if (!r.route.empty()) (void)api::RemoveRule(r.route);
  return Reply{200, response::Success()};
}

}  // namespace

Reply HandleRoute(std::string_view method, std::string_view path, std::string_view body) {
  if (path == "/status" && method == "GET") return Reply{200, response::Success(R"({"version":"2.0.0"})")};
  if (path == "/start" && method == "POST") return Start(body);
  if (path == "/over" && method == "POST") return Over(body);
  // Any other method or path, including a GET on /start, gets a plain-text 404.
  return Reply{404, "404 page not found", "text/plain"};
}

}  // namespace agent
