/*
 * Turns the top-level configuration document into a Config record, merges records from several
 * documents and builds the engine's typed core configuration from the result. DecodeJSONConfig
 * strips comments, parses and decodes, then maps a failure offset to line and column. Handler
 * envelopes are checked while decoding but kept as JSON, so that Override can replace them by tag;
 * Build decodes them again and converts each one. Build adds fixed app messages first and fails on
 * any section this engine does not provide.
 */
#include "infra/conf/config.h"

#include "common/context/context.h"
#include "common/serial/typed_message.h"
#include "infra/conf/handlers.h"
#include "zirn/app/dispatcher/config.pb.h"
#include "zirn/app/proxyman/config.pb.h"

namespace ze::conf {

namespace {

Status DecodeTransport(Config& r, const json::Value& v) {
  // Reset first so null leaves the section absent; only an object is stored, and Build checks that
  // it is empty.
  r.transport.reset();
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(v.Mismatch("object"));
  r.transport = v;
  return {};
}

Error Unsupported(std::string_view section) {
  return errors::New("the \"", section, "\" section is not supported by this engine");
}

// Envelopes stay as written until the build, so that merging can replace
// them by tag; decoding them here as well puts a type error at its line.
template <class Record>
Status DecodeHandlers(std::vector<json::Value>& out, const json::Value& v) {
  // The raw list is stored first; each element is then decoded only to report its errors, and the
  // decoded records are thrown away.
  if (auto st = Decode(out, v); !st) return st;
  for (const json::Value& handler : out) {
    Record r;
    if (auto st = Decode(r, handler); !st) return st;
  }
  return {};
}

template <class Record, class Out>
Status BuildHandlers(const std::vector<json::Value>& handlers, std::string_view kind,
                     google::protobuf::RepeatedPtrField<Out>& out) {
  for (const json::Value& handler : handlers) {
    Record r;
    // The decode and build steps share one Result, so that a failure from either carries the
    // handler's tag.
    Result<Out> built = [&]() -> Result<Out> {
      if (auto st = Decode(r, handler); !st) return Fail(std::move(st.error()));
      return r.Build();
    }();
    if (!built) {
      return Fail(errors::New("failed to build ", kind, " config with tag ", HandlerTag(handler))
                      .Base(std::move(built.error())));
    }
    *out.Add() = std::move(*built);
  }
  return {};
}

}  // namespace

Status Config::DecodeJSON(const json::Value& v) {
  // Maps each top-level key to the decoder of its section.
  static constexpr Field<Config> kFields[] = {
      {"transport", &DecodeTransport},
      Bind<&Config::log>("log"),
      Bind<&Config::routing>("routing"),
      Bind<&Config::dns>("dns"),
      {"inbounds",
       [](Config& r, const json::Value& v) {
         return DecodeHandlers<InboundDetourConfig>(r.inbounds, v);
       }},
      {"outbounds",
       [](Config& r, const json::Value& v) {
         return DecodeHandlers<OutboundDetourConfig>(r.outbounds, v);
       }},
      Bind<&Config::policy>("policy"),
      Bind<&Config::api>("api"),
      Bind<&Config::metrics>("metrics"),
      Bind<&Config::stats>("stats"),
      Bind<&Config::reverse>("reverse"),
      Bind<&Config::fake_dns>("fakeDns"),
      Bind<&Config::observatory>("observatory"),
      Bind<&Config::burst_observatory>("burstObservatory"),
      Bind<&Config::version>("version"),
  };
  return DecodeRecord(*this, v, kFields);
}

std::string HandlerTag(const json::Value& handler) {
  // A non-object envelope or a missing or non-text tag gives "", so every untagged handler shares
  // the tag "".
  if (!handler.is_object()) return {};
  const json::Value* tag = handler.Find("tag");
  if (tag == nullptr || !tag->is_string()) return {};
  return tag->text();
}

void Config::Override(Config later, std::string_view file) {
  auto take = [](auto& mine, auto& theirs) {
    // Only sections set in `later` move over, and each replaces the whole section; nothing merges
    // field by field.
    if (theirs) mine = std::move(theirs);
  };
  take(log, later.log);
  take(routing, later.routing);
  take(dns, later.dns);
  take(policy, later.policy);
  take(api, later.api);
  take(metrics, later.metrics);
  take(stats, later.stats);
  take(reverse, later.reverse);
  take(fake_dns, later.fake_dns);
  take(observatory, later.observatory);
  take(burst_observatory, later.burst_observatory);
  take(version, later.version);
  take(transport, later.transport);

  const Context ctx;
  // Matched by tag, so a later untagged inbound replaces the first untagged one already held.
  for (json::Value& in : later.inbounds) {
    std::string tag = HandlerTag(in);
    auto same = std::find_if(inbounds.begin(), inbounds.end(),
                             [&](const json::Value& v) { return HandlerTag(v) == tag; });
    if (same != inbounds.end()) {
      *same = std::move(in);
      errors::LogInfo(ctx, "[", file, "] updated inbound with tag: ", tag);
    } else {
      inbounds.push_back(std::move(in));
      errors::LogInfo(ctx, "[", file, "] appended inbound with tag: ", tag);
    }
  }

  // Outbounds that are new go in front, so that a later file can supply the
  // default (first) outbound, unless its name asks for them at the tail.
  bool tail = text::ToLower(file).find("tail") != std::string::npos;
  // New outbounds are collected apart so they keep their own order: held [A, B] with new [C, D]
  // become [C, D, A, B].
  std::vector<json::Value> front;
  for (json::Value& out : later.outbounds) {
    std::string tag = HandlerTag(out);
    auto same = std::find_if(outbounds.begin(), outbounds.end(),
                             [&](const json::Value& v) { return HandlerTag(v) == tag; });
    if (same != outbounds.end()) {
      *same = std::move(out);
      errors::LogInfo(ctx, "[", file, "] updated outbound with tag: ", tag);
    } else if (tail) {
      outbounds.push_back(std::move(out));
      errors::LogInfo(ctx, "[", file, "] appended outbound with tag: ", tag);
    } else {
      front.push_back(std::move(out));
      errors::LogInfo(ctx, "[", file, "] prepend outbound with tag: ", tag);
    }
  }
  if (!front.empty()) {
    outbounds.insert(outbounds.begin(), std::make_move_iterator(front.begin()),
                     std::make_move_iterator(front.end()));
  }
}

Result<::zirn::core::Config> Config::Build() const {
  ::zirn::core::Config out;
  auto* apps = out.mutable_app();
  auto append = [&](const google::protobuf::Message& m) { *apps->Add() = serial::ToTypedMessage(m); };
  auto prepend = [&](const google::protobuf::Message& m) {
    *apps->Add() = serial::ToTypedMessage(m);
    // The message is added at the end and then swapped down to index 0, shifting all the others by
    // one.
    for (int i = apps->size() - 1; i > 0; --i) apps->SwapElements(i, i - 1);
  };

  // Added before the log, so after the log is prepended the order is log, dispatcher, inbound,
  // outbound, then the rest.
  append(::zirn::app::dispatcher::Config());
  append(::zirn::app::proxyman::InboundConfig());
  append(::zirn::app::proxyman::OutboundConfig());

  // Any unsupported section fails the whole build; the order of checks decides which error is
  // reported, so a failing routing build is seen before a present dns section.
  if (api) return Fail(errors::New("failed to build API configuration").Base(Unsupported("api")));
  if (metrics) {
    return Fail(errors::New("failed to build metrics configuration").Base(Unsupported("metrics")));
  }
  if (stats) return Fail(Unsupported("stats"));

  // A log message is always present, the default one when the section is absent.
  prepend(log ? log->Build() : DefaultLogConfig());

  if (routing) {
    auto r = routing->Build();
    if (!r) return Fail(errors::New("failed to build routing configuration").Base(r.error()));
    append(*r);
  }
  if (dns) return Fail(errors::New("failed to build DNS configuration").Base(Unsupported("dns")));
  if (policy) {
    auto p = policy->Build();
    if (!p) return Fail(errors::New("failed to build policy configuration").Base(p.error()));
    append(*p);
  }
  if (reverse) {
    return Fail(errors::New("failed to build reverse configuration").Base(Unsupported("reverse")));
  }
  if (fake_dns) {
    return Fail(
        errors::New("failed to build fake DNS configuration").Base(Unsupported("fakeDns")));
  }
  if (observatory) {
    return Fail(
        errors::New("failed to build observatory configuration").Base(Unsupported("observatory")));
  }
  if (burst_observatory) {
    return Fail(errors::New("failed to build burst observatory configuration")
                    .Base(Unsupported("burstObservatory")));
  }
  if (version) return Fail(Unsupported("version"));

  // An empty transport object passes; any member fails.
  if (transport && !transport->members().empty()) {
    return Fail(errors::New(
        "The feature Global transport config has been removed and migrated to streamSettings in "
        "inbounds and outbounds. Please update your config(s) according to release note and "
        "documentation."));
  }

  // The first failing handler stops the build, with inbounds checked before outbounds, and no
  // partial configuration is returned.
  auto in = BuildHandlers<InboundDetourConfig>(inbounds, "inbound", *out.mutable_inbound());
  if (!in) return Fail(std::move(in.error()));
  auto outs = BuildHandlers<OutboundDetourConfig>(outbounds, "outbound", *out.mutable_outbound());
  if (!outs) return Fail(std::move(outs.error()));
  return out;
}

Result<Config> DecodeJSONConfig(std::string_view text) {
  // Offsets in errors refer to the stripped text, so line and column are counted in it.
  std::string stripped = json::StripComments(text);
  Status st;
  Config c;
  if (auto v = json::Parse(stripped)) {
    st = c.DecodeJSON(*v);
  } else {
    st = Fail(std::move(v.error()));
  }
  if (st) return c;

  const Error& cause = st.error();
  std::int64_t offset = cause.Root().offset();
  // A negative offset, or one past the text, cannot be placed and gives a message without
  // position.
  if (offset < 0 || offset > static_cast<std::int64_t>(stripped.size())) {
    return Fail(errors::New("failed to read config file").Base(cause));
  }
  int line = 1;
  int column = 0;
  for (std::int64_t i = 0; i < offset; ++i) {
    if (stripped[static_cast<std::size_t>(i)] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Fail(errors::New("failed to read config file at line ", line, " char ", column).Base(cause));
}

}  // namespace ze::conf
