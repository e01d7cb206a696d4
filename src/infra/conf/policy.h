// The "policy" section: per-level time-outs, statistics and buffer sizes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "infra/conf/decode.h"
#include "zirn/app/policy/config.pb.h"

namespace ze::conf {

struct Policy {
  // Seconds.
  std::optional<std::uint32_t> handshake;
  std::optional<std::uint32_t> conn_idle;
  std::optional<std::uint32_t> uplink_only;
  std::optional<std::uint32_t> downlink_only;
  bool stats_user_uplink = false;
  bool stats_user_downlink = false;
  bool stats_user_online = false;
  // KiB; negative means unlimited.
  std::optional<std::int32_t> buffer_size;

  Status DecodeJSON(const json::Value& v);
  // Fails when the buffer size in bytes does not fit the message's int32.
  Result<::zirn::app::policy::Policy> Build() const;
};

struct SystemPolicy {
  bool stats_inbound_uplink = false;
  bool stats_inbound_downlink = false;
  bool stats_outbound_uplink = false;
  bool stats_outbound_downlink = false;

  Status DecodeJSON(const json::Value& v);
  ::zirn::app::policy::SystemPolicy Build() const;
};

struct PolicyConfig {
  // Keyed by the level number, which JSON writes as decimal text; a null
  // level is kept as absent and skipped by Build.
  std::map<std::uint32_t, std::optional<Policy>> levels;
  std::optional<SystemPolicy> system;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::app::policy::Config> Build() const;
};

}  // namespace ze::conf
