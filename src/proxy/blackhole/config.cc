/*
 * Decodes the blackhole outbound's JSON settings and builds its protobuf. DecodeJSON keeps
 * "response" as raw JSON; Build hands it to BlackholeResponseLoader, which picks
 * NoneResponseConfig or HTTPResponseConfig by its "type", builds that record's message and stores
 * it in the Config as a typed message. RegisterBlackhole files the record with the outbound
 * loader.
 */
#include "proxy/blackhole/config.h"

#include "common/serial/typed_message.h"
#include "zirn/proxy/blackhole/config.pb.h"

namespace ze::conf {

namespace pbb = ::zirn::proxy::blackhole;

namespace {

// Takes no settings: DecodeJSON ignores the object it is given.
class NoneResponseConfig final : public Buildable {
 public:
  Status DecodeJSON(const json::Value&) override { return {}; }
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override {
    return std::unique_ptr<google::protobuf::Message>(std::make_unique<pbb::NoneResponse>());
  }
};

class HTTPResponseConfig final : public Buildable {
 public:
  Status DecodeJSON(const json::Value&) override { return {}; }
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override {
    return std::unique_ptr<google::protobuf::Message>(std::make_unique<pbb::HTTPResponse>());
  }
};

}  // namespace

Status BlackholeConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<BlackholeConfig> kFields[] = {
      Bind<&BlackholeConfig::response>("response"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> BlackholeConfig::Build() const {
  auto config = std::make_unique<pbb::Config>();
  // A null response leaves the Config without one, which NewResponse reads as none.
  if (!response.is_null()) {
    auto loaded = BlackholeResponseLoader().Load(response);
    // Load and build failures are wrapped in the same outer error.
    std::optional<Error> cause;
    if (!loaded) {
      cause = std::move(loaded.error());
    } else if (auto built = loaded->record->Build(); !built) {
      cause = std::move(built.error());
    } else {
      *config->mutable_response() = serial::ToTypedMessage(**built);
    }
    if (cause) return Fail(errors::New("Config: Failed to parse Blackhole response config.").Base(std::move(*cause)));
  }
  return std::unique_ptr<google::protobuf::Message>(std::move(config));
}

const JSONConfigLoader& BlackholeResponseLoader() {
  // Created on first use and never deleted; the function-local static makes the setup run once
  // even with concurrent callers.
  static const JSONConfigLoader* loader = [] {
    auto* l = new JSONConfigLoader("type", "");
    (void)l->Register<NoneResponseConfig>("none");
    (void)l->Register<HTTPResponseConfig>("http");
    return l;
  }();
  return *loader;
}

void RegisterBlackhole() {
  // Either name yields the same record; any registration failure ends the process.
  for (const char* name : {"blackhole", "block"}) {
    if (auto st = OutboundConfigLoader().Register<BlackholeConfig>(name); !st) Fatal(st.error().String());
  }
}

}  // namespace ze::conf
