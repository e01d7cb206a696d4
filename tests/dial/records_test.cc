// SRV/TXT answers: parsing hostile messages, and live lookups through a
// local dnsmasq when one is installed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "support/run.h"
#include "transport/internet/record_lookup.h"
#include "transport/internet/system_dialer.h"

// Tests for SRV and TXT handling: the first group builds DNS response bytes by hand and feeds them
// to ParseSrvResponse and ParseTxtResponse, checking answer order, name compression, joining of
// TXT strings, and that short or damaged input gives an error or an empty list rather than a
// crash. The live group spawns dnsmasq on a loopback UDP port and points SetRecordLookupServer at
// it. It then polls with TXT lookups until dnsmasq answers, and runs CheckAddressPortStrategy and
// DialSystem under each strategy against a TCP acceptor whose port is published in the records.
// TearDown clears the lookup server so no later test inherits it; environ is declared for
// posix_spawn's environment argument.
extern char** environ;

namespace ze::internet {
namespace {

namespace asio = boost::asio;

// A response message for `qname` with the given answer records, each
// (type, rdata); the owner names point back to the question.
std::vector<std::uint8_t> Message(const std::string& qname, std::uint16_t qtype,
                                  const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& answers) {
  // Header: ID, flags marking a successful response, one question, and the answer count (only its
  // low byte is written), with no authority or additional records.
  std::vector<std::uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<std::uint8_t>(answers.size()),
                                 0,    0,    0,    0};
  std::size_t start = 0;
  // The `<=` lets the label after the last dot be written: for "a.b", start 0 gives label "a",
  // start 2 gives "b", and start 4 ends the loop.
  while (start <= qname.size()) {
    std::size_t dot = qname.find('.', start);
    if (dot == std::string::npos) dot = qname.size();
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), qname.begin() + static_cast<std::ptrdiff_t>(start), qname.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // Root label ending the question name.
  m.push_back(0);
  // QTYPE in big-endian, then class IN.
  m.insert(m.end(), {static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0, 1});
  for (const auto& [type, rdata] : answers) {
    // The owner name is the pointer 0xC0 0x0C to offset 12, where the question name begins right
    // after the 12-byte header; then type, class IN, TTL 60 and a big-endian rdlength.
    m.insert(m.end(), {0xC0, 12, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0,
                       0, 60, static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())});
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  return m;
}

// Priority, weight and port in big-endian, then the target bytes as given, so callers can pass a
// full name or a compression pointer.
std::vector<std::uint8_t> SrvRdata(std::uint16_t prio, std::uint16_t weight, std::uint16_t port,
                                   std::vector<std::uint8_t> target) {
  std::vector<std::uint8_t> r = {static_cast<std::uint8_t>(prio >> 8),   static_cast<std::uint8_t>(prio),
                                 static_cast<std::uint8_t>(weight >> 8), static_cast<std::uint8_t>(weight),
                                 static_cast<std::uint8_t>(port >> 8),   static_cast<std::uint8_t>(port)};
  r.insert(r.end(), target.begin(), target.end());
  return r;
}

// Uncompressed wire-format name: each label is length-prefixed and the root zero byte ends the
// name.
std::vector<std::uint8_t> Name(std::initializer_list<std::string> labels) {
  std::vector<std::uint8_t> out;
  for (const auto& l : labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// The type-16 answer in the middle must be skipped, so two SRV records come back in message order
// rather than sorted.
TEST(RecordParsing, SrvAnswersInMessageOrder) {
  // The second target is compressed: a pointer back to "example" in the
  // question (offset 12 + 5 + 5).
  auto msg = Message("_svc._tcp.example", 33,
                     {{33, SrvRdata(10, 5, 8443, Name({"host", "example"}))},
                      {16, {3, 'a', 'b', 'c'}},
                      {33, SrvRdata(20, 0, 443, {0xC0, 22})}});
  auto r = ParseSrvResponse(msg);
  ASSERT_TRUE(r) << r.error().String();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].target, "host.example");
  EXPECT_EQ((*r)[0].port, 8443);
  EXPECT_EQ((*r)[0].priority, 10);
  EXPECT_EQ((*r)[0].weight, 5);
  EXPECT_EQ((*r)[1].target, "example");
  EXPECT_EQ((*r)[1].port, 443);
}

TEST(RecordParsing, TxtStringsOfOneRecordAreJoined) {
  auto msg = Message("txt.example", 16,
                     {{16, {5, '1', '.', '2', '.', '3', 4, '.', '4', ':', '8'}}, {16, {0}}, {16, {2, 'h', 'i'}}});
  auto r = ParseTxtResponse(msg);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, (std::vector<std::string>{"1.2.3.4:8", "", "hi"}));

