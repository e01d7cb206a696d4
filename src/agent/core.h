// The one engine instance of the process: created at start-up, then read by
// every administration request.
#pragma once

#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "core/instance.h"
#include "infra/conf/config.h"

namespace agent {

// Makes the log directories, builds the typed configuration and creates
// the instance (not started); on success it becomes the current instance.
ze::Result<std::shared_ptr<ze::core::Instance>> NewCore(const ze::Context& ctx, const ze::conf::Config& config);

// Creates the directory that is to hold `path` (absolute against the
// working directory; "" counts as "."), with every missing parent, 0755.
ze::Status EnsureFile(const std::string& path);

// "zirn instance not initialized" until NewCore has succeeded.
ze::Result<std::shared_ptr<ze::core::Instance>> GetCore();

// Replaces the current instance; for tests, and for start-up to forget the
// instance it closes.
void SetCore(std::shared_ptr<ze::core::Instance> instance);

// Makes the engine's outbounds refuse host:port (the control API), so that
// no proxied client can reach the API through a path it installed.
void ForbidApiAddress(const std::string& host, int port);

// The engine's JSON configuration at start-up: a log section and an empty
// routing section, nothing else.
std::string StartupDocument(const std::string& access_log, const std::string& error_log,
                            const std::string& log_level);

}  // namespace agent
