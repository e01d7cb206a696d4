/*
 * Reads the "policy" section, per-level Policy records plus one optional SystemPolicy, and builds
 * them into the policy configuration message. Each record decodes through a field table, but
 * "levels" goes through DecodeLevels, because its keys are texts that must parse as uint32
 * numbers. PolicyConfig::Build walks the levels in ascending order and stops at the first Policy
 * whose Build fails, naming that level.
 */
#include "infra/conf/policy.h"

#include <charconv>
#include <limits>

namespace ze::conf {

namespace pb = ::zirn::app::policy;

Status Policy::DecodeJSON(const json::Value& v) {
  static constexpr Field<Policy> kFields[] = {
      Bind<&Policy::handshake>("handshake"),
      Bind<&Policy::conn_idle>("connIdle"),
      Bind<&Policy::uplink_only>("uplinkOnly"),
      Bind<&Policy::downlink_only>("downlinkOnly"),
      Bind<&Policy::stats_user_uplink>("statsUserUplink"),
      Bind<&Policy::stats_user_downlink>("statsUserDownlink"),
      Bind<&Policy::stats_user_online>("statsUserOnline"),
      Bind<&Policy::buffer_size>("bufferSize"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<pb::Policy> Policy::Build() const {
  pb::Policy p;
  // Only the time-outs that were given are set, but the timeout message is created even when all
  // four are absent.
  auto* t = p.mutable_timeout();
  if (handshake) t->mutable_handshake()->set_value(*handshake);
  if (conn_idle) t->mutable_connection_idle()->set_value(*conn_idle);
  if (uplink_only) t->mutable_uplink_only()->set_value(*uplink_only);
  if (downlink_only) t->mutable_downlink_only()->set_value(*downlink_only);

  auto* s = p.mutable_stats();
  // The statistics flags are always written, false when the key was absent.
  s->set_user_uplink(stats_user_uplink);
  s->set_user_downlink(stats_user_downlink);
  s->set_user_online(stats_user_online);

  if (buffer_size) {
    if (*buffer_size < 0) {
      // Any negative KiB count, not only -1, is stored as -1.
      p.mutable_buffer()->set_connection(-1);
    } else {
      // The product is formed in 64 bits: wrapping in 32 would turn a large
      // buffer into a negative, that is unlimited, one.
      std::int64_t bytes = std::int64_t{*buffer_size} * 1024;
      // E.g. 2097151 KiB is 2147482624 bytes and fits; 2097152 KiB is 2147483648 bytes, one above
      // the int32 maximum, and fails. The error therefore quotes 2097151 as the limit.
      if (bytes > std::numeric_limits<std::int32_t>::max()) {
        return Fail(errors::New("bufferSize ", *buffer_size, " KiB is too large: at most ",
                                std::numeric_limits<std::int32_t>::max() / 1024,
                                " KiB fit in a 32-bit byte count"));
      }
      p.mutable_buffer()->set_connection(static_cast<std::int32_t>(bytes));
    }
  }
  return p;
}

Status SystemPolicy::DecodeJSON(const json::Value& v) {
  static constexpr Field<SystemPolicy> kFields[] = {
      Bind<&SystemPolicy::stats_inbound_uplink>("statsInboundUplink"),
      Bind<&SystemPolicy::stats_inbound_downlink>("statsInboundDownlink"),
      Bind<&SystemPolicy::stats_outbound_uplink>("statsOutboundUplink"),
      Bind<&SystemPolicy::stats_outbound_downlink>("statsOutboundDownlink"),
  };
  return DecodeRecord(*this, v, kFields);
}

pb::SystemPolicy SystemPolicy::Build() const {
  pb::SystemPolicy p;
  auto* s = p.mutable_stats();
  s->set_inbound_uplink(stats_inbound_uplink);
  s->set_inbound_downlink(stats_inbound_downlink);
  s->set_outbound_uplink(stats_outbound_uplink);
  s->set_outbound_downlink(stats_outbound_downlink);
  return p;
}

namespace {

Status DecodeLevels(PolicyConfig& r, const json::Value& v) {
  // Cleared first, so a second decode keeps no levels from an earlier one; a null value leaves the
  // map empty.
  r.levels.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(v.Mismatch("object"));
  for (const json::Member& m : v.members()) {
    std::uint32_t level = 0;
    const std::string& k = m.key;
    // The whole key must be consumed, so "1a", "-1", an empty key and anything above 4294967295
    // fail. Leading zeros are accepted: "01" reads as level 1.
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), level);
    if (k.empty() || ec != std::errc() || p != k.data() + k.size()) {
      Error e = errors::New("json: cannot decode policy level \"", k, "\" as uint32");
      // The offset lands one past the key's opening quote, and only when the key's position is
      // known.
      if (m.key_begin >= 0) e.WithOffset(m.key_begin + 1);
      return Fail(std::move(e));
    }
    std::optional<Policy> policy;
    if (auto st = Decode(policy, m.value); !st) return st;
    // insert_or_assign lets a later key for the same number, such as "1" after "01", replace the
    // earlier value.
    r.levels.insert_or_assign(level, std::move(policy));
  }
  return {};
}

}  // namespace

Status PolicyConfig::DecodeJSON(const json::Value& v) {
  static constexpr Field<PolicyConfig> kFields[] = {
      {"levels", &DecodeLevels},
      Bind<&PolicyConfig::system>("system"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<pb::Config> PolicyConfig::Build() const {
  pb::Config c;
  for (const auto& [level, policy] : levels) {
    // A null level decodes to an absent Policy and adds no entry to the message.
    if (!policy) continue;
    auto p = policy->Build();
    if (!p) {
      return Fail(errors::New("invalid policy for level ", level).Base(std::move(p.error())));
    }
    (*c.mutable_level())[level] = std::move(*p);
  }
  // The system part is written only when "system" was present and not null.
  if (system) *c.mutable_system() = system->Build();
  return c;
}

}  // namespace ze::conf
