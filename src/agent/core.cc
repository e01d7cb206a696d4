/*
 * Holds the process's one engine instance behind a mutex. NewCore prepares the log directories,
 * builds and creates the instance, and then stores it. GetCore hands out a shared copy, so a
 * caller keeps its instance alive even if SetCore replaces it. Also here are helpers that fence
 * off the control API address and write the start-up JSON document.
 */
#include "agent/core.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "infra/conf/json.h"
#include "transport/internet/forbidden.h"

namespace agent {

namespace {

std::mutex g_mu;
std::shared_ptr<ze::core::Instance> g_instance;

}  // namespace

ze::Status EnsureFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Relative paths are made absolute against the working directory: "logs/a.log" gives the
  // directory <cwd>/logs.
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return ze::Fail(ze::Error::FromCode(ec));
  fs::path dir = p.lexically_normal().parent_path();
  if (dir.empty()) return {};
  fs::create_directories(dir, ec);
  // A create_directories error is tolerated when the directory exists anyway.
  if (ec && !fs::is_directory(dir)) return ze::Fail(ze::errors::New("mkdir ", dir.string()).Base(ze::Error::FromCode(ec)));
  // The mode is replaced even on a directory that already existed; an error here is not reported.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  return {};
}

ze::Result<std::shared_ptr<ze::core::Instance>> NewCore(const ze::Context& ctx, const ze::conf::Config& config) {
  // Only log paths that are set get a directory.
  if (config.log) {
    if (!config.log->access.empty()) {
      if (auto st = EnsureFile(config.log->access); !st) return ze::Fail(std::move(st.error()));
    }
    if (!config.log->error.empty()) {
      if (auto st = EnsureFile(config.log->error); !st) return ze::Fail(std::move(st.error()));
    }
  }
  auto typed = config.Build();
  if (!typed) return ze::Fail(std::move(typed.error()));
  auto inst = ze::core::Instance::NewWithContext(ctx, *typed);
  if (!inst) return ze::Fail(ze::errors::New("failed to create server").Base(std::move(inst.error())));
  // Stored only after creation succeeded; the instance has not been started.
  SetCore(*inst);
  return *inst;
}

ze::Result<std::shared_ptr<ze::core::Instance>> GetCore() {
  std::lock_guard lock(g_mu);
  if (!g_instance) return ze::Fail(ze::errors::New("zirn instance not initialized"));
  return g_instance;
}

void SetCore(std::shared_ptr<ze::core::Instance> instance) {
  std::lock_guard lock(g_mu);
  g_instance = std::move(instance);
}

void ForbidApiAddress(const std::string& host, int port) {
  auto address = ze::net::ParseAddress(host == "localhost" ? "127.0.0.1" : host);
  ze::internet::SetForbiddenDestinations(
      {ze::net::TCPDestination(std::move(address), ze::net::Port(static_cast<std::uint16_t>(port)))});
}

std::string StartupDocument(const std::string& access_log, const std::string& error_log,
                            const std::string& log_level) {
  // Fixed JSON fragments, with each value written as a JSON string by AppendQuoted.
  std::string doc = R"({"log":{"access":)";
  ze::conf::json::AppendQuoted(doc, access_log);
  doc += R"(,"error":)";
  ze::conf::json::AppendQuoted(doc, error_log);
  doc += R"(,"loglevel":)";
  ze::conf::json::AppendQuoted(doc, log_level);
  doc += R"(},"routing":{"domainStrategy":"as_is","rules":[]}})";
  return doc;
}

}  // namespace agent
