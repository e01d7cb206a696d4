// The blackhole outbound: drops every request, optionally after a fixed
// HTTP refusal so that a browser shows why the page does not load.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "proxy/proxy.h"
#include "zirn/proxy/blackhole/config.pb.h"

namespace ze::blackhole {

namespace pb = ::zirn::proxy::blackhole;

// The HTTPResponse bytes: bare line feeds, three at the end.
inline constexpr std::string_view kHTTPResponse =
    "HTTP/1.1 403 Forbidden\n"
    "Connection: close\n"
    "Cache-Control: max-age=3600, public\n"
    "Content-Length: 0\n"
    "\n\n";

// What is sent back before the request is dropped.
class Response {
 public:
  virtual ~Response() = default;
  // The number of bytes written to w.
  virtual boost::asio::awaitable<std::int32_t> WriteTo(buf::Writer& w) const = 0;
};

class NoneResponse final : public Response {
 public:
  boost::asio::awaitable<std::int32_t> WriteTo(buf::Writer& w) const override;
};

class HTTPResponse final : public Response {
 public:
  boost::asio::awaitable<std::int32_t> WriteTo(buf::Writer& w) const override;
};

// The response a Config names: none when absent; an unknown or damaged
// message fails.
Result<std::shared_ptr<const Response>> NewResponse(const pb::Config& config);

class Handler final : public proxy::Outbound {
 public:
  explicit Handler(std::shared_ptr<const Response> response,
                   std::chrono::milliseconds linger = std::chrono::seconds(1))
      : response_(std::move(response)), linger_(linger) {}
  static Result<std::shared_ptr<Handler>> New(const pb::Config& config);

  // Never reads the request and always succeeds.
  boost::asio::awaitable<Status> Process(Context ctx, buf::Link link,
                                         std::shared_ptr<internet::Dialer> dialer) override;

 private:
  std::shared_ptr<const Response> response_;
  // How long a written response is given to reach the client before the
  // link is cut.
  std::chrono::milliseconds linger_;
};

// Registers the typed configuration's creator; once, at start-up.
void Register();

}  // namespace ze::blackhole
