// The desktop browser that request headers imitate. One place, so that
// every masquerade (HTTP header camouflage, WebSocket and HTTP upgrade
// requests) presents the same browser and moves to a newer one together.
#pragma once

#include <string_view>

namespace ze::internet::browser {

inline constexpr std::string_view kChromeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/138.0.0.0 Safari/537.36";

// The Sec-CH-UA brand list of the same Chrome build.
inline constexpr std::string_view kChromeSecCHUA =
    "\"Not)A;Brand\";v=\"8\", \"Chromium\";v=\"138\", \"Google Chrome\";v=\"138\"";

}  // namespace ze::internet::browser
