/*
 * Drives the DNS outbound handler through a TestSession, using a scripted DNS client and a
 * recording dialer. Address questions (A and AAAA) are answered from the client. Other question
 * types are refused, dropped or forwarded to a configured upstream, depending on nonIPQuery, and
 * blocked types are refused. Query and Parse build and decode wire messages, while Replies reads
 * the session's downlink and splits it into datagrams or stream-form messages. Each session is
 * ended by cancelling its scope, or it ends by itself once a blocked or bad message closes the
 * request side.
 */
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/detached.hpp>

#include "common/protocol/dns/message.h"
#include "freedom/env.h"
#include "proxy/dns/dns.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace ze::proxy::dns {
namespace {

namespace asio = boost::asio;
namespace msg = ::ze::protocol::dns;
using testing::RunAsync;
using testing::TestSession;

// Answers from a script: a name's entry is either addresses with a TTL or
// an error.
class ScriptedDns final : public ze::dns::Client {
 public:
  // Keyed by domain without the trailing dot, as the handler asks for it; each value is either a
  // lookup result or the error to return.
  std::map<std::string, Result<ze::dns::LookupResult>> script;
  // Every lookup in call order, with the options it was made with.
  std::vector<std::pair<std::string, ze::dns::IPOption>> asked;

  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Unknown names fail with "no such host", and scripted errors are returned as they are. A
  // scripted result is filtered by address family using the options, so one entry answers both A
  // and AAAA. For example, svc.test with two IPv4 addresses and one IPv6 address yields two
  // addresses for an IPv4-only lookup.
  asio::awaitable<Result<ze::dns::LookupResult>> LookupIP(std::string domain, ze::dns::IPOption option) override {
    asked.emplace_back(domain, option);
    auto it = script.find(domain);
    if (it == script.end()) co_return Fail(Error::Plain("no such host"));
    if (!it->second) co_return it->second;
    ze::dns::LookupResult r;
    r.ttl = it->second->ttl;
    for (const auto& ip : it->second->ips) {
      if (ip.is_v4() ? option.IPv4Enable : option.IPv6Enable) r.ips.push_back(ip);
    }
    co_return r;
  }

  // Replaces any earlier entry for the same name, whether that entry was a result or an error.
  void Add(const std::string& name, std::vector<std::string> ips, std::uint32_t ttl) {
    ze::dns::LookupResult r;
    r.ttl = ttl;
    for (const auto& ip : ips) r.ips.push_back(asio::ip::make_address(ip));
    script.insert_or_assign(name, std::move(r));
  }
};

// Builds a one-question IN query with recursion desired; the id lets a test match each reply to
// its question. A failed AddQuestion is recorded as a test failure, not returned.
std::string Query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  msg::Header h;
  h.id = id;
  h.recursion_desired = true;
  msg::Builder b(h);
  EXPECT_TRUE(b.AddQuestion({name, type, msg::kClassINET}));
  auto bytes = b.Finish();
  return std::string(bytes->begin(), bytes->end());
}

