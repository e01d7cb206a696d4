// The Trojan wire format from its definition, the user store and the
// settings' refusals.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/buf/io.h"
#include "common/serial/typed_message.h"
#include "infra/conf/decode.h"
#include "proxy/trojan/config.h"
#include "proxy/trojan/trojan.h"
#include "support/run.h"

namespace ze::trojan {
namespace {

// hashlib.sha224(b"password1").hexdigest()
constexpr const char* kHash1 = "9440e64e095ff718c1926110fd811e64948984c9dee7ef860feb4d5d";

// Builds a user record the validator accepts: an Account made from the plain password, plus the
// given e-mail. The Account's key is the hex SHA-224 checked in the hash test.
std::shared_ptr<const protocol::MemoryUser> User(const std::string& password, const std::string& email) {
  auto u = std::make_shared<protocol::MemoryUser>();
  u->account = std::make_shared<Account>(password);
  u->email = email;
  return u;
}

// Views the string's bytes without copying. The span borrows the string's storage, so it must not
// outlive that string.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Converts each byte to two lower-case hex digits, high nibble first, so wire bytes compare as
// readable text. For example "\r\n" becomes "0d0a".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
  // which would be undefined behavior.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
T RunIt(boost::asio::awaitable<T> task) {
  // Each call gets its own io_context and runs the coroutine to completion, so no pending work
  // carries over from one call to the next.
  boost::asio::io_context io;
  return testing::RunAsync(io, std::move(task));
}

// A reader that hands out `pieces` one read each, then the end.
std::shared_ptr<buf::BufferedReader> ReaderOf(const std::vector<std::string>& pieces) {
  // All pieces go into one container, so the reader sees them as one stream followed by its end. A
  // header split across pieces has to be gathered over more than one read.
  auto c = std::make_shared<buf::MultiBufferContainer>();
  for (const auto& p : pieces) {
    buf::MultiBuffer mb = buf::FromString(p);
    buf::MergeMulti(c->mb, mb);
  }
  return std::make_shared<buf::BufferedReader>(c);
}

// Used both as a TCP and as a UDP target; its sixteen bytes appear verbatim in the expected hex
// tails.
const std::array<std::uint8_t, 16> kIPv6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct HeaderCase {
  const char* name;
  net::Destination target;
  // Hex after the hash and its CRLF.
  std::string tail;
};

// Each tail runs: command, address type, address, big-endian port, CRLF. For tcp_ipv4 the port 443
// is 0x01bb. The domain is prefixed with its length, 06 for "ex.com". UDP uses command 03, TCP 01;
// address types are 01, 03 and 04 for IPv4, domain and IPv6.
std::vector<HeaderCase> HeaderCases() {
  return {
      {"tcp_ipv4", net::TCPDestination(net::IPAddress(std::array<std::uint8_t, 4>{1, 2, 3, 4}), net::Port(443)),
       "01" "01" "01020304" "01bb" "0d0a"},
      {"udp_domain", net::UDPDestination(net::DomainAddress("ex.com"), net::Port(53)),
       "03" "03" "06" + Hex("ex.com") + "0035" "0d0a"},
      {"tcp_ipv6", net::TCPDestination(net::IPAddress(kIPv6), net::Port(80)),
       "01" "04" "20010db8000000000000000000000001" "0050" "0d0a"},
  };
}

// The account key must match the hexdigest exactly: lower case, 56 characters. Both the free
// function and the Account constructor are checked, so they cannot drift apart.
TEST(TrojanWire, HashAndHeadersByteForByte) {
  EXPECT_EQ(HexSHA224("password1"), kHash1);
  EXPECT_EQ(Account("password1").key, kHash1);
  for (const auto& c : HeaderCases()) {
    // Every header is the 56 key characters, CRLF, then the case's tail. The comparison is done in
    // hex so a mismatch shows which field differs.
    auto bytes = EncodeRequestHeader(kHash1, c.target);
    ASSERT_TRUE(bytes.has_value()) << c.name;
    EXPECT_EQ(Hex(*bytes), Hex(kHash1) + "0d0a" + c.tail) << c.name;
  }
}

TEST(TrojanWire, DecodingEveryCommandAndAddressCutAtEveryByte) {
  Validator v;
  ASSERT_TRUE(v.Add(User("password1", "a@x")));
  // E-mail lookup ignores case, so "A@X" finds the user added as "a@x".
  const auto user = v.GetByEmail("A@X");
  ASSERT_NE(user, nullptr);
  for (const auto& c : HeaderCases()) {
    const std::string header = *EncodeRequestHeader(kHash1, c.target);
    std::size_t consumed = 0;
    // Bytes after the header must be left alone. consumed has to stop exactly at the header's end
    // so the rest can go on as payload. The decoded user must be the very object the validator
    // holds.
    auto d = DecodeRequestBytes(Bytes(header + "payload"), v, &consumed);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().error.String();
    EXPECT_EQ(consumed, header.size()) << c.name;
    EXPECT_EQ(d->user, user) << c.name;
    EXPECT_EQ(d->target, c.target) << c.name;

    // Cut at every byte: under 58 bytes the server cannot tell it is
    // Trojan and a fallback may take it; from there on the hash is known
    // and the cut field is named.
    for (std::size_t n = 0; n < header.size(); ++n) {
      // n runs from 0 to one short of the header, so every prefix fails. 58 is the 56 hash
      // characters plus CR and LF. Byte 58 is the command and the last two bytes are the closing
      // CRLF. For tcp_ipv4 the header is 68 bytes: n from 59 to 65 names the address and port, 66
      // and 67 the CRLF.
      auto cut = DecodeRequestBytes(Bytes(header.substr(0, n)), v);
      ASSERT_FALSE(cut.has_value()) << c.name << " " << n;
      const std::string text = cut.error().error.String();
      // The fallback flag flips exactly when the hash and its CRLF are complete. Before that, the
      // bytes could belong to any protocol.
      EXPECT_EQ(cut.error().fallback_possible, n < 58) << c.name << " " << n;
      const char* want = n < 58                ? "not trojan protocol"
                         : n < 59              ? "failed to read command"
                         : n < header.size() - 2 ? "failed to read address and port"
                                                 : "failed to read crlf";
      EXPECT_NE(text.find(want), std::string::npos) << c.name << " " << n << ": " << text;
    }

    // The same header through the stream reader, split in two reads: what
    // follows it stays for the payload.
    for (std::size_t split : {std::size_t{1}, std::size_t{58}, header.size() - 1}) {
      // The splits fall inside the hash, at the command byte, and before the final LF. The stream
      // decoder has to resume across each. The appended "rest" must still be unread in the reader
      // once the header is parsed.
      auto reader = ReaderOf({header.substr(0, split), header.substr(split) + "rest"});
      auto r = RunIt(DecodeRequestHeader(reader, user));
      ASSERT_TRUE(r.has_value()) << c.name << " " << split << ": " << r.error().String();
      EXPECT_EQ(r->target, c.target);
      // Whatever the decoder did not consume is returned by the next read; the caller must release
      // those buffers.
      auto rest = RunIt(reader->ReadMultiBuffer());
      EXPECT_EQ(rest.mb.String(), "rest");
      buf::ReleaseMulti(rest.mb);
    }
    // Cut short on the stream: the field is named, the end is unexpected.
    auto cut = RunIt(DecodeRequestHeader(ReaderOf({header.substr(0, 60)}), user));
    // Sixty bytes keep the hash, CRLF, command and address-type byte but stop before the address.
    // The reader therefore reaches end of stream inside that field.
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().String().find("failed to read address and port"), std::string::npos) << cut.error().String();
  }
}

TEST(TrojanWire, HostileFirstReads) {
  Validator v;
  ASSERT_TRUE(v.Add(User("password1", "a@x")));
  // good is the tcp_ipv4 request; each hostile input is spliced from its bytes at known offsets.
  const std::string good = *EncodeRequestHeader(kHash1, HeaderCases()[0].target);
  // Each row pairs an input with the error text it must produce and whether a fallback may still
  // take it.
  struct Bad {
    const char* name;
    std::string bytes;
    const char* error;
    bool fallback;
  } bad[] = {
      {"57 bytes", good.substr(0, 57), "not trojan protocol", true},
      {"no CR at byte 56", good.substr(0, 56) + "\n\r" + good.substr(58), "not trojan protocol", true},
      // The comparison is byte for byte: the same hash in upper case is
      // nobody's.
      {"upper-case hash", Upper(kHash1) + good.substr(56), "not a valid user", true},
      {"unknown hash", std::string(56, 'f') + good.substr(56), "not a valid user", true},
      {"unknown address type", good.substr(0, 59) + "\x05\x01\x02\x03\x04\x00\x50\r\n",
       "failed to read address and port", false},
      {"empty domain", good.substr(0, 59) + std::string("\x03\x00\x00\x50\r\n", 6), "failed to read address and port",
       false},
  };
  // Inputs that fail before a matching hash still allow a fallback; those past a known hash do
  // not. The empty-domain row passes an explicit length of 6 because its zero bytes would
  // otherwise end the string literal.
  for (const auto& b : bad) {
    auto f = DecodeRequestBytes(Bytes(b.bytes), v);
    ASSERT_FALSE(f.has_value()) << b.name;
    EXPECT_NE(f.error().error.String().find(b.error), std::string::npos) << b.name << ": " << f.error().error.String();
    EXPECT_EQ(f.error().fallback_possible, b.fallback) << b.name;
  }
  // Any command but 3 is a TCP connect.
  std::string other = good;
  // Byte 58 is the command; 0x7f decodes as TCP just like 01.
  other[58] = 0x7f;
  auto d = DecodeRequestBytes(Bytes(other), v);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->target.network, net::Network::TCP);
}

