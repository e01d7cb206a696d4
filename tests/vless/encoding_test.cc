// The VLESS wire format from its definition, the user store and the
// settings' refusals.
#include <gtest/gtest.h>

#include "common/buf/io.h"
#include "common/serial/typed_message.h"
#include "infra/conf/decode.h"
#include "proxy/fallback.h"
#include "proxy/vless/config.h"
#include "proxy/vless/vless.h"
#include <boost/asio/io_context.hpp>

#include "support/run.h"

namespace ze::vless {
namespace {

// Builds a MemoryUser from an id and an optional flow through Account::FromProto, so the id is
// parsed the same way the validator and encoder see it. A parse failure is reported through
// EXPECT_TRUE.
std::shared_ptr<const protocol::MemoryUser> User(const std::string& id, const std::string& email,
                                                 const std::string& flow = "") {
  pb::Account a;
  a.set_id(id);
  a.set_flow(flow);
  auto account = Account::FromProto(a);
  EXPECT_TRUE(account.has_value());
  auto u = std::make_shared<protocol::MemoryUser>();
  u->account = *account;
  u->email = email;
  return u;
}

// Views the string's bytes without copying, so the string must outlive the span. Temporaries are
// only passed straight into a call.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lowercase hex, two digits per byte with the high nibble first: the byte 0x1f becomes "1f", and
// an empty string gives "".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Gives every call its own io_context and runs the coroutine to completion through RunAsync, so
// tests can call async code synchronously.
template <class T>
T RunIt(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return testing::RunAsync(io, std::move(task));
}

constexpr std::array<std::uint8_t, 4> kIPv4{1, 2, 3, 4};

constexpr const char* kId = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr const char* kIdHex = "278487397e6241389fd3098a63964b6b";

// Each row fixes the command, address and addons, and expects the version byte 00, the 32 hex
// digits of kId, then the tail. In the first tail, 00 is the addons length, 01 the TCP command and
// 01bb port 443. In the UDP row, 12 is an addons length of 18: the tag 0a, the length 10 (16) and
// 16 flow bytes, followed by command 02.
TEST(VLessWire, RequestHeadersByteForByte) {
  auto user = User(kId, "a@x");
  // The raw 16 id bytes of the stored account, handed to the encoder as the id to send.
  const auto& id = AccountOf(*user).id.Bytes();
  protocol::RequestHeader r;
  r.user = user;
  r.command = protocol::RequestCommand::TCP;
  r.address = net::IPAddress(kIPv4);
  r.port = net::Port(443);
  pb::encoding::Addons none;
  pb::encoding::Addons vision;
  vision.set_flow("qiro-hovn-vision");
  struct Row {
    protocol::RequestCommand command;
    net::Address address;
    const pb::encoding::Addons* addons;
    std::string tail;  // after version and id
  } rows[] = {
      // No addons; port first, then type 1 and the IPv4 bytes.
      {protocol::RequestCommand::TCP, net::IPAddress(kIPv4), &none, "00" "01" "01bb" "01" "01020304"},
      // The flow as protobuf field 1; a domain with its length.
      {protocol::RequestCommand::UDP, net::DomainAddress("ex.com"), &vision,
       "12" "0a10" + Hex("qiro-hovn-vision") + "02" "01bb" "02" "06" + Hex("ex.com")},
      // Mux carries no address at all.
      {protocol::RequestCommand::Mux, net::DomainAddress("ignored"), &none, "00" "03"},
  };
  for (const auto& row : rows) {
    r.command = row.command;
    r.address = row.address;
    // The same RequestHeader is reused; only the command and address change per row, and user and
    // port stay fixed.
    auto bytes = EncodeRequestHeader(r, id, *row.addons);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(Hex(*bytes), std::string("00") + kIdHex + row.tail);
  }
  // The response is two zero bytes; the first is the version, as DecodeResponseHeader's error
  // message below shows.
  EXPECT_EQ(Hex(EncodeResponseHeader()), "0000");
}

TEST(VLessWire, DecodingKnownAndHostileHeaders) {
  MemoryValidator v;
  ASSERT_TRUE(v.Add(User(kId, "a@x", "qiro-hovn-vision")));
  // Looked up with an upper-case e-mail, so this passes only if e-mail matching ignores case.
  auto user = v.GetByEmail("A@X");
  ASSERT_NE(user, nullptr);
  protocol::RequestHeader r;
  r.command = protocol::RequestCommand::TCP;
  r.address = net::DomainAddress("example.com");
  r.port = net::Port(80);
  pb::encoding::Addons addons;
  addons.set_flow("qiro-hovn-vision");
  // Bytes 6 and 7 carry a route value; the id still matches.
  auto sent = AccountOf(*user).id.Bytes();
  // The third group of the id (4138 in kId) is overwritten with the route value.
  sent[6] = 0x12;
  sent[7] = 0x34;
  auto header = EncodeRequestHeader(r, sent, addons);
  ASSERT_TRUE(header.has_value());
  const std::string full = *header + "payload";
  std::size_t consumed = 0;
  // consumed must stop exactly at the header's end, leaving "payload" for the caller.
  auto d = DecodeRequestBytes(Bytes(full), v, &consumed);
  ASSERT_TRUE(d.has_value()) << d.error().error.String();
  EXPECT_EQ(consumed, header->size());
  EXPECT_EQ(d->request.user, user);
  EXPECT_EQ(d->addons.flow(), "qiro-hovn-vision");
  EXPECT_EQ(d->request.Destination().String(), "tcp:example.com:80");
  // The decoder keeps the bytes the client actually sent, not the stored id, so the route value
  // survives authentication.
  EXPECT_EQ(d->user_sent_id[6], 0x12);
  EXPECT_EQ(d->user_sent_id[7], 0x34);

  // Cut at every byte: never a request, and a fallback stays possible
  // only while the id has not been recognised.
  for (std::size_t n = 0; n < header->size(); ++n) {
    // Decoded without a consumed pointer, which the call accepts.
    auto cut = DecodeRequestBytes(Bytes(header->substr(0, n)), v);
    ASSERT_FALSE(cut.has_value()) << n;
    // The version byte plus 16 id bytes are 17 bytes; only with all of them present can the id be
    // matched, so shorter cuts may still be handed to a fallback.
    EXPECT_EQ(cut.error().fallback_possible, n < 17) << n;
  }

  // Each row names the case, the bytes sent, a substring the error must contain, and whether a
  // fallback may take over.
  struct Bad {
    const char* name;
    std::string bytes;
    const char* error;
    bool fallback;
  } bad[] = {
      {"version", std::string("\x01") + header->substr(1), "invalid request version", true},
      {"unknown id", std::string(1, '\0') + std::string(16, 'z') + header->substr(17), "invalid request user id: ", true},
      {"addons that do not parse", header->substr(0, 17) + std::string("\x02\xff\xff", 3) + "\x01", "failed to decode request header addons", false},
      {"unknown command", header->substr(0, 17) + std::string("\x00\x07", 2), "invalid request address", false},
      {"unknown address type", header->substr(0, 17) + std::string("\x00\x01\x00\x50\x09", 5), "invalid request address", false},
  };
  for (const auto& b : bad) {
    auto f = DecodeRequestBytes(Bytes(b.bytes), v);
    ASSERT_FALSE(f.has_value()) << b.name;
    EXPECT_NE(f.error().error.String().find(b.error), std::string::npos) << b.name << ": " << f.error().error.String();
    EXPECT_EQ(f.error().fallback_possible, b.fallback) << b.name;
  }
}

TEST(VLessWire, ResponseVersionAndUdpPacketLimits) {
  // Feeds the given bytes through a BufferedReader into DecodeResponseHeader and returns its
  // result.
  auto run = [](std::string bytes) {
    auto c = std::make_shared<buf::MultiBufferContainer>();
    c->mb = buf::FromString(bytes);
    auto reader = std::make_shared<buf::BufferedReader>(c);
    return RunIt(DecodeResponseHeader(*reader));
  };
  EXPECT_TRUE(run(std::string("\0\0", 2)));
  auto wrong = run(std::string("\x01\x00", 2));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().String().find("unexpected response version. Expecting 0 but actually 1"), std::string::npos);

