// Header utilities for HTTP proxying, on Beast's header container.
#pragma once

#include <vector>

#include <boost/beast/http/fields.hpp>

#include "common/net/address.h"

namespace ze::protocol::http {

// The addresses listed in the first "X-Forwarded-For" header, in order;
// empty without one.
std::vector<net::Address> ParseXForwardedFor(const boost::beast::http::fields& headers);

// Drops the headers that concern only one hop: the fixed hop-by-hop set and
// every header that the first "Connection" header names.
void RemoveHopByHopHeaders(boost::beast::http::fields& headers);

}  // namespace ze::protocol::http