// Fills n bytes with i*7 truncated to a byte, a pattern the reader's output is compared against. A
// non-null destination is set as the buffer's UDP address; null leaves it unset, so the writer's
// target applies.
buf::Buffer Payload(std::size_t n, const net::Destination* to) {
  buf::Buffer b = buf::Buffer::New();
  auto room = b.Extend(static_cast<std::int32_t>(n));
  for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<std::uint8_t>(i * 7);
  if (to != nullptr) b.SetUDP(*to);
  return b;
}

TEST(TrojanWire, UdpPacketsBothWaysAndTheirLimits) {
  const net::Destination target = net::UDPDestination(net::DomainAddress("ex.com"), net::Port(53));
  const net::Destination v4 =
      net::UDPDestination(net::IPAddress(std::array<std::uint8_t, 4>{8, 8, 4, 4}), net::Port(5353));
  const net::Destination v6 = net::UDPDestination(net::IPAddress(kIPv6), net::Port(443));
  // Layout: address, length, CRLF, payload.
  EXPECT_EQ(Hex(*EncodePacketHeader(v4, 3)), "01" "08080404" "14e9" "0003" "0d0a");
  // The v4 header with length 3 reads: type 01, the four address bytes, port 5353 as 0x14e9,
  // length 0x0003, CRLF. 8193 is refused, while 8192 is written below.
  EXPECT_FALSE(EncodePacketHeader(v4, 8193));

  // Written by the packet writer (a buffer without a destination goes to
  // the writer's target), read back by the packet reader.
  auto sink = std::make_shared<buf::MultiBufferContainer>();
  // The writer's target is where buffers without a UDP address are sent.
  PacketWriter w(sink, target);
  struct Gram {
    std::size_t size;
    const net::Destination* to;
  } grams[] = {{1, &v4}, {8192, &v6}, {0, nullptr}, {1400, nullptr}};
  // The grams cover a one-byte payload, the 8192-byte maximum over IPv6, an empty payload, and a
  // payload with no destination. All go in a single write.
  buf::MultiBuffer mb;
  for (const auto& g : grams) mb.push_back(Payload(g.size, g.to));
  ASSERT_TRUE(RunIt(w.WriteMultiBuffer(std::move(mb))));
  // The whole encoded stream is copied out before the reader drains the same container.
  const std::string wire = sink->mb.String();

  // Each packet is decoded twice. ReadPacketBytes works on the bytes and reports how many it used,
  // so pos steps to the next packet. PacketReader works on the stream and must yield one buffer
  // per packet, tagged with its source.
  std::size_t pos = 0;
  auto reader = std::make_shared<buf::BufferedReader>(sink);
  PacketReader r(reader);
  for (const auto& g : grams) {
    // Packets written without a destination come back addressed to the writer's target.
    const net::Destination want = g.to != nullptr ? *g.to : target;
    std::size_t used = 0;
    auto p = ReadPacketBytes(Bytes(wire.substr(pos)), &used);
    ASSERT_TRUE(p.has_value()) << p.error().String();
    EXPECT_EQ(p->dest, want);
    EXPECT_EQ(p->payload.size(), g.size);
    pos += used;

    auto got = RunIt(r.ReadMultiBuffer());
    ASSERT_FALSE(got.err.has_value()) << got.err->String();
    ASSERT_EQ(got.mb.size(), 1u);
    EXPECT_EQ(got.mb[0].Len(), static_cast<std::int32_t>(g.size));
    ASSERT_NE(got.mb[0].UDP(), nullptr);
    EXPECT_EQ(*got.mb[0].UDP(), want);
    buf::Buffer expected = Payload(g.size, nullptr);
    EXPECT_TRUE(std::equal(expected.Bytes().begin(), expected.Bytes().end(), got.mb[0].Bytes().begin()));
    expected.Release();
    buf::ReleaseMulti(got.mb);
  }
  // pos landing exactly on the end shows the four packets account for every byte written.
  EXPECT_EQ(pos, wire.size());
  // The end between packets is a clean end.
  auto end = RunIt(r.ReadMultiBuffer());
  // Stopping exactly at a packet boundary is reported as EOF, unlike a cut inside a packet.
  ASSERT_TRUE(end.err.has_value());
  EXPECT_TRUE(errors::IsEOF(*end.err)) << end.err->String();

  // 8193 bytes announced: refused before anything is read of them.
  const std::string oversize = *EncodePacketHeader(v4, 0);
  // A zero-length header ends in length then CRLF, so the length sits at size-4 and size-3.
  // Writing 0x20 0x01 announces 0x2001 = 8193 bytes.
  std::string big = oversize;
  big[big.size() - 4] = 0x20;
  big[big.size() - 3] = 0x01;
  big += std::string(8193, 'x');
  EXPECT_NE(ReadPacketBytes(Bytes(big)).error().String().find("oversize payload"), std::string::npos);
  // The stream reader refuses on the announced length alone, even though all 8193 bytes are
  // available.
  auto refused = RunIt(PacketReader(ReaderOf({big})).ReadMultiBuffer());
  ASSERT_TRUE(refused.err.has_value());
  EXPECT_NE(refused.err->String().find("oversize payload"), std::string::npos);

  // A packet cut at every byte never reads as a packet or a clean end.
  // The first packet: an IPv4 address, its length and CRLF, one byte.
  const std::string one = wire.substr(0, 1 + 4 + 2 + 2 + 2 + 1);
  // one is the first packet: type, IPv4 address, port, length, CRLF and its single payload byte,
  // 12 bytes in all. Starting at n=1 skips the empty input, which is a clean end. Every other
  // prefix must fail, and on the stream with an error that is not EOF.
  for (std::size_t n = 1; n < one.size(); ++n) {
    EXPECT_FALSE(ReadPacketBytes(Bytes(one.substr(0, n))).has_value()) << n;
    auto cut = RunIt(PacketReader(ReaderOf({one.substr(0, n)})).ReadMultiBuffer());
    ASSERT_TRUE(cut.err.has_value()) << n;
    EXPECT_FALSE(errors::IsEOF(*cut.err)) << n << ": " << cut.err->String();
    // A failed read may still hand back buffers, so they are released either way.
    buf::ReleaseMulti(cut.mb);
  }
}

