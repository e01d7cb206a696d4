// The policy manager built from the "policy" section.
#pragma once

#include <map>

#include "features/policy/policy.h"
#include "zirn/app/policy/config.pb.h"

namespace ze::app::policy {

namespace pb = ::zirn::app::policy;

// A policy manager whose answers are fixed at construction from the config.
class Instance final : public ze::policy::Manager {
 public:
  explicit Instance(const pb::Config& config);
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  ze::policy::Session ForLevel(std::uint32_t level) override;
  ze::policy::System ForSystem() override;

 private:
  // Sessions by level number; ForLevel falls back to the default policy for any level missing
  // here.
  std::map<std::uint32_t, ze::policy::Session> levels_;
  ze::policy::SystemStats system_;
};

void Register();

}  // namespace ze::app::policy
