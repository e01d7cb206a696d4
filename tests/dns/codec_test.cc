/*
 * Tests the DNS wire codec. It covers parsing of captured messages, refusal of every truncated
 * prefix, survival of random byte mutations, handling of compression pointers and malformed names,
 * per-type checks on record data, and the Builder's compression, size limit and call order. Hex
 * turns hex text into the bytes that ParseMessage, ParseHeader, ParseFirstQuestion and ReadName
 * consume. Builder output is fed back into those parsers, so both directions are checked against
 * each other. RCodeOf and RCodeError are checked for carrying a response code through wrapped
 * errors.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/protocol/dns/message.h"

namespace ze::protocol::dns {
namespace {

// Reads two hex digits per byte. The i + 1 bound drops a trailing odd digit, so "c4d" yields only
// 0xc4.
std::vector<std::uint8_t> Hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Captured from dig 9.18 asking dnsmasq 2.89 on 127.0.0.1 (dig's queries
// carry an EDNS cookie; dnsmasq compresses owner names and CNAME targets
// but not MX, SRV or PTR targets).
struct Captured {
  const char* what;
  const char* hex;
};
const Captured kMessages[] = {
    {"query www A",
     "c4df0120000100000000000103777777076578616d706c650474657374000001000100002904d000000000000c000a0008fd075097f6e0292"
     "f"},
    {"answer www A",
     "c4df8580000100010000000103777777076578616d706c6504746573740000010001c00c00010001000000000004c000020a00002904d0000"
     "000000000"},
    {"answer www AAAA",
     "4c568580000100010000000103777777076578616d706c65047465737400001c0001c00c001c000100000000001020010db80000000000000"
     "0000000001000002904d0000000000000"},
    {"answer alias A via CNAME",
     "44598580000100020000000105616c696173076578616d706c6504746573740000010001c00c0005000100000000001203777777076578616"
     "d706c65047465737400c03000010001000000000004c000020a00002904d0000000000000"},
    {"answer MX",
     "949c85800001000100000001076578616d706c65047465737400000f0001c00c000f0001000000000015000a046d61696c076578616d706c65"
     "04746573740000002904d0000000000000"},
    {"answer SRV",
     "60e185800001000100000001045f736970045f756470076578616d706c6504746573740000210001c00c0021000100000000001800010002"
     "13c403736970076578616d706c6504746573740000002904d0000000000000"},
    {"answer TXT",
     "763b8580000100010000000103747874076578616d706c6504746573740000100001c00c0010000100000000001a0b68656c6c6f20776f72"
     "6c640d7365636f6e6420737472696e6700002904d0000000000000"},
    {"answer PTR",
     "805885800001000100000001023130013201300331393207696e2d61646472046172706100000c0001c00c000c0001000000000012037777"
     "77076578616d706c6504746573740000002904d0000000000000"},
};

TEST(DnsMessage, CapturedMessagesParse) {
  auto q = ParseMessage(Hex(kMessages[0].hex));
  ASSERT_TRUE(q) << q.error().String();
  // The header fields come straight from the captured query. Its EDNS data appears as an OPT
  // record whose owner is the root, shown as ".".
  EXPECT_EQ(q->header.id, 0xc4df);
  EXPECT_FALSE(q->header.response);
  EXPECT_TRUE(q->header.recursion_desired);
  EXPECT_TRUE(q->header.authentic_data);
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].name, "www.example.test.");
  EXPECT_EQ(q->questions[0].type, kTypeA);
  ASSERT_EQ(q->additionals.size(), 1u);
  EXPECT_EQ(q->additionals[0].type, kTypeOPT);
  EXPECT_EQ(q->additionals[0].name, ".");

  auto a = ParseMessage(Hex(kMessages[1].hex));
  ASSERT_TRUE(a) << a.error().String();
  EXPECT_TRUE(a->header.response);
  EXPECT_TRUE(a->header.authoritative);
  EXPECT_TRUE(a->header.recursion_available);
  EXPECT_EQ(a->header.rcode, kRCodeSuccess);
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answers[0].name, "www.example.test.");
  EXPECT_EQ(a->answers[0].data, (std::vector<std::uint8_t>{192, 0, 2, 10}));

  auto aaaa = ParseMessage(Hex(kMessages[2].hex));
  ASSERT_TRUE(aaaa);
  ASSERT_EQ(aaaa->answers.size(), 1u);
  EXPECT_EQ(aaaa->answers[0].type, kTypeAAAA);
  EXPECT_EQ(aaaa->answers[0].data.size(), 16u);

  // The A record's owner is a pointer into the CNAME record's data.
  auto alias = ParseMessage(Hex(kMessages[3].hex));
  ASSERT_TRUE(alias) << alias.error().String();
  ASSERT_EQ(alias->answers.size(), 2u);
  // The first answer is the CNAME, whose target lands in names. The second answer's owner must
  // resolve to that same target.
  EXPECT_EQ(alias->answers[0].names, (std::vector<std::string>{"www.example.test."}));
  EXPECT_EQ(alias->answers[1].name, "www.example.test.");

  struct Target {
    std::size_t index;
    std::uint16_t type;
    std::string name;
  } targets[] = {{4, kTypeMX, "mail.example.test."},
                 {5, kTypeSRV, "sip.example.test."},
                 {7, kTypePTR, "www.example.test."}};
  // MX, SRV and PTR carry their target name inside the record data, after any fixed fields, and
  // the parser must still expose it through names.
  for (const auto& t : targets) {
    auto m = ParseMessage(Hex(kMessages[t.index].hex));
    ASSERT_TRUE(m) << kMessages[t.index].what << ": " << m.error().String();
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].type, t.type);
    EXPECT_EQ(m->answers[0].names, (std::vector<std::string>{t.name})) << kMessages[t.index].what;
  }
}

// Every prefix of a message is refused cleanly (the header counts records
// that are no longer there); the first question parses as soon as its
// bytes are all present.
TEST(DnsMessage, EveryTruncationFails) {
  for (const auto& c : kMessages) {
    SCOPED_TRACE(c.what);
    const auto full = Hex(c.hex);
    ASSERT_TRUE(ParseMessage(full));
    auto first = ParseFirstQuestion(full);
    ASSERT_TRUE(first);
    const std::size_t question_end = kHeaderSize + first->name.size() + 1 + 4;
    // n stops below the full size, so every cut lacks at least one byte. ParseMessage must fail on
    // each, while ParseHeader and ParseFirstQuestion succeed once their own bytes are present.
    for (std::size_t n = 0; n < full.size(); ++n) {
      std::span<const std::uint8_t> cut(full.data(), n);
      auto m = ParseMessage(cut);
      EXPECT_FALSE(m) << "prefix of " << n << " bytes parsed";
      EXPECT_EQ(static_cast<bool>(ParseHeader(cut)), n >= kHeaderSize);
      EXPECT_EQ(static_cast<bool>(ParseFirstQuestion(cut)), n >= question_end) << n;
    }
  }
}

// Bytes flipped at random never crash the parser, whatever it concludes.
TEST(DnsMessage, MutatedMessagesNeverCrash) {
  // A fixed seed makes every run mutate the same bytes, so a crash reproduces.
  std::mt19937 rng(7);
  for (const auto& c : kMessages) {
    const auto full = Hex(c.hex);
    for (int i = 0; i < 3000; ++i) {
      auto m = full;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // Each round replaces 1 to 4 randomly chosen bytes with random values. Results are discarded
      // because only the absence of a crash is checked.
      for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      (void)ParseMessage(m);
      (void)ParseFirstQuestion(m);
    }
  }
}

TEST(DnsMessage, CompressionLoopsAndBadPointersAreRefused) {
  // Twelve header bytes with id 0x1234 and one question. A name appended here starts at offset 12,
  // so the pointer 0xC0 0x0C aims at its own first byte.
  const std::vector<std::uint8_t> header = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> name;  // at offset 12
    const char* error;               // part of the message
  } cases[] = {
      {"pointer to itself", {0xC0, 0x0C}, "too many compression pointers"},
      {"two pointers to each other", {0xC0, 0x0E, 0xC0, 0x0C}, "too many compression pointers"},
      {"label then pointer back to it", {0x01, 'a', 0xC0, 0x0C}, ""},
      {"pointer past the end", {0xC0, 0xFF}, "past the end"},
      {"pointer cut short", {0xC0}, "cut short"},
      {"label past the end", {0x05, 'a', 'b'}, "past the end"},
      {"no terminating root", {0x01, 'a'}, "past the end"},
      {"reserved label type 01", {0x40, 0x00}, "reserved label type"},
      {"reserved label type 10", {0x80, 0x00}, "reserved label type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto msg = header;
    msg.insert(msg.end(), c.name.begin(), c.name.end());
    auto r = ReadName(msg, kHeaderSize);
    ASSERT_FALSE(r);
    // Finding an empty expectation always succeeds, so the label-then-pointer case only requires
    // that reading fails.
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    // Type and class bytes are appended so that ParseFirstQuestion fails on the name itself, not
    // on missing question bytes.
    msg.insert(msg.end(), {0, 1, 0, 1});
    EXPECT_FALSE(ParseFirstQuestion(msg));
  }

  // A chain of pointers, each to the one before: sixteen are followed,
  // seventeen are refused.
  for (int chain : {16, 17}) {
    std::vector<std::uint8_t> msg = header;
    // "x." is spelt out at offset 12. Each following two-byte pointer aims at the one before it,
    // the first at the name, and reading starts from the last.
    msg.insert(msg.end(), {0x01, 'x', 0x00});
    std::size_t prev = kHeaderSize;
    for (int i = 0; i < chain; ++i) {
      const std::size_t at = msg.size();
      // The top two bits mark a pointer, and the 14-bit offset is split across both bytes. With
      // offsets below 256, the high part is 0.
      msg.push_back(static_cast<std::uint8_t>(0xC0 | prev >> 8));
      msg.push_back(static_cast<std::uint8_t>(prev));
      prev = at;
    }
    auto r = ReadName(msg, prev);
    EXPECT_EQ(static_cast<bool>(r), chain <= kMaxPointers) << chain;
    if (r) {
      EXPECT_EQ(r->name, "x.");
    }
  }

  // A name longer than 255 bytes, even one spelt out without pointers.
  std::vector<std::uint8_t> msg = header;
  // Five labels of 63 bytes take 5 × 64 + 1 = 321 wire bytes, over the 255 limit with no pointer
  // involved.
  for (int i = 0; i < 5; ++i) {
    msg.push_back(63);
    msg.insert(msg.end(), 63, 'a');
  }
  msg.push_back(0);
  auto r = ReadName(msg, kHeaderSize);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("longer than 255"), std::string::npos);
}

TEST(DnsMessage, RecordDataMustMatchItsType) {
  // Header, question "a." A IN, then one answer whose data varies.
  auto with_answer = [](std::uint16_t type, std::vector<std::uint8_t> data) {
    // Header id 1 with response flags, one question and one answer, then the question "a." at
    // offset 12 with type A and class IN.
    std::vector<std::uint8_t> m = {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
    // The answer's owner is a pointer to the question name, followed by the type, class IN, a TTL
    // of 60 and the data length taken from data.size().
    m.insert(m.end(), {0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0,
                       0, 60, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())});
    m.insert(m.end(), data.begin(), data.end());
    return m;
  };
  struct Case {
    const char* what;
    std::uint16_t type;
    std::vector<std::uint8_t> data;
    bool ok;
  } cases[] = {
      {"A of 4 bytes", kTypeA, {1, 2, 3, 4}, true},
      {"A of 5 bytes", kTypeA, {1, 2, 3, 4, 5}, false},
      {"AAAA of 4 bytes", kTypeAAAA, {1, 2, 3, 4}, false},
      {"CNAME pointing back", kTypeCNAME, {0xC0, 0x0C}, true},
      {"CNAME with bytes after the name", kTypeCNAME, {0xC0, 0x0C, 7}, false},
      {"CNAME whose name runs past its data", kTypeCNAME, {1, 'b'}, false},
      {"MX without a name", kTypeMX, {0, 10}, false},
      {"TXT string longer than the data", kTypeTXT, {5, 'a'}, false},
      {"TXT of two strings", kTypeTXT, {1, 'a', 2, 'b', 'c'}, true},
      {"SOA without its numbers", kTypeSOA, {0, 0}, false},
      {"unknown type, any data", 99, {9, 9, 9}, true},
  };
  // A and AAAA need exactly 4 and 16 bytes, and a name inside the data must end exactly at the
  // data's end. MX needs a name after its 2-byte preference, TXT strings must fit within their
  // length bytes, and an unknown type's data is accepted unchecked.
  for (const auto& c : cases) {
    auto m = ParseMessage(with_answer(c.type, c.data));
    EXPECT_EQ(static_cast<bool>(m), c.ok) << c.what << ": " << (m ? "" : m.error().String());
  }
}

TEST(DnsMessage, BuilderCompressesAndRoundTrips) {
  Header h;
  h.id = 0xBEEF;
  h.response = true;
  h.authoritative = true;
  h.recursion_desired = true;
  h.recursion_available = true;
  h.rcode = kRCodeNameError;
  Builder b(h);
  ASSERT_TRUE(b.AddQuestion({"www.Example.test.", kTypeA, kClassINET}));
  const std::uint8_t ip1[4] = {192, 0, 2, 1};
  const std::uint8_t ip2[4] = {192, 0, 2, 2};
  ASSERT_TRUE(b.AddA(Section::kAnswer, "www.Example.test.", 300, ip1));
  ASSERT_TRUE(b.AddA(Section::kAnswer, "mail.Example.test.", 300, ip2));
  const std::uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_TRUE(b.AddAAAA(Section::kAdditional, "www.Example.test.", 5, ip6));
  auto bytes = b.Finish();
  ASSERT_TRUE(bytes);
  // The question name is spelt out once (18 bytes); the first answer is a
  // bare pointer, the second one label and a pointer.
  EXPECT_EQ(bytes->size(), 12u + 18 + 4 + (2 + 10 + 4) + (7 + 10 + 4) + (2 + 10 + 16));
  // A builder finishes once; a second Finish is refused.
  EXPECT_FALSE(b.Finish());

  auto m = ParseMessage(*bytes);
  ASSERT_TRUE(m) << m.error().String();
  EXPECT_EQ(m->header.id, 0xBEEF);
  EXPECT_EQ(m->header.Flags(), h.Flags());
  EXPECT_EQ(m->header.rcode, kRCodeNameError);
  ASSERT_EQ(m->answers.size(), 2u);
  // Names keep the letter case they were added with.
  EXPECT_EQ(m->answers[1].name, "mail.Example.test.");
  EXPECT_EQ(m->answers[1].ttl, 300u);
  ASSERT_EQ(m->additionals.size(), 1u);
  EXPECT_EQ(m->additionals[0].data, std::vector<std::uint8_t>(ip6, ip6 + 16));
}

TEST(DnsMessage, NamesInTextForm) {
  // Escapes survive the trip through the wire form.
  for (const char* name : {".", "a.", "a\\.b.example.", "back\\\\slash.", "nul\\000byte.", "sp\\032ace."}) {
    Builder b(Header{});
    ASSERT_TRUE(b.AddQuestion({name, kTypeTXT, kClassINET})) << name;
    auto bytes = b.Finish();
    ASSERT_TRUE(bytes);
    auto q = ParseFirstQuestion(*bytes);
    ASSERT_TRUE(q) << name;
    EXPECT_EQ(q->name, name);
  }
  const std::string label63(63, 'x');
  const std::string label64(64, 'x');
  // Four labels of 62 bytes fill 253 wire bytes; with one more of 1 byte
  // the name reaches 255.
  const std::string l62(62, 'y');
  const std::string longest = l62 + "." + l62 + "." + l62 + "." + l62 + ".a.";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},           {"example.com", false}, {"a..b.", false}, {"..", false},
      {label63 + ".", true}, {label64 + ".", false}, {longest, true},  {"b" + longest, false},
      {"a\\.", false},
  };
  // Names must end with the root dot and have no empty label. A label may hold 63 bytes but not
  // 64, and the whole wire name at most 255, so prefixing "b" to longest fails. "a" followed by an
  // escaped dot fails because its only dot is escaped, leaving no root dot.
  for (const auto& c : cases) {
    Builder b(Header{});
    EXPECT_EQ(static_cast<bool>(b.AddQuestion({c.name, kTypeA, kClassINET})), c.ok) << c.name;
    // SplitName is held to the same rules as AddQuestion.
    EXPECT_EQ(static_cast<bool>(SplitName(c.name)), c.ok) << c.name;
  }
}

TEST(DnsMessage, BuilderLimitsAndOrder) {
  // The question takes 12 + 14 + 4 = 30 bytes. The A record's further 2 + 10 + 4 = 16 would bring
  // the message to 46, over the 40-byte limit.
  Builder small(Header{}, 40);
  ASSERT_TRUE(small.AddQuestion({"example.test.", kTypeA, kClassINET}));
  const std::uint8_t ip[4] = {1, 2, 3, 4};
  auto st = small.AddA(Section::kAnswer, "example.test.", 1, ip);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("larger than 40"), std::string::npos);
  // A failed builder never hands out a cut message.
  EXPECT_FALSE(small.Finish());

  Builder order(Header{});
  ASSERT_TRUE(order.AddA(Section::kAnswer, "a.", 1, ip));
  // Questions must come before any record, so once an answer is in, AddQuestion fails.
  EXPECT_FALSE(order.AddQuestion({"a.", kTypeA, kClassINET}));
}

TEST(DnsMessage, ResponseCodesTravelInErrorChains) {
  // An error with no response code in its chain gives 0.
  EXPECT_EQ(RCodeOf(errors::New("plain")), 0);
  // RCodeOf finds the code even two Base links down the chain.
  Error wrapped = errors::New("lookup failed").Base(errors::New("server said").Base(RCodeError(kRCodeNameError)));
  EXPECT_EQ(RCodeOf(wrapped), kRCodeNameError);
  EXPECT_EQ(RCodeOf(RCodeError(kRCodeRefused)), kRCodeRefused);
  // The error's text names the code in words.
  EXPECT_NE(RCodeError(kRCodeServerFailure).String().find("server failure"), std::string::npos);
}

}  // namespace
}  // namespace ze::protocol::dns
