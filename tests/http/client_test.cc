/*
 * Tests the HTTP proxy outbound: header templates, the CONNECT request text, account equality, and
 * whole sessions through a scripted upstream proxy or a local tinyproxy. ConfigFor builds a client
 * configuration and NewClient turns it into a client. RunSession drives one TestSession through
 * that client on a Loop: bytes are sent, replies read and the client's side closed, then the rest
 * is read and the result collected in an Exchange. EndedWell decides whether that result counts as
 * a normal end.
 */
#include <gtest/gtest.h>

#include "common/serial/typed_message.h"
#include "http/env.h"
#include "proxy/http/client.h"
#include "proxy/http/wire.h"

namespace ze::testing {
namespace {

namespace pbh = ::zirn::proxy::http;

// An empty user leaves the account out, so no Basic credential is built. Headers are added in the
// given order and may hold templates that the client fills per session.
pbh::ClientConfig ConfigFor(const net::Destination& upstream, const std::string& user = "",
                            const std::string& pass = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  pbh::ClientConfig c;
  auto* server = c.mutable_server();
  *server->mutable_address() = net::NewIPOrDomain(upstream.address);
  server->set_port(upstream.port.Value());
  if (!user.empty()) {
    pbh::Account a;
    a.set_username(user);
    a.set_password(pass);
    *server->mutable_user()->mutable_account() = serial::ToTypedMessage(a);
  }
  for (auto& [k, v] : headers) {
    auto* h = c.add_header();
    h->set_key(k);
    h->set_value(v);
  }
  return c;
}

// A failed creation records a non-fatal failure and returns nullptr, so callers check the pointer
// with ASSERT_TRUE.
std::shared_ptr<proxy::http::Client> NewClient(const pbh::ClientConfig& config) {
  auto c = proxy::http::Client::New(Context(), config);
  EXPECT_TRUE(c) << c.error().String();
  return c ? *c : nullptr;
}

// The session ended by itself: the client closed its side, and the copy in
// the other direction ended either with the upstream's end or, as the
// outbound handler also accepts, at the downlink-only time-out.
::testing::AssertionResult EndedWell(const std::optional<Status>& st) {
  // No result means the session never finished. A success, or a failure whose root message is
  // "context canceled", counts as ended.
  if (!st) return ::testing::AssertionFailure() << "still running";
  if (*st || st->error().Root().Message() == "context canceled") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st->error().String();
}

// Runs one session through the client on the loop and returns what came
// back after sending `send` (nothing is sent when it is empty).
struct Exchange {
  std::string received;
  // What came back after the client ended its side, up to the end.
  std::string after_end;
  std::optional<Status> result;
};

// send_first is queued before Start, so the client finds it waiting and can send it right behind
// the CONNECT head; when it is empty, the client waits a while for first bytes. After want bytes,
// send_after is sent and the same number of bytes is read again, expecting the far side to send
// them back. Closing the uplink ends the client's input, and after_end then takes whatever
// follows, up to 1 MiB, until the end.
asio::awaitable<Exchange> RunSession(asio::io_context* io, std::shared_ptr<proxy::http::Client> client,
                                     net::Destination target, std::string send_first, std::size_t want,
                                     std::string send_after) {
  auto s = std::make_shared<TestSession>(target);
  if (!send_first.empty()) (void)co_await s->Send(send_first);
  s->Start(*io, client, std::make_shared<TestDialer>());
  Exchange x;
  x.received = co_await s->Receive(want);
  if (!send_after.empty()) {
    (void)co_await s->Send(send_after);
    x.received += co_await s->Receive(send_after.size());
  }
  (void)s->uplink->Close();
  x.after_end = co_await s->Receive(1 << 20);
  co_await s->WaitResult();
  x.result = *s->result;
  co_return x;
}

TEST(HTTPHeaderTemplate, FieldsAndFailures) {
  const auto source = net::TCPDestination(net::ParseAddress("192.0.2.7"), net::Port(4321));
  const auto target = net::TCPDestination(net::ParseAddress("example.com"), net::Port(443));
  struct Case {
    const char* text;
    bool ok;
    const char* want;  // the value, or a part of the error
  };
  // Braces that are not doubled stay plain text, trim markers eat the spaces beside them ("a  {{-
  // .Target.Port -}}  b" gives a443b), and comments vanish. Unknown fields and unclosed actions
  // fail with their parser message; the other failing actions give an error that names the header,
  // X-Test.
  const Case cases[] = {
      {"{{.Target.Port}}", true, "443"},
      {"to {{.Target.Address}}:{{ .Target.Port }} from {{.Source.Address}}", true,
       "to example.com:443 from 192.0.2.7"},
      {"{{.Source}}", true, "tcp:192.0.2.7:4321"},
      {"{{.Target.Network}}", true, "TCP"},
      {"a  {{- .Target.Port -}}  b", true, "a443b"},
      {"plain {text} only", true, "plain {text} only"},
      {"{{/* nothing */}}x", true, "x"},
      {"{{.Target.Port", false, "unclosed action"},
      {"{{.Target.Nope}}", false, "can't evaluate field Nope"},
      {"{{.Elsewhere}}", false, "can't evaluate field Elsewhere"},
      {"{{printf \"%d\" 1}}", false, "X-Test"},
      {"{{}}", false, "X-Test"},
  };
  for (const auto& c : cases) {
    auto got = proxy::http::EvaluateHeaderTemplate("X-Test", c.text, source, target);
    // A success must match the case exactly; a failure checks only that the error contains the
    // expected part.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_NE(got.error().String().find(c.want), std::string::npos) << c.text << ": " << got.error().String();
    }
  }
}

TEST(HTTPConnectRequest, HeadersInOrderWithReplacement) {
  protocol::MemoryUser user;
  pbh::Account a;
  a.set_username("u");
  a.set_password("p:w");
  user.account = std::make_shared<proxy::http::Account>(a);
  // Header names come out capitalised per word. The later X-ONE leaves only the value 2, and the
  // given Proxy-Authorization takes the place of the Basic one from the account. An IPv6 target
  // keeps its brackets in both the request line and Host.
  const std::string req = proxy::http::ConnectRequest(
      "[2001:db8::1]:443", &user, {{"x-one", "1"}, {"proxy-authorization", "Bearer t"}, {"X-ONE", "2"}});
  EXPECT_EQ(req,
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Bearer t\r\nX-One: 2\r\n\r\n");
  // Without extra headers, the account gives Basic with the base64 of user, colon and password; a
  // colon inside the password is kept as it is.
  EXPECT_EQ(proxy::http::ConnectRequest("a:1", &user, {}),
            "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nProxy-Authorization: Basic " +
                proxy::http::EncodeStdBase64("u:p:w") + "\r\n\r\n");

  // Accounts are the same account by user name alone.
  pbh::Account other = a;
  // Equals compares user names only: a changed password still matches, a changed name does not.
  other.set_password("different");
  EXPECT_TRUE(proxy::http::Account(a).Equals(proxy::http::Account(other)));
  other.set_username("v");
  EXPECT_FALSE(proxy::http::Account(a).Equals(proxy::http::Account(other)));
}

TEST(HTTPOutbound, ConnectCarriesCredentialsHeadersAndFirstBytes) {
  Loop loop;
  UpstreamProxy upstream(loop);
  auto client = NewClient(ConfigFor(upstream.dest(), "u", "secret",
                                    {{"X-Target-Port", "{{.Target.Port}}"}, {"x-from", "{{.Source.Address}}"}}));
  ASSERT_TRUE(client);
  const auto target = net::TCPDestination(net::ParseAddress("example.com"), net::Port(8443));
  auto x = loop.Run(RunSession(&loop.io, client, target, "CLIENT-HELLO", 12, "more"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->received, "CLIENT-HELLOmore");
  EXPECT_TRUE(EndedWell(x->result));

  auto heads = upstream.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0],
            "CONNECT example.com:8443 HTTP/1.1\r\nHost: example.com:8443\r\n"
            "Proxy-Authorization: Basic " +
                proxy::http::EncodeStdBase64("u:secret") +
                "\r\nX-Target-Port: 8443\r\nX-From: 192.0.2.7\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  // The first bytes were already waiting: they travel right behind the head.
  EXPECT_EQ(upstream.behind()[0].rfind("CLIENT-HELLO", 0), 0u);
}

// A server that answers only once the request has ended still answers: the
// client's end of input travels through the tunnel.
TEST(HTTPOutbound, TheEndOfTheRequestReachesTheServer) {
  Loop loop;
  // The upstream sends "last words" only after the request has ended, so after_end holds them only
  // if closing the uplink reached it through the tunnel.
  UpstreamProxy upstream(loop, "HTTP/1.1 200 Connection established\r\n\r\n", "last words");
  auto client = NewClient(ConfigFor(upstream.dest()));
  ASSERT_TRUE(client);
  const auto target = net::TCPDestination(net::ParseAddress("example.com"), net::Port(80));
  auto x = loop.Run(RunSession(&loop.io, client, target, "request", 7, ""));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->received, "request");
  EXPECT_EQ(x->after_end, "last words");
  EXPECT_TRUE(EndedWell(x->result));
}

TEST(HTTPOutbound, ServerSpeaksFirstWithoutWaitingForTheClient) {
  Loop loop;
  // The 200 head and the greeting arrive in one piece, so the client must pass the bytes after the
  // head on to the session. want is 11, the length of "220 ready" with its CRLF.
  UpstreamProxy upstream(loop, "HTTP/1.1 200 Connection established\r\n\r\n220 ready\r\n");
  auto client = NewClient(ConfigFor(upstream.dest()));
  ASSERT_TRUE(client);
  const auto target = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(25));
  // The client sends nothing until it has the greeting; the greeting came
  // in the same segment as the 200 head and still reaches it.
  auto start = std::chrono::steady_clock::now();
  auto x = loop.Run(RunSession(&loop.io, client, target, "", 11, "HELO"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->received, "220 ready\r\nHELO");
  EXPECT_TRUE(EndedWell(x->result));
  // It did wait for first bytes a little before giving up on them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, proxy::http::kFirstPayloadWait);
  ASSERT_EQ(upstream.heads().size(), 1u);
  // Nothing went up before HELO, so the first bytes behind the head are exactly HELO.
  EXPECT_EQ(upstream.behind()[0], "HELO");
}

TEST(HTTPOutbound, Failures) {
  Loop loop;
  UpstreamProxy refusing(loop, "HTTP/1.1 403 Forbidden by rule\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* name;
    pbh::ClientConfig config;
    net::Destination target;
    const char* error;
  };
  const auto tcp_target = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(80));
  // The ten heads expected below leave room only for the two refused sessions, so the first three
  // cases must fail before any request reaches the upstream.
  const Case cases[] = {
      {"udp", ConfigFor(refusing.dest()), net::UDPDestination(net::ParseAddress("127.0.0.1"), net::Port(53)),
       "UDP is not supported by HTTP outbound"},
      {"no target", ConfigFor(refusing.dest()), net::Destination(), "target not specified."},
      {"broken template", ConfigFor(refusing.dest(), "", "", {{"X-A", "{{.Target.Port"}}), tcp_target,
       "failed to fill out header"},
      {"refusal", ConfigFor(refusing.dest()), tcp_target,
       "Proxy responded with non 200 code: 403 Forbidden by rule"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.config);
    ASSERT_TRUE(client);
    auto x = loop.Run(RunSession(&loop.io, client, c.target, "x", 1, ""));
    ASSERT_TRUE(x && x->result) << c.name;
    ASSERT_FALSE(*x->result) << c.name;
    EXPECT_NE(x->result->error().String().find(c.error), std::string::npos)
        << c.name << ": " << x->result->error().String();
  }
  {
    // A refused session's full error starts with the failure to find an available destination, and
    // the 403 text comes further in. Five attempts for each of the two refused sessions make the
    // ten heads counted after this block.
    auto client = NewClient(ConfigFor(refusing.dest()));
    auto x = loop.Run(RunSession(&loop.io, client, tcp_target, "x", 1, ""));
    ASSERT_TRUE(x && x->result && !*x->result);
    EXPECT_EQ(x->result->error().String().rfind("proxy/http: failed to find an available destination", 0), 0u)
        << x->result->error().String();
  }
  // Every attempt asked again: five for each refused session.
  EXPECT_EQ(refusing.heads().size(), 10u);

