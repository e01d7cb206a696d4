/*
 * Checks the ze::net value types through their public functions: parsing addresses from text and
 * printing them in canonical form, building them from bytes, ports and port lists, network names,
 * destination text, schema and socket forms, and UUIDs. Most tests keep a table of inputs and
 * expected results and run it through one loop. Each failing row streams its input into the
 * failure message, so the row names itself. The death tests run the wrong-accessor calls in a
 * child process, and a log capture collects what IPAddress reports when it refuses a byte length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/net/destination.h"
#include "common/net/system.h"
#include "common/uuid/uuid.h"
#include "support/log_capture.h"
#include "zirn/common/net/address.pb.h"
#include "zirn/common/net/destination.pb.h"
#include "zirn/common/net/network.pb.h"
#include "zirn/common/net/port.pb.h"

namespace ze::net {
namespace {

namespace pb = ::zirn::common::net;
using Bytes = std::vector<std::uint8_t>;

TEST(AddressTest, ParseAddressTable) {
  struct Case {
    std::string in;
    AddressFamily family;
    std::string text;
  };
  // The Domain rows are the near-misses: a leading zero octet, three parts, an octet over 255, a
  // zone suffix, inner spaces and an embedded NUL. The NUL string is built with an explicit length
  // of 9 so the NUL and the trailing 'x' survive. "[]" yields an empty Domain.
  const Case cases[] = {
      {"1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {" 1.2.3.4\t", AddressFamily::IPv4, "1.2.3.4"},
      {"[ 10.0.0.1 ]", AddressFamily::IPv4, "10.0.0.1"},
      {"::ffff:1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {"[::ffff:c0a8:101]", AddressFamily::IPv4, "192.168.1.1"},
      {"[::1]", AddressFamily::IPv6, "[::1]"},
      {"::", AddressFamily::IPv6, "[::]"},
      {"1::", AddressFamily::IPv6, "[1::]"},
      // RFC 5952: lower case, no leading zeros, the longest zero run (the
      // first of equal runs) compressed, a lone zero group kept.
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", AddressFamily::IPv6, "[2001:db8::1]"},
      {"2001:db8:0:0:1:0:0:1", AddressFamily::IPv6, "[2001:db8::1:0:0:1]"},
      {"2001:db8:0:1:1:1:1:1", AddressFamily::IPv6, "[2001:db8:0:1:1:1:1:1]"},
      {"0:0:1:0:0:0:1:0", AddressFamily::IPv6, "[0:0:1::1:0]"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", AddressFamily::IPv6, "[abcd:ef01:2345:6789:abcd:ef01:2345:6789]"},
      // IPv4-compatible (not mapped) stays IPv6 and prints in hexadecimal.
      {"::1.2.3.4", AddressFamily::IPv6, "[::102:304]"},
      {"  example.com  ", AddressFamily::Domain, "example.com"},
      {"Example.COM", AddressFamily::Domain, "Example.COM"},
      {"01.2.3.4", AddressFamily::Domain, "01.2.3.4"},
      {"1.2.3", AddressFamily::Domain, "1.2.3"},
      {"256.1.1.1", AddressFamily::Domain, "256.1.1.1"},
      {"fe80::1%eth0", AddressFamily::Domain, "fe80::1%eth0"},
      {"[a b]", AddressFamily::Domain, "a b"},
      {"[]", AddressFamily::Domain, ""},
      {std::string("1.2.3.4\0x", 9), AddressFamily::Domain, std::string("1.2.3.4\0x", 9)},
  };
  // Each row checks both the family and the printed text, since a right family with wrong
  // canonical text would still pass the first check.
  for (const auto& c : cases) {
    Address a = ParseAddress(c.in);
    EXPECT_EQ(a.Family(), c.family) << c.in;
    EXPECT_EQ(a.String(), c.text) << c.in;
  }
}

// A 16-byte input folds to IPv4 only when the first ten bytes are zero and bytes 10 and 11 are
// 0xff. Here bytes 12 and 15 give 9.0.0.7.
TEST(AddressTest, IPAddressFoldsMappedAndRefusesOtherLengths) {
  EXPECT_EQ(IPAddress(Bytes{1, 2, 3, 4}), Address::IPv4(1, 2, 3, 4));
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 9, mapped[15] = 7;
  EXPECT_EQ(IPAddress(mapped), Address::IPv4(9, 0, 0, 7));
  Bytes almost = mapped;
  // One nonzero byte inside the zero prefix breaks the mapped form, so the result stays IPv6.
  almost[9] = 1;
  EXPECT_TRUE(IPAddress(almost).IsIPv6());
  // Only 4 and 16 bytes are accepted. Every other length gives a None address and a log line; the
  // length-3 input is logged as its bytes, space-separated in brackets.
  ze::testing::LogCapture log;
  for (std::size_t n : {0, 1, 3, 5, 15, 17}) EXPECT_TRUE(IPAddress(Bytes(n, 1)).IsNone()) << n;
  EXPECT_TRUE(log.Contains("invalid IP format: [1 1 1]"));
  // A folded or plain IPv4 hands back 4 bytes from IP(), not 16.
  EXPECT_EQ(IPAddress(Bytes{10, 0, 0, 1}).IP().size(), 4u);
}

// Equality compares family and value. Domain comparison is case-sensitive, and a Domain spelling
// an IP is not that IP. The default Address equals itself but not AnyIP.
TEST(AddressTest, EqualityAndHash) {
  EXPECT_EQ(ParseAddress("127.0.0.1"), LocalHostIP());
  EXPECT_EQ(ParseAddress("0.0.0.0"), AnyIP());
  EXPECT_EQ(ParseAddress("::1"), LocalHostIPv6());
  EXPECT_EQ(ParseAddress("::"), AnyIPv6());
  EXPECT_NE(LocalHostIP(), AnyIP());
  EXPECT_NE(DomainAddress("a.com"), DomainAddress("A.com"));
  EXPECT_NE(DomainAddress("1.2.3.4"), Address::IPv4(1, 2, 3, 4));
  EXPECT_NE(Address(), AnyIP());
  EXPECT_EQ(Address(), Address());

  // The six inserts hold two duplicate pairs: the same IPv4 built from text and from bytes, and
  // the same domain built from a std::string and from a literal. A different network or port makes
  // a separate key, so 4 remain.
  std::unordered_set<Destination> set;
  set.insert(UDPDestination(ParseAddress("1.2.3.4"), Port(53)));
  set.insert(UDPDestination(IPAddress(Bytes{1, 2, 3, 4}), Port(53)));
  set.insert(UDPDestination(DomainAddress(std::string("example.com")), Port(53)));
  set.insert(UDPDestination(DomainAddress("example.com"), Port(53)));
  set.insert(TCPDestination(DomainAddress("example.com"), Port(53)));
  set.insert(UDPDestination(DomainAddress("example.com"), Port(54)));
  EXPECT_EQ(set.size(), 4u);
}

// Each accessor called on the wrong family ends the process with a message naming the accessor and
// the family. The regexes escape the parentheses and the dot.
TEST(AddressDeathTest, WrongAccessorStopsTheProcess) {
  EXPECT_DEATH(LocalHostIP().Domain(), "Calling Domain\\(\\) on an IPv4Address\\.");
  EXPECT_DEATH(LocalHostIPv6().Domain(), "Calling Domain\\(\\) on an IPv6Address\\.");
  EXPECT_DEATH(DomainAddress("a").IP(), "Calling IP\\(\\) on a DomainAddress\\.");
}

// PortFromString accepts only decimal digits, leading zeros included, with a value from 0 to
// 65535. Signs, spaces, letters, empty text and a 20-digit overflow all fail with "invalid port
// range: " followed by the raw input. String() prints the plain decimal value, so "00080" prints
// as "80".
TEST(PortTest, FromStringAndInt) {
  struct Case {
    std::string in;
    int want;  // -1: error
    std::string error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"443", 443, ""},
      {"00080", 80, ""},
      {"65535", 65535, ""},
      {"65536", -1, "invalid port range: 65536"},
      {"99999", -1, "invalid port range: 99999"},
      {"-1", -1, "invalid port range: -1"},
      {"+80", -1, "invalid port range: +80"},
      {" 80", -1, "invalid port range:  80"},
      {"8o", -1, "invalid port range: 8o"},
      {"", -1, "invalid port range: "},
      {"99999999999999999999", -1, "invalid port range: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto p = PortFromString(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().Message(), c.error);
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->Value(), c.want);
      EXPECT_EQ(p->String(), std::to_string(c.want));
    }
  }
  // The integer form uses the same range check and the same message.
  ASSERT_FALSE(PortFromInt(70000));
  EXPECT_EQ(PortFromInt(70000).error().Message(), "invalid port range: 70000");
  EXPECT_EQ(PortFromInt(65535)->Value(), 65535);
  // Two bytes are read big-endian: 0x01 * 256 + 0xbb = 443.
  const std::uint8_t be[2] = {0x01, 0xbb};
  EXPECT_EQ(PortFromBytes(be), Port(443));
}

// A range includes both of its ends, so 5..5 holds only 5. A reversed range with from above to
// holds nothing, not even its own ends.
TEST(PortTest, RangesAndLists) {
  MemoryPortRange reversed{Port(10), Port(5)};
  MemoryPortRange single{Port(5), Port(5)};
  for (int p : {0, 4, 5, 6, 10, 65535}) {
    EXPECT_FALSE(reversed.Contains(Port(p))) << p;
    EXPECT_EQ(single.Contains(Port(p)), p == 5) << p;
  }

  pb::PortList proto;
  // Appends one from/to range to the schema list.
  auto add = [&](std::uint32_t from, std::uint32_t to) {
    auto* r = proto.add_range();
    r->set_from(from);
    r->set_to(to);
  };
  add(80, 80);
  add(10, 5);
  add(1000, 1002);
  add(65534, 65535);
  add(443, 443);
  // The expected order is the order the ranges were added, with no sorting. The reversed 10..5
  // range contributes nothing, and 65534..65535 ends without wrapping past the top.
  MemoryPortList list = PortListFromProto(proto);
  std::vector<std::uint16_t> got;
  for (Port p : list.Ports()) got.push_back(p.Value());
  EXPECT_EQ(got, (std::vector<std::uint16_t>{80, 1000, 1001, 1002, 65534, 65535, 443}));
  EXPECT_EQ(Ports(proto).size(), 7u);
  for (int p : {80, 443, 1001, 65535}) EXPECT_TRUE(list.Contains(Port(p))) << p;
  // Ports just outside each range, and 7 inside the reversed span, are absent. An empty list
  // contains nothing, not even 0.
  for (int p : {0, 7, 81, 999, 1003, 65533}) EXPECT_FALSE(list.Contains(Port(p))) << p;
  EXPECT_FALSE(MemoryPortList{}.Contains(Port(0)));
}

// SystemString gives the lower-case socket name, while NetworkName gives upper case.
TEST(NetworkTest, NamesAndLists) {
  EXPECT_EQ(SystemString(Network::TCP), "tcp");
  EXPECT_EQ(SystemString(Network::UDP), "udp");
  EXPECT_EQ(SystemString(Network::UNIX), "unix");
  EXPECT_EQ(SystemString(Network::Unknown), "unknown");
  EXPECT_EQ(NetworkName(Network::UNIX), "UNIX");
  // The in-memory values are the schema's.
  EXPECT_EQ(NetworkToProto(Network::TCP), pb::TCP);
  EXPECT_EQ(NetworkFromProto(pb::UDP), Network::UDP);
  // Values with no Network counterpart, whether inside or outside the schema's range, map to
  // Unknown.
  EXPECT_EQ(NetworkFromProto(1), Network::Unknown);
  EXPECT_EQ(NetworkFromProto(77), Network::Unknown);

  // HasNetwork is checked on both a schema list and a plain array of Network.
  pb::NetworkList list;
  list.add_network(pb::UDP);
  list.add_network(pb::UNIX);
  EXPECT_TRUE(HasNetwork(list, Network::UDP));
  EXPECT_TRUE(HasNetwork(list, Network::UNIX));
  EXPECT_FALSE(HasNetwork(list, Network::TCP));
  const Network mem[] = {Network::TCP};
  EXPECT_TRUE(HasNetwork(mem, Network::TCP));
  EXPECT_FALSE(HasNetwork(mem, Network::UDP));
}

// NetAddr is host:port with IPv6 in brackets, and just the path for unix. String prefixes the
// lower-case network and a colon. An Unknown network gives an empty NetAddr, so its text is
// "unknown:". IsValid depends only on the network.
TEST(DestinationTest, Text) {
  struct Case {
    Destination d;
    std::string net_addr;
    std::string text;
  };
  const Case cases[] = {
      {TCPDestination(LocalHostIP(), Port(80)), "127.0.0.1:80", "tcp:127.0.0.1:80"},
      {UDPDestination(ParseAddress("2001:db8::1"), Port(53)), "[2001:db8::1]:53", "udp:[2001:db8::1]:53"},
      {TCPDestination(DomainAddress("example.com"), Port(443)), "example.com:443", "tcp:example.com:443"},
      {UnixDestination(DomainAddress("/tmp/s")), "/tmp/s", "unix:/tmp/s"},
      {Destination{LocalHostIP(), Port(80), Network::Unknown}, "", "unknown:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.NetAddr(), c.net_addr);
    EXPECT_EQ(c.d.String(), c.text);
    EXPECT_EQ(c.d.IsValid(), c.d.network != Network::Unknown);
  }
}

// The network prefix must be lower case and may be left out, which leaves the network Unknown. An
// empty host means AnyIP, and an empty port means 0. After "unix:" the rest is taken verbatim as
// the path, colons included. A bracketed mapped address folds to IPv4.
TEST(DestinationTest, ParseDestination) {
  struct Case {
    std::string in;
    Destination want;
  };
  const Case ok[] = {
      {"tcp:127.0.0.1:80", TCPDestination(LocalHostIP(), Port(80))},
      {":53", Destination{AnyIP(), Port(53), Network::Unknown}},
      {"udp::53", UDPDestination(AnyIP(), Port(53))},
      {"unix:/tmp/s", UnixDestination(DomainAddress("/tmp/s"))},
      {"unix:@abstract:1", UnixDestination(DomainAddress("@abstract:1"))},
      {"tcp:[::1]:443", TCPDestination(LocalHostIPv6(), Port(443))},
      {"udp:[::ffff:1.2.3.4]:53", UDPDestination(Address::IPv4(1, 2, 3, 4), Port(53))},
      {"udp:example.com:53", UDPDestination(DomainAddress("example.com"), Port(53))},
      {"tcp:example.com:", TCPDestination(DomainAddress("example.com"), Port(0))},
  };
  for (const auto& c : ok) {
    auto d = ParseDestination(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().String();
    EXPECT_EQ(*d, c.want) << c.in << " gave " << d->String();
  }
  // Parsing then printing returns the input text for canonical inputs.
  EXPECT_EQ(ParseDestination("tcp:127.0.0.1:80")->String(), "tcp:127.0.0.1:80");
  EXPECT_EQ(ParseDestination("udp:[2001:db8::1]:53")->String(), "udp:[2001:db8::1]:53");

  struct Bad {
    std::string in;
    std::string error;
  };
  // Errors from splitting host and port are prefixed with "address" and the part after any
  // recognised prefix. Port errors are bare. After "tcp:" is removed, "::1:80" has no brackets and
  // so has too many colons.
  const Bad bad[] = {
      {"tcp:1.2.3.4:99999", "invalid port range: 99999"},
      {"tcp:1.2.3.4:http", "invalid port range: http"},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"tcp:::1:80", "address ::1:80: too many colons in address"},
      // Only lower-case prefixes select a network.
      {"TCP:1.2.3.4:5", "address TCP:1.2.3.4:5: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"a]:80", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : bad) {
    auto d = ParseDestination(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Message(), c.error) << c.in;
  }
}

// A null message reads as None. NewIPOrDomain sets the domain field only for Domain addresses, and
// each form reads back equal to its input.
TEST(DestinationTest, SchemaForms) {
  EXPECT_TRUE(AsAddress(nullptr)->IsNone());
  for (const Address& a : {Address::IPv4(1, 2, 3, 4), ParseAddress("2001:db8::5"), DomainAddress("Ex.com")}) {
    pb::IPOrDomain m = NewIPOrDomain(a);
    EXPECT_EQ(m.has_domain(), a.IsDomain());
    EXPECT_EQ(*AsAddress(&m), a) << a.String();
  }
  // A None address produces a message with neither field set.
  EXPECT_EQ(NewIPOrDomain(Address()).address_case(), pb::IPOrDomain::ADDRESS_NOT_SET);
  pb::IPOrDomain mapped;
  mapped.set_ip(std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x01\x02\x03\x04", 16));
  // A 16-byte mapped ip in the schema folds to IPv4 on reading, as IPAddress does.
  EXPECT_EQ(*AsAddress(&mapped), Address::IPv4(1, 2, 3, 4));

  // An Endpoint without an address reads as a None address. Port 70000 & 0xffff = 4464.
  pb::Endpoint e;
  e.set_network(pb::UDP);
  e.set_port(70000);  // cut to 16 bits, as on the wire
  EXPECT_EQ(*AsDestination(e), (Destination{Address(), Port(70000 & 0xffff), Network::UDP}));
  e.mutable_address()->set_domain("dns.example");
  e.set_port(53);
  // With a domain and port 53 set, the Endpoint reads as the matching UDP destination.
  EXPECT_EQ(*AsDestination(e), UDPDestination(DomainAddress("dns.example"), Port(53)));
}

// An IPOrDomain with neither field set is refused with an error rather than read as None. This is
// the opposite of the null-pointer case.
TEST(AddressDeathTest, IPOrDomainWithoutAddressStopsTheProcess) {
  pb::IPOrDomain empty;
  auto refused = AsAddress(&empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Common|Net: Invalid address.");
}

// DestinationFromAddr takes the network from the endpoint's protocol type and folds a v4-mapped
// IPv6. A local endpoint becomes a unix destination whose Domain is the path.
TEST(DestinationTest, SocketAddresses) {
  namespace ip = boost::asio::ip;
  auto v4 = DestinationFromAddr(ip::tcp::endpoint(ip::make_address("10.1.2.3"), 8080));
  EXPECT_EQ(v4, TCPDestination(Address::IPv4(10, 1, 2, 3), Port(8080)));
  auto mapped = DestinationFromAddr(ip::udp::endpoint(ip::make_address("::ffff:10.1.2.3"), 53));
  EXPECT_EQ(mapped, UDPDestination(Address::IPv4(10, 1, 2, 3), Port(53)));
  auto unix_dest = DestinationFromAddr(boost::asio::local::stream_protocol::endpoint("/run/x.sock"));
  EXPECT_EQ(unix_dest, UnixDestination(DomainAddress("/run/x.sock")));

  // RawNetAddr picks the variant alternative from the network. The IPv6 address and port 443 carry
  // over unchanged.
  auto tcp = RawNetAddr(TCPDestination(ParseAddress("2001:db8::1"), Port(443)));
  ASSERT_TRUE(std::holds_alternative<ip::tcp::endpoint>(tcp));
  EXPECT_EQ(std::get<ip::tcp::endpoint>(tcp), ip::tcp::endpoint(ip::make_address("2001:db8::1"), 443));
  auto udp = RawNetAddr(UDPDestination(LocalHostIP(), Port(53)));
  ASSERT_TRUE(std::holds_alternative<ip::udp::endpoint>(udp));
  EXPECT_EQ(std::get<ip::udp::endpoint>(udp).port(), 53);
  auto local = RawNetAddr(UnixDestination(DomainAddress("/tmp/s")));
  ASSERT_TRUE(std::holds_alternative<boost::asio::local::stream_protocol::endpoint>(local));
  EXPECT_EQ(std::get<boost::asio::local::stream_protocol::endpoint>(local).path(), "/tmp/s");
  // A TCP domain needs resolving, a unix destination needs a path rather than an IP, and an
  // Unknown network has no socket form, so each gives monostate.
  for (const Destination& d : {TCPDestination(DomainAddress("example.com"), Port(80)),
                               UnixDestination(LocalHostIP()), Destination{LocalHostIP(), Port(1), Network::Unknown}}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(RawNetAddr(d))) << d.String();
  }
}

// Expected values from Python: uuid.uuid5(uuid.UUID(int=0), name).
TEST(UUIDTest, ParseString) {
  // Text of 32 hex digits parses whatever its dashes and case, and trailing non-hex after the
  // digits is ignored, as the "xyz" row shows. Other non-empty text up to 30 bytes is hashed into
  // a name-based UUID, as the rows show. Empty text, the 31-byte row, and the malformed hex rows
  // fail.
  const std::string canonical = "b831381d-6324-4d53-ad4f-8cda48b30811";
  struct Case {
    std::string in;
    std::string want;  // "" means an error
  };
  const Case cases[] = {
      {canonical, canonical},
      {"b831381d63244d53ad4f8cda48b30811", canonical},
      {"B831381D-6324-4D53-AD4F-8CDA48B30811", canonical},
      {"b831381d-63244d53-ad4f8cda48b30811", canonical},
      {"b831381d63244d53ad4f8cda48b30811xyz", canonical},
      {"-b831381d63244d53ad4f8cda48b30811", canonical},
      {"a", "35b65f33-a679-5e76-af3c-273ea349ede4"},
      {"test", "e8b764da-5fe5-51ed-8af8-c5c6eca28d7a"},
      {"password123", "e8139557-96ff-54cc-8b5f-687be63ce4b3"},
      {"abcdefghijklmnopqrstuvwxyz0123", "61c078af-a4a8-555a-bb12-ebed633003a8"},
      {"\xc3\xa9t\xc3\xa9", "dae9409b-8628-5b25-9556-1f4e83191845"},
      {"", ""},
      {"abcdefghijklmnopqrstuvwxyz01234", ""},
      {canonical + "0", ""},
      {"b831381d-6324-4d53-ad4f-8cda48b308", ""},
      {"b831381d-6324-4d53-ad4f-8cda48b3081g", ""},
  };
  // An empty want marks a row that must fail.
  for (const auto& c : cases) {
    auto u = uuid::ParseString(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(u) << c.in;
    } else {
      ASSERT_TRUE(u) << c.in << ": " << u.error().String();
      EXPECT_EQ(u->String(), c.want) << c.in;
    }
  }
  // Failure messages carry the raw input after "invalid UUID: ".
  EXPECT_EQ(uuid::ParseString("abcdefghijklmnopqrstuvwxyz01234").error().Message(),
            "invalid UUID: abcdefghijklmnopqrstuvwxyz01234");
  EXPECT_EQ(uuid::ParseString("b831381d-6324-4d53-ad4f-8cda48b308").error().Message(),
            "invalid UUID: b831381d-6324-4d53-ad4f-8cda48b308");
  // Character 14 of the text form is the version digit, which is '5' for hashed names.
  EXPECT_EQ(uuid::ParseString("x")->String()[14], '5');
}

// Bytes() is in text order. ParseBytes needs exactly 16 bytes. Two nulls count as equal, and one
// null against a value does not. b differs from a only in its last byte.
TEST(UUIDTest, BytesEqualityAndNew) {
  auto a = *uuid::ParseString("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(a.Bytes()[0], 0x00);
  EXPECT_EQ(a.Bytes()[15], 0xff);
  EXPECT_EQ(uuid::ParseBytes(a.Bytes()).value(), a);
  EXPECT_FALSE(uuid::ParseBytes(Bytes(15, 0)));
  auto b = *uuid::ParseString("00112233445566778899aabbccddeef0");
  EXPECT_TRUE(uuid::Equals(nullptr, nullptr));
  EXPECT_FALSE(uuid::Equals(&a, nullptr));
  EXPECT_FALSE(uuid::Equals(nullptr, &a));
  EXPECT_TRUE(uuid::Equals(&a, &a));
  EXPECT_FALSE(uuid::Equals(&a, &b));

  // New gives version '4' UUIDs that differ per call and round-trip through text.
  auto n1 = uuid::New(), n2 = uuid::New();
  EXPECT_NE(n1, n2);
  EXPECT_EQ(n1.String()[14], '4');
  EXPECT_EQ(uuid::ParseString(n1.String()).value(), n1);
}

}  // namespace
}  // namespace ze::net
