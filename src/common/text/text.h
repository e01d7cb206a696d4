// ASCII case handling for names, keys and protocol words: configuration
// compares these without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace ze::text {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ze::text
