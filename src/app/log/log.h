// The log instance: the process-wide log handler built from the "log"
// section, splitting messages into an error log and an access log.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/context/context.h"
#include "common/log/log.h"
#include "common/log/mask.h"
#include "common/log/writer.h"
#include "features/feature.h"
#include "zirn/app/log/config.pb.h"

namespace ze::app::log {

namespace pb = ::zirn::app::log;

class Instance final : public Feature, public ze::log::Handler {
 public:
  ZE_FEATURE_KIND()

  // Registers the instance as the process-wide handler and starts it.
  static Result<std::shared_ptr<Instance>> New(const Context& ctx, const pb::Config& config);

  // Opens the logs unless already active.
  Status Start() override;
  // Closes and forgets both logs; the instance stays registered, so later
  // messages are dropped.
  Status Close() override;

  void Handle(ze::log::MessagePtr msg) override;
  // The error log level while an error log is open, else -1.
  int GeneralThreshold() const override;
  // Both logs close their files and open them again by path.
  void Reopen() override;

  Instance(const pb::Config& config, std::optional<ze::log::MaskWidths> mask);

 private:
  Status StartLogs();

  const pb::Config config_;
  const bool dns_log_;
  const std::optional<ze::log::MaskWidths> mask_;

  mutable std::shared_mutex mu_;
  bool active_ = false;
  std::shared_ptr<ze::log::WriterHandler> access_;
  std::shared_ptr<ze::log::WriterHandler> error_;
};

// Registers the log handler creators and the creator of "zirn.app.log.Config".
void Register();

}  // namespace ze::app::log
