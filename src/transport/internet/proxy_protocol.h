// PROXY protocol headers (versions 1 and 2): a strict parser for listeners
// that sit behind a load balancer, the reader that takes a header off an
// accepted connection, and the writer for outbounds that announce the
// original client to the next hop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/errors/errors.h"
#include "common/net/connection.h"
#include "common/net/destination.h"

namespace ze::internet::proxy_protocol {

// A version 1 line is at most 107 bytes with its CR LF; a version 2 header
// is 16 bytes plus a 16-bit length.
inline constexpr std::size_t kMaxV1Length = 107;
inline constexpr std::size_t kV2HeaderLength = 16;
inline constexpr std::size_t kMaxV2Length = kV2HeaderLength + 65535;

struct Header {
  int version = 0;
  // False for "UNKNOWN", LOCAL and the address families without IP
  // endpoints: the connection then keeps the socket's own addresses.
  bool has_addresses = false;
  // TCP, or UDP for a version 2 datagram header.
  net::Destination source;
  net::Destination destination;
};

enum class ParseStatus { kComplete, kNeedMore, kInvalid };

struct ParseResult {
  ParseStatus status = ParseStatus::kNeedMore;
  Header header;
  // Header bytes, when complete.
  std::size_t length = 0;
  // Why the bytes are not a header, when invalid.
  std::string reason;
};

// Looks for a header at the start of data. Refuses as soon as the bytes
// cannot begin one, so that a client speaking something else is turned
// away without waiting for more.
ParseResult Parse(std::span<const std::uint8_t> data);

// The header announcing a connection from src to dst. Addresses of
// different families are both sent as IPv6 (IPv4-mapped); a domain or
// empty address gives "PROXY UNKNOWN" (version 1) or an unspecified
// family (version 2). Version 2 marks UDP sources as datagrams.
std::string EncodeV1(const net::Destination& src, const net::Destination& dst);
std::string EncodeV2(const net::Destination& src, const net::Destination& dst);
// Version 1 or 2; anything else fails.
Result<std::string> Encode(int version, const net::Destination& src, const net::Destination& dst);

// Reads the header that must open conn, within timeout. Gives a connection
// whose remote endpoint is the header's source (kind "proxyprotocol",
// inner() the given connection) and which delivers the bytes that followed
// the header first. The caller closes conn when this fails.
boost::asio::awaitable<Result<std::shared_ptr<net::Connection>>> Accept(std::shared_ptr<net::Connection> conn,
                                                                        std::chrono::nanoseconds timeout);

}  // namespace ze::internet::proxy_protocol