  // A string length running past the record is refused.
  auto bad = Message("txt.example", 16, {{16, {9, 'a'}}});
  // Length byte 9 but only one byte follows.
  EXPECT_FALSE(ParseTxtResponse(bad));
}

TEST(RecordParsing, TruncatedOrDamagedMessagesNeverCrash) {
  auto srv = Message("_svc._tcp.example", 33, {{33, SrvRdata(1, 1, 80, Name({"a", "example"}))}});
  auto txt = Message("txt.example", 16, {{16, {3, 'a', 'b', 'c'}}});
  // Every proper prefix of the message must either fail or yield no records; a partial record is
  // never returned.
  for (std::size_t n = 0; n < srv.size(); ++n) {
    auto r = ParseSrvResponse(std::span(srv.data(), n));
    if (r) {
      EXPECT_TRUE(r->empty()) << n;
    }
  }
  for (std::size_t n = 0; n < txt.size(); ++n) {
    auto r = ParseTxtResponse(std::span(txt.data(), n));
    if (r) {
      EXPECT_TRUE(r->empty()) << n;
    }
  }
  // A too short SRV rdata, and a target pointing outside the message.
  EXPECT_FALSE(ParseSrvResponse(Message("x.y.z", 33, {{33, {0, 1, 0, 1}}})));
  // Pointer 0xC3FF refers to offset 1023, beyond the end of the message.
  EXPECT_FALSE(ParseSrvResponse(Message("x.y.z", 33, {{33, SrvRdata(1, 1, 80, {0xC3, 0xFF})}})));
  // Every byte flipped in turn.
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < srv.size(); ++i) {
    auto m = srv;
    // Linear congruential step; ORing with 1 keeps the XOR mask nonzero so each byte really
    // changes, and only the absence of a crash is checked.
    seed = seed * 1103515245 + 12345;
    m[i] ^= static_cast<std::uint8_t>(seed >> 16 | 1);
    (void)ParseSrvResponse(m);
  }
}

// dnsmasq answering SRV and TXT records on a free local port.
class Dnsmasq {
 public:
  static constexpr const char* kPath = "/usr/sbin/dnsmasq";

