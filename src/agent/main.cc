// The client tools server: one engine, driven over a local HTTP API.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "agent/config.h"
#include "agent/core.h"
#include "agent/http_server.h"
#include "agent/protocols.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/platform/resources.h"
#include "infra/conf/config.h"

namespace {

constexpr const char* kBanner = R"(
 ______     _ _        ____
|__  / ___| | |_ ___ |  _ \ _ __ _____  ___   _
  / / / _ \ | __/ _ \| |_) | '__/ _ \ \/ / | | |
 / /_|  __/ | || (_) |  __/| | | (_) >  <| |_| |
/____|\___|_|\__\___/|_|   |_|  \___/_/\_\\__, |
                                          |___/
          client tools server
)";

// Overwrites the token's bytes in the argument memory, which every local
// user can read in /proc/<pid>/cmdline for as long as the process runs.
// Returns whether there was one to blank.
bool BlankTokenArgument(int argc, char** argv) {
  constexpr std::string_view kFlag = "--token";
  bool blanked = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == kFlag && i + 1 < argc) {
      std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
      blanked = true;
      ++i;
    } else if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') {
      std::memset(argv[i] + kFlag.size() + 1, 0, arg.size() - kFlag.size() - 1);
      blanked = true;
    }
  }
  return blanked;
}

}  // namespace

int main(int argc, char** argv) {
  agent::Config cfg;
  std::string config_path = "client.yaml";
  std::vector<std::string> positional;

  CLI::App app{"Start the client tools server", "client"};
  app.set_version_flag("-v,--version", "client version 2.0.0");
  app.add_option("-c,--config", config_path, "the config file")->capture_default_str();
  app.add_flag("--debug", cfg.api.debug, "enabled debug mode");
  app.add_option("--host", cfg.api.host, "the server host")->capture_default_str();
  app.add_option("-p,--port", cfg.api.port, "listen on port")->capture_default_str();
  app.add_option("--token", cfg.api.token, "bearer token the API requires (default: none)");
  app.add_option("--accessLog", cfg.zirn.access_log, "access log path");
  app.add_option("--errorLog", cfg.zirn.error_log, "error log path");
  app.add_option("--logLevel", cfg.zirn.log_level, "set error log level")->capture_default_str();
  app.add_option("args", positional, "ignored");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::cout << e.what() << std::endl;
    return 1;
  }
  if (BlankTokenArgument(argc, argv)) {
    std::cerr << "Warning: the API token was given on the command line, where other local users can read it "
                 "while the agent starts; set ZT_API_TOKEN or api.token in the config file instead."
              << std::endl;
  }

  ze::RegisterAll();
  // Before anything sizes itself by the limit (listeners' allowances).
  const std::size_t open_files = ze::platform::RaiseOpenFilesLimit();

  boost::asio::io_context io;
  // Taken over before anything is printed: a stop request that arrives
  // while the engine and the API start must end the program cleanly, not
  // kill it.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // A closed terminal or log rotation sends SIGHUP: the logs' files are
  // opened again by path and the agent goes on.
  boost::asio::signal_set hangups(io, SIGHUP);
  std::function<void(const boost::system::error_code&, int)> on_hangup =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        ze::log::ReopenOutputs();
        ze::errors::LogInfo(ze::Context{}, "log files reopened (SIGHUP)");
        hangups.async_wait(on_hangup);
      };
  hangups.async_wait(on_hangup);

  auto loaded = agent::LoadFile(config_path.empty() ? "client.yaml" : config_path, cfg);
  if (loaded.read) {
    std::cout << "Using config file: " << config_path << std::endl;
  } else {
    // The file is optional, but a file that is there and does not parse
    // deserves a word: its settings are not in effect.
    std::error_code ec;
    if (std::filesystem::exists(config_path, ec)) {
      std::cerr << "Warning: ignoring config file " << config_path << ": " << loaded.read_error << std::endl;
    }
  }
  if (!loaded.decode_error.empty()) {
    std::cout << "Failed to unmarshal config: " << loaded.decode_error << std::endl;
    return -1;
  }
  // A secret belongs in the environment rather than in a file.
  if (auto token = agent::GetEnv("ZT_API_TOKEN"); token && !token->empty()) cfg.api.token = *token;

  auto doc = ze::conf::DecodeJSONConfig(
      agent::StartupDocument(cfg.zirn.access_log, cfg.zirn.error_log, cfg.zirn.log_level));
  if (!doc) {
    std::cout << "Failed to start: " << doc.error().String() << std::endl;
    return -1;
  }
  auto instance = agent::NewCore(ze::Context(), *doc);
  if (!instance) {
    std::cout << "Failed to start: " << instance.error().String() << std::endl;
    return -1;
  }
  if (auto st = (*instance)->Start(); !st) {
    std::cout << "Failed to start: " << st.error().String() << std::endl;
    return -1;
  }

  ze::errors::LogInfo(ze::Context{}, "open files limit: ", open_files);

  agent::HttpOptions options;
  options.host = cfg.api.host;
  options.port = cfg.api.port;
  options.token = cfg.api.token;
  std::cout << kBanner << std::endl;
  std::printf("Starting server at %s:%d...\n", cfg.api.host.c_str(), cfg.api.port);
  std::fflush(stdout);
  if (!agent::IsLoopbackHost(cfg.api.host) && cfg.api.token.empty()) {
    std::cerr << "Warning: the control API listens on " << cfg.api.host
              << " without a token; anyone who reaches it can install proxy paths. Set api.token (--token or "
                 "ZT_API_TOKEN)."
              << std::endl;
  }

  auto server = agent::HttpServer::Listen(io, options);
  if (!server) {
    std::cerr << "Failed to serve: " << server.error().String() << std::endl;
    (void)(*instance)->Close();
    return 1;
  }
  // Proxied clients must not reach the API through the engine's own
  // outbounds, whatever the rules say.
  agent::ForbidApiAddress(cfg.api.host, (*server)->port());

  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) (*server)->Stop();
    boost::system::error_code ignored;
    hangups.cancel(ignored);
  });
  io.run();
  (void)(*instance)->Close();
  agent::SetCore(nullptr);
  return 0;
}
