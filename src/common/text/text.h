// ASCII case handling for names, keys and protocol words: configuration
// compares these without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace ze::text {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// `s` without the ASCII white space (" \t\n\v\f\r") at either end.
std::string_view TrimSpace(std::string_view s);

// `s` with every byte sequence that is not valid UTF-8 replaced by U+FFFD,
// for texts from the network that end up in JSON.
std::string ToValidUTF8(std::string_view s);

// URL-safe Base64 without padding. `bytes` holds what decoded before the
// first fault; a lone final character is a fault, and with `strict` so are
// unused low bits that are not zero.
struct Base64Result {
  std::string bytes;
  bool ok = false;
};
Base64Result DecodeBase64URL(std::string_view s, bool strict);

}  // namespace ze::text
