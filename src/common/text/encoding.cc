/*
 * Decodes the hex and standard Base64 text of configuration values. Base64 is rewritten into the
 * URL-safe alphabet and handed to DecodeBase64URL in strict mode.
 */
#include "common/text/encoding.h"

#include "common/text/text.h"

namespace ze::text {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexValue(s[i]);
    int lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the bad digit of the pair, so "4g" fails with "invalid hex byte: g".
      const char bad = hi < 0 ? s[i] : s[i + 1];
      return Fail(errors::New("invalid hex byte: ", std::string(1, bad)));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The loop skipped a lone last digit: "abz" reports "z", while "abc" reports the odd length.
  if (s.size() % 2 != 0) {
    if (HexValue(s.back()) < 0) return Fail(errors::New("invalid hex byte: ", std::string(1, s.back())));
    return Fail(errors::New("odd length hex string"));
  }
  return out;
}

std::optional<std::string> DecodeBase64Std(std::string_view s) {
  std::string url;
  url.reserve(s.size());
  bool padding = false;
  for (char c : s) {
    // Every "=" is dropped before decoding, whatever its count.
    if (c == '=') {
      padding = true;
      continue;
    }
    // Nothing but padding after the first "=".
    if (padding || c == '-' || c == '_') return std::nullopt;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    url.push_back(c);
  }
  auto r = DecodeBase64URL(url, true);
  if (!r.ok) return std::nullopt;
  return std::move(r.bytes);
}

}  // namespace ze::text
