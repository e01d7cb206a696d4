// Hex and standard Base64 as configuration writes them (certificate
// hashes, keys).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ze::text {

// The value of one hex digit of either case; -1 for anything else.
int HexValue(char c);

// Upper or lower case digits, two per byte.
Result<std::string> DecodeHex(std::string_view s);

// The standard alphabet ("+", "/"), with or without "=" padding.
std::optional<std::string> DecodeBase64Std(std::string_view s);

}  // namespace ze::text