  // A configuration without any server is refused when the client is created, not when a session
  // runs.
  auto none = proxy::http::Client::New(Context(), pbh::ClientConfig());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().String().find("no target server found"), std::string::npos);
}

TEST(HTTPOutbound, ThroughTinyproxyWithBasicAuthentication) {
  // Skipped when tinyproxy is not installed. The upstream here requires the user zuser with the
  // password zsecret.
  if (!Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  Tinyproxy tiny("zuser", "zsecret");
  ASSERT_TRUE(tiny.ready);
  Loop loop;
  EchoServer echo(loop);
  const auto upstream = net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(tiny.port));
  {
    auto client = NewClient(ConfigFor(upstream, "zuser", "zsecret", {{"X-Port", "{{.Target.Port}}"}}));
    // Through the real proxy to a local echo server: ping comes back first, then pong, both in
    // received.
    auto x = loop.Run(RunSession(&loop.io, client, echo.dest(), "ping", 4, "pong"));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->received, "pingpong");
    EXPECT_TRUE(EndedWell(x->result));
  }
  {
    // Only the password differs, so the refusal comes from authentication. The check accepts any
    // code beginning with 40.
    auto client = NewClient(ConfigFor(upstream, "zuser", "wrong"));
    auto x = loop.Run(RunSession(&loop.io, client, echo.dest(), "ping", 4, ""));
    ASSERT_TRUE(x && x->result);
    ASSERT_FALSE(*x->result);
    // tinyproxy refuses with 401 where others say 407.
    EXPECT_NE(x->result->error().String().find("Proxy responded with non 200 code: 40"), std::string::npos)
        << x->result->error().String();
  }
}

}  // namespace
}  // namespace ze::testing
