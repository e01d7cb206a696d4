/*
 * Reads engine settings from the environment, trying the dotted name, then its upper-case
 * underscore form, then the caller's default.
 */
#include "common/platform/env.h"

#include <algorithm>
#include <cstdlib>

#include "common/text/text.h"

namespace ze::platform {

std::string EnvAltName(std::string_view dotted) {
  std::string out = text::ToUpper(dotted);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

std::optional<std::string> LookupEnv(std::string_view dotted) {
  std::string name(dotted);
  // getenv needs a NUL-terminated name, so the view is copied first.
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  if (const char* v = std::getenv(EnvAltName(dotted).c_str())) return std::string(v);
  return std::nullopt;
}

std::string GetEnv(std::string_view dotted, std::string_view default_value) {
  auto v = LookupEnv(dotted);
  return v ? *v : std::string(default_value);
}

}  // namespace ze::platform
