/*
 * Exercises the HTTP proxy inbound end to end. Curl or a raw LoopbackClient talks to an
 * InboundBench, which forwards to a scripted Origin on the same Loop. Each test then checks the
 * same traffic in up to three ways: the bytes the client got back, the requests the origin
 * recorded, and the session entries the bench's dispatcher saw. Failures are checked through the
 * bench's record of ended connections, which holds an error text and a severity. The Basic
 * credential checks need no network, while the fixture tests skip when curl is absent.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "http/env.h"
#include "proxy/http/server.h"
#include "proxy/http/wire.h"

namespace ze::testing {
namespace {

using proxy::http::kAuthRequired;
using proxy::http::kBadRequest;
using proxy::http::kConnectionEstablished;
using proxy::http::kServiceUnavailable;
namespace pbh = ::zirn::proxy::http;

// Every curl-driven test depends on this exact path, and the fixture skips rather than fails when
// it is missing.
bool HaveCurl() { return ::access("/usr/bin/curl", X_OK) == 0; }

// curl's standard output (the body) with the proxy settings given.
std::string Curl(const std::string& args) {
  // Runs curl silently with a 20 second cap, so a hung proxy fails the test instead of stalling
  // it; with stderr dropped, only the body or a -w format comes back.
  return RunCommand("/usr/bin/curl -s --max-time 20 " + args + " 2>/dev/null").out;
}

std::string Fixed(const std::string& body) {
  // The length is counted from body, so "hello" gives Content-Length: 5 and the proxy can frame
  // the answer without waiting for the origin to close.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request text after the head, with a chunked body decoded.
std::string BodyOf(const std::string& request) {
  // With no blank line the origin never got a complete head, and the empty result then fails any
  // body comparison.
  std::size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  std::string rest = request.substr(end + 4);
  // Only this exact spelling in the head selects chunk decoding; any other framing returns the
  // remaining bytes untouched.
  if (request.substr(0, end).find("Transfer-Encoding: chunked") == std::string::npos) return rest;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = rest.find("\r\n", pos);
    // A missing line end means the body stopped mid chunk, and the marker makes the mismatch
    // visible in the assertion output.
    if (eol == std::string::npos) return out + "<broken chunk>";
    // Sizes are hex, so "5\r\nhello\r\n0\r\n\r\n" appends "hello", then reads 0 and stops; a size
    // line strtoul cannot parse also yields 0 and ends decoding early.
    std::size_t n = std::strtoul(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (n == 0) return out;
    out += rest.substr(eol + 2, n);
    // Skips the size line's CRLF, the n data bytes and the CRLF that closes each chunk.
    pos = eol + 2 + n + 2;
  }
}

// Copies the pairs into the config's accounts; the tests below that pass a default config, with no
// accounts, are served without credentials.
pbh::ServerConfig WithAccounts(std::map<std::string, std::string> accounts) {
  pbh::ServerConfig c;
  for (auto& [u, p] : accounts) (*c.mutable_accounts())[u] = p;
  return c;
}

TEST(HTTPBasicAuth, ParsesOnlyTheExactScheme) {
  using proxy::http::EncodeStdBase64;
  struct Case {
    std::string header;
    bool ok;
    std::string user;
    std::string password;
  };
  // The scheme must be exactly "Basic" and the decoded text must contain a colon. The base64 must
  // use the standard alphabet with exact padding, so an extra '=', a missing '=' and the URL-safe
  // '-' are each refused.
  const Case cases[] = {
      {"Basic " + EncodeStdBase64("user:pass"), true, "user", "pass"},
      {"basic " + EncodeStdBase64("user:pass"), false, "", ""},
      {"BASIC " + EncodeStdBase64("user:pass"), false, "", ""},
      {"Basic " + EncodeStdBase64("no colon here"), false, "", ""},
      // Only the first ':' separates: the password keeps the rest.
      {"Basic " + EncodeStdBase64("user:pa:ss"), true, "user", "pa:ss"},
      {"Basic " + EncodeStdBase64(":"), true, "", ""},
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"Basic dXNlcjpwYXNz=", false, "", ""},
      {"Basic dXNlcjpwYXM=", true, "user", "pas"},
      {"Basic dXNlcjpwYXM", false, "", ""},
      {"Basic dXNlcjpwY-M=", false, "", ""},
      {"Basic ", false, "", ""},
      {"Basic", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = proxy::http::ParseBasicAuth(c.header);
    // ASSERT stops at the first case whose accept/refuse outcome is wrong, since the field checks
    // below would then be meaningless.
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (!got) continue;
    EXPECT_EQ(got->user, c.user) << c.header;
    EXPECT_EQ(got->password, c.password) << c.header;
  }
  // Account lookup compares both user and password case-sensitively.
  pbh::ServerConfig config = WithAccounts({{"user", "pass"}});
  EXPECT_TRUE(proxy::http::HasAccount(config, "user", "pass"));
  EXPECT_FALSE(proxy::http::HasAccount(config, "user", "Pass"));
  EXPECT_FALSE(proxy::http::HasAccount(config, "User", "pass"));
}

class HTTPInbound : public ::testing::Test {
 protected:
  // Each handler gets the raw request and returns a whole raw response, so the framing of every
  // answer is under the test's control.
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    origin.On("/hello", [](const std::string&) { return Fixed("hello"); });
    // With no length and no chunking, the body ends only when the origin closes, which forces the
    // proxy to close the client side as well.
    origin.On("/nolength", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\nuntil the end"); });
    origin.On("/chunked", [](const std::string&) {
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    });
    origin.On("/continue", [](const std::string&) {
      return "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" + Fixed("final");
    });
    // Like /continue, but its interim head is over a thousand bytes, and the tests expect the
    // proxy to answer it with 503 instead of passing it on.
    origin.On("/bigcontinue", [](const std::string&) {
      return "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(1100, 'p') + "\r\n\r\n" + Fixed("final");
    });
    // Replies with the decoded body length, so a test can compare one number with what curl sent.
    origin.On("/upload", [](const std::string& req) { return Fixed(std::to_string(BodyOf(req).size())); });
  }

  // Declared before origin because origin is built from it, and members are initialized in
  // declaration order.
  Loop loop;
  Origin origin{loop};
};

TEST_F(HTTPInbound, PlainRequestIsRewrittenForTheOrigin) {
  InboundBench bench(loop, pbh::ServerConfig());
  // -A '' makes curl send no User-Agent line at all.
  EXPECT_EQ(Curl("-x " + bench.proxy() + " -A '' " + origin.Url("/hello?a=1")), "hello");
  EXPECT_EQ(Curl("-x " + bench.proxy() + " -H 'X-Custom: v' " + origin.Url("/hello")), "hello");

  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Origin form, the host first, no hop-by-hop headers, the origin asked to
  // close, and no user agent line when the client sent an empty one.
  EXPECT_EQ(requests[0].rfind("GET /hello?a=1 HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n", 0), 0u)
      << requests[0];
  EXPECT_EQ(requests[0].find("User-Agent"), std::string::npos) << requests[0];
  for (const auto& r : requests) {
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Proxy-Connection"), std::string::npos) << r;
  }
  EXPECT_NE(requests[1].find("\r\nUser-Agent: curl/"), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("\r\nX-Custom: v\r\n"), std::string::npos) << requests[1];

  // One entry per proxied request. Header names appear lowercased in attributes, and :path drops
  // the query, so "/hello?a=1" becomes "/hello".
  auto seen = bench.dispatcher->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dest.String(), "tcp:" + origin.Authority());
  EXPECT_EQ(seen[0].protocol, "http/1.1");
  EXPECT_EQ(seen[0].attributes[":method"], "GET");
  EXPECT_EQ(seen[0].attributes[":path"], "/hello");
  EXPECT_EQ(seen[1].attributes["x-custom"], "v");
  EXPECT_EQ(seen[1].inbound_name, "http");
}

TEST_F(HTTPInbound, BodiesReachTheOriginWhole) {
  InboundBench bench(loop, pbh::ServerConfig());
  TempDir dir;
  const std::string file = dir.File("body");
  std::string body;
  // Appends "0,1,2,..." until at least 300000 bytes, which takes many reads, and the distinct
  // content exposes any lost or reordered piece.
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  std::ofstream(file) << body;
  const std::string n = std::to_string(body.size());
  // With a length, and chunked (the framing is written anew).
  EXPECT_EQ(Curl("-x " + bench.proxy() + " -H 'Expect:' --data-binary @" + file + " " + origin.Url("/upload")), n);
  EXPECT_EQ(Curl("-x " + bench.proxy() + " -H 'Expect:' -H 'Transfer-Encoding: chunked' --data-binary @" + file +
                 " " + origin.Url("/upload")),
            n);
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(BodyOf(requests[0]), body);
  // The proxy writes its own chunk framing instead of copying the client's, yet the decoded bytes
  // must match the file exactly.
  EXPECT_NE(requests[1].find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(BodyOf(requests[1]), body);
}

TEST_F(HTTPInbound, ResponsesWithAndWithoutKnownLength) {
  InboundBench bench(loop, pbh::ServerConfig());
  // curl keeps its proxy connection for the second URL.
  EXPECT_EQ(Curl("-x " + bench.proxy() + " " + origin.Url("/hello") + " " + origin.Url("/chunked")),
            "hellohello world");
  // Both URLs went over a single accepted connection, which shows keep-alive toward the client
  // works.
  EXPECT_EQ(bench.accepted(), 1);

  LoopbackClient c(bench.port);
  ASSERT_TRUE(c.connected());
  const std::string keep = "Proxy-Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(c.Send("GET " + origin.Url("/hello") + " HTTP/1.1\r\nHost: a\r\n" + keep));
  std::string first = c.ReceiveUntil("hello");
  EXPECT_NE(first.find("\r\nKeep-Alive: timeout=60\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nProxy-Connection: keep-alive\r\n"), std::string::npos) << first;
  // The same connection takes the next request; an unknown length ends it.
  ASSERT_TRUE(c.Send("GET " + origin.Url("/nolength") + " HTTP/1.1\r\nHost: a\r\n" + keep));
  // ReceiveAll reads until the peer closes, and that close is the only end a body of unknown
  // length has.
  std::string second = c.ReceiveAll();
  EXPECT_TRUE(c.ended());
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
  EXPECT_NE(second.find("\r\nConnection: close\r\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\nuntil the end")) << second;

  // Without keep-alive from the client the connection ends after one answer.
  LoopbackClient once(bench.port);
  // Without a keep-alive request, the proxy closes after the first response even though the
  // origin's answer had a length.
  ASSERT_TRUE(once.Send("GET " + origin.Url("/hello") + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(once.ReceiveAll().ends_with("hello"));
  EXPECT_TRUE(once.ended());
}

TEST_F(HTTPInbound, InterimResponsesAndUnreachableOrigins) {
  InboundBench bench(loop, pbh::ServerConfig());
  {
    LoopbackClient c(bench.port);
    ASSERT_TRUE(c.Send("GET " + origin.Url("/continue") + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string got = c.ReceiveAll();
    // The interim head, with its extra header, is forwarded verbatim ahead of the final response.
    EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("final")) << got;
  }
  {
    LoopbackClient c(bench.port);
    ASSERT_TRUE(c.Send("GET " + origin.Url("/bigcontinue") + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(c.ReceiveAll(), kServiceUnavailable);
  }
  {
    // Nothing listens there: the upstream gives no response.
    LoopbackClient c(bench.port);
    // FreePort gives a port with no listener, so the dial fails and the client gets the same 503
    // as for the oversized interim head.
    ASSERT_TRUE(c.Send("GET http://127.0.0.1:" + std::to_string(FreePort()) + "/ HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(c.ReceiveAll(), kServiceUnavailable);
  }
}

TEST_F(HTTPInbound, ConnectTunnelsAndDeliversReadAheadFirst) {
  EchoServer echo(loop);
  InboundBench bench(loop, pbh::ServerConfig());
  // -p makes curl tunnel through CONNECT, which produces the first dispatcher entry; the raw
  // CONNECT below is the second.
  EXPECT_EQ(Curl("-p -x " + bench.proxy() + " " + origin.Url("/hello")), "hello");

  LoopbackClient c(bench.port);
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  // The head and the first tunnel bytes in one segment.
  ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n\x16\x03\x01hello"));
  EXPECT_EQ(c.Receive(kConnectionEstablished.size()), kConnectionEstablished);
  // Bytes read together with the head reach the target before anything read later, so the echo
  // returns them ahead of "more".
  EXPECT_EQ(c.Receive(8), "\x16\x03\x01hello");
  ASSERT_TRUE(c.Send("more"));
  EXPECT_EQ(c.Receive(4), "more");

  auto seen = bench.dispatcher->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].dest.String(), "tcp:" + target);
  // A plain socket: the tunnel may be spliced once set up.
  EXPECT_EQ(seen[1].splice, session::kSpliceNow);
}

TEST_F(HTTPInbound, MixedPortReplaysTheConsumedFirstByte) {
  EchoServer echo(loop);
  // The true flag selects the mode the test name calls a mixed port. The first byte read to tell
  // protocols apart must still reach the HTTP parser, or the CONNECT line would not parse and no
  // reply would come.
  InboundBench bench(loop, pbh::ServerConfig(), std::chrono::seconds(60), true);
  EXPECT_EQ(Curl("-x " + bench.proxy() + " " + origin.Url("/hello")), "hello");
  LoopbackClient c(bench.port);
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\n\r\nabc"));
  EXPECT_EQ(c.Receive(kConnectionEstablished.size() + 3), std::string(kConnectionEstablished) + "abc");
}

TEST_F(HTTPInbound, BasicAuthentication) {
  // A password containing ':' shows that only the first colon splits user from password.
  InboundBench bench(loop, WithAccounts({{"user", "pa:ss"}, {"other", "x"}}));
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x " + bench.proxy() + " " + origin.Url("/hello")), "407");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x " + bench.proxy() + " --proxy-user user:wrong " +
                 origin.Url("/hello")),
            "407");
  EXPECT_EQ(Curl("-x " + bench.proxy() + " --proxy-user user:pa:ss " + origin.Url("/hello")), "hello");
  EXPECT_EQ(Curl("-p -x " + bench.proxy() + " --proxy-user other:x " + origin.Url("/hello")), "hello");
  // Refused requests never reach the dispatcher, so only the two authenticated ones count, and
  // each entry's email field holds the user name.
  auto seen = bench.dispatcher->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].email, "user");
  EXPECT_EQ(seen[1].email, "other");

  // The refusal is exactly these bytes, and nothing is read after it.
  for (const std::string& credentials :
       {std::string("basic ") + proxy::http::EncodeStdBase64("user:pa:ss"),
        "Basic " + proxy::http::EncodeStdBase64("userpass"), std::string("Basic ***")}) {
    LoopbackClient c(bench.port);
    ASSERT_TRUE(c.Send("GET " + origin.Url("/hello") + " HTTP/1.1\r\nProxy-Authorization: " + credentials +
                       "\r\n\r\n"));
    std::string got = c.ReceiveAll();
    EXPECT_EQ(got, kAuthRequired) << credentials;
    // The byte count pins kAuthRequired as a fixed string, so any change to its status line or
    // headers shows up here.
    EXPECT_EQ(got.size(), 87u);
    EXPECT_TRUE(c.ended());
  }
  // Only the authenticated plain GET and the tunnelled GET reached the origin; none of the refused
  // requests did.
  EXPECT_EQ(origin.requests().size(), 2u);
}

TEST_F(HTTPInbound, PathOnlyTargetsNeedTransparentMode) {
  // Each pass builds its own bench, so the flag is the only difference between the two runs.
  for (bool transparent : {false, true}) {
    pbh::ServerConfig config;
    config.set_allow_transparent(transparent);
    InboundBench bench(loop, config);
    LoopbackClient c(bench.port);
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n"));
    std::string got = c.ReceiveAll();
    if (!transparent) {
      // Without allow_transparent, a request target that is only a path gets 400.
      EXPECT_EQ(got, kBadRequest);
      continue;
    }
    EXPECT_TRUE(got.ends_with("hello")) << got;
    auto requests = origin.requests();
    ASSERT_FALSE(requests.empty());
    // With the flag set, the Host header names the destination and the request goes on in origin
    // form.
    EXPECT_EQ(requests.back().rfind("GET /hello HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n", 0), 0u);
  }
}

TEST_F(HTTPInbound, HostileInputEndsOnlyItsOwnConnection) {
  InboundBench bench(loop, pbh::ServerConfig());
  struct Case {
    const char* name;
    std::string bytes;
    bool end_input;
    const char* error;
    Severity severity;
  };
  // Only the empty, at-once-closed connection counts as Info; every truncated or malformed input
  // is a Warning, and each gets no reply bytes, just a close.
  const Case cases[] = {
      {"nothing at all", "", true, "failed to read http request", Severity::Info},
      {"truncated head", "GET http://a/ HTTP/1.1\r\nHost: a\r\n", true, "failed to read http request",
       Severity::Warning},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false,
       "failed to read http request", Severity::Warning},
      {"binary garbage", std::string("\x00\xff\r\n\r\n", 6), false, "failed to read http request",
       Severity::Warning},
      {"oversized head", "GET http://a/ HTTP/1.1\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n", false,
       "failed to read http request", Severity::Warning},
      {"bad port", "CONNECT a:port HTTP/1.1\r\n\r\n", false, "malformed proxy host: a:port", Severity::Warning},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    LoopbackClient client(bench.port);
    ASSERT_TRUE(client.connected());
    client.Send(c.bytes);
    // Only the first two cases half-close; the rest must be refused on their bytes alone, without
    // waiting for end of input.
    if (c.end_input) client.ShutdownWrite();
    EXPECT_EQ(client.ReceiveAll(), "") << c.name;
    EXPECT_TRUE(client.ended()) << c.name;
    // n counts the connections ended so far, and waiting for the n-th ensures back() is this
    // case's record, not an earlier one.
    ASSERT_TRUE(bench.WaitEnded(++n)) << c.name;
    auto ended = bench.ended().back();
    EXPECT_NE(ended.error.find(c.error), std::string::npos) << c.name << ": " << ended.error;
    EXPECT_EQ(ended.severity, c.severity) << c.name << ": " << ended.error;
  }
  // The server goes on serving.
  EXPECT_EQ(Curl("-x " + bench.proxy() + " " + origin.Url("/hello")), "hello");
}

TEST_F(HTTPInbound, SilentClientsEndAtTheHandshakeTime) {
  // The third argument sets the handshake time to one second.
  InboundBench bench(loop, pbh::ServerConfig(), std::chrono::seconds(1));
  {
    // A head that never ends.
    LoopbackClient c(bench.port);
    ASSERT_TRUE(c.Send("GET http://a/ HTTP/1.1\r\nHost: a\r\n"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ReceiveAll(), "");
    EXPECT_TRUE(c.ended());
    // The 900 ms bound allows for timer slack while still showing the server waited rather than
    // closing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
  {
    // A kept-alive connection waits for its next request just as long.
    LoopbackClient c(bench.port);
    ASSERT_TRUE(c.Send("GET " + origin.Url("/hello") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(c.ReceiveUntil("hello").ends_with("hello"));
    // After the answer, the idle connection ends at the same one-second limit, with no further
    // bytes.
    EXPECT_EQ(c.ReceiveAll(), "");
    EXPECT_TRUE(c.ended());
  }
  ASSERT_TRUE(bench.WaitEnded(2));
  for (const auto& e : bench.ended()) {
    EXPECT_NE(e.error.find("failed to read http request"), std::string::npos) << e.error;
    // A timeout counts as Info, unlike the truncated head in the previous test, which became a
    // Warning once the client closed its side.
    EXPECT_EQ(e.severity, Severity::Info) << e.error;
  }
}

}  // namespace
}  // namespace ze::testing
