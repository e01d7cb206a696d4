// "settings" of the direct outbound ("freedom", "direct") and of the
// blackhole outbound ("blackhole", "block").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"

namespace ze::conf {

struct FragmentConfig {
  // "tlshello", "" (every write) or "from-to" (writes counted from 1).
  std::string packets;
  std::optional<Int32Range> length;
  std::optional<Int32Range> interval;
  std::optional<Int32Range> max_split;

  Status DecodeJSON(const json::Value& v);
};

struct NoiseConfig {
  // "rand", "str", "hex" or "base64": how "packet" is read.
  std::string type;
  std::string packet;
  std::optional<Int32Range> delay;
  std::string apply_to;

  Status DecodeJSON(const json::Value& v);
};

class FreedomConfig final : public Buildable {
 public:
  std::string target_strategy;
  std::string domain_strategy;
  std::string redirect;
  std::uint32_t user_level = 0;
  std::optional<FragmentConfig> fragment;
  // Removed: present at all, it is refused with a pointer to "noises".
  std::optional<json::Value> noise;
  std::vector<NoiseConfig> noises;
  std::uint32_t proxy_protocol = 0;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.freedom.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

class BlackholeConfig final : public Buildable {
 public:
  // {"type": "none"} or {"type": "http"}, kept as written until built.
  json::Value response;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.blackhole.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

// Response types by lower-case name: id key "type", the object itself as
// settings.
const JSONConfigLoader& BlackholeResponseLoader();

// Files both records with the outbound protocol loader under their two
// names each; once, at start-up.
void RegisterFreedomAndBlackhole();

}  // namespace ze::conf
