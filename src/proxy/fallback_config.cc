/*
 * Decodes one JSON fallback entry and completes it into a proxy::FallbackEntry. A numeric dest
 * becomes a localhost address, an empty type is inferred from dest, and path, dest and xver are
 * checked. Each refusal starts with the caller's prefix.
 */
#include "proxy/fallback_config.h"

#include <algorithm>

namespace ze::conf {

namespace {

// An absolute path, or "@name" for the abstract namespace.
bool IsSocketPath(std::string_view dest) { return !dest.empty() && (dest[0] == '/' || dest[0] == '@'); }

// E.g. prefix "Trojan fallbacks" gives "Trojan fallbacks: " followed by the text.
Error Refusal(std::string_view prefix, std::string_view text) {
  return errors::New(std::string(prefix) + ": " + std::string(text));
}

}  // namespace

Status FallbackObject::DecodeJSON(const json::Value& v) {
  static constexpr Field<FallbackObject> kFields[] = {
      Bind<&FallbackObject::name>("name"), Bind<&FallbackObject::alpn>("alpn"), Bind<&FallbackObject::path>("path"),
      Bind<&FallbackObject::type>("type"), Bind<&FallbackObject::dest>("dest"), Bind<&FallbackObject::xver>("xver"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<proxy::FallbackEntry> BuildFallback(const FallbackObject& f, std::string_view prefix) {
  proxy::FallbackEntry out;
  out.name = f.name;
  out.alpn = f.alpn;
  out.path = f.path;
  out.xver = f.xver;
  // Empty path means any path; otherwise it must be absolute, like "/ws".
  if (!f.path.empty() && f.path[0] != '/') {
    return Fail(Refusal(prefix, "\"path\" must be empty or start with \"/\""));
  }
  std::string dest;
  if (f.dest.is_number()) {
    std::uint32_t port = 0;
    // E.g. dest 80 gives "localhost:80". A number that does not decode or exceeds 65535 is
    // refused.
    if (auto st = Decode(port, f.dest); !st || port > 65535) {
      return Fail(Refusal(prefix, "please fill in a valid value for every \"dest\""));
    }
    dest = "localhost:" + std::to_string(port);
  } else if (f.dest.is_string()) {
    dest = f.dest.text();
  }
  std::string type = f.type;
  // An explicit type is kept as given, with no check against dest.
  if (type.empty() && !dest.empty()) {
    if (dest == "serve-ws-none") {
      type = "serve";
    } else if (IsSocketPath(dest)) {
      type = "unix";
    } else {
      // A digit-only text is a port: "8080" becomes "localhost:8080". Otherwise tcp needs a colon
      // with something after it, so "host" or "host:" stays untyped and is refused below.
      bool digits = std::all_of(dest.begin(), dest.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) dest = "localhost:" + dest;
      auto colon = dest.rfind(':');
      if (colon != std::string::npos && colon + 1 < dest.size()) type = "tcp";
    }
  }
  if (type.empty()) return Fail(Refusal(prefix, "please fill in a valid value for every \"dest\""));
  if (f.xver > 2) return Fail(Refusal(prefix, "invalid PROXY protocol version, \"xver\" only accepts 0, 1, 2"));
  out.type = std::move(type);
  out.dest = std::move(dest);
  return out;
}

}  // namespace ze::conf
