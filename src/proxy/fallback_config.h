// The JSON form of the fallbacks the VLESS and Trojan inbounds share: each
// entry is completed and checked the same way; only the protocol's name in
// the refusals differs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/conf/decode.h"
#include "proxy/fallback.h"

namespace ze::conf {

// One entry of "fallbacks".
struct FallbackObject {
  std::string name;
  std::string alpn;
  std::string path;
  std::string type;
  // A port number or a text.
  json::Value dest;
  std::uint64_t xver = 0;
  Status DecodeJSON(const json::Value& v);
};

// Completes the entry: a bare port becomes a loopback host and port; an
// empty "type" is derived from "dest" ("serve" for "serve-ws-none", "unix"
// for a socket path or "@name", "tcp" for host:port). Refusals start with
// `prefix` ("VLESS fallbacks", "Trojan fallbacks").
Result<proxy::FallbackEntry> BuildFallback(const FallbackObject& f, std::string_view prefix);

}  // namespace ze::conf
