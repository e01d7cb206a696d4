/*
 * Tests the SOCKS server handshake, the client handshake, the UDP datagram codec and the UDP
 * allow-list without real sockets. RunServer and RunClient load scripted reads into a
 * FakeConnection behind a BufferedReader, run one handshake coroutine to completion on a private
 * io_context, and return the bytes written along with the Result. The table tests compare both
 * against expected bytes and error substrings. The filter tests hold the handles that
 * UDPFilter::Add and AddFlow return, then drop them in a set order to check counts and end
 * callbacks.
 */
#include <gtest/gtest.h>

#include "proxy/socks/socks.h"
#include "socks/env.h"
#include "support/fake_connection.h"
#include "support/run.h"

namespace ze::socks {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::FakeConnection;

struct HandshakeOutcome {
  std::string written;
  // Starts as a failure so that a handshake which never sets it reads as failed rather than empty.
  Result<protocol::RequestHeader> request = Fail(Error::Plain("not run"));
};

HandshakeOutcome RunServer(const pb::ServerConfig& config, std::vector<std::string> reads) {
  asio::io_context io;
  auto conn = std::make_shared<FakeConnection>(io);
  for (auto& r : reads) conn->reads.push_back({std::move(r), {}});
  ServerSession s;
  s.config = &config;
  s.response_address = net::ParseAddress("127.0.0.1");
  s.response_port = net::Port(1080);
  s.local_ip = net::ParseAddress("10.1.2.3");
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  HandshakeOutcome out;
  out.request = testing::RunAsync(io, ServerHandshake(s, reader, conn));
  out.written = conn->written;
  return out;
}

pb::ServerConfig PasswordConfig() {
  pb::ServerConfig c;
  c.set_auth_type(pb::PASSWORD);
  (*c.mutable_accounts())["alice"] = "s3cret";
  // The level 3 set here is checked on the authenticated user by PasswordMakesTheUserNameTheEmail.
  c.set_user_level(3);
  return c;
}

// SOCKS 4 replies: version byte 0, code 90 granted or 91 rejected, then a zero port and address.
const std::string kGranted4 = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
const std::string kRejected4 = Bytes({0, 91, 0, 0, 0, 0, 0, 0});
// Version 5, success, reserved, 127.0.0.1:1080 (the gateway).
const std::string kGranted5 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
// Code 7 is the SOCKS 5 "command not supported" reply, with a zero IPv4 address and port.
const std::string kNotSupported5 = Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});

TEST(SocksServerHandshake, AcceptedRequests) {
  pb::ServerConfig open;
  pb::ServerConfig udp;
  udp.set_udp_enabled(true);
  pb::ServerConfig announced = udp;
  *announced.mutable_address() = net::NewIPOrDomain(net::ParseAddress("198.51.100.9"));
  // Address type 4 followed by 16 bytes of 2001:db8::1, then port 0x01bb = 443.
  const std::string ipv6_target = Bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb});

  struct Case {
    const char* name;
    const pb::ServerConfig* config;
    std::vector<std::string> reads;
    std::string written;
    std::string dest;
    std::uint8_t version;
  };
  const Case cases[] = {
      {"socks4 connect",
       &open,
       {Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "user" + Bytes({0})},
       kGranted4,
       "tcp:1.2.3.4:80",
       4},
      {"socks4a names a domain after the user id",
       &open,
       {Bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 7}) + "id" + Bytes({0}) + "example.org" + Bytes({0})},
       kGranted4,
       "tcp:example.org:8080",
       4},
      {"socks4 in pieces",
       &open,
       {Bytes({4}), Bytes({1, 0}), Bytes({80, 9, 9, 9, 9, 0})},
       kGranted4,
       "tcp:9.9.9.9:80",
       4},
      {"socks5 connect to a domain",
       &open,
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 11}) + "example.org" + Bytes({0, 80})},
       Bytes({5, 0}) + kGranted5,
       "tcp:example.org:80",
       5},
      {"socks5 connect to IPv6, methods and request in one read",
       &open,
       {Bytes({5, 2, 2, 0, 5, 1, 0}) + ipv6_target},
       Bytes({5, 0}) + kGranted5,
       "tcp:[2001:db8::1]:443",
       5},
      {"socks5 resolve extension is served as connect",
       &open,
       {Bytes({5, 1, 0, 5, 0xF0, 0, 1, 8, 8, 8, 8, 0, 53})},
       Bytes({5, 0}) + kGranted5,
       "tcp:8.8.8.8:53",
       5},
      {"udp associate announces the connection's local address",
       &udp,
       {Bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
       Bytes({5, 0, 5, 0, 0, 1, 10, 1, 2, 3, 0x04, 0x38}),
       "udp:0.0.0.0:0",
       5},
      {"udp associate announces the configured address",
       &announced,
       {Bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
       Bytes({5, 0, 5, 0, 0, 1, 198, 51, 100, 9, 0x04, 0x38}),
       "udp:0.0.0.0:0",
       5},
  };
  for (const auto& c : cases) {
    auto out = RunServer(*c.config, c.reads);
    ASSERT_TRUE(out.request) << c.name << ": " << out.request.error().String();
    EXPECT_EQ(out.written, c.written) << c.name;
    EXPECT_EQ(out.request->Destination().String(), c.dest) << c.name;
    EXPECT_EQ(out.request->version, c.version) << c.name;
    // No row uses the password config, so no request carries a user.
    EXPECT_EQ(out.request->user, nullptr) << c.name;
  }
}

