/*
 * Checks the protocol layer: user accounts built through a registry keyed by message type, server
 * specs read from the schema, command keys derived from IDs, security type selection, request
 * headers, and the codec that writes and reads an address with its port. RegisterTestAccounts must
 * run before any test that converts users, because account lookup resolves the TypedMessage type
 * name against the registered factories. The codec tests build two serializers that differ in type
 * bytes and port placement. They check exact bytes, round trips, truncation errors, refusals, and
 * random input.
 */
#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/protocol/address.h"
#include "common/protocol/headers.h"
#include "common/protocol/id.h"
#include "common/protocol/server_spec.h"
#include "common/protocol/user.h"
#include "common/serial/typed_message.h"

namespace ze::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using net::Address;
using net::AddressFamily;
using net::Port;

// A test-only account: a password carried in a StringValue message.
class PasswordAccount : public Account {
 public:
  // Holds the password that Equals and ToProto work from.
  explicit PasswordAccount(std::string password) : password_(std::move(password)) {}
  // The dynamic_cast yields null for any other Account type, so only another PasswordAccount with
  // the same password compares equal.
  bool Equals(const Account& other) const override {
    const auto* o = dynamic_cast<const PasswordAccount*>(&other);
    return o != nullptr && o->password_ == password_;
  }
  // Wrapping the password in a StringValue gives ToProtoUser a message whose type name the
  // registry can resolve again.
  std::unique_ptr<google::protobuf::Message> ToProto() const override {
    auto m = std::make_unique<google::protobuf::StringValue>();
    m->set_value(password_);
    return m;
  }

 private:
  std::string password_;
};

// Registration happens once per process, however often the tests run.
void RegisterTestAccounts() {
  // A function-local static is initialised exactly once, even across threads, so the registrations
  // run once however many tests call this.
  static const bool once = [] {
    MustRegisterAccount<google::protobuf::StringValue>(
        [](const google::protobuf::StringValue& m) -> Result<std::shared_ptr<Account>> {
          // An empty password is refused here, which the bad-user table relies on for its "empty
          // password" row.
          if (m.value().empty()) return Fail(errors::New("empty password"));
          return std::make_shared<PasswordAccount>(m.value());
        });
    // A registered message that does not make an Account.
    MustRegisterConfig<google::protobuf::BoolValue>(
        [](const Context&, const google::protobuf::BoolValue&) -> Result<ObjectPtr> {
          // This factory returns a plain Object, so BoolValue is registered yet still reported as
          // an unknown account type.
          return std::make_shared<Object>();
        });
    return true;
  }();
  (void)once;
}

// Packs the password into a TypedMessage the way a configuration would carry it.
pb::User PasswordUser(const std::string& password, const std::string& email, std::uint32_t level) {
  pb::User u;
  u.set_email(email);
  u.set_level(level);
  google::protobuf::StringValue account;
  account.set_value(password);
  *u.mutable_account() = serial::ToTypedMessage(account);
  return u;
}

// Conversion resolves the account through the registry. Equality covers email, level and account,
// so changing the password or the level breaks it.
TEST(UserTest, AccountsComeFromTheRegistry) {
  RegisterTestAccounts();
  auto mu = ToMemoryUser(PasswordUser("secret", "a@b", 2));
  ASSERT_TRUE(mu) << mu.error().String();
  EXPECT_EQ(mu->email, "a@b");
  EXPECT_EQ(mu->level, 2u);
  EXPECT_TRUE(mu->account->Equals(PasswordAccount("secret")));
  EXPECT_EQ(*mu, *ToMemoryUser(PasswordUser("secret", "a@b", 2)));
  EXPECT_FALSE(*mu == *ToMemoryUser(PasswordUser("other", "a@b", 2)));
  EXPECT_FALSE(*mu == *ToMemoryUser(PasswordUser("secret", "a@b", 3)));

  // Back to the schema and in again gives the same user.
  auto back = ToProtoUser(&*mu);
  // Converting back gives the full message name as the type, and converting again gives an equal
  // user. A null user fails.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->account().type(), "google.protobuf.StringValue");
  EXPECT_EQ(*ToMemoryUser(*back), *mu);
  EXPECT_FALSE(ToProtoUser(nullptr));

  struct Bad {
    pb::User user;
    std::string error;
  };
  // Three kinds of unusable account: a type with no factory, a type registered as a config rather
  // than an account, and a type name with no message behind it.
  pb::User unknown;
  *unknown.mutable_account() = serial::ToTypedMessage(google::protobuf::Int32Value());
  pb::User not_account;
  *not_account.mutable_account() = serial::ToTypedMessage(google::protobuf::BoolValue());
  pb::User no_type;
  no_type.mutable_account()->set_type("zirn.no.Such");
  const Bad bad[] = {
      {pb::User(), "Account is missing"},
      {unknown, "Unknown account type: google.protobuf.Int32Value"},
      {not_account, "Unknown account type: google.protobuf.BoolValue"},
      {PasswordUser("", "x", 0), "empty password"},
  };
  for (const auto& c : bad) {
    auto a = GetTypedAccount(c.user);
    ASSERT_FALSE(a) << c.error;
    EXPECT_EQ(a.error().Message(), c.error);
  }
  // A missing account fails with Warning severity.
  EXPECT_EQ(GetTypedAccount(pb::User()).error().severity(), Severity::Warning);
  // An unknown type name with no payload also fails; only the failure is checked, not its message.
  EXPECT_FALSE(GetTypedAccount(no_type));
}

