// The desktop browser that request headers imitate. One place, so that
// every masquerade (HTTP header camouflage, WebSocket and HTTP upgrade
// requests, gRPC user agents) presents the same browser and moves to a
// newer one together.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::internet::browser {

inline constexpr std::string_view kChromeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/138.0.0.0 Safari/537.36";

// The Sec-CH-UA brand list of the same Chrome build.
inline constexpr std::string_view kChromeSecCHUA =
    "\"Not)A;Brand\";v=\"8\", \"Chromium\";v=\"138\", \"Google Chrome\";v=\"138\"";

// A configured User-Agent of exactly this text asks for the HTTP client's
// own identity instead of a browser's.
inline constexpr std::string_view kOwnUserAgentKeyword = "native";

inline constexpr std::string_view kFirefoxUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:140.0) Gecko/20100101 Firefox/140.0";

// The Chrome major version current at start: releases follow version 144
// (2026-01-13) every 25 to 45 days, drawn from a generator seeded by the
// host, so that one machine keeps presenting the same version.
int ChromeMajorVersion();
// The same for a given time and seed (tests).
int ChromeMajorVersionAt(long long unix_seconds, unsigned long long seed);

std::string ChromeUserAgentFor(int version);
std::string EdgeUserAgentFor(int version);
// "chrome" or "edge": the GREASE-ordered Sec-CH-UA list of that version.
std::string BrandList(int version, bool edge);

std::string ChromeUserAgent();
std::string EdgeUserAgent();

// Request headers in the order they are sent; names compare without
// regard to case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string* FindHeader(const HeaderList& h, std::string_view name);
void SetHeader(HeaderList& h, std::string_view name, std::string value);
void DeleteHeader(HeaderList& h, std::string_view name);

// Adds a browser's headers for a request of `variant` ("ws", "fetch",
// "nav"), the browser chosen by the configured User-Agent: none → chrome;
// "chrome", "firefox", "edge" → that browser; the own-identity keyword →
// the header is removed and nothing added; anything else → nothing changes.
void TryDefaultHeadersWith(HeaderList& headers, std::string_view variant);
void TryDefaultHeadersWith(HeaderList& headers, std::string_view variant, int chrome_version);

}  // namespace ze::internet::browser
