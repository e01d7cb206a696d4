// "settings" of the direct outbound ("freedom", "direct").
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

// Files the record with the outbound protocol loader under its two names;
// once, at start-up.
void RegisterFreedom();

}  // namespace ze::conf