TEST(SocksServerHandshake, PasswordMakesTheUserNameTheEmail) {
  auto out = RunServer(PasswordConfig(), {Bytes({5, 2, 0, 2}), Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret",
                                          Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 22})});
  ASSERT_TRUE(out.request) << out.request.error().String();
  EXPECT_EQ(out.written, Bytes({5, 2, 1, 0}) + kGranted5);
  ASSERT_NE(out.request->user, nullptr);
  EXPECT_EQ(out.request->user->email, "alice");
  EXPECT_EQ(out.request->user->level, 3u);
}

// Every refusal is answered with the version's refusal bytes; broken,
// truncated and oversized input is an error, never more.
TEST(SocksServerHandshake, RefusalsAndHostileInput) {
  pb::ServerConfig open;
  const pb::ServerConfig password = PasswordConfig();
  // Over one buffer in total, in reads that each fit one.
  const std::string part(6000, 'u');
  struct Case {
    const char* name;
    const pb::ServerConfig* config;
    std::vector<std::string> reads;
    std::string written;
    std::string error;
  };
  // written is empty wherever input fails before any reply; 5,255 refuses every offered method;
  // 1,255 refuses the credentials; and a failure after method selection leaves only the 5,0 or 5,2
  // already sent, as in the cut-short credentials row, whose length of 200 cannot be met.
  const Case cases[] = {
      {"nothing at all", &open, {}, "", "insufficient header"},
      {"one byte then the end", &open, {Bytes({5})}, "", "insufficient header"},
      {"unknown version", &open, {Bytes({6, 1, 0})}, "", "unknown Socks version: 6"},
      {"socks4 on a password server",
       &password,
       {Bytes({4, 1, 0, 80, 1, 2, 3, 4, 0})},
       kRejected4,
       "socks 4 is not allowed when auth is required."},
      {"socks4 bind", &open, {Bytes({4, 2, 0, 80, 1, 2, 3, 4, 0})}, kRejected4, "unsupported command: 2"},
      {"socks4 cut in the fixed part", &open, {Bytes({4, 1, 0, 80, 1})}, "", "insufficient header"},
      {"socks4 user id without an end", &open, {Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "abc"}, "", "EOF"},
      {"socks4 user id over one buffer", &open, {Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + part, part}, "", "buffer overrun"},
      {"socks4a domain without an end",
       &open,
       {Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "example"},
       "",
       "failed to read domain for socks 4a"},
      {"socks4a domain over one buffer",
       &open,
       {Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + part, part},
       "",
       "failed to read domain for socks 4a > proxy/socks: buffer overrun"},
      {"socks5 methods cut short", &open, {Bytes({5, 3, 0})}, "", "failed to read auth methods"},
      {"socks5 no methods", &open, {Bytes({5, 0})}, Bytes({5, 255}), "no matching auth method"},
      {"socks5 only no-auth offered to a password server",
       &password,
       {Bytes({5, 1, 0})},
       Bytes({5, 255}),
       "no matching auth method"},
      {"socks5 wrong password",
       &password,
       {Bytes({5, 1, 2, 1, 5}) + "alice" + Bytes({3}) + "bad"},
       Bytes({5, 2, 1, 255}),
       "invalid username or password"},
      {"socks5 unknown user",
       &password,
       {Bytes({5, 1, 2, 1, 3}) + "bob" + Bytes({6}) + "s3cret"},
       Bytes({5, 2, 1, 255}),
       "invalid username or password"},
      {"socks5 credentials cut short",
       &password,
       {Bytes({5, 1, 2, 1, 200}) + "ali"},
       Bytes({5, 2}),
       "failed to read username and password for authentication"},
      {"socks5 request cut short", &open, {Bytes({5, 1, 0, 5, 1})}, Bytes({5, 0}), "failed to read request"},
      {"socks5 udp when disabled",
       &open,
       {Bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
       Bytes({5, 0}) + kNotSupported5,
       "UDP is not enabled."},
      {"socks5 bind",
       &open,
       {Bytes({5, 1, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
       Bytes({5, 0}) + kNotSupported5,
       "TCP bind is not supported."},
      {"socks5 unknown command",
       &open,
       {Bytes({5, 1, 0, 5, 9, 0})},
       Bytes({5, 0}) + kNotSupported5,
       "unknown command 9"},
      {"socks5 unknown address type",
       &open,
       {Bytes({5, 1, 0, 5, 1, 0, 2, 1, 2})},
       Bytes({5, 0}),
       "failed to read address > proxy/socks: unknown address type: 2"},
      {"socks5 address cut short",
       &open,
       {Bytes({5, 1, 0, 5, 1, 0, 3, 20}) + "short"},
       Bytes({5, 0}),
       "failed to read address"},
      {"socks5 domain with bytes no name has",
       &open,
       {Bytes({5, 1, 0, 5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80})},
       Bytes({5, 0}),
       "invalid domain name"},
  };
  for (const auto& c : cases) {
    auto out = RunServer(*c.config, c.reads);
    ASSERT_FALSE(out.request) << c.name;
    EXPECT_EQ(out.written, c.written) << c.name;
    // A substring match lets wrapped errors, which chain causes with " > ", still match the
    // innermost text.
    EXPECT_NE(out.request.error().String().find(c.error), std::string::npos)
        << c.name << ": " << out.request.error().String();
  }
}

// --- client side ---------------------------------------------------------------

struct ClientOutcome {
  std::string written;
  // On success the optional is empty for CONNECT and holds the relay address for UDP ASSOCIATE.
  Result<std::optional<protocol::RequestHeader>> relay = Fail(Error::Plain("not run"));
};

ClientOutcome RunClient(protocol::RequestHeader request, std::vector<std::string> replies) {
  asio::io_context io;
  auto conn = std::make_shared<FakeConnection>(io);
  for (auto& r : replies) conn->reads.push_back({std::move(r), {}});
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  ClientOutcome out;
  out.relay = testing::RunAsync(io, ClientHandshake(std::move(request), reader, conn));
  out.written = conn->written;
  return out;
}

protocol::RequestHeader Request(protocol::RequestCommand cmd, const std::string& host, std::uint16_t port,
                                bool with_user) {
  protocol::RequestHeader r;
  r.version = 5;
  r.command = cmd;
  r.address = net::ParseAddress(host);
  r.port = net::Port(port);
  // With an account set, the client offers the password method and sends these credentials.
  if (with_user) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->account = std::make_shared<const Account>("bob", "pw");
    r.user = u;
  }
  return r;
}

TEST(SocksClientHandshake, ConnectAndAssociate) {
  auto tcp = RunClient(Request(protocol::RequestCommand::TCP, "example.org", 443, true),
                       {Bytes({5, 2}), Bytes({1, 0}), Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 1})});
  ASSERT_TRUE(tcp.relay) << tcp.relay.error().String();
  EXPECT_FALSE(tcp.relay->has_value());
  // Greeting offers one method, 2; the subnegotiation is version 1, length 3 "bob", length 2 "pw";
  // the request is CONNECT with domain type 3, length 11, then port 0x01bb = 443.
  EXPECT_EQ(tcp.written,
            Bytes({5, 1, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'w', 5, 1, 0, 3, 11}) + "example.org" + Bytes({0x01, 0xbb}));

  auto udp = RunClient(Request(protocol::RequestCommand::UDP, "1.1.1.1", 53, false),
                       {Bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39})});
  ASSERT_TRUE(udp.relay) << udp.relay.error().String();
  ASSERT_TRUE(udp.relay->has_value());
  EXPECT_EQ((*udp.relay)->Destination().String(), "udp:127.0.0.1:12345");
  // UDP associates from 0.0.0.0:0 whatever the target.
  EXPECT_EQ(udp.written, Bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(SocksClientHandshake, ServerRefusals) {
  struct Case {
    const char* name;
    bool with_user;
    std::vector<std::string> replies;
    std::string error;
  };
  // A client without a user offers only no-auth, so a server choosing method 2 is refused; 5,2
  // then 1,1 is a rejected account with status 1; reply code 5 is a refused request; a reply cut
  // inside the address ends in unexpected EOF.
  const Case cases[] = {
      {"wrong version", false, {Bytes({4, 0})}, "unexpected server version: 4"},
      {"other method", false, {Bytes({5, 2})}, "auth method not supported."},
      {"no acceptable method", true, {Bytes({5, 255})}, "auth method not supported."},
      {"account refused", true, {Bytes({5, 2, 1, 1})}, "server rejects account: 1"},
      {"request refused", false, {Bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}, "server rejects request: 5"},
      {"reply cut short", false, {Bytes({5, 0, 5, 0, 0, 1, 0})}, "unexpected EOF"},
      {"nothing", false, {}, "EOF"},
  };
  for (const auto& c : cases) {
    auto out = RunClient(Request(protocol::RequestCommand::TCP, "1.2.3.4", 80, c.with_user), c.replies);
    ASSERT_FALSE(out.relay) << c.name;
    EXPECT_NE(out.relay.error().String().find(c.error), std::string::npos)
        << c.name << ": " << out.relay.error().String();
  }
  auto version = RunClient(Request(protocol::RequestCommand::TCP, "1.2.3.4", 80, false), {Bytes({4, 0})});
  // A server speaking the wrong version is reported at Warning severity.
  EXPECT_EQ(version.relay.error().severity(), Severity::Warning);
}

// --- UDP datagrams ----------------------------------------------------------------

buf::Buffer BufferOf(const std::string& s) {
  buf::Buffer b = buf::Buffer::New();
  b.WriteString(s);
  return b;
}

TEST(SocksUDPPacket, Decode) {
  struct Case {
    std::string in;
    std::string dest;
    std::string payload;
    std::string error;
  };
  // Each header is 2 reserved bytes, a fragment byte and an address type. The domain row reads
  // length 4 "a.bc" and port 0x0100 = 256 with no payload. Failing rows have a nonzero fragment,
  // unknown type 9, a cut IPv4 address, or a domain length of 200 with one byte present.
  const Case cases[] = {
      {Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + "query", "udp:10.0.0.1:53", "query", ""},
      {Bytes({0, 0, 0, 3, 4}) + "a.bc" + Bytes({1, 0}), "udp:a.bc:256", "", ""},
      {Bytes({0, 0, 0, 1}), "", "", "insufficient length of packet."},
      {Bytes({0, 0, 1, 1, 10, 0, 0, 1, 0, 53}) + "x", "", "", "discarding fragmented payload."},
      {Bytes({0, 0, 0, 9, 10, 0, 0, 1, 0, 53}), "", "", "failed to read UDP header"},
      {Bytes({0, 0, 0, 1, 10, 0, 0}), "", "", "failed to read UDP header"},
      {Bytes({0, 0, 0, 3, 200, 'a'}), "", "", "failed to read UDP header"},
  };
  for (const auto& c : cases) {
    buf::Buffer b = BufferOf(c.in);
    // Decoding strips the header from b in place, leaving only the payload, which the loop
    // compares below.
    auto r = DecodeUDPPacket(b);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
      continue;
    }
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(r->Destination().String(), c.dest);
    EXPECT_EQ(r->command, protocol::RequestCommand::UDP);
    EXPECT_EQ(b.String(), c.payload);
  }
}

