// HTTP header camouflage: the first bytes in each direction of a stream
// look like an HTTP/1.1 request and its response, after which the stream
// carries the proxied bytes unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/errors.h"
#include "common/registry.h"
#include "transport/internet/headers/header.h"
#include "zirn/transport/internet/headers/http/config.pb.h"

namespace ze::internet::http {

namespace pb = ::zirn::transport::internet::headers::http;

// A peer's header is collected up to this many bytes.
inline constexpr std::size_t kMaxHeaderLength = 8192;

// Why reading the peer's header failed; surfaces as the error of the
// wrapper's first read.
enum class HeaderErrc {
  too_long = 1,  // "Header too long."
  mismatch = 2,  // "Header Mismatch."
  malformed = 3,
};
const boost::system::error_category& HeaderCategory();
boost::system::error_code make_error_code(HeaderErrc e);

// --- Parsing ------------------------------------------------------------------

enum class MessageKind { Request, Response };

struct HeaderCheck {
  // The empty line was reached; otherwise the text stopped inside the
  // header, which is fine for a header still arriving.
  bool complete = false;
  // The request target's path (percent-decoded, no query) once the request
  // line is complete.
  std::string path;
};

// Checks that `text` is (the beginning of) an HTTP/1.x request or response
// header: the request or status line, then "name: value" lines, each ended
// by CR LF, then an empty line. Bytes after the empty line are not looked
// at. A malformed line fails, whether or not the header is complete.
Result<HeaderCheck> CheckHeader(std::string_view text, MessageKind kind);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// --- Header bytes ---------------------------------------------------------------

// The request line and headers, with one URI and one value per header
// picked at random.
std::string RequestHeaderBytes(const pb::RequestConfig& request);
// The status line and headers, plus a Date header unless one is configured.
std::string ResponseHeaderBytes(const pb::ResponseConfig& response,
                                std::chrono::system_clock::time_point now);
// The fixed answers to a bad header: "400" "Bad Request", "404" "Not Found".
std::string_view BadRequestResponse();
std::string_view NotFoundResponse();

// --- Reading the peer's header -------------------------------------------------------

struct HeaderReader {
  // What the peer sends: a request (we are the server) or a response.
  MessageKind kind = MessageKind::Request;
  // When set, the request's path must be one of these.
  std::optional<std::vector<std::string>> expected_paths;
};

struct HeaderReadResult {
  boost::system::error_code ec;
  // Why the header was refused, for logs.
  std::string detail;
  // What followed the header in the same reads.
  std::string rest;
};

// Reads until the end of the header (CR LF CR LF), refusing headers of
// kMaxHeaderLength bytes or more and text that stops looking like the
// expected kind of header.
boost::asio::awaitable<HeaderReadResult> ReadHeader(HeaderReader reader,
                                                    std::shared_ptr<net::Connection> conn);

// --- The connection wrapper ----------------------------------------------------------------

struct ConnOptions {
  // Reads the peer's header before the first data (once).
  std::optional<HeaderReader> reader;
  // Written before the first data (once); empty for none.
  std::string header;
  // Server side: a close before our header went out answers the peer with
  // 404 for a path mismatch and 400 for any other header failure.
  bool error_responses = false;
};

class Conn final : public net::WrappedConnection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<net::Connection> conn, ConnOptions options);

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override;
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override;
  Status Close() override;
  std::string_view kind() const override { return "http-header"; }

 private:
  using IoResult = std::pair<boost::system::error_code, std::size_t>;
  static boost::asio::awaitable<IoResult> FirstRead(std::shared_ptr<Conn> self, net::MutableBufferList bufs);
  static boost::asio::awaitable<IoResult> FirstWrite(std::shared_ptr<Conn> self, net::ConstBufferList bufs);
  std::size_t TakeBuffered(const net::MutableBufferList& bufs);

  // Read side.
  std::optional<HeaderReader> reader_;
  boost::system::error_code read_error_;
  std::string read_buffer_;
  std::size_t read_pos_ = 0;
  // Write side.
  std::string header_;
  std::atomic<bool> header_sent_{false};
  // Close.
  bool error_responses_ = false;
  std::atomic<int> reason_{0};
  std::atomic<bool> closed_{false};
};

// The HTTP connection header made from a Config.
class Authenticator final : public Object, public ConnectionAuthenticator {
 public:
  explicit Authenticator(pb::Config config) : config_(std::move(config)) {}

  std::shared_ptr<net::Connection> Client(std::shared_ptr<net::Connection> conn) override;
  std::shared_ptr<net::Connection> Server(std::shared_ptr<net::Connection> conn) override;

  const pb::Config& config() const { return config_; }

 private:
  pb::Config config_;
};

// Registers the creator of Config (an Authenticator).
void Register();

}  // namespace ze::internet::http

template <>
struct boost::system::is_error_code_enum<ze::internet::http::HeaderErrc> : std::true_type {};
