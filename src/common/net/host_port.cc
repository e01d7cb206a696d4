/*
 * Splits "host:port" text, checking where brackets and colons may appear, and reports each failure
 * as "address <text>: <why>". IsMissingPort recognises the missing-port reason by that message's
 * ending.
 */
#include "common/net/host_port.h"

#include <string_view>

namespace ze::net {
namespace {

constexpr std::string_view kMissingPort = "missing port in address";

Error AddrError(std::string_view text, std::string_view why) {
  return errors::New("address ", text, ": ", why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  // The last colon separates the port, so unbracketed "a:b:80" fails below with too many colons.
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError(hp, kMissingPort));
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return Fail(AddrError(hp, kMissingPort));
    // The closing bracket must be followed directly by the port colon: "[::1]x:80" has no port,
    // and "[::1]::80" has too many colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return Fail(AddrError(hp, "too many colons in address"));
      return Fail(AddrError(hp, kMissingPort));
    }
    host = hp.substr(1, end - 1);
    // j and k step past the one allowed '[' and ']', so the checks below reject any other bracket.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(hp, "too many colons in address"));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return Fail(AddrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos) return Fail(AddrError(hp, "unexpected ']' in address"));
  return HostPort{host, hp.substr(i + 1)};
}

// Relies on AddrError putting the reason last in the message.
bool IsMissingPort(const Error& e) { return e.Message().ends_with(kMissingPort); }

}  // namespace ze::net