// On a parse failure, records the failure and returns an empty Message, so the test keeps running
// and fails on its own checks.
msg::Message Parse(const std::string& bytes) {
  auto m = msg::ParseMessage({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(m) << (m ? "" : m.error().String());
  return m ? *m : msg::Message{};
}

std::string Framed(const std::string& m) {
  std::string out;
  out.push_back(static_cast<char>(m.size() >> 8));
  out.push_back(static_cast<char>(m.size() & 0xFF));
  return out + m;
}

// The client's view of the answers: one datagram per call, keeping the
// rest of what one read brought.
class Replies {
 public:
  explicit Replies(TestSession& s) : s_(s) {}
  // Each buffer of a read counts as one datagram; buffers beyond the first are kept for later
  // calls. Buffers that came with an error are still handed out first. When an error arrives with
  // nothing held, the result is a "nothing: ..." string, which then fails Parse.
  asio::awaitable<std::string> Next() {
    while (held_.empty()) {
      auto r = co_await s_.downlink->ReadMultiBufferTimeout(testing::kWaitLimit);
      for (auto& b : r.mb) held_.push_back(b.String());
      if (r.err && held_.empty()) co_return "nothing: " + r.err->String();
    }
    std::string d = held_.front();
    held_.erase(held_.begin());
    co_return d;
  }
  // One stream-form message.
  asio::awaitable<std::string> NextFramed() {
    // Collects bytes until both the two-byte prefix and the whole body are present; the size check
    // comes second so that Size() only reads two bytes that exist. Bytes beyond one message are
    // kept, but an error returns right away even when bytes are held.
    while (bytes_.size() < 2 || bytes_.size() < 2 + Size()) {
      auto r = co_await s_.downlink->ReadMultiBufferTimeout(testing::kWaitLimit);
      bytes_ += r.mb.String();
      if (r.err) co_return "nothing: " + r.err->String();
    }
    std::string m = bytes_.substr(2, Size());
    bytes_.erase(0, 2 + m.size());
    co_return m;
  }

 private:
  // Big-endian prefix; for example, 0x01 0x2C gives 300.
  std::size_t Size() const { return static_cast<std::uint8_t>(bytes_[0]) << 8 | static_cast<std::uint8_t>(bytes_[1]); }
  TestSession& s_;
  std::vector<std::string> held_;
  std::string bytes_;
};

class DnsOutboundTest : public ::testing::Test {
 protected:
  // Every handler shares the fixture's scripted client, so scripts set before NewHandler apply to
  // it.
  std::shared_ptr<Handler> NewHandler(pb::Config c) {
    auto h = std::make_shared<Handler>();
    h->Init(c, dns, policy::NewDefaultManager());
    return h;
  }

  asio::io_context io;
  std::shared_ptr<ScriptedDns> dns = std::make_shared<ScriptedDns>();
  std::shared_ptr<testing::TestDialer> dialer = std::make_shared<testing::TestDialer>();
  // The routed destination that the session carries; a configured upstream replaces it.
  const net::Destination udp_target = net::UDPDestination(net::ParseAddress("192.0.2.53"), net::Port(53));
};

TEST_F(DnsOutboundTest, AnswersAddressQuestionsFromTheDnsClient) {
  dns->Add("svc.test", {"192.0.2.5", "192.0.2.6", "2001:db8::5"}, 300);
  auto h = NewHandler({});
  TestSession s(udp_target);
  Replies replies(s);
  s.Start(io, h, dialer);
  RunAsync(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.Send(Query(0x1111, "svc.test.", msg::kTypeA)));
    std::string a = co_await replies.Next();
    EXPECT_TRUE(co_await s.Send(Query(0x2222, "svc.test.", msg::kTypeAAAA)));
    std::string aaaa = co_await replies.Next();

    msg::Message m = Parse(a);
    EXPECT_EQ(m.header.id, 0x1111);
    EXPECT_TRUE(m.header.response);
    EXPECT_TRUE(m.header.authoritative);
    EXPECT_TRUE(m.header.recursion_desired);
    EXPECT_TRUE(m.header.recursion_available);
    EXPECT_EQ(m.header.rcode, 0);
    EXPECT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, "svc.test.");
    // Only the two IPv4 addresses count as answers: the IPv6 address is filtered out for an A
    // question.
    EXPECT_EQ(m.answers.size(), 2u);
    for (const auto& r : m.answers) {
      EXPECT_EQ(r.type, msg::kTypeA);
      EXPECT_EQ(r.name, "svc.test.");
      EXPECT_EQ(r.ttl, 300u);
    }
    if (m.answers.size() == 2) {
      EXPECT_EQ(m.answers[1].data, (std::vector<std::uint8_t>{192, 0, 2, 6}));
    }

    msg::Message m6 = Parse(aaaa);
    EXPECT_EQ(m6.header.id, 0x2222);
    EXPECT_EQ(m6.answers.size(), 1u);
    if (!m6.answers.empty()) {
      EXPECT_EQ(m6.answers[0].type, msg::kTypeAAAA);
    }
    // Cancelling the scope ends the session, because the client side never closes on its own here.
    s.scope->Cancel();
    co_await s.WaitResult();
  }());
  ASSERT_EQ(dns->asked.size(), 2u);
  EXPECT_EQ(dns->asked[0].first, "svc.test");
  // An A question asks for IPv4 only and with FakeEnable set; an AAAA question asks for IPv6 only.
  EXPECT_TRUE(dns->asked[0].second.IPv4Enable && !dns->asked[0].second.IPv6Enable && dns->asked[0].second.FakeEnable);
  EXPECT_TRUE(dns->asked[1].second.IPv6Enable && !dns->asked[1].second.IPv4Enable);
  // Nothing was forwarded, so nothing was dialled.
  EXPECT_TRUE(dialer->dialed.empty());
  EXPECT_EQ(s.outbound->name, "dns");
  EXPECT_EQ(s.outbound->can_splice_copy, session::kSpliceNever);
}

