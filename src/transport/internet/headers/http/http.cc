/*
 * Implements the HTTP header disguise for stream connections. It builds request and response
 * header bytes from the config, checks a peer's header line by line as it arrives, and wraps a
 * connection in Conn. Conn's first read runs ReadHeader to consume and validate the peer's header,
 * keeping bytes read past it in read_buffer_ for later reads. Its first write sends its own header
 * together with the caller's first data. On the server side, a Close before any header was written
 * sends a 404 or 400 reply instead. Authenticator chooses the options per side, and Register makes
 * it creatable from pb::Config.
 */
#include "common/task/tokens.h"
#include "transport/internet/headers/http/http.h"

#include <ctime>
#include <random>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/operation.h"
#include "common/task/spawn.h"
#include "common/text/text.h"
#include "transport/internet/headers/http/config.h"

namespace ze::internet::http {

namespace asio = boost::asio;
using boost::system::error_code;

// --- Errors -------------------------------------------------------------------

namespace {

// Gives HeaderErrc values a category name and messages, so they travel, compare and print as
// error_code values.
class HeaderErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http-header"; }
  std::string message(int ev) const override {
    // Values outside the enum fall through to the generic message after the switch.
    switch (static_cast<HeaderErrc>(ev)) {
      case HeaderErrc::too_long:
        return "Header too long.";
      case HeaderErrc::mismatch:
        return "Header Mismatch.";
      case HeaderErrc::malformed:
        return "malformed HTTP header";
    }
    return "unknown HTTP header error";
  }
};

}  // namespace

const boost::system::error_category& HeaderCategory() {
  // A single function-local instance, built once on first use; error_code comparisons depend on
  // every code sharing this one category object.
  static const HeaderErrorCategory category;
  return category;
}

// Found by argument-dependent lookup through is_error_code_enum, which lets ReadHeader and
// FirstRead assign and compare HeaderErrc values as error_codes.
error_code make_error_code(HeaderErrc e) { return {static_cast<int>(e), HeaderCategory()}; }

// --- Parsing ------------------------------------------------------------------

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds upper-case letters onto lower case, so one range test covers both; e.g. 'G'
  // (0x47) becomes 'g' (0x67).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // An empty method or header name is refused.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Field values and reason phrases: visible characters, blanks and bytes
// above 0x7F; no other control characters.
bool IsFieldText(std::string_view s) {
  for (unsigned char c : s) {
    // Tab, space and every byte from 0x21 up pass except DEL, so bytes above 0x7F are allowed
    // while CR, LF and NUL are not.
    if (c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

bool IsHTTP1Version(std::string_view v) {
  // Exactly eight characters with one digit after "HTTP/1.", e.g. "HTTP/1.1"; "HTTP/1.10" and
  // "HTTP/2" fail.
  return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && v[7] >= '0' && v[7] <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two more characters, so "a%4" fails at its last escape.
    if (i + 2 >= s.size()) {
      return Fail(errors::New("invalid URL escape in request target"));
    }
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(errors::New("invalid URL escape in request target"));
    // e.g. "%2F" gives 2*16+15 = 47, which is '/'; the loop then skips the two hex digits.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The path of a request target: origin form "/p?q", absolute form
// "scheme://host/p?q", "*", or a CONNECT authority.
Result<std::string> TargetPath(std::string_view method, std::string_view target) {
  // target is never empty here because CheckRequestLine refuses an empty one before calling, which
  // front() below relies on.
  if (target == "*") return std::string("*");
  // Origin form: the query is cut before decoding, so "/a%20b?x=1" gives "/a b".
  if (target.front() == '/') return PercentDecode(target.substr(0, target.find('?')));
  // The authority form used by CONNECT has no path, so it yields an empty path.
  if (method == "CONNECT") return std::string();
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return Fail(errors::New("invalid request URI"));
  // The scheme must start with a letter and continue with letters, digits, '+', '-' or '.'.
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return Fail(errors::New("invalid request URI"));
  }
  std::string_view rest = target.substr(colon + 3);
  std::size_t path_at = rest.find_first_of("/?");
  if (path_at == std::string_view::npos || rest[path_at] == '?') return std::string();
  std::string_view path = rest.substr(path_at);
  return PercentDecode(path.substr(0, path.find('?')));
}

Status CheckRequestLine(std::string_view line, HeaderCheck& out) {
  // The first two spaces split method, target and version; any further space stays in the version
  // and fails the eight-character check.
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fail(errors::New("malformed HTTP request line"));
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(errors::New("invalid HTTP method"));
  if (target.empty()) return Fail(errors::New("malformed HTTP request line"));
  for (unsigned char c : target) {
    // The target may hold only visible ASCII: no spaces, control bytes or bytes from 0x7F up.
    if (c <= 0x20 || c >= 0x7F) return Fail(errors::New("invalid request URI"));
  }
  if (!IsHTTP1Version(version)) return Fail(errors::New("malformed HTTP version"));
  auto path = TargetPath(method, target);
  if (!path) return Fail(std::move(path.error()));
  out.path = std::move(*path);
  return {};
}

Status CheckStatusLine(std::string_view line) {
  // At least "HTTP/1.x NNN": eight version characters, a space and three digits make 12, so
  // "HTTP/1.1 200" passes with no reason.
  if (line.size() < 12 || !IsHTTP1Version(line.substr(0, 8)) || line[8] != ' ') {
    return Fail(errors::New("malformed HTTP status line"));
  }
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return Fail(errors::New("malformed HTTP status code"));
  }
  // A reason, when present, follows exactly one space and must be field text; in "HTTP/1.1 200
  // OK", line[12] is ' ' and the reason is "OK".
  if (line.size() > 12 && (line[12] != ' ' || !IsFieldText(line.substr(13)))) {
    return Fail(errors::New("malformed HTTP status line"));
  }
  return {};
}

Status CheckFieldLine(std::string_view line) {
  std::size_t colon = line.find(':');
  // The name is everything before the first colon and must be a token, so "Host : x" fails on the
  // space.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    return Fail(errors::New("malformed HTTP header line"));
  }
  // Leading blanks in the value pass, since space counts as field text.
  if (!IsFieldText(line.substr(colon + 1))) return Fail(errors::New("invalid HTTP header value"));
  return {};
}

}  // namespace

