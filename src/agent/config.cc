/*
 * Loads the agent's settings from a YAML file. The whole file is read and parsed first; any
 * failure there sets read_error and leaves `cfg` untouched. Each of the seven known settings is
 * then found by section and name, ignoring case, and its scalar text (empty for null) may be
 * replaced by a non-empty environment variable before it is converted by field type. All
 * conversion errors are collected into one message. The work is done on a copy that is written
 * back only when every setting converted.
 */
#include "agent/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <variant>
#include <vector>

namespace agent {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The child of a mapping whose key equals `key` without regard to case; a
// later duplicate wins, as in the file's own reading order.
std::optional<YAML::Node> ChildFold(const YAML::Node& map, const std::string& key) {
  std::optional<YAML::Node> found;
  if (!map.IsMap()) return found;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    if (Lower(kv.first.Scalar()) == key) found = kv.second;
  }
  return found;
}

// One setting: where it sits in the file and how its text converts.
struct Key {
  std::string section;
  std::string name;
  std::variant<bool*, std::string*, std::int32_t*> field;
};

// Accepts true/1/t and false/0/f in any case, and the empty text means false; anything else, such
// as "yes", is an error and `*out` keeps its value.
std::string ToBool(const std::string& text, bool* out) {
  const std::string v = Lower(text);
  if (v == "true" || v == "1" || v == "t") {
    *out = true;
  } else if (v == "false" || v == "0" || v == "f" || v.empty()) {
    *out = false;
  } else {
    return "cannot parse '" + text + "' as bool";
  }
  return {};
}

// Empty text is 0. "42" parses as an integer. "30001.0" stops the integer parse at '.', so the
// double parse gives 30001. "1e3" gives 1000. "+5", " 5" and "2147483648" fail both parses.
std::string ToInt32(const std::string& text, std::int32_t* out) {
  std::string t = text;
  if (t.empty()) {
    *out = 0;
    return {};
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc() && p == t.data() + t.size() && v >= INT32_MIN && v <= INT32_MAX) {
    *out = static_cast<std::int32_t>(v);
    return {};
  }
  // Whole numbers written as decimals ("30001.0") are numbers too.
  double d = 0;
  auto [q, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec2 == std::errc() && q == t.data() + t.size() && d == static_cast<double>(static_cast<std::int64_t>(d)) &&
      d >= INT32_MIN && d <= INT32_MAX) {
    *out = static_cast<std::int32_t>(d);
    return {};
  }
  return "cannot parse '" + text + "' as int";
}

}  // namespace

// Unset gives nullopt; a variable that is set but empty gives "", which LoadFile ignores.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

FileResult LoadFile(const std::string& path, Config& cfg, const EnvLookup& env) {
  FileResult r;
  YAML::Node root;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      r.read_error = "open " + path + ": no such file or directory";
      return r;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      // Any YAML exception becomes read_error, and `read` stays false.
      root = YAML::Load(ss.str());
    } catch (const YAML::Exception& e) {
      r.read_error = e.what();
      return r;
    }
  }
  // Set here, so it stays true even when decoding later fails.
  r.read = true;

  Config next = cfg;
  // Every entry points into `next`, not into `cfg`; sections and names are written in lowercase to
  // match ChildFold, and the pointer's type chooses the conversion.
  const Key keys[] = {
      {"api", "debug", &next.api.debug},
      {"api", "host", &next.api.host},
      {"api", "port", &next.api.port},
      {"api", "token", &next.api.token},
      {"zirn", "accesslog", &next.zirn.access_log},
      {"zirn", "errorlog", &next.zirn.error_log},
      {"zirn", "loglevel", &next.zirn.log_level},
  };
  std::vector<std::string> errs;
  for (const auto& k : keys) {
    auto section = ChildFold(root, k.section);
    // A setting missing from the file keeps its previous value, and its environment variable is
    // not consulted.
    if (!section) continue;
    auto node = ChildFold(*section, k.name);
    if (!node) continue;
    std::string text;
    if (node->IsScalar()) {
      text = node->Scalar();
    } else if (node->IsNull()) {
      text.clear();
    } else {
      errs.push_back("'" + k.section + "." + k.name + "' expected a scalar value");
      continue;
    }
    // api.port reads ZT_API_PORT, and zirn.loglevel reads ZT_ZIRN_LOGLEVEL; an empty `env`
    // function means no overrides.
    if (auto v = env ? env("ZT_" + Upper(k.section) + "_" + Upper(k.name)) : std::nullopt; v && !v->empty()) {
      text = *v;
    }
    std::string err;
    if (auto* b = std::get_if<bool*>(&k.field)) {
      err = ToBool(text, *b);
    } else if (auto* i = std::get_if<std::int32_t*>(&k.field)) {
      err = ToInt32(text, *i);
    } else {
      **std::get_if<std::string*>(&k.field) = text;
    }
    if (!err.empty()) errs.push_back("'" + k.section + "." + k.name + "' " + err);
  }
  if (!errs.empty()) {
    // Gives, for example, "1 error(s) decoding:\n\n* 'api.port' cannot parse 'x' as int".
    std::string joined = std::to_string(errs.size()) + " error(s) decoding:";
    for (const auto& e : errs) joined += "\n\n* " + e;
    r.decode_error = joined;
    return r;
  }
  // Reached only with no errors, so all values are applied together.
  cfg = next;
  return r;
}

}  // namespace agent
