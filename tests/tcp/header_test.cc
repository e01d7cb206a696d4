/*
 * Tests the HTTP header disguise layer for TCP connections. An authenticator is built from JSON
 * through the TCP config, its typed header settings and the object registry. It then wraps a
 * FakeConnection as client or server. Reads and writes run as coroutines on a local io_context,
 * and the bytes the fake recorded are split into header lines and checked field by field. Other
 * tests call the header byte builders, the date formatter and the incremental header checker
 * directly, and check what the server sends on close after a refused header.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "support/fake_connection.h"
#include "support/run.h"
#include "transport/internet/browser_headers.h"
#include "transport/internet/headers/http/http.h"
#include "transport/internet/tcp/config.h"
#include "zirn/transport/internet/tcp/config.pb.h"

namespace ze::internet::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::FakeConnection;
using ConnPtr = std::shared_ptr<net::Connection>;

// Parses the JSON as the header field of a TCP config, builds the config message, resolves its
// header settings to a concrete message and creates the object from it. Each step reports failure
// with EXPECT. The result is null when the created object is not a ConnectionAuthenticator, which
// callers check with ASSERT_TRUE.
std::shared_ptr<ConnectionAuthenticator> AuthFromJSON(const std::string& header_json) {
  conf::TCPConfig c;
  auto st = conf::DecodeText(R"({"header":)" + header_json + "}", c);
  EXPECT_TRUE(st) << st.error().String();
  auto built = c.Build();
  EXPECT_TRUE(built) << built.error().String();
  // Build yields a generic message; it is taken as the TCP config so its header settings can be
  // read.
  const auto& tcp = static_cast<const ::zirn::transport::internet::tcp::Config&>(**built);
  auto msg = serial::GetInstance(tcp.header_settings());
  EXPECT_TRUE(msg);
  auto obj = CreateObject(Context(), **msg);
  EXPECT_TRUE(obj);
  return std::dynamic_pointer_cast<ConnectionAuthenticator>(*obj);
}

asio::awaitable<Status> WriteText(ConnPtr c, std::string s) {
  // The byte view points into s, which is a by-value coroutine parameter and so stays alive across
  // the co_await.
  co_return co_await buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

struct ReadOut {
  error_code ec;
  std::string data;
};

asio::awaitable<ReadOut> ReadOnce(ConnPtr c) {
  // One read of up to 16384 bytes. The buffer is trimmed to the count read, so a read that fails
  // with no bytes yields an empty string.
  std::string b(16384, '\0');
  auto [ec, n] = co_await c->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  b.resize(n);
  co_return ReadOut{ec, b};
}

// Everything until the stream fails; the failure that ended it.
asio::awaitable<ReadOut> ReadToEnd(ConnPtr c) {
  ReadOut all;
  for (;;) {
    ReadOut r = co_await ReadOnce(c);
    // Bytes that came with the failing read are kept too.
    all.data += r.data;
    if (r.ec) {
      all.ec = r.ec;
      co_return all;
    }
  }
}

// Splits at CRLF up to and including the first empty line, which ends an HTTP header, and puts
// everything after it in rest. For example, "A\r\n\r\nxy" gives {"A", ""} with rest "xy". A
// trailing line with no CRLF stays in rest and never enters the list.
std::vector<std::string> Lines(const std::string& s, std::string* rest) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = s.find("\r\n", pos);
    if (eol == std::string::npos) break;
    out.push_back(s.substr(pos, eol - pos));
    pos = eol + 2;
    if (out.back().empty()) break;
  }
  *rest = s.substr(pos);
  return out;
}

// Checks "Name: value" lines against names in order and allowed values.
void ExpectHeaderLines(const std::vector<std::string>& lines, std::size_t from,
                       const std::vector<std::pair<std::string, std::set<std::string>>>& want) {
  // A failed ASSERT here only returns from this helper; the calling test goes on.
  ASSERT_GE(lines.size(), from + want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string& line = lines[from + i];
    std::string prefix = want[i].first + ": ";
    // When the name prefix is missing, the value check is skipped because it would be meaningless.
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_TRUE(want[i].second.contains(line.substr(prefix.size()))) << line;
  }
}

TEST(HttpHeader, DefaultRequestBytes) {
  asio::io_context io;
  auto auth = AuthFromJSON(R"({"type":"http"})");
  ASSERT_TRUE(auth);
  auto fake = std::make_shared<FakeConnection>(io);
  auto conn = auth->Client(fake);
  // kind and inner are what unwrapping code reads to recognise this layer and reach the fake
  // beneath it.
  EXPECT_EQ(conn->kind(), "http-header");
  EXPECT_EQ(conn->inner(), fake.get());
  // Two separate writes show whether the header is sent again before later data.
  ASSERT_TRUE(testing::RunAsync(io, WriteText(conn, "x")));
  ASSERT_TRUE(testing::RunAsync(io, WriteText(conn, "y")));

  std::string rest;
  auto lines = Lines(fake->written, &rest);
  // 14 lines: the request line, twelve header fields and the blank line that ends the header.
  ASSERT_EQ(lines.size(), 14u) << fake->written;
  EXPECT_EQ(lines[0], "GET / HTTP/1.1");
  // Each field takes a set of allowed values, so randomly chosen values still pass.
  ExpectHeaderLines(lines, 1,
                    {{"Host", {"www.bing.com", "www.wikipedia.org"}},
                     {"User-Agent", {std::string(browser::kChromeUserAgent)}},
                     {"Sec-CH-UA", {std::string(browser::kChromeSecCHUA)}},
                     {"Sec-CH-UA-Mobile", {"?0"}},
                     {"Sec-CH-UA-Platform", {"Windows"}},
                     {"Sec-Fetch-Mode", {"no-cors", "cors", "same-origin"}},
                     {"Sec-Fetch-Dest", {"empty"}},
                     {"Sec-Fetch-Site", {"none"}},
                     {"Sec-Fetch-User", {"?1"}},
                     {"Accept-Encoding", {"gzip, deflate"}},
                     {"Connection", {"keep-alive"}},
                     {"Pragma", {"no-cache"}}});
  EXPECT_EQ(lines[13], "");
  // The header goes out once, in front of the first data only.
  EXPECT_EQ(rest, "xy");
}

TEST(HttpHeader, DefaultResponseBytes) {
  asio::io_context io;
  auto auth = AuthFromJSON(R"({"type":"http"})");
  auto fake = std::make_shared<FakeConnection>(io);
  // The whole request header arrives in one read, with payload after the blank line; the read
  // through the layer yields only that payload.
  fake->reads.push_back({"GET / HTTP/1.1\r\nHost: www.bing.com\r\n\r\nabc", {}});
  auto conn = auth->Server(fake);
  ReadOut r = testing::RunAsync(io, ReadOnce(conn));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.data, "abc");
  ASSERT_TRUE(testing::RunAsync(io, WriteText(conn, "y")));

  std::string rest;
  auto lines = Lines(fake->written, &rest);
  // 8 lines: the status line, five fields checked by set, the Date field and the blank line.
  ASSERT_EQ(lines.size(), 8u) << fake->written;
  EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
  ExpectHeaderLines(lines, 1,
                    {{"Content-Type", {"application/octet-stream", "video/mpeg"}},
                     {"Transfer-Encoding", {"chunked"}},
                     {"Connection", {"keep-alive"}},
                     {"Pragma", {"no-cache"}},
                     {"Cache-Control", {"private", "no-cache"}}});
  // Date comes from the clock, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                                    R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                    R"(\d{4} \d\d:\d\d:\d\d GMT)")))
      << lines[6];
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(rest, "y");
}

TEST(HttpHeader, ConfiguredDateAndStatusAreKept) {
  // Configured values are written as given. A lowercase "date" header is kept and no second Date
  // is added. A header with no value still gets ": ". An empty request config gives method GET
  // with an empty path and version 1.1.
  pb::ResponseConfig r;
  r.mutable_version()->set_value("1.0");
  r.mutable_status()->set_code("302");
  r.mutable_status()->set_reason("Found");
  auto* h = r.add_header();
  h->set_name("date");
  h->add_value("yesterday");
  r.add_header()->set_name("X-Empty");
  EXPECT_EQ(ResponseHeaderBytes(r, std::chrono::system_clock::now()),
            "HTTP/1.0 302 Found\r\ndate: yesterday\r\nX-Empty: \r\n\r\n");
  pb::RequestConfig q;
  EXPECT_EQ(RequestHeaderBytes(q), "GET  HTTP/1.1\r\n\r\n");
}

TEST(HttpHeader, DateFormat) {
  using namespace std::chrono;
  // 2 January 2006 was a Monday; the day is padded to two digits. The second case checks a leap
  // day at the last second of the day.
  auto t = sys_days{year{2006} / January / 2} + hours(15) + minutes(4) + seconds(5);
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  auto leap = sys_days{year{2024} / February / 29} + hours(23) + minutes(59) + seconds(59);
  EXPECT_EQ(FormatHTTPDate(leap), "Thu, 29 Feb 2024 23:59:59 GMT");
}

TEST(HttpHeader, CheckHeaderTable) {
  // ok is whether the text is acceptable so far, complete is whether the blank line has arrived,
  // and path is the decoded request target.
  struct Case {
    MessageKind kind;
    std::string text;
    bool ok;
    bool complete;
    std::string path;
  };
  // The cases show the rules. The path is percent-decoded and its query dropped, so /a%20b?x=1
  // gives "/a b". An absolute URL keeps only its path, CONNECT gives an empty path, and * stays as
  // it is. Bare LF, a double space, a folded line, control bytes, a bad escape, a status that is
  // not three digits, other HTTP versions and a message of the wrong kind are all refused.
  const Case cases[] = {
      {MessageKind::Request, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, true, "/"},
      {MessageKind::Request, "GET /a%20b?x=1 HTTP/1.0\r\n\r\nignored", true, true, "/a b"},
      {MessageKind::Request, "POST http://h.example:80/p/q?z HTTP/1.1\r\n\r\n", true, true, "/p/q"},
      {MessageKind::Request, "CONNECT h.example:443 HTTP/1.1\r\n\r\n", true, true, ""},
      {MessageKind::Request, "OPTIONS * HTTP/1.1\r\n\r\n", true, true, "*"},
      // Still arriving: fine at any point.
      {MessageKind::Request, "GE", true, false, ""},
      {MessageKind::Request, "GET / HTTP/1.1\r", true, false, "/"},
      {MessageKind::Request, "GET / HTTP/1.1\r\nHost: a", true, false, "/"},
      {MessageKind::Request, "GET / HTTP/1.1\r\nHost: a\r\n", true, false, "/"},
      // Broken, whether complete or not.
      {MessageKind::Request, "\r\n", false, false, ""},
      {MessageKind::Request, "GET / HTTP/2.0\r\n", false, false, ""},
      {MessageKind::Request, "GET /  HTTP/1.1\r\n", false, false, ""},
      {MessageKind::Request, "G(T / HTTP/1.1\r\n", false, false, ""},
      {MessageKind::Request, "GET nopath HTTP/1.1\r\n", false, false, ""},
      {MessageKind::Request, "GET /%zz HTTP/1.1\r\n", false, false, ""},
      {MessageKind::Request, "GET /%2 HTTP/1.1\r\n", false, false, ""},
      {MessageKind::Request, "GET / HTTP/1.1\nHost: a", false, false, ""},
      {MessageKind::Request, "GET / HTTP/1.1\r\nNo colon here\r\n", false, false, ""},
      {MessageKind::Request, "GET / HTTP/1.1\r\n Folded: x\r\n", false, false, ""},
      {MessageKind::Request, "GET / HTTP/1.1\r\nBad\x01: x\r\n", false, false, ""},
      {MessageKind::Request, "GET / HTTP/1.1\r\nX: a\x7f\r\n", false, false, ""},
      {MessageKind::Request, "HTTP/1.1 200 OK\r\n", false, false, ""},
      {MessageKind::Response, "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\n", true, true, ""},
      {MessageKind::Response, "HTTP/1.0 404\r\n\r\n", true, true, ""},
      {MessageKind::Response, "HTTP/1.1 20", true, false, ""},
      {MessageKind::Response, "HTTP/1.1 200 OK\r\nTransfer-Enc", true, false, ""},
      {MessageKind::Response, "HTTP/1.1 2000 OK\r\n", false, false, ""},
      {MessageKind::Response, "HTTP/1.1 20x OK\r\n", false, false, ""},
      {MessageKind::Response, "HTTP/3.0 200 OK\r\n", false, false, ""},
      {MessageKind::Response, "GET / HTTP/1.1\r\n", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = CheckHeader(c.text, c.kind);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    // complete and path mean something only on success.
    if (!r) continue;
    EXPECT_EQ(r->complete, c.complete) << c.text;
    // The path is compared only once the request line has ended with CRLF; before that it may be
    // unset.
    if (c.kind == MessageKind::Request && c.text.find("\r\n") != std::string::npos) {
      EXPECT_EQ(r->path, c.path) << c.text;
    }
  }
}

// The client checks what the server sends as a response; a response that
// arrives in pieces, even with its status line cut, is no failure.
TEST(HttpHeader, ClientAcceptsResponseSplitAcrossReads) {
  // The first split cuts a header name in two. The second cuts the status code and the CRLF of the
  // blank line.
  const std::vector<std::vector<std::string>> splits = {
      {"HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nTransfer-Enc",
       "oding: chunked\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\n\r\npayload"},
      {"HTTP/1.1 20", "0 OK\r\n", "Connection: keep-alive\r\n\r", "\npayload"},
  };
  // One authenticator serves both splits; each split gets its own io_context and fake.
  auto auth = AuthFromJSON(R"({"type":"http"})");
  for (const auto& pieces : splits) {
    asio::io_context io;
    auto fake = std::make_shared<FakeConnection>(io);
    for (const auto& p : pieces) fake->reads.push_back({p, {}});
    auto conn = auth->Client(fake);
    ReadOut r = testing::RunAsync(io, ReadToEnd(conn));
    // The reads end at eof once the fake's queued pieces run out, and only the payload passes
    // through.
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
    EXPECT_EQ(r.data, "payload");
  }
}

TEST(HttpHeader, ClientRefusesWhatIsNotAResponse) {
  auto auth = AuthFromJSON(R"({"type":"http"})");
  asio::io_context io;
  auto fake = std::make_shared<FakeConnection>(io);
  // A request where a response is expected. It is refused as malformed even though its blank line
  // comes only in the next piece.
  fake->reads.push_back({"GET / HTTP/1.1\r\nHost: a", {}});
  fake->reads.push_back({"\r\n\r\ndata", {}});
  auto conn = auth->Client(fake);
  ReadOut r = testing::RunAsync(io, ReadOnce(conn));
  EXPECT_EQ(r.ec, HeaderErrc::malformed);
  // The client never answers with an error page.
  (void)conn->Close();
  // run() has returned before, so restart is needed before the loop can run close-time work again.
  io.restart();
  io.run();
  EXPECT_EQ(fake->written, "");
}

// What the server reads for each kind of request, and what it answers
// when the proxy closes the connection after a refused header.
TEST(HttpHeader, ServerReadAndCloseTable) {
  // pad_line has no line end after its 11000-byte value, so its header never completes; it is sent
  // in 3000-byte pieces. long_complete has an 8000-byte value and does finish.
  std::string pad_line = "GET /a HTTP/1.1\r\nX-Pad: " + std::string(11000, 'a');
  std::vector<std::string> long_pieces;
  for (std::size_t i = 0; i < pad_line.size(); i += 3000) long_pieces.push_back(pad_line.substr(i, 3000));
  std::string long_complete = "GET /a HTTP/1.1\r\nX-Pad: " + std::string(8000, 'b') + "\r\n\r\nok";

  struct Case {
    std::string name;
    std::vector<std::string> reads;
    error_code want_ec;  // eof for an accepted header
    std::string want_data;
    std::string_view want_close;
  };
  // The server writes nothing itself in any case, so each close sends an answer: NotFound only
  // after a path mismatch, BadRequest otherwise, even after an accepted header or no input at all.
  // "/%61" decodes to "/a", which is in the configured list.
  const Case cases[] = {
      {"match",
       {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nab", "cd"},
       asio::error::eof,
       "abcd",
       BadRequestResponse()},
      {"query and escape",
       {"GET /%61?q=1 HTTP/1.1\r\n\r\n", "z"},
       asio::error::eof,
       "z",
       BadRequestResponse()},
      {"in pieces",
       {"GET /a HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"},
       asio::error::eof,
       "",
       BadRequestResponse()},
      {"long but complete", {long_complete}, asio::error::eof, "ok", BadRequestResponse()},
      {"mismatch", {"GET /b HTTP/1.1\r\nHost: x\r\n\r\n"}, HeaderErrc::mismatch, "", NotFoundResponse()},
      {"too long", long_pieces, HeaderErrc::too_long, "", BadRequestResponse()},
      {"malformed", {"GET /a HTTP/1.1\r\nno colon\r\nmore"}, HeaderErrc::malformed, "", BadRequestResponse()},
      {"peer gone", {}, asio::error::eof, "", BadRequestResponse()},
  };
  // The accepted paths are "/a" and "/c"; "/b" is not among them.
  auto auth = AuthFromJSON(R"({"type":"http","request":{"path":["/a","/c"]}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto fake = std::make_shared<FakeConnection>(io);
    for (const auto& p : c.reads) fake->reads.push_back({p, {}});
    auto conn = auth->Server(fake);
    ReadOut r = testing::RunAsync(io, ReadToEnd(conn));
    EXPECT_EQ(r.ec, c.want_ec) << r.ec.message();
    EXPECT_EQ(r.data, c.want_data);
    if (c.want_ec != asio::error::eof) {
      // The failure sticks: what follows a refused header is not data.
      ReadOut again = testing::RunAsync(io, ReadOnce(conn));
      EXPECT_EQ(again.ec, c.want_ec);
    }
    (void)conn->Close();
    // Lets the close-time response write complete before the fake's bytes are checked.
    io.restart();
    io.run();
    EXPECT_EQ(fake->written, c.want_close);
  }
  // The error category's message text for two of the header errors.
  EXPECT_EQ(make_error_code(HeaderErrc::mismatch).message(), "Header Mismatch.");
  EXPECT_EQ(make_error_code(HeaderErrc::too_long).message(), "Header too long.");
}

// After the server has written, its response header has gone out in front of "hi", with the
// configured header X before Date. The close adds nothing after "hi".
TEST(HttpHeader, NoCloseResponseOnceAnswered) {
  asio::io_context io;
  auto auth = AuthFromJSON(R"({"type":"http","response":{"headers":{"X":"1"}}})");
  auto fake = std::make_shared<FakeConnection>(io);
  fake->reads.push_back({"GET / HTTP/1.1\r\n\r\n", {}});
  auto conn = auth->Server(fake);
  ASSERT_TRUE(testing::RunAsync(io, WriteText(conn, "hi")));
  (void)conn->Close();
  io.restart();
  io.run();
  std::string want_prefix = "HTTP/1.1 200 OK\r\nX: 1\r\nDate: ";
  EXPECT_TRUE(fake->written.starts_with(want_prefix)) << fake->written;
  EXPECT_TRUE(fake->written.ends_with(" GMT\r\n\r\nhi")) << fake->written;
}

TEST(HttpHeader, EmptyConfigLeavesConnectionAlone) {
  asio::io_context io;
  auto fake = std::make_shared<FakeConnection>(io);
  // With an empty config, no layer is added: both sides return the given connection itself.
  Authenticator a{pb::Config{}};
  EXPECT_EQ(a.Client(fake), fake);
  EXPECT_EQ(a.Server(fake), fake);
}

}  // namespace
}  // namespace ze::internet::http