// What the lookup says decides the answer: a response code is passed on,
// an empty result is an empty answer, any other failure gets no answer (the
// marker question after it is answered first).
TEST_F(DnsOutboundTest, LookupFailuresAndResponseCodes) {
  // The marker always answers and shows whether a reply was skipped before it.
  dns->Add("marker.test", {"192.0.2.1"}, 60);
  // The name error travels as the base of a wrapping error, so the handler must look through the
  // wrapper to find the response code.
  dns->script.insert_or_assign("nx.test", Fail(errors::New("lookup").Base(msg::RCodeError(msg::kRCodeNameError))));
  dns->script.insert_or_assign("empty.test", Fail(ze::dns::EmptyResponse()));
  dns->script.insert_or_assign("broken.test", Fail(Error::Plain("network unreachable")));
  struct Case {
    const char* name;
    int rcode;  // -1: no answer
  } cases[] = {{"nx.test.", msg::kRCodeNameError}, {"empty.test.", 0}, {"broken.test.", -1}};
  testing::LogCapture logs;
  auto h = NewHandler({});
  TestSession s(udp_target);
  Replies replies(s);
  s.Start(io, h, dialer);
  RunAsync(io, [&]() -> asio::awaitable<void> {
    std::uint16_t id = 1;
    for (const auto& c : cases) {
      EXPECT_TRUE(co_await s.Send(Query(id, c.name, msg::kTypeA)));
      // Each case question is followed by a marker. When the case gets no reply, the first reply
      // is the marker's, which also shows that the handler kept going after the failure.
      EXPECT_TRUE(co_await s.Send(Query(0xAAAA, "marker.test.", msg::kTypeA)));
      std::string first = co_await replies.Next();
      msg::Message m = Parse(first);
      if (c.rcode < 0) {
        EXPECT_EQ(m.header.id, 0xAAAA) << c.name;
      } else {
        EXPECT_EQ(m.header.id, id) << c.name;
        EXPECT_EQ(m.header.rcode, c.rcode) << c.name;
        EXPECT_TRUE(m.answers.empty()) << c.name;
        std::string marker = co_await replies.Next();
        EXPECT_EQ(Parse(marker).header.id, 0xAAAA);
      }
      ++id;
    }
    s.scope->Cancel();
    co_await s.WaitResult();
  }());
  // A failed lookup with no answer leaves a log line containing "ip query".
  EXPECT_TRUE(logs.Contains("ip query"));
}