// Walks CR LF-ended lines from the start of text: the first is the start line, an empty line ends
// the header, and any other must be a field line.
Result<HeaderCheck> CheckHeader(std::string_view text, MessageKind kind) {
  HeaderCheck out;
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    std::size_t eol = text.find("\r\n", pos);
    std::string_view line =
        text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // Lines end with CR LF only: a bare LF would let the two ends of the
    // stream disagree on where the header stops.
    if (line.find('\n') != std::string_view::npos) return Fail(errors::New("malformed HTTP header: bare LF"));
    // The unterminated tail was only checked for LF; it is reported as an incomplete header and
    // not an error, since more bytes may finish it.
    if (eol == std::string_view::npos) return out;
    if (first) {
      first = false;
      Status st = kind == MessageKind::Request ? CheckRequestLine(line, out) : CheckStatusLine(line);
      if (!st) return Fail(std::move(st.error()));
    } else if (line.empty()) {
      out.complete = true;
      return out;
    } else if (auto st = CheckFieldLine(line); !st) {
      return Fail(std::move(st.error()));
    }
    pos = eol + 2;
  }
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // gmtime_r yields UTC fields to match the "GMT" suffix, and the modulo keeps both table indexes
  // in range.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// --- Header bytes -------------------------------------------------------------

namespace {

// Random choices only vary the look of a header; they guard nothing.
std::mt19937_64& Rng() {
  // One generator per thread, each seeded from random_device, so no locking is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

template <class List>
std::string_view PickOne(const List& values) {
  // An empty list gives an empty view: a header with no values is written as "Name: ", and no URI
  // gives an empty target.
  if (values.empty()) return {};
  // Both bounds are inclusive, so every element can be chosen.
  std::uniform_int_distribution<int> pick(0, values.size() - 1);
  return values[pick(Rng())];
}

void AppendHeaders(std::string& out, const google::protobuf::RepeatedPtrField<pb::Header>& headers) {
  for (const auto& h : headers) {
    out += h.name();
    out += ": ";
    out += PickOne(h.value());
    out += "\r\n";
  }
}

// The getters' defaults for parts left unset.
std::string_view RequestVersion(const pb::RequestConfig& r) {
  // has_version tells unset apart from set; unset yields "1.1", written as "HTTP/1.1".
  if (!r.has_version()) return "1.1";
  return r.version().value();
}
std::string_view RequestMethod(const pb::RequestConfig& r) {
  if (!r.has_method()) return "GET";
  return r.method().value();
}
std::string_view ResponseVersion(const pb::ResponseConfig& r) {
  if (!r.has_version()) return "1.1";
  return r.version().value();
}

}  // namespace

// e.g. method unset, uri {"/"}, header Host {"a","b"} gives "GET / HTTP/1.1\r\nHost: a\r\n\r\n" or
// the same with "b".
std::string RequestHeaderBytes(const pb::RequestConfig& request) {
  std::string out;
  out.reserve(512);
  out += RequestMethod(request);
  out += ' ';
  out += PickOne(request.uri());
  out += " HTTP/";
  out += RequestVersion(request);
  out += "\r\n";
  AppendHeaders(out, request.header());
  out += "\r\n";
  return out;
}

std::string ResponseHeaderBytes(const pb::ResponseConfig& response,
                                std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(256);
  out += "HTTP/";
  out += ResponseVersion(response);
  out += ' ';
  // With status unset, the line reads "HTTP/1.1 200 OK" when the version is also unset.
  if (response.has_status()) {
    out += response.status().code();
    out += ' ';
    out += response.status().reason();
  } else {
    out += "200 OK";
  }
  out += "\r\n";
  AppendHeaders(out, response.header());
  bool has_date = false;
  // Every header is scanned with text::EqualFold against "Date"; one match suppresses the
  // generated Date.
  for (const auto& h : response.header()) has_date = has_date || text::EqualFold(h.name(), "Date");
  if (!has_date) {
    out += "Date: ";
    // The date is the `now` passed in; Server passes the time the connection is wrapped.
    out += FormatHTTPDate(now);
    out += "\r\n";
  }
  // The empty line ends the header.
  out += "\r\n";
  return out;
}

std::string_view BadRequestResponse() {
  // Fixed replies with Content-Length 0 and "Connection: close", which matches WriteAndClose
  // closing right after sending.
  return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nCache-Control: private\r\nContent-Length: "
         "0\r\n\r\n";
}

std::string_view NotFoundResponse() {
  return "HTTP/1.1 404 Not Found\r\nConnection: close\r\nCache-Control: private\r\nContent-Length: 0\r\n\r\n";
}

// --- Reading the peer's header --------------------------------------------------

asio::awaitable<HeaderReadResult> ReadHeader(HeaderReader reader, std::shared_ptr<net::Connection> conn) {
  // Length of CR LF CR LF.
  constexpr std::size_t kEnding = 4;
  HeaderReadResult out;
  std::string header;
  // One buffer of kMaxHeaderLength bytes; after each read without the ending, all but its last
  // kEnding bytes move into header, so each read starts with len at most kEnding.
  std::string buffer(kMaxHeaderLength, '\0');
  std::size_t len = 0;
  std::size_t counted = 0;
  bool ending = false;
  // counted sums the bytes moved into header, so the loop stops once kMaxHeaderLength bytes pass
  // without an ending.
  while (counted < kMaxHeaderLength) {
    auto [ec, n] =
        co_await conn->async_read_some(asio::buffer(buffer.data() + len, buffer.size() - len), kTuple);
    len += n;
    // Zero bytes with no error is treated as end of stream.
    if (!ec && n == 0) ec = asio::error::eof;
    // An error ends the read even if some bytes arrived with it.
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    std::string_view view(buffer.data(), len);
    std::size_t at = view.find("\r\n\r\n");
    if (at != std::string_view::npos) {
      // header keeps the CR LF CR LF; the bytes after it in the same read become rest, which later
      // reads return.
      header.append(view.substr(0, at + kEnding));
      out.rest.assign(view.substr(at + kEnding));
      ending = true;
      break;
    }
    if (len >= kEnding) {
      // The last bytes stay behind: they may be the start of the ending.
      counted += len - kEnding;
      header.append(view.substr(0, len - kEnding));
      std::memmove(buffer.data(), buffer.data() + len - kEnding, kEnding);
      len = kEnding;
      // Checking the partial header after each read refuses non-HTTP text early, instead of after
      // kMaxHeaderLength bytes.
      if (auto check = CheckHeader(header, reader.kind); !check) {
        out.ec = HeaderErrc::malformed;
        out.detail = check.error().Message();
        co_return out;
      }
    }
  }
  // Reached only when counted reached kMaxHeaderLength without finding the ending.
  if (!ending) {
    out.ec = HeaderErrc::too_long;
    out.rest.clear();
    co_return out;
  }
  // Server sets expected_paths when the config has a request; the full header is checked again
  // here to obtain the complete flag and the decoded path.
  if (reader.expected_paths) {
    auto check = CheckHeader(header, MessageKind::Request);
    if (!check || !check->complete) {
      out.ec = HeaderErrc::malformed;
      out.detail = check ? std::string("incomplete HTTP request") : check.error().Message();
      out.rest.clear();
      co_return out;
    }
    bool found = false;
    // Exact comparison with the decoded path, so a configured "/" refuses "/index.html".
    for (const auto& p : *reader.expected_paths) found = found || p == check->path;
    if (!found) {
      out.ec = HeaderErrc::mismatch;
      out.rest.clear();
      co_return out;
    }
  }
  co_return out;
}

// --- The connection wrapper -------------------------------------------------------

Conn::Conn(std::shared_ptr<net::Connection> conn, ConnOptions options)
    : WrappedConnection(std::move(conn)),
      reader_(std::move(options.reader)),
      header_(std::move(options.header)),
      header_sent_(header_.empty()),
      error_responses_(options.error_responses) {}

namespace {

asio::awaitable<void> WriteAndClose(std::shared_ptr<net::Connection> conn, std::string_view response) {
  // The write's result is ignored; the close follows whether or not all bytes went out.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(response.data()),
                                      response.size());
  (void)co_await buf::WriteAllBytes(*conn, bytes);
  (void)conn->Close();
}

}  // namespace

