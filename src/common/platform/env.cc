#include "common/platform/env.h"

#include <cstdlib>

namespace ze::platform {

std::string EnvAltName(std::string_view dotted) {
  std::string out(dotted);
  for (char& c : out) {
    if (c == '.') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::optional<std::string> LookupEnv(std::string_view dotted) {
  std::string name(dotted);
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  if (const char* v = std::getenv(EnvAltName(dotted).c_str())) return std::string(v);
  return std::nullopt;
}

std::string GetEnv(std::string_view dotted, std::string_view default_value) {
  auto v = LookupEnv(dotted);
  return v ? *v : std::string(default_value);
}

}  // namespace ze::platform