  // 8190 bytes fit a buffer with their length; 8191 are dropped.
  auto sink = std::make_shared<buf::MultiBufferContainer>();
  MultiLengthPacketWriter w(sink);
  buf::MultiBuffer mb;
  // Sizes 8190, 8191, 0 and 3. The sink ends with 8192 = 2 + 8190 bytes, prefixed 1f fe (8190),
  // and 5 = 2 + 3 bytes, so only the first and last buffers were written.
  for (std::int32_t n : {8190, 8191, 0, 3}) {
    buf::Buffer b = buf::Buffer::New();
    b.Extend(n);
    mb.push_back(std::move(b));
  }
  auto written = RunIt(w.WriteMultiBuffer(std::move(mb)));
  ASSERT_TRUE(written);
  ASSERT_EQ(sink->mb.size(), 2u);
  EXPECT_EQ(sink->mb[0].Len(), 8192);
  EXPECT_EQ(sink->mb[0].Byte(0), 0x1f);
  EXPECT_EQ(sink->mb[0].Byte(1), 0xfe);
  EXPECT_EQ(sink->mb[1].Len(), 5);

  // Read back: one datagram per read, sizes kept.
  auto reader = std::make_shared<buf::BufferedReader>(sink);
  LengthPacketReader r(reader);
  // Each ReadMultiBuffer strips one length prefix and returns one datagram.
  auto first = RunIt(r.ReadMultiBuffer());
  EXPECT_EQ(first.mb.Len(), 8190);
  auto second = RunIt(r.ReadMultiBuffer());
  EXPECT_EQ(second.mb.Len(), 3);
}

TEST(VLessValidator, DuplicatesAreRefusedAndRemovalIsExact) {
  MemoryValidator v;
  ASSERT_TRUE(v.Add(User(kId, "a@x")));
  // Same e-mail in another case.
  EXPECT_FALSE(v.Add(User("11111111-1111-1111-1111-111111111111", "A@X")));
  // Same id (bytes 6 and 7 aside): one id, one user.
  auto dup = v.Add(User("27848739-7e62-ffff-9fd3-098a63964b6b", "b@x"));
  ASSERT_FALSE(dup);
  // The duplicate error must not echo any part of the id.
  EXPECT_EQ(dup.error().String().find("7e62"), std::string::npos) << "the id is a credential";
  ASSERT_TRUE(v.Add(User("22222222-2222-2222-2222-222222222222", "c@x")));
  EXPECT_EQ(v.GetCount(), 2u);
  // An empty e-mail and an unknown e-mail both fail without removing anyone.
  EXPECT_FALSE(v.Del(""));
  EXPECT_FALSE(v.Del("nobody@x"));
  // Removal also ignores case: "A@x" removes the user added as "a@x".
  ASSERT_TRUE(v.Del("A@x"));
  EXPECT_EQ(v.GetCount(), 1u);
  EXPECT_EQ(v.GetByEmail("a@x"), nullptr);
  EXPECT_NE(v.GetByEmail("c@x"), nullptr);
}

TEST(Fallbacks, SelectionByNameAlpnAndPath) {
  using proxy::FallbackEntry;
  // Entries are matched by server name, then ALPN, then request path; each destination is unique,
  // so the result shows which entry won.
  proxy::Fallbacks f({
      FallbackEntry{"x.y", "", "", "tcp", "localhost:1"},
      FallbackEntry{"y", "", "", "tcp", "localhost:2"},
      FallbackEntry{"y", "h2", "", "tcp", "localhost:3"},
      FallbackEntry{"y", "", "/ws", "tcp", "localhost:4"},
  });
  const Context ctx;
  // Returns the chosen destination, or the error text when nothing matches, so one comparison
  // covers both outcomes.
  auto pick = [&](std::string name, std::string alpn, std::string first) -> std::string {
    auto e = f.Select(ctx, std::move(name), std::move(alpn), Bytes(first));
    return e ? (*e)->dest : e.error().String();
  };
  const std::string get = "GET /ws?x HTTP/1.1\r\nHost: a\r\n\r\n";
  // "w.x.y" ends in "x.y", and that entry wins over the shorter "y".
  EXPECT_EQ(pick("w.x.y", "", get), "localhost:1");
  EXPECT_EQ(pick("a.y", "", get), "localhost:4");
  // A path other than /ws falls to the "y" entry with no path.
  EXPECT_EQ(pick("a.y", "", "GET /other HTTP/1.1\r\n\r\n"), "localhost:2");
  // ALPN h2 selects the h2 entry even though the request has a /ws path.
  EXPECT_EQ(pick("a.y", "h2", get), "localhost:3");
  // The HTTP/2 preface is never parsed for a path.
  EXPECT_EQ(pick("a.y", "", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), "localhost:2");
  EXPECT_NE(pick("elsewhere", "", get).find("failed to find the default \"name\" config"), std::string::npos);

  // The query string after "?" is not part of the returned path.
  EXPECT_EQ(proxy::Fallbacks::RequestPath(Bytes(get)), "/ws");
  EXPECT_EQ(proxy::Fallbacks::RequestPath(Bytes("GET /ws HTTP/1.1")), "") << "fewer than 18 bytes";
  // This first line has no HTTP version after the path and yields an empty path.
  EXPECT_EQ(proxy::Fallbacks::RequestPath(Bytes("GET /no-end-in-sight\r\nHost: x\r\n\r\n")), "");
}

TEST(VLessJSON, SettingsRefusals) {
  // One table covers both inbound and outbound settings; error holds a substring the build error
  // must contain.
  struct Row {
    bool inbound;
    const char* json;
    const char* error;  // "" when it builds
  } rows[] = {
      {true, R"({"decryption": "none", "clients": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b"}]})", ""},
      {true, R"({"clients": []})", "please add/set \"decryption\":\"none\""},
      {true, R"({"decryption": "mlkem768x25519plus.native.0rtt.x", "clients": []})", "unsupported \"decryption\""},
      {true, R"({"decryption": "none", "flow": "other"})", "\"settings.flow\" doesn't support \"other\""},
      {true, R"({"decryption": "none", "clients": [{"id": ""}]})", "VLESS clients: invalid user"},
      {true, R"({"decryption": "none", "clients": [{"id": "a", "flow": "x"}]})", "\"flow\" doesn't support \"x\""},
      {true, R"({"decryption": "none", "clients": [{"id": "a", "encryption": "none"}]})", "should not be in inbound"},
      {true, R"({"decryption": "none", "clients": [{"id": "a", "reverse": {}}]})", "\"tag\" can't be empty"},
      {true, R"({"decryption": "none", "clients": [{"id": "a", "testseed": [900, 0, 900, 256]}]})", "testseed"},
      {true, R"({"decryption": "none", "fallbacks": [{"dest": 80, "path": "ws"}]})", "must be empty or start with"},
      {true, R"({"decryption": "none", "fallbacks": [{"dest": 80, "xver": 3}]})", "only accepts 0, 1, 2"},
      {true, R"({"decryption": "none", "fallbacks": [{"dest": "nohost"}]})", "valid value for every \"dest\""},
      {true, R"({"decryption": "none", "fallbacks": [{"dest": "/run/x.sock"}, {"dest": 8080}]})", ""},
      {false, R"({"address": "a.com", "port": 443, "id": "a", "encryption": "none"})", ""},
      {false, R"({"address": "a.com", "port": 443, "id": "a"})", "please add/set \"encryption\":\"none\""},
      {false, R"({"address": "a.com", "port": 443, "id": "a", "encryption": "none", "flow": "x"})", "\"flow\" doesn't support"},
      {false, R"({"vnext": []})", "should have one and only one member"},
      {false, R"({"vnext": [{"port": 1, "users": [{"id": "a"}]}]})", "\"address\" is not set"},
      {false, R"({"vnext": [{"address": "a", "port": 1, "users": []}]})", "\"users\" should have one and only one"},
      {false, R"({"vnext": [{"address": "a", "port": 1, "users": [{"id": "a", "encryption": "none", "reverse": {"tag": "r"}}]}]})", "simplified outbound"},
  };
  for (const auto& row : rows) {
    // Starts as a failure so that each branch must overwrite it.
    Result<std::unique_ptr<google::protobuf::Message>> built = Fail(errors::New("not decoded"));
    if (row.inbound) {
      conf::VLessInboundConfig c;
      auto st = conf::DecodeText(row.json, c);
      // A decode error is passed on as the result, so the expected substring may come from either
      // decoding or Build.
      built = st ? c.Build() : Fail(std::move(st.error()));
    } else {
      conf::VLessOutboundConfig c;
      auto st = conf::DecodeText(row.json, c);
      built = st ? c.Build() : Fail(std::move(st.error()));
    }
    if (std::string_view(row.error).empty()) {
      EXPECT_TRUE(built.has_value()) << row.json << ": " << built.error().String();
    } else {
      ASSERT_FALSE(built.has_value()) << row.json;
      EXPECT_NE(built.error().String().find(row.error), std::string::npos) << row.json << ": " << built.error().String();
    }
  }
  // The id is kept in canonical form; a bare port becomes a local address.
  conf::VLessInboundConfig c;
  ASSERT_TRUE(conf::DecodeText(
      R"({"decryption": "none", "clients": [{"id": "27848739-7E62-4138-9FD3-098A63964B6B"}], "fallbacks": [{"dest": 8080}]})", c));
  auto built = c.Build();
  ASSERT_TRUE(built.has_value());
  // Inbound Build returns a pb::inbound::Config behind the generic Message pointer.
  auto& config = static_cast<pb::inbound::Config&>(**built);
  pb::Account account;
  ASSERT_TRUE(config.clients(0).account().value().size() > 0);
  // The account is stored as serialized bytes inside a typed message and is parsed back here.
  ASSERT_TRUE(account.ParseFromString(config.clients(0).account().value()));
  // The upper-case id was stored in the lowercase form of kId.
  EXPECT_EQ(account.id(), kId);
  // The bare port 8080 became "localhost:8080", with the type set to "tcp".
  EXPECT_EQ(config.fallbacks(0).dest(), "localhost:8080");
  EXPECT_EQ(config.fallbacks(0).type(), "tcp");
}

}  // namespace
}  // namespace ze::vless