// Copies from read_buffer_ at read_pos_ into each buffer in turn; e.g. 10 buffered bytes into
// buffers of 4 and 8 give 4 then 6. Once all is handed out, the string is released and the
// position reset, so AsyncReadSome goes back to the socket.
std::size_t Conn::TakeBuffered(const net::MutableBufferList& bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) {
    std::size_t take = std::min(b.size(), read_buffer_.size() - read_pos_);
    std::memcpy(b.data(), read_buffer_.data() + read_pos_, take);
    read_pos_ += take;
    n += take;
  }
  if (read_pos_ == read_buffer_.size()) {
    read_buffer_ = std::string();
    read_pos_ = 0;
  }
  return n;
}

asio::awaitable<Conn::IoResult> Conn::FirstRead(std::shared_ptr<Conn> self, net::MutableBufferList bufs) {
  // Taking reader_ and resetting it before the first suspension sends later AsyncReadSome calls
  // past the header path.
  HeaderReader reader = std::move(*self->reader_);
  self->reader_.reset();
  HeaderReadResult r = co_await ReadHeader(std::move(reader), self->conn_);
  if (r.ec) {
    // Later reads fail the same way: what follows a header we could not
    // finish reading is not data.
    self->read_error_ = r.ec;
    // Only mismatch and too_long are recorded for Close; malformed and socket errors leave reason_
    // at 0, which Close answers with 400.
    if (r.ec == HeaderErrc::mismatch || r.ec == HeaderErrc::too_long) {
      self->reason_.store(r.ec.value(), std::memory_order_release);
    }
    co_return IoResult{r.ec, 0};
  }
  self->read_buffer_ = std::move(r.rest);
  // Data that arrived with the header answers this read without touching the socket; otherwise one
  // plain read follows.
  if (!self->read_buffer_.empty()) co_return IoResult{error_code{}, self->TakeBuffered(bufs)};
  auto [ec, n] = co_await self->conn_->async_read_some(bufs, kTuple);
  co_return IoResult{ec, n};
}

