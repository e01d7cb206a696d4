// Recognises an HTTP/1 request from its first bytes and reads the Host
// header, for routing by domain.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/destination.h"
#include "common/protocol/sniff.h"

namespace ze::protocol::http {

class SniffHeader final : public protocol::SniffResult {
 public:
  SniffHeader(int version, std::string host) : version_(version), host_(std::move(host)) {}

  // "http1" for version 0, "http2" for version 1, "unknown" otherwise. The
  // sniffer only reads HTTP/1 requests, so it always gives version 0.
  std::string Protocol() const override;
  std::string Domain() const override { return host_; }
  int version() const { return version_; }

 private:
  int version_ = 0;
  std::string host_;
};

// Success with the Host header's host (the port dropped, an IPv6 literal
// bracketed); NoClue while the bytes are too short to tell or carry no
// host yet; "not an HTTP method" when they do not start with a method.
// When the context's Content has no attributes yet, every header line is
// recorded there (lower-cased key, trimmed value), plus ":method" and
// ":path" from the request line.
Result<std::shared_ptr<SniffHeader>> SniffHTTP(std::span<const std::uint8_t> b, const Context& ctx);

// "host[:port]" to a TCP destination: the default port when the text has
// none; a port that is not a decimal number fails.
Result<net::Destination> ParseHost(std::string_view text, net::Port default_port);

}  // namespace ze::protocol::http