TEST(SocksUDPPacket, EncodeRefusesWhatDoesNotFitInsteadOfSendingNothing) {
  protocol::RequestHeader h;
  h.address = net::ParseAddress("10.0.0.1");
  h.port = net::Port(53);
  // An IPv4 header takes 10 bytes (2 reserved, fragment, type, 4 address, 2 port), so kSize - 10
  // bytes of payload fill exactly one buffer and kSize - 9 is one byte over.
  std::string fits(buf::kSize - 10, 'p');
  auto ok = EncodeUDPPacket(
      h, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(fits.data()), fits.size()));
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ(ok->Len(), buf::kSize);
  buf::Buffer back = BufferOf(ok->String());
  auto decoded = DecodeUDPPacket(back);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Destination().String(), "udp:10.0.0.1:53");
  EXPECT_EQ(back.String(), fits);

  std::string too_big(buf::kSize - 9, 'p');
  auto refused = EncodeUDPPacket(
      h, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(too_big.data()), too_big.size()));
  EXPECT_FALSE(refused);
}

// --- UDP allow-list -----------------------------------------------------------------

TEST(SocksUDPFilter, AnIPIsAllowedWhileOneOfItsAssociationsLasts) {
  auto filter = std::make_shared<UDPFilter>();
  const auto a = net::ParseAddress("192.0.2.1");
  const auto b = net::ParseAddress("192.0.2.2");
  EXPECT_FALSE(filter->Check(a));
  // Each Add returns its own handle; the IP stays allowed while any handle for it lives, so two
  // handles for a count one reset apart.
  auto first = UDPFilter::Add(filter, a);
  auto second = UDPFilter::Add(filter, a);
  auto other = UDPFilter::Add(filter, b);
  EXPECT_TRUE(filter->Check(a));
  EXPECT_EQ(filter->Count(a), 2);
  first.reset();
  EXPECT_TRUE(filter->Check(a));
  second.reset();
  EXPECT_FALSE(filter->Check(a));
  EXPECT_TRUE(filter->Check(b));
  other.reset();
  EXPECT_FALSE(filter->Check(b));
}