void Conn::AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) {
  if (read_error_) {
    asio::post(conn_->get_executor(), asio::append(std::move(handler), read_error_, std::size_t{0}));
    return;
  }
  if (reader_) {
    net::LaunchOperation(conn_->get_executor(), FirstRead(shared_from_this(), bufs), std::move(handler));
    return;
  }
  if (read_pos_ < read_buffer_.size()) {
    std::size_t n = TakeBuffered(bufs);
    asio::post(conn_->get_executor(), asio::append(std::move(handler), error_code{}, n));
    return;
  }
  conn_->AsyncReadSome(bufs, std::move(handler));
}

asio::awaitable<Conn::IoResult> Conn::FirstWrite(std::shared_ptr<Conn> self, net::ConstBufferList bufs) {
  // The header and the first data leave in one gather write where the
  // socket takes them, so they share a segment as a real request would.
  const std::string& header = self->header_;
  // done counts header bytes written, and user counts caller bytes that went out in the same
  // write.
  std::size_t done = 0;
  std::size_t user = 0;
  while (done < header.size()) {
    net::ConstBufferList l;
    l.push_back(asio::buffer(header.data() + done, header.size() - done));
    for (const auto& b : bufs) l.push_back(b);
    auto [ec, n] = co_await self->conn_->async_write_some(l, kTuple);
    std::size_t left = header.size() - done;
    // e.g. with 200 header bytes left, a write of 230 marks the header done and reports 30 caller
    // bytes.
    if (n >= left) {
      user = n - left;
      done = header.size();
    } else {
      done += n;
    }
    // On error the caller learns how many of its bytes went out, which is 0 unless the header
    // finished.
    if (ec) co_return IoResult{ec, user};
    // A zero-byte write without error is reported as broken_pipe, so the loop cannot spin.
    if (n == 0) co_return IoResult{asio::error::broken_pipe, 0};
  }
  // If the writes that finished the header carried none of the caller's bytes, one more write
  // sends them, so a non-empty request does not complete with 0.
  if (user == 0 && bufs.total() > 0) {
    auto [ec, n] = co_await self->conn_->async_write_some(bufs, kTuple);
    co_return IoResult{ec, n};
  }
  co_return IoResult{error_code{}, user};
}