// The spec's destination is always TCP to the endpoint's address and port. The user stays null
// when the endpoint has none.
TEST(UserTest, ServerSpecFromSchema) {
  RegisterTestAccounts();
  pb::ServerEndpoint e;
  e.mutable_address()->set_domain("proxy.example");
  e.set_port(8443);
  auto spec = NewServerSpecFromPB(e);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->destination, net::TCPDestination(net::DomainAddress("proxy.example"), Port(8443)));
  EXPECT_EQ(spec->user, nullptr);

  *e.mutable_user() = PasswordUser("pw", "u@x", 1);
  spec = NewServerSpecFromPB(e);
  ASSERT_TRUE(spec);
  ASSERT_NE(spec->user, nullptr);
  EXPECT_EQ(spec->user->email, "u@x");

  *e.mutable_user() = pb::User();
  spec = NewServerSpecFromPB(e);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().Message(), "Account is missing");
}

// Expected keys from Python: hashlib.md5(uuid.bytes + b"c48619fe-...").
TEST(IDTest, CommandKey) {
  // Each key's 16 bytes are printed as lower-case hex and compared with the expected text. The ID
  // also keeps the UUID's text and bytes.
  struct Case {
    std::string uuid;
    std::string key;
  };
  const Case cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b30811", "b50d916ac0cec067981af8e5f38a758f"},
      {"00000000-0000-0000-0000-000000000000", "5e20f3239545e3f48e0ff445aa7c4c3b"},
  };
  for (const auto& c : cases) {
    ID id = NewID(*uuid::ParseString(c.uuid));
    std::string hex;
    for (auto b : id.CmdKey()) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.key);
    EXPECT_EQ(id.String(), c.uuid);
    EXPECT_EQ(id.Bytes(), id.UUID().Bytes());
  }
  // IDs compare by their UUID, and "a" and "b" hash to different ones.
  EXPECT_TRUE(NewID(*uuid::ParseString("a")).Equals(NewID(*uuid::ParseString("a"))));
  EXPECT_FALSE(NewID(*uuid::ParseString("a")).Equals(NewID(*uuid::ParseString("b"))));
}

// What the processor offers, read independently of the start-up check.
bool CpuHasAESGCM() {
#if defined(__x86_64__)
  // On x86_64 the first line starting with "flags" decides, since rfind at position 0 is a prefix
  // test. A missing file or no flags line gives false. Elsewhere the library's own check is used,
  // so the test then only checks consistency.
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      return line.find(" aes") != std::string::npos && line.find(" pclmulqdq") != std::string::npos;
    }
  }
  return false;
#else
  return HasAESGCMHardwareSupport();
#endif
}

// A null config and AUTO both resolve to the processor-based choice. Every other value, UNKNOWN
// included, is returned unchanged.
TEST(SecurityTest, AutoFollowsTheProcessor) {
  const pb::SecurityType automatic = CpuHasAESGCM() ? pb::AES128_GCM : pb::CHACHA20_POLY1305;
  EXPECT_EQ(GetSecurityType(nullptr), automatic);
  for (pb::SecurityType t : {pb::UNKNOWN, pb::AUTO, pb::AES128_GCM, pb::CHACHA20_POLY1305, pb::NONE, pb::ZERO}) {
    pb::SecurityConfig c;
    c.set_type(t);
    EXPECT_EQ(GetSecurityType(&c), t == pb::AUTO ? automatic : t) << t;
  }
}