  explicit Dnsmasq(std::vector<std::string> records) {
    asio::io_context io;
    // Binding to port 0 lets the OS pick a free port; the socket is closed so dnsmasq can bind
    // that port itself.
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = probe.local_endpoint().port();
    probe.close();
    // Foreground mode keeps pid_ as the server process that the destructor signals; no resolv
    // file, hosts or config means only the given records are served.
    std::vector<std::string> args = {kPath,          "--keep-in-foreground", "--no-resolv",
                                     "--no-hosts",   "--conf-file=/dev/null", "--bind-interfaces",
                                     "--listen-address=127.0.0.1", "--pid-file=",
                                     "--port=" + std::to_string(port_), "--user=root"};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must stay alive until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On failure pid_ stays -1, started() reports false and the destructor sends no signal.
    if (posix_spawn(&pid_, kPath, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // SIGTERM, then waitpid reaps the child so no zombie remains.
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class LiveRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp stops the test body from running.
    if (!std::filesystem::exists(Dnsmasq::kPath)) GTEST_SKIP() << "dnsmasq is not installed";
  }
  void TearDown() override { SetRecordLookupServer(std::nullopt); }

  // Waits until dnsmasq answers (it starts listening shortly after spawn).
  bool Ready(asio::io_context& io, const std::string& name) {
    // Up to 50 tries 100 ms apart, about five seconds; any successful TXT lookup means dnsmasq is
    // listening.
    for (int i = 0; i < 50; ++i) {
      auto r = testing::RunAsync(io, LookupTXT(name));
      if (r) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  asio::io_context io;
};

TEST_F(LiveRecords, SrvAndTxtRewriteTheDestination) {
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  // The SRV records are target,port,priority,weight: localhost at the acceptor's port with
  // priority 10, and backup.example:9 with priority 20; only one TXT record is in host:port form.
  Dnsmasq dns({"--srv-host=_svc._tcp.example,localhost," + std::to_string(port) + ",10,5",
               "--srv-host=_svc._tcp.example,backup.example,9,20,5",
               "--txt-record=txt.example,no port here",
               "--txt-record=txt.example,127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(dns.started());
  // Must come before Ready, whose LookupTXT calls go to this server.
  SetRecordLookupServer(dns.endpoint());
  ASSERT_TRUE(Ready(io, "txt.example"));

  pb::SocketConfig s;
  s.set_address_port_strategy(pb::SrvPortAndAddress);
  auto d = testing::RunAsync(
      io, CheckAddressPortStrategy(Context(), net::TCPDestination(net::DomainAddress("_svc._tcp.example"), net::Port(1)), &s));
  ASSERT_TRUE(d) << d.error().String();
  ASSERT_TRUE(*d);
  // The record of the lowest priority comes first.
  EXPECT_EQ((*d)->String(), "tcp:localhost:" + std::to_string(port));

  // SrvPortOnly keeps the original domain and takes only the port from the SRV record.
  s.set_address_port_strategy(pb::SrvPortOnly);
  d = testing::RunAsync(
      io, CheckAddressPortStrategy(Context(), net::TCPDestination(net::DomainAddress("_svc._tcp.example"), net::Port(1)), &s));
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->String(), "tcp:_svc._tcp.example:" + std::to_string(port));

  // Of the two TXT records, only the host:port one can supply both address and port.
  s.set_address_port_strategy(pb::TxtPortAndAddress);
  d = testing::RunAsync(
      io, CheckAddressPortStrategy(Context(), net::TCPDestination(net::DomainAddress("txt.example"), net::Port(1)), &s));
  ASSERT_TRUE(d) << d.error().String();
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->String(), "tcp:127.0.0.1:" + std::to_string(port));

  // Two labels: refused before any query, the destination stays.
  s.set_address_port_strategy(pb::SrvPortAndAddress);
  d = testing::RunAsync(
      io, CheckAddressPortStrategy(Context(), net::TCPDestination(net::DomainAddress("svc.example"), net::Port(1)), &s));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "invalid address format svc.example");

  // A missing SRV record fails; DialSystem then keeps the destination.
  d = testing::RunAsync(
      io, CheckAddressPortStrategy(Context(), net::TCPDestination(net::DomainAddress("_x._tcp.example"), net::Port(1)), &s));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().String().find("failed to lookup SRV record"), std::string::npos);

  // The whole dial: SRV gives localhost and the acceptor's port.
  auto conn = testing::RunAsync(
      io, DialSystem(Context(), net::TCPDestination(net::DomainAddress("_svc._tcp.example"), net::Port(1)), &s));
  ASSERT_TRUE(conn) << conn.error().String();
  // The connection reaches the acceptor, so port 1 from the destination was replaced by the SRV
  // port.
  EXPECT_EQ((*conn)->RemoteEndpoint()->port(), port);
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace ze::internet
