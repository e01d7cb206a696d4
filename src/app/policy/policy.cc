/*
 * Turns the policy config into per-level session policies and system stats switches, all computed
 * in the constructor; ForLevel and ForSystem then only read what was stored.
 */
#include "app/policy/policy.h"

#include "common/registry.h"

namespace ze::app::policy {
namespace {

// The default policy overridden by what the level configures.
ze::policy::Session FromProto(const pb::Policy& p) {
  // Anything the level leaves unset keeps the default; timeouts are whole seconds.
  ze::policy::Session s = ze::policy::SessionDefault();
  if (p.has_timeout()) {
    const auto& t = p.timeout();
    if (t.has_handshake()) s.Timeouts.Handshake = std::chrono::seconds(t.handshake().value());
    if (t.has_connection_idle()) {
      s.Timeouts.ConnectionIdle = std::chrono::seconds(t.connection_idle().value());
    }
    if (t.has_uplink_only()) s.Timeouts.UplinkOnly = std::chrono::seconds(t.uplink_only().value());
    if (t.has_downlink_only()) {
      s.Timeouts.DownlinkOnly = std::chrono::seconds(t.downlink_only().value());
    }
  }
  // When the stats block is present it sets all three user switches, so a field left unset there
  // reads as false rather than the default.
  if (p.has_stats()) {
    s.Stats.UserUplink = p.stats().user_uplink();
    s.Stats.UserDownlink = p.stats().user_downlink();
    s.Stats.UserOnline = p.stats().user_online();
  }
  if (p.has_buffer()) s.Buffer.PerConnection = p.buffer().connection();
  return s;
}

}  // namespace

Instance::Instance(const pb::Config& config) {
  for (const auto& [level, p] : config.level()) levels_[level] = FromProto(p);
  // Without system.stats, all four inbound and outbound switches keep their initial values.
  if (config.has_system() && config.system().has_stats()) {
    const auto& st = config.system().stats();
    system_.InboundUplink = st.inbound_uplink();
    system_.InboundDownlink = st.inbound_downlink();
    system_.OutboundUplink = st.outbound_uplink();
    system_.OutboundDownlink = st.outbound_downlink();
  }
}

ze::policy::Session Instance::ForLevel(std::uint32_t level) {
  auto it = levels_.find(level);
  // A level with no entry gets the default policy, for example level 5 when only level 0 is
  // configured.
  return it == levels_.end() ? ze::policy::SessionDefault() : it->second;
}

ze::policy::System Instance::ForSystem() {
  ze::policy::System s;
  s.Stats = system_;
  return s;
}

void Register() {
  MustRegisterConfig<pb::Config>([](const Context&, const pb::Config& c) -> Result<ObjectPtr> {
    return std::make_shared<Instance>(c);
  });
}

}  // namespace ze::app::policy
