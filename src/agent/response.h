// The answer envelope of the control API: {"code", "msg", "data"}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::response {

// Code 0 and "OK"; `data_json` (already JSON text) under "data" when given.
std::string Success(std::optional<std::string_view> data_json = std::nullopt);
// Code -1 and the message.
std::string Error(std::string_view message);

}  // namespace agent::response
