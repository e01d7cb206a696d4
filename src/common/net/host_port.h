// The usual "host:port" split, shared by destination parsing and by code
// that reads host names out of protocol headers.
#pragma once

#include <string_view>

#include "common/errors/errors.h"

namespace ze::net {

struct HostPort {
  // Without the brackets of an IPv6 literal.
  std::string_view host;
  // May be empty ("host:").
  std::string_view port;
};

// An IPv6 host is bracketed and the last colon separates the port, which
// must be present. Errors read "address <text>: <why>".
Result<HostPort> SplitHostPort(std::string_view text);

// Whether SplitHostPort failed only because the text carries no port, so
// that callers with a default port can take the whole text as the host.
bool IsMissingPort(const Error& e);

}  // namespace ze::net
