/*
 * Parses the client chain from X-Forwarded-For and strips hop-by-hop headers from a Beast field
 * set. Both functions split a comma-separated value with the same find-and-advance loop.
 */
#include "common/protocol/http/headers.h"

#include <string>
#include <string_view>

#include "common/text/text.h"

namespace ze::protocol::http {

std::vector<net::Address> ParseXForwardedFor(const boost::beast::http::fields& headers) {
  std::vector<net::Address> out;
  auto it = headers.find("X-Forwarded-For");
  if (it == headers.end()) return out;
  std::string_view value = it->value();
  while (true) {
    std::size_t comma = value.find(',');
    // Entries are passed untrimmed, so "a, b" hands " b" with its space to ParseAddress, and a
    // trailing comma adds one for empty text.
    out.push_back(net::ParseAddress(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

void RemoveHopByHopHeaders(boost::beast::http::fields& headers) {
  for (std::string_view name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE",
                                "Trailers", "Transfer-Encoding", "Upgrade"}) {
    headers.erase(name);
  }
  auto it = headers.find("Connection");
  if (it == headers.end()) return;
  // The value lives in the container: keep a copy across the erasures.
  std::string named(it->value());
  headers.erase("Connection");
  std::string_view rest = named;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view name = text::TrimSpace(rest.substr(0, comma));
    // Empty tokens, as in "close,,keep-alive" or a trailing comma, are skipped rather than erasing
    // a header with an empty name.
    if (!name.empty()) headers.erase(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace ze::protocol::http
