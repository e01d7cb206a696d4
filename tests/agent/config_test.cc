/*
 * Checks that LoadFile lays a YAML file over a Config already filled from flags. Only the keys the
 * file names replace flag values, and keys match without regard to case. A quoted number and a
 * numeric boolean are converted. An environment variable such as ZT_API_PORT replaces only a key
 * the file itself sets, and an empty value changes nothing. A missing or unparsable file reports
 * read false with a read_error. A value that fails to convert reports a decode_error and leaves
 * the Config untouched.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "agent/config.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// Every call writes the same client.yaml, so each case overwrites the file the case before it
// used.
std::string Write(const ze::testing::TempDir& dir, const std::string& text) {
  std::string path = dir.File("client.yaml");
  std::ofstream(path) << text;
  return path;
}

// The map is captured by value, so the lookup outlives its argument. A name not in the map gives
// nullopt, which is not the same as an empty string.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentConfig, FileValuesOverFlagsForTheKeysItNames) {
  ze::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> env;
    Config want;
  };
  Config flags;
  flags.api.port = 40000;
  flags.api.host = "127.0.0.2";
  // Each expected Config is a copy of the flags with only the changes that fn makes, so any field
  // a case does not name must keep its flag value.
  auto with = [&](auto fn) {
    Config c = flags;
    fn(c);
    return c;
  };
  const Case cases[] = {
      {"file port wins over the flag", "api:\n  port: 30002\n", {}, with([](Config& c) { c.api.port = 30002; })},
      {"a file without the key keeps the flag", "zirn:\n  logLevel: debug\n", {},
       with([](Config& c) { c.zirn.log_level = "debug"; })},
      {"keys without regard to case", "API:\n  Port: 30003\nZIRN:\n  ACCESSLOG: a.log\n  errorlog: e.log\n", {},
       with([](Config& c) {
         c.api.port = 30003;
         c.zirn.access_log = "a.log";
         c.zirn.error_log = "e.log";
       })},
      {"a quoted port and a numeric boolean", "api:\n  port: \"30004\"\n  debug: 1\n", {},
       with([](Config& c) {
         c.api.port = 30004;
         c.api.debug = true;
       })},
      {"environment replaces a key the file sets", "api:\n  port: 30005\n", {{"ZT_API_PORT", "40001"}},
       with([](Config& c) { c.api.port = 40001; })},
      {"environment ignored for keys the file does not set", "api:\n  host: 0.0.0.0\n",
       {{"ZT_API_PORT", "40001"}}, with([](Config& c) { c.api.host = "0.0.0.0"; })},
      {"empty environment value is no override", "zirn:\n  loglevel: info\n", {{"ZT_ZIRN_LOGLEVEL", ""}},
       with([](Config& c) { c.zirn.log_level = "info"; })},
      {"unknown keys are ignored", "other: 1\napi:\n  nothing: 2\n", {}, flags},
  };
  for (const auto& c : cases) {
    // Every case starts again from the flags, so nothing one case loads carries into the next.
    Config got = flags;
    auto r = LoadFile(Write(dir, c.yaml), got, Env(c.env));
    EXPECT_TRUE(r.read) << c.name;
    EXPECT_EQ(r.decode_error, "") << c.name;
    EXPECT_EQ(got.api.port, c.want.api.port) << c.name;
    EXPECT_EQ(got.api.host, c.want.api.host) << c.name;
    EXPECT_EQ(got.api.debug, c.want.api.debug) << c.name;
    EXPECT_EQ(got.zirn.access_log, c.want.zirn.access_log) << c.name;
    EXPECT_EQ(got.zirn.error_log, c.want.zirn.error_log) << c.name;
    EXPECT_EQ(got.zirn.log_level, c.want.zirn.log_level) << c.name;
  }
}

TEST(AgentConfig, UnreadableAndUndecodableFiles) {
  ze::testing::TempDir dir;
  Config c;
  auto r = LoadFile(dir.File("missing.yaml"), c, Env({}));
  EXPECT_FALSE(r.read);
  EXPECT_NE(r.read_error, "");

  r = LoadFile(Write(dir, "api: [unclosed\n"), c, Env({}));
  EXPECT_FALSE(r.read);
  EXPECT_NE(r.read_error, "");
  // A parse failure counts as not read, and the port keeps its default of 30001.
  EXPECT_EQ(c.api.port, 30001);

  // A value that does not convert fails the whole decoding and changes
  // nothing, including through the environment.
  for (auto [yaml, env] : {std::pair<std::string, std::string>{"api:\n  port: thirty\n", ""},
                           {"api:\n  port: 1\n  host: h\n", "x1"},
                           {"api:\n  debug: maybe\n", ""}}) {
    Config d;
    std::map<std::string, std::string> vars;
    // In the second pair the file converts, but the environment value "x1" does not. The whole
    // decoding fails, so the file's host "h" is not applied either.
    if (!env.empty()) vars["ZT_API_PORT"] = env;
    r = LoadFile(Write(dir, yaml), d, Env(vars));
    EXPECT_TRUE(r.read) << yaml;
    EXPECT_NE(r.decode_error, "") << yaml;
    EXPECT_EQ(d.api.port, 30001) << yaml;
    EXPECT_EQ(d.api.host, "127.0.0.1") << yaml;
  }
}

}  // namespace
}  // namespace agent