TEST_F(DnsOutboundTest, BlockedTypesEndTheRequestSide) {
  for (const char* mode : {"", "drop"}) {
    SCOPED_TRACE(mode);
    pb::Config c;
    // HTTPS is blocked. An empty mode gives a REFUSED reply, and "drop" gives no reply; in both
    // modes the exchange ends without error.
    c.add_block_types(msg::kTypeHTTPS);
    c.set_non_ip_query(mode);
    auto h = NewHandler(c);
    TestSession s(udp_target);
    s.Start(io, h, dialer);
    RunAsync(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await s.Send(Query(7, "blocked.test.", msg::kTypeHTTPS)));
      co_await s.WaitResult();
    }());
    // The outer check says a result was set; the inner one says the session finished without
    // error.
    ASSERT_TRUE(*s.result);
    EXPECT_TRUE(**s.result);
    // A refusal was queued before the exchange ended, or nothing was.
    (void)s.link.writer->Close();
    auto answer = RunAsync(io, s.Receive(4096));
    if (std::string(mode).empty()) {
      msg::Message m = Parse(answer);
      EXPECT_EQ(m.header.id, 7);
      EXPECT_EQ(m.header.rcode, msg::kRCodeRefused);
      ASSERT_EQ(m.questions.size(), 1u);
      EXPECT_EQ(m.questions[0].type, msg::kTypeHTTPS);
      EXPECT_TRUE(m.answers.empty());
    } else {
      EXPECT_EQ(answer, "");
    }
  }
}

// Questions other than A and AAAA: refused, dropped or forwarded to the
// upstream, which is dialled for the first forwarded message only.
TEST_F(DnsOutboundTest, NonAddressQuestions) {
  // Returns each datagram exactly as received, so a forwarded query comes back unchanged.
  testing::UdpEcho upstream(io);
  asio::co_spawn(io, upstream.Serve(), asio::detached);
  dns->Add("marker.test", {"192.0.2.1"}, 60);
  for (const char* mode : {"reject", "drop", "skip"}) {
    SCOPED_TRACE(mode);
    pb::Config c;
    c.set_non_ip_query(mode);
    // The configured upstream replaces the routed target's address and port.
    *c.mutable_server()->mutable_address() = net::NewIPOrDomain(net::ParseAddress("127.0.0.1"));
    c.mutable_server()->set_port(upstream.port());
    auto h = NewHandler(c);
    // The dialer is shared across modes, so its record is cleared to count only this mode's dials.
    dialer->dialed.clear();
    TestSession s(udp_target);
    Replies replies(s);
    s.Start(io, h, dialer);
    // Sending the same MX question twice checks that skip mode forwards both over a single dial.
    const std::string mx = Query(9, "example.test.", msg::kTypeMX);
    const std::string mode_s = mode;
    RunAsync(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await s.Send(mx));
      EXPECT_TRUE(co_await s.Send(mx));
      EXPECT_TRUE(co_await s.Send(Query(0xAAAA, "marker.test.", msg::kTypeA)));
      // Refusals and dropping happen before the marker is even read;
      // forwarded answers come through the upstream, in any order with it.
      const int expected = mode_s == "drop" ? 1 : 3;
      int markers = 0;
      for (int i = 0; i < expected; ++i) {
        std::string d = co_await replies.Next();
        msg::Message m = Parse(d);
        if (m.header.id == 0xAAAA) {
          ++markers;
          continue;
        }
        if (mode_s == "reject") {
          EXPECT_EQ(m.header.rcode, msg::kRCodeRefused);
          EXPECT_EQ(m.header.id, 9);
        } else {
          EXPECT_EQ(d, mx);  // the echoing upstream's answer, as it sent it
        }
      }
      EXPECT_EQ(markers, 1);
      s.scope->Cancel();
      co_await s.WaitResult();
    }());
    // Only skip mode dials, and it dials the configured upstream over UDP, not the routed
    // 192.0.2.53.
    if (std::string(mode) == "skip") {
      ASSERT_EQ(dialer->dialed.size(), 1u);
      EXPECT_EQ(dialer->dialed[0].String(), "udp:127.0.0.1:" + std::to_string(upstream.port()));
    } else {
      EXPECT_TRUE(dialer->dialed.empty());
    }
  }
  upstream.Close();
}

