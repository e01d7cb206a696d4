// Engine settings from the environment: the dotted lower-case name first
// ("zirn.location.asset"), then the same name upper-cased with "." turned
// into "_" (ZIRN_LOCATION_ASSET), then the caller's default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ze::platform {

// "zirn.location.asset" -> "ZIRN_LOCATION_ASSET".
std::string EnvAltName(std::string_view dotted);
// The value under either name; a variable that is set but empty counts as set.
std::optional<std::string> LookupEnv(std::string_view dotted);
std::string GetEnv(std::string_view dotted, std::string_view default_value);

}  // namespace ze::platform