TEST(TrojanValidator, DuplicatesAreRefusedAndRemovalIsExact) {
  Validator v;
  ASSERT_TRUE(v.Add(User("password1", "a@x")));
  // E-mails are compared without case, so A@X collides with a@x.
  EXPECT_FALSE(v.Add(User("password2", "A@X"))) << "same e-mail in another case";
  // One password, one user: a second user on it would share the entry and
  // take the first one with it when removed.
  auto dup = v.Add(User("password1", "b@x"));
  // Two users with the same password would share one key, so the second is refused. Its error text
  // must not contain the password.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().String().find("password1"), std::string::npos) << "the password is a credential";
  EXPECT_FALSE(v.Add(User("password1", ""))) << "nor without an e-mail";
  ASSERT_TRUE(v.Add(User("password3", "c@x")));
  // Only password1/a@x and password3/c@x were accepted.
  EXPECT_EQ(v.GetCount(), 2u);
  // Deleting an empty or unknown e-mail fails; the count of 1 after the next deletion shows these
  // removed nothing.
  EXPECT_FALSE(v.Del(""));
  EXPECT_FALSE(v.Del("nobody@x"));
  // Deletion matches the e-mail without case and drops the key entry too. password1's hash finds
  // nothing afterwards, while password3's remains.
  ASSERT_TRUE(v.Del("A@x"));
  EXPECT_EQ(v.GetCount(), 1u);
  EXPECT_EQ(v.Get(kHash1), nullptr);
  EXPECT_NE(v.Get(HexSHA224("password3")), nullptr);
  // Its password is free again.
  EXPECT_TRUE(v.Add(User("password1", "b@x")));
}