// Datagram questions forwarded to an upstream reached over TCP go out in
// the stream form, and the answers come back as datagrams.
TEST_F(DnsOutboundTest, DatagramsForwardedOverTcp) {
  testing::TcpEcho upstream(io);
  asio::co_spawn(io, upstream.Serve(), asio::detached);
  pb::Config c;
  c.set_non_ip_query("skip");
  // The upstream is reached over TCP, so datagram questions must be written to it in the stream
  // form.
  c.mutable_server()->set_network(::zirn::common::net::TCP);
  *c.mutable_server()->mutable_address() = net::NewIPOrDomain(net::ParseAddress("127.0.0.1"));
  c.mutable_server()->set_port(upstream.port());
  auto h = NewHandler(c);
  TestSession s(udp_target);
  Replies replies(s);
  s.Start(io, h, dialer);
  const std::string txt = Query(3, "txt.test.", msg::kTypeTXT);
  RunAsync(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.Send(txt));
    EXPECT_EQ(co_await replies.Next(), txt);
    s.scope->Cancel();
    co_await s.WaitResult();
  }());
  // The upstream got exactly one prefixed copy of the query, and its echo came back to the client
  // as a plain datagram.
  EXPECT_EQ(upstream.received, Framed(txt));
  ASSERT_EQ(dialer->dialed.size(), 1u);
  EXPECT_EQ(dialer->dialed[0].network, net::Network::TCP);
  upstream.Close();
}

// Messages that cannot be answered end the request side of their own
// exchange, with a log line; the handler stays usable.
TEST_F(DnsOutboundTest, BadMessagesEndOnlyTheirOwnExchange) {
  dns->Add("ok.test", {"192.0.2.9"}, 60);
  // The root name gives an empty domain name. The garbage and the 12-byte header, which claims one
  // question (count bytes 0x00 0x01) and carries none, fail while parsing. 0x2328 is 9000, which
  // is too large for the stream form.
  struct Case {
    const char* what;
    net::Network network;
    std::string bytes;
    std::string error;
    std::string log;
  } cases[] = {
      {"root name", net::Network::UDP, Query(1, ".", msg::kTypeMX), "empty domain name", ""},
      {"garbage", net::Network::UDP, "\x01\x02\x03", "empty domain name", "parser start"},
      {"header without its question", net::Network::UDP, std::string("\x00\x05\x01\x00\x00\x01", 6) + std::string(6, '\0'),
       "empty domain name", "question"},
      {"oversize stream message", net::Network::TCP, std::string("\x23\x28", 2) + "x", "message size too large: 9000",
       ""},
  };
  // One handler serves every case, so a failed exchange must leave it usable for the next.
  auto h = NewHandler({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs;
    net::Destination target = udp_target;
    // Setting the network to TCP makes the handler read stream-form messages; UDP makes it read
    // datagrams.
    target.network = c.network;
    TestSession s(target);
    s.Start(io, h, dialer);
    RunAsync(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await s.Send(c.bytes));
      co_await s.WaitResult();
    }());
    ASSERT_TRUE(*s.result);
    // The session ends with an error that carries both the case's reason and "connection ends".
    ASSERT_FALSE(**s.result);
    EXPECT_NE((*s.result)->error().String().find(c.error), std::string::npos) << (*s.result)->error().String();
    EXPECT_NE((*s.result)->error().String().find("connection ends"), std::string::npos);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log));
    }
  }
  // The same handler answers the next exchange, over TCP in the stream form.
  TestSession s(net::TCPDestination(net::ParseAddress("192.0.2.53"), net::Port(53)));
  Replies replies(s);
  s.Start(io, h, dialer);
  RunAsync(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.Send(Framed(Query(5, "ok.test.", msg::kTypeA))));
    msg::Message m = Parse(co_await replies.NextFramed());
    EXPECT_EQ(m.header.id, 5);
    EXPECT_EQ(m.answers.size(), 1u);
    s.scope->Cancel();
    co_await s.WaitResult();
  }());
}

}  // namespace
}  // namespace ze::proxy::dns
