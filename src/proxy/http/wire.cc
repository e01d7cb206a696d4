/*
 * Low-level HTTP/1 helpers for the proxy: standard Base64 in both directions, and reading an
 * upstream response head through a Beast parser. Reads go into one bounded flat buffer, so bytes
 * read ahead of the head stay available for the body. An interim 1xx block is detected from the
 * first bytes, copied to the client line by line and removed from the buffer before the parser
 * sees the final head.
 */
#include "proxy/http/wire.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "common/buf/io.h"
#include "common/text/text.h"

namespace ze::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The first response bytes looked at to tell an interim response.
constexpr std::size_t kPeek = 56;

// Beast's end_of_stream is mapped to the common Eof error, so callers can tell a clean close from
// other failures.
Error FromBeast(boost::system::error_code ec) {
  if (ec == bhttp::error::end_of_stream) return errors::Eof();
  return buf::FromAsio(ec);
}

std::string_view View(const beast::flat_buffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

// One read into the free space of b; false with the error when it failed.
asio::awaitable<boost::system::error_code> ReadMore(net::Connection& conn, beast::flat_buffer& b) {
  // Each read is at most 4096 bytes and never past the buffer's maximum of kMaxReadAhead; a full
  // buffer yields buffer_overflow without any read.
  std::size_t room = std::min<std::size_t>(b.max_size() - b.size(), 4096);
  if (room == 0) co_return bhttp::error::buffer_overflow;
  auto space = b.prepare(room);
  auto [ec, n] = co_await conn.async_read_some(space, kTuple);
  b.commit(n);
  // Bytes that arrived together with an error count as a success, so the caller handles them.
  if (n > 0 && ec) ec = {};
  co_return ec;
}

}  // namespace

std::optional<std::string> DecodeStdBase64(std::string_view s) {
  // Padded Base64 always has a length that is a multiple of 4. For example, "QQ==" has two '='
  // removed, leaving "QQ".
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && !s.empty() && s.back() == '=') {
    s.remove_suffix(1);
    ++pad;
  }
  std::string url(s);
  // The text is rewritten into the URL alphabet for the URL decoder. Any '-' or '_' in the input,
  // or an '=' left after two are stripped, makes it malformed.
  for (char& c : url) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    } else if (c == '-' || c == '_' || c == '=') {
      return std::nullopt;
    }
  }
  auto r = text::DecodeBase64URL(url, false);
  if (!r.ok) return std::nullopt;
  return std::move(r.bytes);
}

std::string EncodeStdBase64(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every 3 input bytes, or part of 3, become 4 characters; 5 bytes reserve 8.
  out.reserve((s.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(s[i]) << 16 | static_cast<std::uint8_t>(s[i + 1]) << 8 |
                      static_cast<std::uint8_t>(s[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three and "=". For example, "A"
  // becomes "QQ==".
  if (std::size_t rest = s.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(s[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(s[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

asio::awaitable<Result<UpstreamResponse>> ReadResponseAndHandle100Continue(std::shared_ptr<net::Connection> upstream,
                                                                          std::shared_ptr<net::Connection> client,
                                                                          bool head_request) {
  UpstreamResponse r;
  r.buffer = std::make_shared<beast::flat_buffer>(kMaxReadAhead);
  beast::flat_buffer& b = *r.buffer;

  // Up to kPeek bytes are gathered first, so the status line can be checked without the parser
  // consuming anything.
  bool peeked = true;
  while (b.size() < kPeek) {
    auto ec = co_await ReadMore(*upstream, b);
    if (ec) {
      // The final read below meets the same end and reports it.
      peeked = false;
      break;
    }
  }
  if (peeked) {
    std::string_view first = View(b).substr(0, kPeek);
    // Only the status line counts; in "HTTP/1.1 100 Continue" the text after the first space
    // starts with "1".
    first = first.substr(0, first.find("\r\n"));
    std::size_t sp = first.find(' ');
    if (sp != std::string_view::npos && first.substr(sp + 1).starts_with("1")) {
      std::string block;
      for (;;) {
        std::string_view data = View(b);
        std::size_t lf = data.find('\n');
        // Whole lines move from the buffer into the block until the empty line that ends the
        // interim head.
        if (lf != std::string_view::npos) {
          block.append(data.substr(0, lf + 1));
          b.consume(lf + 1);
          if (block.ends_with("\r\n\r\n")) break;
          if (block.size() > kMaxInterimBlock) co_return Fail(errors::New("too big http 1xx response"));
          continue;
        }
        // A line that cannot end within the limit need not be waited for.
        if (block.size() + data.size() > kMaxInterimBlock) co_return Fail(errors::New("too big http 1xx response"));
        auto ec = co_await ReadMore(*upstream, b);
        if (ec) co_return Fail(errors::New("failed to read http 1xx response").Base(FromBeast(ec)));
      }
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
      (void)co_await buf::WriteAllBytes(*client, bytes);
    }
  }

  // The parser and buffer are shared so the caller can read the body later with the same
  // read-ahead.
  r.parser = std::make_shared<ResponseParser>();
  r.parser->header_limit(kMaxHead);
  // The body is streamed a buffer at a time; its length needs no bound.
  r.parser->body_limit(boost::none);
  // skip tells the parser that the head is the whole response, as a HEAD request gets no body.
  if (head_request) r.parser->skip(true);
  auto [ec, n] = co_await bhttp::async_read_header(*upstream, b, *r.parser, kTuple);
  (void)n;
  if (ec) co_return Fail(FromBeast(ec));
  co_return r;
}

}  // namespace ze::proxy::http