TEST(SocksUDPFilter, FlowsAreBoundedPerAssociationAndEndWithTheLast) {
  // The flow allowance is this constant times the number of live associations for the IP.
  constexpr int kPer = UDPFilter::kFlowsPerAssociation;
  auto filter = std::make_shared<UDPFilter>();
  const auto a = net::ParseAddress("192.0.2.1");
  int ended = 0;
  auto end = [&ended] { ++ended; };
  // No association, no flow.
  EXPECT_EQ(UDPFilter::AddFlow(filter, a, end).flow, nullptr);

  auto first = UDPFilter::Add(filter, a);
  std::vector<std::unique_ptr<UDPFilter::Flow>> flows;
  for (int i = 0; i < kPer; ++i) {
    auto admitted = UDPFilter::AddFlow(filter, a, end);
    ASSERT_NE(admitted.flow, nullptr) << i;
    flows.push_back(std::move(admitted.flow));
  }
  // Full: the first refusal is the one to report.
  auto refused = UDPFilter::AddFlow(filter, a, end);
  EXPECT_EQ(refused.flow, nullptr);
  // warn_limit carries the limit only on the first refusal and is 0 on later ones, so a full IP is
  // reported once.
  EXPECT_EQ(refused.warn_limit, kPer);
  EXPECT_EQ(UDPFilter::AddFlow(filter, a, end).warn_limit, 0);
  // A flow that ends gives its place back.
  flows.pop_back();
  auto again = UDPFilter::AddFlow(filter, a, end);
  ASSERT_NE(again.flow, nullptr);
  flows.push_back(std::move(again.flow));

  // A second association doubles the allowance.
  auto second = UDPFilter::Add(filter, a);
  for (int i = 0; i < kPer; ++i) {
    auto admitted = UDPFilter::AddFlow(filter, a, end);
    ASSERT_NE(admitted.flow, nullptr) << i;
    flows.push_back(std::move(admitted.flow));
  }
  EXPECT_EQ(UDPFilter::AddFlow(filter, a, end).flow, nullptr);
  EXPECT_EQ(filter->Flows(a), 2 * kPer);

  // Their flows outlive one association, not the last.
  first.reset();
  EXPECT_EQ(ended, 0);
  second.reset();
  EXPECT_EQ(ended, 2 * kPer);
  EXPECT_EQ(filter->Flows(a), 0);
  // Flows dropped after their IP's entry went leave nothing behind.
  flows.clear();
  auto third = UDPFilter::Add(filter, a);
  EXPECT_EQ(filter->Flows(a), 0);
  EXPECT_NE(UDPFilter::AddFlow(filter, a, end).flow, nullptr);
}

}  // namespace
}  // namespace ze::socks
