// The agent's own settings: command-line flags first, then the YAML file's
// values (with ZT_ environment overrides) for the keys the file names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace agent {

struct APIConfig {
  bool debug = false;
  std::string host = "127.0.0.1";
  std::int32_t port = 30001;
  // Empty: no authentication, as the API always had.
  std::string token;
};

struct ZirnConf {
  std::string access_log;
  std::string error_log;
  std::string log_level = "warning";
};

struct Config {
  APIConfig api;
  ZirnConf zirn;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment.
std::optional<std::string> GetEnv(const std::string& name);

struct FileResult {
  // Whether the file was read and parsed as YAML.
  bool read = false;
  // Why it was not (missing file, bad YAML); empty when it was.
  std::string read_error;
  // A value the file (or its environment override) names that does not
  // convert into its field; the fields are then unchanged.
  std::string decode_error;
};

// Reads the YAML file at `path` into `cfg`: keys without regard to case,
// values converted leniently; for every key the file sets, a non-empty
// ZT_<KEY_PATH> variable replaces the file's value.
FileResult LoadFile(const std::string& path, Config& cfg, const EnvLookup& env = GetEnv);

}  // namespace agent