TEST(TrojanJSON, SettingsRefusals) {
  // Each row decodes JSON into the server (inbound) or client config and builds it. error is a
  // substring the failure must contain.
  struct Row {
    bool inbound;
    const char* json;
    const char* error;  // "" when it builds
  } rows[] = {
      {true, R"({"clients": [{"password": "p", "email": "a@x", "level": 1}]})", ""},
      {true, R"({"clients": [{"password": "p", "flow": "x"}]})", "The feature Flow for Trojan has been removed."},
      {true, R"({"clients": [{"password": "p", "level": 256}]})", "invalid user level"},
      {true, R"({"fallbacks": [{"dest": 80, "path": "ws"}]})",
       "Trojan fallbacks: \"path\" must be empty or start with \"/\""},
      {true, R"({"fallbacks": [{"dest": 80, "xver": 3}]})",
       "Trojan fallbacks: invalid PROXY protocol version, \"xver\" only accepts 0, 1, 2"},
      {true, R"({"fallbacks": [{"dest": "nohost"}]})", "Trojan fallbacks: please fill in a valid value for every \"dest\""},
      {true, R"({"fallbacks": [{"dest": "/run/x.sock"}, {"dest": 8080}, {"alpn": "h2", "dest": "127.0.0.1:81"}]})", ""},
      {false, R"({"address": "a.com", "port": 443, "password": "p"})", ""},
      {false, R"({"servers": [{"address": "a.com", "port": 443, "password": "p", "email": "e"}]})", ""},
      {false, R"({"servers": []})", "Trojan settings: \"servers\" should have one and only one member."},
      {false, R"({"servers": [{"address": "a", "port": 1, "password": "p"}, {"address": "b", "port": 1, "password": "p"}]})",
       "should have one and only one member"},
      {false, R"({"servers": [{"port": 1, "password": "p"}]})", "Trojan server address is not set."},
      {false, R"({"address": "a.com", "password": "p"})", "Invalid Trojan port."},
      {false, R"({"address": "a.com", "port": 443})", "Trojan password is not specified."},
      {false, R"({"address": "a.com", "port": 443, "password": "p", "flow": "x"})", "The feature Flow for Trojan"},
  };
  // Inbound rows cover the following: flow is refused, and level 256 fails while 1 builds. A
  // fallback path needs a leading slash, and xver accepts only 0 to 2. "nohost" fails as dest
  // while a socket path, a bare port and host:port build. Client rows accept top-level fields or a
  // servers array of exactly one, each needing address, port and password.
  for (const auto& row : rows) {
    // The placeholder is overwritten in both branches. A decode failure is carried into built, so
    // one check covers decode and build errors alike.
    Result<std::unique_ptr<google::protobuf::Message>> built = Fail(errors::New("not decoded"));
    if (row.inbound) {
      conf::TrojanServerConfig c;
      auto st = conf::DecodeText(row.json, c);
      built = st ? c.Build() : Fail(std::move(st.error()));
    } else {
      conf::TrojanClientConfig c;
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
  // What the builders make: the users with their levels, a bare port as a
  // local address, the one server with its user.
  conf::TrojanServerConfig in;
  ASSERT_TRUE(conf::DecodeText(
      R"({"clients": [{"password": "password1", "email": "a@x", "level": 2}], "fallbacks": [{"dest": 8080, "xver": 1}]})",
      in));
  auto built = in.Build();
  ASSERT_TRUE(built.has_value());
  // The cast relies on the server config's Build producing a pb::ServerConfig, as the client's
  // below produces a pb::ClientConfig.
  auto& server = static_cast<pb::ServerConfig&>(**built);
  ASSERT_EQ(server.users_size(), 1);
  EXPECT_EQ(server.users(0).level(), 2u);
  pb::Account account;
  // The account is stored serialized inside a typed message; parsing its value recovers the plain
  // password.
  ASSERT_TRUE(account.ParseFromString(server.users(0).account().value()));
  EXPECT_EQ(account.password(), "password1");
  // A bare port in dest becomes localhost with that port and network type tcp.
  EXPECT_EQ(server.fallbacks(0).dest(), "localhost:8080");
  EXPECT_EQ(server.fallbacks(0).type(), "tcp");
  EXPECT_EQ(server.fallbacks(0).xver(), 1u);

  conf::TrojanClientConfig out;
  // The servers form with a level: the port and level land on the single server and its user.
  ASSERT_TRUE(conf::DecodeText(R"({"servers": [{"address": "127.0.0.1", "port": 443, "password": "p", "level": 3}]})", out));
  auto client = out.Build();
  ASSERT_TRUE(client.has_value());
  auto& cc = static_cast<pb::ClientConfig&>(**client);
  EXPECT_EQ(cc.server().port(), 443u);
  EXPECT_EQ(cc.server().user().level(), 3u);
}

}  // namespace
}  // namespace ze::trojan