// The command decides the transfer type and network: TCP and Mux give a stream over TCP, and UDP
// gives packets over UDP. The header's address and port carry into its destination.
TEST(HeadersTest, RequestDestinationAndContext) {
  RequestHeader h;
  h.address = net::DomainAddress("example.com");
  h.port = Port(443);
  struct Case {
    RequestCommand command;
    TransferType transfer;
    net::Network network;
  };
  for (const Case& c : {Case{RequestCommand::TCP, TransferType::Stream, net::Network::TCP},
                        Case{RequestCommand::UDP, TransferType::Packet, net::Network::UDP},
                        Case{RequestCommand::Mux, TransferType::Stream, net::Network::TCP}}) {
    h.command = c.command;
    EXPECT_EQ(h.TransferType(), c.transfer);
    EXPECT_EQ(h.Destination(), (net::Destination{h.address, h.port, c.network}));
  }
  // Set and Clear touch only the given mask, so clearing 0x01 leaves 0x04 as the whole value.
  OptionBits bits;
  bits.Set(0x01);
  bits.Set(0x04);
  bits.Clear(0x01);
  EXPECT_FALSE(bits.Has(0x01));
  EXPECT_TRUE(bits.Has(0x04));
  EXPECT_EQ(bits.Value(), 0x04);

  // An empty context holds no header. The returned pointer compares equal to the one stored, so it
  // is the same shared object.
  Context ctx;
  EXPECT_EQ(RequestHeaderFromContext(ctx), nullptr);
  auto shared = std::make_shared<const RequestHeader>(h);
  EXPECT_EQ(RequestHeaderFromContext(ContextWithRequestHeader(ctx, shared)), shared);
}

// ---- the address codec ----

// Two layouts in use: type byte, address, port (1 IPv4, 3 domain, 4 IPv6);
// and port first (1 IPv4, 2 domain, 3 IPv6).
AddressSerializer PortLast() {
  // Type byte, then address, then a two-byte big-endian port.
  return NewAddressParser({AddressFamilyByte(0x01, AddressFamily::IPv4), AddressFamilyByte(0x04, AddressFamily::IPv6),
                           AddressFamilyByte(0x03, AddressFamily::Domain)});
}
// PortThenAddress moves the port ahead of the type byte and uses a different set of type values.
AddressSerializer PortFirst() {
  return NewAddressParser({AddressFamilyByte(0x01, AddressFamily::IPv4), AddressFamilyByte(0x02, AddressFamily::Domain),
                           AddressFamilyByte(0x03, AddressFamily::IPv6), PortThenAddress()});
}

// Reports a write failure through EXPECT but still returns whatever was written.
Bytes Encode(const AddressSerializer& s, const Address& a, Port p) {
  Bytes out;
  auto st = s.WriteAddressPort(out, a, p);
  EXPECT_TRUE(st) << st.error().String();
  return out;
}