void Conn::AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) {
  // exchange lets only the first caller take the header path; header_sent_ starts true when
  // header_ is empty, so such a connection never does.
  if (!header_sent_.exchange(true, std::memory_order_acq_rel)) {
    net::LaunchOperation(conn_->get_executor(), FirstWrite(shared_from_this(), bufs), std::move(handler));
    return;
  }
  conn_->AsyncWriteSome(bufs, std::move(handler));
}

Status Conn::Close() {
  // Closes after the first do nothing.
  if (closed_.exchange(true)) return {};
  // Taking the header slot means a close before any write sends only the error reply. reason_
  // picks 404 for mismatch and 400 for anything else, including the initial 0.
  if (error_responses_ && !header_sent_.exchange(true, std::memory_order_acq_rel)) {
    // The peer sent something we would not answer as a web server; answer
    // it as one would, then hang up.
    std::string_view response =
        reason_.load(std::memory_order_acquire) == static_cast<int>(HeaderErrc::mismatch)
            ? NotFoundResponse()
            : BadRequestResponse();
    // Runs detached with its own shared_ptr to the inner connection, so Close returns at once and
    // the reply outlives this wrapper.
    task::Spawn(conn_->get_executor(), WriteAndClose(conn_, response), "http header error response");
    return {};
  }
  return conn_->Close();
}

// --- Authenticator ----------------------------------------------------------------

std::shared_ptr<net::Connection> Authenticator::Client(std::shared_ptr<net::Connection> conn) {
  // A config with neither part leaves the connection unwrapped.
  if (!config_.has_request() && !config_.has_response()) return conn;
  ConnOptions o;
  if (config_.has_request()) o.reader = HeaderReader{MessageKind::Response, std::nullopt};
  if (config_.has_response()) o.header = RequestHeaderBytes(config_.request());
  return std::make_shared<Conn>(std::move(conn), std::move(o));
}

std::shared_ptr<net::Connection> Authenticator::Server(std::shared_ptr<net::Connection> conn) {
  if (!config_.has_request() && !config_.has_response()) return conn;
  ConnOptions o;
  HeaderReader reader{MessageKind::Request, std::nullopt};
  if (config_.has_request()) {
    // Every configured URI is an accepted path, compared as written against the peer's decoded
    // path.
    reader.expected_paths.emplace(config_.request().uri().begin(), config_.request().uri().end());
  }
  o.reader = std::move(reader);
  // The response bytes, including Date and the random picks, are fixed once per wrapped
  // connection.
  o.header = ResponseHeaderBytes(config_.response(), std::chrono::system_clock::now());
  // The server side always answers a refused or unanswered header with an error reply on close.
  o.error_responses = true;
  return std::make_shared<Conn>(std::move(conn), std::move(o));
}

void Register() {
  conf::RegisterHTTPHeader();
  // Each creator call builds an Authenticator holding its own copy of the config message.
  MustRegisterConfig<pb::Config>([](const Context&, const pb::Config& c) -> Result<ObjectPtr> {
    return std::make_shared<Authenticator>(c);
  });
}

}  // namespace ze::internet::http
