/*
 * Builds the process-wide log handler from the log config. New parses the optional address mask,
 * registers the instance, and then opens an access writer and an error writer. Handle sends
 * general messages to the error log by severity, sends access messages to the access log, and
 * sends DNS messages there too when they are enabled, masking addresses first if a mask is set. A
 * shared mutex guards the active flag and both writers: Handle, Reopen and GeneralThreshold take
 * it shared, while StartLogs and Close take it exclusively.
 */
#include "app/log/log.h"

#include <mutex>

namespace ze::app::log {

namespace zlog = ::ze::log;

Instance::Instance(const pb::Config& config, std::optional<zlog::MaskWidths> mask)
    : config_(config), dns_log_(config.enable_dns_log()), mask_(mask) {}

Result<std::shared_ptr<Instance>> Instance::New(const Context& ctx, const pb::Config& config) {
  std::optional<zlog::MaskWidths> mask;
  if (!config.mask_address().empty()) {
    auto parsed = zlog::ParseMask(config.mask_address());
    // A malformed mask fails creation before anything is registered.
    if (!parsed) return Fail(std::move(parsed.error()));
    mask = *parsed;
  }
  auto inst = std::make_shared<Instance>(config, mask);
  // Registered before the logs open, so that nothing logged from here on
  // reaches the console handler it replaces.
  zlog::RegisterHandler(inst);
  auto st = inst->StartLogs();
  // This runs whether or not the logs opened; on failure the instance stays registered while New
  // returns the error.
  zlog::RefreshThreshold();
  if (!st) return Fail(std::move(st.error()));
  errors::LogDebug(ctx, "Logger started");
  return inst;
}

Status Instance::StartLogs() {
  std::unique_lock lk(mu_);
  // Later calls return at once without reopening anything.
  if (active_) return {};
  active_ = true;
  auto access = zlog::NewHandler(static_cast<zlog::LogType>(config_.access_log_type()),
                                 {config_.access_log_path()});
  if (!access) {
    return Fail(errors::New("failed to initialize access logger").Base(access.error()).AtWarning());
  }
  access_ = std::move(*access);
  auto error = zlog::NewHandler(static_cast<zlog::LogType>(config_.error_log_type()),
                                {config_.error_log_path()});
  if (!error) {
    return Fail(errors::New("failed to initialize error logger").Base(error.error()).AtWarning());
  }
  error_ = std::move(*error);
  return {};
}

Status Instance::Start() {
  auto st = StartLogs();
  zlog::RefreshThreshold();
  return st;
}

Status Instance::Close() {
  errors::LogDebug(Context{}, "Logger closing");
  std::shared_ptr<zlog::WriterHandler> access;
  std::shared_ptr<zlog::WriterHandler> error;
  {
    std::unique_lock lk(mu_);
    // When already closed there is nothing to do, so the writers are never closed twice.
    if (!active_) return {};
    active_ = false;
    access = std::move(access_);
    error = std::move(error_);
  }
  // Refreshed once the writers are detached, at which point GeneralThreshold reports -1.
  zlog::RefreshThreshold();
  // Outside the lock: closing waits for the writers to drain, and loggers
  // on other threads must not wait for that.
  if (access) access->Close();
  if (error) error->Close();
  return {};
}

void Instance::Reopen() {
  // A shared lock is enough, since only the writer pointers are read here.
  std::shared_lock lk(mu_);
  if (access_) access_->Reopen();
  if (error_) error_->Reopen();
}

int Instance::GeneralThreshold() const {
  std::shared_lock lk(mu_);
  // For example, error_log_level 2 gives 2 while active with an error writer, and -1 after Close.
  return active_ && error_ ? static_cast<int>(config_.error_log_level()) : -1;
}

void Instance::Handle(zlog::MessagePtr msg) {
  std::shared_lock lk(mu_);
  if (!active_) return;
  zlog::WriterHandler* target = nullptr;
  if (const auto* g = dynamic_cast<const zlog::GeneralMessage*>(msg.get())) {
    // Severities are compared as numbers, so level 3 passes general messages of severity 0 through
    // 3 and drops the rest.
    if (error_ && static_cast<int>(config_.error_log_level()) >= static_cast<int>(g->severity)) {
      target = error_.get();
    }
  } else if (dynamic_cast<const zlog::AccessMessage*>(msg.get()) != nullptr) {
    target = access_.get();
  } else if (dynamic_cast<const zlog::DNSLog*>(msg.get()) != nullptr) {
    // DNS logs share the access writer and are dropped unless enable_dns_log is set.
    if (dns_log_) target = access_.get();
  }
  if (target == nullptr) return;
  // Only messages that will actually be written get wrapped for masking.
  if (mask_) msg = zlog::NewMaskedMessage(std::move(msg), *mask_);
  target->Handle(std::move(msg));
}

void Register() {
  zlog::Register();
  // The object this creator returns is already registered and started.
  MustRegisterConfig<pb::Config>([](const Context& ctx, const pb::Config& c) -> Result<ObjectPtr> {
    auto inst = Instance::New(ctx, c);
    if (!inst) return Fail(std::move(inst.error()));
    return ObjectPtr(std::move(*inst));
  });
}

}  // namespace ze::app::log