// In the rows, 443 is 0x01 0xbb. A domain carries a one-byte length, 4 for "a.io". IPv6 is 16 raw
// bytes. The totals are 7, 8 and 19 bytes.
TEST(AddressCodecTest, Encodings) {
  const Address v6 = net::ParseAddress("2001:db8::1");
  struct Case {
    bool port_first;
    Address address;
    Bytes want;
  };
  const Case cases[] = {
      {false, Address::IPv4(1, 2, 3, 4), {0x01, 1, 2, 3, 4, 0x01, 0xbb}},
      {true, Address::IPv4(1, 2, 3, 4), {0x01, 0xbb, 0x01, 1, 2, 3, 4}},
      {false, net::DomainAddress("a.io"), {0x03, 4, 'a', '.', 'i', 'o', 0x01, 0xbb}},
      {true, net::DomainAddress("a.io"), {0x01, 0xbb, 0x02, 4, 'a', '.', 'i', 'o'}},
      {false, v6, {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}},
      {true, v6, {0x01, 0xbb, 0x03, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const AddressSerializer s = c.port_first ? PortFirst() : PortLast();
    EXPECT_EQ(Encode(s, c.address, Port(443)), c.want) << c.address.String();
    // The same writer into a std::string and into a buf::Buffer must give identical bytes.
    std::string text;
    ASSERT_TRUE(s.WriteAddressPort(text, c.address, Port(443)));
    EXPECT_EQ(text, std::string(c.want.begin(), c.want.end()));
    buf::Buffer b = buf::Buffer::New();
    ASSERT_TRUE(s.WriteAddressPort(b, c.address, Port(443)));
    EXPECT_EQ(b.String(), text);
    // A buffer without room for all of it gets nothing.
    b.Resize(0, buf::kSize - 3);
    std::int32_t before = b.Len();
    EXPECT_FALSE(s.WriteAddressPort(b, c.address, Port(443)));
    EXPECT_EQ(b.Len(), before);
  }
}

// Both layouts are checked with the zero and top IPv4 values, short and long IPv6, a mixed-case
// domain kept as it is, and a 255-byte domain that fills the length byte. Ports are 0, 80 and
// 65535.
TEST(AddressCodecTest, RoundTripsAndTruncation) {
  const std::string longest(255, 'x');
  const Address addresses[] = {Address::IPv4(0, 0, 0, 0), Address::IPv4(255, 1, 2, 3), net::ParseAddress("::1"),
                               net::ParseAddress("2001:db8::8:800:200c:417a"), net::DomainAddress("Example.COM"),
                               net::DomainAddress("a_b-c.d"), net::DomainAddress(longest)};
  for (bool port_first : {false, true}) {
    const AddressSerializer s = port_first ? PortFirst() : PortLast();
    for (const Address& a : addresses) {
      for (std::uint16_t port : {0, 80, 65535}) {
        Bytes enc = Encode(s, a, Port(port));
        // Trailing bytes belong to the payload and are left alone.
        Bytes with_payload = enc;
        with_payload.push_back(0xAA);
        auto r = s.ReadAddressPort(with_payload);
        ASSERT_TRUE(r) << a.String() << ": " << r.error().String();
        EXPECT_EQ(r->address, a);
        EXPECT_EQ(r->port, Port(port));
        EXPECT_EQ(r->consumed, enc.size());

        // Every proper prefix fails as EOF or UnexpectedEOF. Empty input is plain EOF, because
        // nothing at all was read.
        for (std::size_t n = 0; n < enc.size(); ++n) {
          auto t = s.ReadAddressPort(std::span(enc).first(n));
          ASSERT_FALSE(t) << a.String() << " cut at " << n;
          EXPECT_TRUE(errors::IsEOF(t.error()) || errors::IsUnexpectedEOF(t.error())) << t.error().String();
          if (n == 0) {
            EXPECT_TRUE(errors::IsEOF(t.error()));
          }
        }
      }
    }
  }
}

// Domain text on the wire goes through address parsing. IP text and bracketed IPv6 become IPs, and
// mapped forms fold to IPv4. Names that start with digits, or are all digits, stay domains. The
// last two bytes, 0 and 53, give port 53.
TEST(AddressCodecTest, ReadNormalisesAddresses) {
  const AddressSerializer s = PortLast();
  auto domain = [](std::string text) {
    Bytes b{0x03, static_cast<std::uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    b.push_back(53);
    return b;
  };
  struct Case {
    Bytes in;
    Address want;
  };
  Bytes mapped{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 53};
  const Case cases[] = {
      {mapped, Address::IPv4(10, 0, 0, 1)},
      {domain("1.2.3.4"), Address::IPv4(1, 2, 3, 4)},
      {domain("[::1]"), net::LocalHostIPv6()},
      {domain("[::ffff:1.2.3.4]"), Address::IPv4(1, 2, 3, 4)},
      {domain("1password.com"), net::DomainAddress("1password.com")},
      {domain("123"), net::DomainAddress("123")},
  };
  for (const auto& c : cases) {
    auto r = s.ReadAddressPort(c.in);
    ASSERT_TRUE(r) << c.want.String() << ": " << r.error().String();
    EXPECT_EQ(r->address, c.want);
    EXPECT_EQ(r->port, Port(53));
  }
}

// Domain validation rejects spaces, non-ASCII bytes, a slash, empty text, an unclosed bracket and
// a NUL. The message quotes the raw text, NUL included. Type 2 is valid in the port-first layout
// but not in this one.
TEST(AddressCodecTest, ReadRefusals) {
  const AddressSerializer s = PortLast();
  auto domain = [](std::string text) {
    Bytes b{0x03, static_cast<std::uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    b.push_back(80);
    return b;
  };
  struct Case {
    Bytes in;
    std::string error;
  };
  const Case cases[] = {
      {domain("a b.com"), "invalid domain name: a b.com"},
      {domain(" example.com"), "invalid domain name:  example.com"},
      {domain("\xc3\xa9t\xc3\xa9.fr"), "invalid domain name: \xc3\xa9t\xc3\xa9.fr"},
      {domain("a/b"), "invalid domain name: a/b"},
      {domain(""), "invalid domain name: "},
      {domain("[::1"), "invalid domain name: [::1"},
      {domain(std::string("1.2.3.4\0", 8)), std::string("invalid domain name: 1.2.3.4\0", 29)},
      {Bytes{0x02, 1, 2, 3, 4, 0, 80}, "unknown address type: 2"},
      {Bytes{0x00}, "unknown address type: 0"},
  };
  for (const auto& c : cases) {
    auto r = s.ReadAddressPort(c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Every byte without a table entry, including all from 16 up.
  for (int t = 0; t < 256; ++t) {
    if (t == 0x01 || t == 0x03 || t == 0x04) continue;
    Bytes in{static_cast<std::uint8_t>(t), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 80};
    auto r = s.ReadAddressPort(in);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().Message(), "unknown address type: " + std::to_string(t));
  }
}

// The type parser maps the raw byte before the table lookup: 0xF1 & 0x0F = 1 reads as IPv4, and
// 0xF2 becomes 2, which has no entry.
TEST(AddressCodecTest, TypeParserRunsBeforeTheTable) {
  // A layout that keeps flags in the high bits of the type byte.
  const AddressSerializer s = NewAddressParser(
      {AddressFamilyByte(0x01, AddressFamily::IPv4), WithAddressTypeParser([](std::uint8_t b) -> std::uint8_t {
         return b & 0x0F;
       })});
  auto r = s.ReadAddressPort(Bytes{0xF1, 9, 9, 9, 9, 0, 1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, Address::IPv4(9, 9, 9, 9));
  EXPECT_EQ(s.ReadAddressPort(Bytes{0xF2, 0, 0}).error().Message(), "unknown address type: 2");
  // Without the parser the raw byte is looked up.
  EXPECT_EQ(PortLast().ReadAddressPort(Bytes{0x11, 9, 9, 9, 9, 0, 1}).error().Message(),
            "unknown address type: 17");
}

// A 256-byte domain cannot fit the one-byte length, so it is refused with the output left as
// "keep".
TEST(AddressCodecTest, WriteRefusals) {
  const AddressSerializer s = PortLast();
  std::string out = "keep";
  auto st = s.WriteAddressPort(out, net::DomainAddress(std::string(256, 'x')), Port(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "over-long domain is not supported: " + std::string(256, 'x'));
  EXPECT_EQ(out, "keep");

  // A None address is refused too.
  st = s.WriteAddressPort(out, Address(), Port(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown address family255");

  // A family missing from the table is refused, again without writing.
  const AddressSerializer v4_only = NewAddressParser({AddressFamilyByte(0x01, AddressFamily::IPv4)});
  st = v4_only.WriteAddressPort(out, net::LocalHostIPv6(), Port(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown address family1");
  EXPECT_EQ(out, "keep");

  // EncodeAddressPort into a fixed array needs room for all 7 bytes of the IPv4 form. With exactly
  // 7 it returns the byte count.
  std::uint8_t small[6];
  EXPECT_FALSE(s.EncodeAddressPort(small, Address::IPv4(1, 2, 3, 4), Port(1)));
  std::uint8_t exact[7];
  EXPECT_EQ(s.EncodeAddressPort(exact, Address::IPv4(1, 2, 3, 4), Port(1)).value(), 7u);
}

// Hostile input of every shape: reading must return, never stop the process
// (run under the sanitizers, this also checks every access is in bounds).
TEST(AddressCodecTest, ArbitraryInputNeverCrashes) {
  // A fixed seed makes every run feed the same inputs.
  std::mt19937 rng(12345);
  const AddressSerializer serializers[] = {PortLast(), PortFirst()};
  int ok = 0;
  for (int i = 0; i < 20000; ++i) {
    // Inputs are from 0 to 39 random bytes long.
    Bytes in(rng() % 40);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    // Bias towards valid type bytes and short domains so deep paths run.
    if (!in.empty() && i % 2 == 0) in[i % 4 == 0 ? 0 : std::min<std::size_t>(2, in.size() - 1)] = rng() % 5;
    // Every third round sets byte 1 to at most 39, so domain lengths often fit inside the input.
    if (in.size() > 3 && i % 3 == 0) in[1] = static_cast<std::uint8_t>(rng() % 40);
    for (const auto& s : serializers) {
      auto r = s.ReadAddressPort(in);
      // Any success must stay within the input and yield a real address.
      if (r) {
        ++ok;
        EXPECT_LE(r->consumed, in.size());
        EXPECT_FALSE(r->address.IsNone());
      }
    }
  }
  // At least one success shows the bias reached the full read paths.
  EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace ze::protocol
