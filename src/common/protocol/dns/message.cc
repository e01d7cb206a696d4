/*
 * Parses and builds DNS wire messages. Parsing starts with ParseHeader; a Cursor then walks the
 * questions and records from offset 12, checking each read against the bytes left. Names go
 * through ReadName, which follows compression pointers and turns labels into escaped dotted text,
 * and CheckData checks the data of known record types while collecting the names inside it.
 * Building goes the other way: SplitName unescapes text names into labels, and Builder writes them
 * with pointers to suffixes it wrote earlier, keeps sections in order and under a size limit, and
 * fills in the four counts in Finish.
 */
#include "common/protocol/dns/message.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace ze::protocol::dns {

namespace {

// Big-endian: bytes 0x12 0x34 give 0x1234. Callers have already checked that two bytes remain.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// A dot or backslash gets a backslash before it. Any byte outside 0x21..0x7E, space included,
// becomes a backslash and three decimal digits, so byte 9 becomes "\009". SplitName undoes this.
void AppendLabelText(std::string& out, std::span<const std::uint8_t> label) {
  for (std::uint8_t c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7E) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Walks a message section by section with every read checked.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> msg) : msg_(msg) {}

  // Written as size minus position so that a large n cannot overflow the sum.
  Status Need(std::size_t n, const char* what) const {
    if (msg_.size() - pos_ < n) return ze::Fail(errors::New("truncated ", what, " at offset ", pos_));
    return {};
  }

  Result<std::uint16_t> U16(const char* what) {
    if (auto st = Need(2, what); !st) return ze::Fail(std::move(st.error()));
    std::uint16_t v = Get16(msg_, pos_);
    pos_ += 2;
    return v;
  }

  Result<std::uint32_t> U32(const char* what) {
    if (auto st = Need(4, what); !st) return ze::Fail(std::move(st.error()));
    std::uint32_t v = Get32(msg_, pos_);
    pos_ += 4;
    return v;
  }

  // The cursor moves to where ReadName says the name ends in place. For a compressed name that is
  // just after its first pointer, not the end of the bytes it points to.
  Result<std::string> Name() {
    auto n = ReadName(msg_, pos_);
    if (!n) return ze::Fail(std::move(n.error()));
    pos_ = n->next;
    return std::move(n->name);
  }

  Result<Question> ReadQuestion() {
    Question q;
    auto name = Name();
    if (!name) return ze::Fail(std::move(name.error()));
    q.name = std::move(*name);
    auto type = U16("question type");
    if (!type) return ze::Fail(std::move(type.error()));
    auto klass = U16("question class");
    if (!klass) return ze::Fail(std::move(klass.error()));
    q.type = *type;
    q.klass = *klass;
    return q;
  }

  Result<Resource> ReadResource() {
    Resource r;
    auto name = Name();
    if (!name) return ze::Fail(std::move(name.error()));
    r.name = std::move(*name);
    auto type = U16("record type");
    if (!type) return ze::Fail(std::move(type.error()));
    auto klass = U16("record class");
    if (!klass) return ze::Fail(std::move(klass.error()));
    auto ttl = U32("record TTL");
    if (!ttl) return ze::Fail(std::move(ttl.error()));
    auto length = U16("record data length");
    if (!length) return ze::Fail(std::move(length.error()));
    r.type = *type;
    r.klass = *klass;
    r.ttl = *ttl;
    // The claimed length is checked against what is left before anything is copied, so a record
    // claiming 500 bytes with only 20 left fails here.
    if (auto st = Need(*length, "record data"); !st) return ze::Fail(std::move(st.error()));
    const std::size_t begin = pos_;
    const std::size_t end = pos_ + *length;
    r.data.assign(msg_.begin() + static_cast<std::ptrdiff_t>(begin), msg_.begin() + static_cast<std::ptrdiff_t>(end));
    // pos_ moves to the end of the data only after CheckData passes; a failure returns before the
    // cursor advances.
    if (auto st = CheckData(r, begin, end); !st) return ze::Fail(std::move(st.error()));
    pos_ = end;
    return r;
  }

  std::size_t pos() const { return pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }

 private:
  // A name inside record data must end inside that data.
  Result<std::size_t> DataName(Resource& r, std::size_t at, std::size_t end) {
    if (at >= end) return ze::Fail(errors::New("truncated name in ", TypeName(r.type), " record data"));
    auto n = ReadName(msg_, at);
    if (!n) return ze::Fail(std::move(n.error()));
    if (n->next > end) return ze::Fail(errors::New("name runs past the ", TypeName(r.type), " record data"));
    r.names.push_back(std::move(n->name));
    return n->next;
  }

  // Fails when bytes remain between the last name read and the end of the data.
  Status Exact(const Resource& r, std::size_t at, std::size_t end) const {
    if (at != end) return ze::Fail(errors::New("bytes left after the name in ", TypeName(r.type), " record data"));
    return {};
  }

  // Only types with a fixed form are checked; any other type, OPT and HTTPS included, passes as it
  // is. MX skips 2 bytes and SRV skips 6 before the name, so a length below 3 or 7 leaves no room
  // even for the root's single byte.
  Status CheckData(Resource& r, std::size_t begin, std::size_t end) {
    const std::size_t len = end - begin;
    switch (r.type) {
      case kTypeA:
        if (len != 4) return ze::Fail(errors::New("A record data of length ", len));
        return {};
      case kTypeAAAA:
        if (len != 16) return ze::Fail(errors::New("AAAA record data of length ", len));
        return {};
      case kTypeNS:
      case kTypeCNAME:
      case kTypePTR: {
        auto next = DataName(r, begin, end);
        if (!next) return ze::Fail(std::move(next.error()));
        return Exact(r, *next, end);
      }
      case kTypeMX: {
        if (len < 3) return ze::Fail(errors::New("MX record data of length ", len));
        auto next = DataName(r, begin + 2, end);
        if (!next) return ze::Fail(std::move(next.error()));
        return Exact(r, *next, end);
      }
      case kTypeSRV: {
        if (len < 7) return ze::Fail(errors::New("SRV record data of length ", len));
        auto next = DataName(r, begin + 6, end);
        if (!next) return ze::Fail(std::move(next.error()));
        return Exact(r, *next, end);
      }
      case kTypeSOA: {
        auto mname = DataName(r, begin, end);
        if (!mname) return ze::Fail(std::move(mname.error()));
        auto rname = DataName(r, *mname, end);
        if (!rname) return ze::Fail(std::move(rname.error()));
        // Exactly 20 bytes must follow the two names. For example, names taking 30 bytes of
        // 50-byte data pass, and 31 bytes fail.
        if (end - *rname != 20) return ze::Fail(errors::New("SOA record data of wrong length ", len));
        return {};
      }
      case kTypeTXT: {
        // One or more character strings, each its length byte and bytes.
        if (len == 0) return ze::Fail(errors::New("TXT record without text"));
        std::size_t at = begin;
        while (at < end) {
          // For example, data 03 'a' 'b' 'c' 00 holds two strings, "abc" and an empty one, and
          // `at` lands exactly on `end`. A length byte of 5 with only 3 bytes after it fails. end
          // - at - 1 cannot underflow because at < end.
          std::size_t n = msg_[at];
          if (end - at - 1 < n) return ze::Fail(errors::New("TXT string runs past the record data"));
          at += 1 + n;
        }
        return {};
      }
      default:
        return {};
    }
  }

  std::span<const std::uint8_t> msg_;
  std::size_t pos_ = 0;
};

}  // namespace

// Packs the fields into the header's second 16-bit word: response bit 15, opcode bits 11-14, then
// bits 10, 9, 8, 7, 5 and 4 for the flags in field order, and rcode in bits 0-3. Bit 6 stays zero.
// Opcode and rcode are masked to 4 bits, so an rcode of 17 is written as 1.
std::uint16_t Header::Flags() const {
  std::uint16_t f = 0;
  if (response) f |= 1u << 15;
  f |= static_cast<std::uint16_t>((opcode & 0x0F) << 11);
  if (authoritative) f |= 1u << 10;
  if (truncated) f |= 1u << 9;
  if (recursion_desired) f |= 1u << 8;
  if (recursion_available) f |= 1u << 7;
  if (authentic_data) f |= 1u << 5;
  if (checking_disabled) f |= 1u << 4;
  f |= rcode & 0x0F;
  return f;
}

// The inverse of Flags. Bit 6 is dropped.
void Header::SetFlags(std::uint16_t f) {
  response = (f >> 15) & 1;
  opcode = static_cast<std::uint8_t>((f >> 11) & 0x0F);
  authoritative = (f >> 10) & 1;
  truncated = (f >> 9) & 1;
  recursion_desired = (f >> 8) & 1;
  recursion_available = (f >> 7) & 1;
  authentic_data = (f >> 5) & 1;
  checking_disabled = (f >> 4) & 1;
  rcode = static_cast<std::uint8_t>(f & 0x0F);
}

// The counts are not checked against the size here; the section readers fail when a count claims
// more than the bytes hold.
Result<Header> ParseHeader(std::span<const std::uint8_t> msg) {
  if (msg.size() < kHeaderSize) return ze::Fail(errors::New("message of ", msg.size(), " bytes is shorter than its header"));
  Header h;
  h.id = Get16(msg, 0);
  h.SetFlags(Get16(msg, 2));
  h.questions = Get16(msg, 4);
  h.answers = Get16(msg, 6);
  h.authorities = Get16(msg, 8);
  h.additionals = Get16(msg, 10);
  return h;
}

// Steps through the name one piece at a time: a label adds its escaped text and a dot, a pointer
// jumps to its 14-bit target, and a zero byte ends the name. out.next is fixed at the first
// pointer, so later jumps leave it alone.
Result<NameAt> ReadName(std::span<const std::uint8_t> msg, std::size_t offset) {
  NameAt out;
  std::size_t pos = offset;
  bool jumped = false;
  int pointers = 0;
  std::size_t wire = 0;
  for (;;) {
    // A message that ends before the terminating zero byte, directly or after a jump, fails here.
    if (pos >= msg.size()) return ze::Fail(errors::New("name runs past the end of the message at offset ", pos));
    const std::uint8_t c = msg[pos];
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          if (!jumped) out.next = pos + 1;
          if (out.name.empty()) out.name = ".";
          return out;
        }
        const std::size_t len = c;
        if (msg.size() - pos - 1 < len) {
          return ze::Fail(errors::New("label runs past the end of the message at offset ", pos));
        }
        // wire counts every label's length octet and bytes, including labels reached through
        // pointers. For example, www, example and com give 4+8+4 = 16, and the root byte makes 17.
        wire += 1 + len;
        // The final root octet still has to fit.
        if (wire + 1 > kMaxNameWireLength) return ze::Fail(errors::New("name longer than 255 bytes"));
        AppendLabelText(out.name, msg.subspan(pos + 1, len));
        out.name.push_back('.');
        pos += 1 + len;
        break;
      }
      case 0xC0: {
        if (msg.size() - pos < 2) return ze::Fail(errors::New("compression pointer cut short at offset ", pos));
        // Example: bytes 0xC0 0x0C point to offset 12, just after the header.
        const std::size_t target = static_cast<std::size_t>(c & 0x3F) << 8 | msg[pos + 1];
        if (!jumped) out.next = pos + 2;
        jumped = true;
        // Counting pointers bounds the walk: a pointer to itself fails on its 17th jump instead of
        // looping forever.
        if (++pointers > kMaxPointers) return ze::Fail(errors::New("too many compression pointers in name"));
        if (target >= msg.size()) return ze::Fail(errors::New("compression pointer ", target, " past the end of the message"));
        pos = target;
        break;
      }
      default:
        // Label prefixes 0x40 and 0x80 land here.
        return ze::Fail(errors::New("reserved label type 0x", fmt::format("{:02x}", c & 0xC0), " at offset ", pos));
    }
  }
}

// Only the header and the first question are read, so a message damaged after its first question
// still yields that question.
Result<Question> ParseFirstQuestion(std::span<const std::uint8_t> msg) {
  auto h = ParseHeader(msg);
  if (!h) return ze::Fail(std::move(h.error()));
  if (h->questions == 0) return ze::Fail(errors::New("message holds no question"));
  Cursor c(msg);
  c.Seek(kHeaderSize);
  return c.ReadQuestion();
}

Result<Message> ParseMessage(std::span<const std::uint8_t> msg) {
  auto h = ParseHeader(msg);
  if (!h) return ze::Fail(std::move(h.error()));
  Message m;
  m.header = *h;
  Cursor c(msg);
  c.Seek(kHeaderSize);
  for (std::uint16_t i = 0; i < h->questions; ++i) {
    auto q = c.ReadQuestion();
    // The error is wrapped with the question's position, counted from 1, e.g. "question 2".
    if (!q) return ze::Fail(errors::New("question ", i + 1).Base(std::move(q.error())));
    m.questions.push_back(std::move(*q));
  }
  // The sections share one cursor, so they must be read in wire order: answers, then authorities,
  // then additionals.
  struct {
    std::uint16_t count;
    std::vector<Resource>* out;
    const char* what;
  } sections[] = {{h->answers, &m.answers, "answer "},
                  {h->authorities, &m.authorities, "authority "},
                  {h->additionals, &m.additionals, "additional "}};
  for (auto& s : sections) {
    for (std::uint16_t i = 0; i < s.count; ++i) {
      auto r = c.ReadResource();
      if (!r) return ze::Fail(errors::New(s.what, i + 1).Base(std::move(r.error())));
      s.out->push_back(std::move(*r));
    }
  }
  return m;
}

Result<std::vector<std::string>> SplitName(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name.back() != '.') return ze::Fail(errors::New("name \"", name, "\" does not end with a dot"));
  if (name == ".") return labels;
  std::string label;
  std::size_t wire = 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    if (ch == '\\') {
      if (i + 1 >= name.size()) return ze::Fail(errors::New("name \"", name, "\" ends inside an escape"));
      // A "\DDD" escape needs three digits after the backslash, so "a\046b." gives the single
      // label "a.b". Any other escaped character is taken literally, so "\." is a dot inside a
      // label.
      if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 2])) && std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return ze::Fail(errors::New("name \"", name, "\" has an escape above 255"));
        label.push_back(static_cast<char>(v));
        i += 3;
      } else {
        label.push_back(name[i + 1]);
        i += 1;
      }
    } else if (ch == '.') {
      // Two dots in a row, or a leading dot in any name other than ".", fail here.
      if (label.empty()) return ze::Fail(errors::New("name \"", name, "\" has an empty label"));
      if (label.size() > kMaxLabelLength) return ze::Fail(errors::New("label longer than 63 bytes in \"", name, "\""));
      wire += 1 + label.size();
      labels.push_back(std::move(label));
      label.clear();
      continue;
    } else {
      label.push_back(ch);
    }
  }
  // What follows the last unescaped dot: "a\\." leaves "a." here.
  if (!label.empty()) return ze::Fail(errors::New("name \"", name, "\" does not end with a dot"));
  if (wire > kMaxNameWireLength) return ze::Fail(errors::New("name longer than 255 bytes"));
  return labels;
}

// The limit is capped at 65535. A limit below 12 leaves the builder failed from the start, so
// every Add and Finish fails. The count bytes 4..11 stay zero, as resize fills them, until Finish
// writes them.
Builder::Builder(Header header, std::size_t limit) : limit_(std::min<std::size_t>(limit, 65535)) {
  out_.reserve(512);
  out_.resize(kHeaderSize);
  const std::uint16_t flags = header.Flags();
  out_[0] = static_cast<std::uint8_t>(header.id >> 8);
  out_[1] = static_cast<std::uint8_t>(header.id);
  out_[2] = static_cast<std::uint8_t>(flags >> 8);
  out_[3] = static_cast<std::uint8_t>(flags);
  if (limit_ < kHeaderSize) failed_ = true;
}

Status Builder::Fail(Error e) {
  failed_ = true;
  return ze::Fail(std::move(e));
}

Status Builder::Append(std::span<const std::uint8_t> bytes) {
  // The size is checked before anything is inserted, so out_ never grows past limit_.
  if (out_.size() + bytes.size() > limit_) {
    return Fail(errors::New("message larger than ", limit_, " bytes"));
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return {};
}

Status Builder::Append16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return Append(b);
}

Status Builder::Append32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return Append(b);
}

// A section may repeat but never come before one already entered, so adding an answer after an
// additional fails. The count check for the section being entered keeps the counter from wrapping
// past 65535.
Status Builder::Enter(Section section) {
  if (failed_) return ze::Fail(errors::New("message builder already failed"));
  if (section < section_) return Fail(errors::New("section added out of order"));
  section_ = section;
  if (counts_[static_cast<int>(section)] == 0xFFFF) return Fail(errors::New("too many entries in one section"));
  return {};
}

Status Builder::WriteName(std::string_view name) {
  auto labels = SplitName(name);
  if (!labels) return Fail(std::move(labels.error()));
  // Suffix i is the name from label i on; the longest one already written
  // becomes a pointer.
  std::vector<std::string> suffix_keys(labels->size());
  {
    std::string key;
    for (std::size_t i = labels->size(); i-- > 0;) {
      key = (*labels)[i] + "." + key;
      suffix_keys[i] = key;
    }
  }
  for (std::size_t i = 0; i < labels->size(); ++i) {
    if (auto it = suffixes_.find(suffix_keys[i]); it != suffixes_.end()) {
      // A pointer is 0xC000 plus the offset, so offset 12 gives 0xC00C. A pointer ends the name,
      // so no root byte follows it.
      return Append16(static_cast<std::uint16_t>(0xC000 | it->second));
    }
    // The offset is taken before the length byte is written, so a later pointer lands on the
    // label's length octet.
    const std::size_t at = out_.size();
    const std::string& label = (*labels)[i];
    const std::uint8_t len = static_cast<std::uint8_t>(label.size());
    // A failed Append can leave earlier labels of this name written, but the builder is already
    // failed, so Finish never returns them.
    if (auto st = Append({&len, 1}); !st) return st;
    if (auto st = Append({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}); !st) return st;
    // Only the first 14 bits of an offset fit in a pointer.
    if (at < 0x4000) suffixes_.emplace(suffix_keys[i], static_cast<std::uint16_t>(at));
  }
  const std::uint8_t root = 0;
  return Append({&root, 1});
}

Status Builder::AddQuestion(const Question& q) {
  if (auto st = Enter(Section::kQuestion); !st) return st;
  if (auto st = WriteName(q.name); !st) return st;
  if (auto st = Append16(q.type); !st) return st;
  if (auto st = Append16(q.klass); !st) return st;
  ++counts_[0];
  return {};
}

// Fields go out in wire order: name, type, class, TTL, 16-bit data length, then the data.
Status Builder::AddResource(Section section, const Resource& r) {
  if (section == Section::kQuestion) return Fail(errors::New("a record cannot go into the question section"));
  if (auto st = Enter(section); !st) return st;
  if (r.data.size() > 0xFFFF) return Fail(errors::New("record data longer than 65535 bytes"));
  if (auto st = WriteName(r.name); !st) return st;
  if (auto st = Append16(r.type); !st) return st;
  if (auto st = Append16(r.klass); !st) return st;
  if (auto st = Append32(r.ttl); !st) return st;
  if (auto st = Append16(static_cast<std::uint16_t>(r.data.size())); !st) return st;
  if (auto st = Append(r.data); !st) return st;
  ++counts_[static_cast<int>(section)];
  return {};
}

// The class keeps Resource's default, kClassINET.
Status Builder::AddA(Section section, std::string_view name, std::uint32_t ttl, std::span<const std::uint8_t, 4> ip) {
  Resource r;
  r.name = std::string(name);
  r.type = kTypeA;
  r.ttl = ttl;
  r.data.assign(ip.begin(), ip.end());
  return AddResource(section, r);
}

Status Builder::AddAAAA(Section section, std::string_view name, std::uint32_t ttl,
                        std::span<const std::uint8_t, 16> ip) {
  Resource r;
  r.name = std::string(name);
  r.type = kTypeAAAA;
  r.ttl = ttl;
  r.data.assign(ip.begin(), ip.end());
  return AddResource(section, r);
}

// Writes the counts big-endian into bytes 4..11 in section order. Any counts in the Header given
// to the constructor are ignored.
Result<std::vector<std::uint8_t>> Builder::Finish() {
  if (failed_) return ze::Fail(errors::New("message builder already failed"));
  for (int i = 0; i < 4; ++i) {
    out_[4 + 2 * i] = static_cast<std::uint8_t>(counts_[i] >> 8);
    out_[5 + 2 * i] = static_cast<std::uint8_t>(counts_[i]);
  }
  // out_ is moved out, so marking the builder failed makes a second Finish report an error instead
  // of returning an empty vector.
  failed_ = true;  // one message per builder
  return std::move(out_);
}

namespace {

class RCodeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dns rcode"; }
  // Codes 1 to 5 get names; any other code shows its number.
  std::string message(int rc) const override {
    switch (rc) {
      case kRCodeFormatError:
        return "dns: format error";
      case kRCodeServerFailure:
        return "dns: server failure";
      case kRCodeNameError:
        return "dns: name error";
      case kRCodeNotImplemented:
        return "dns: not implemented";
      case kRCodeRefused:
        return "dns: refused";
      default:
        return "dns: response code " + std::to_string(rc);
    }
  }
};

const RCodeCategory& RCodes() {
  // Never destroyed, like the stream errors' category: worker loops may
  // still form errors while static objects are torn down at exit.
  static const RCodeCategory* c = new RCodeCategory;
  return *c;
}

}  // namespace

// Only the low 4 bits are kept, so 19 becomes 3, the name error.
Error RCodeError(std::uint8_t rcode) { return Error::FromCode(std::error_code(rcode & 0x0F, RCodes())); }

// Walks the chain through inner() and returns the value of the first error in the rcode category.
// An error made by RCodeError(0) returns 0, the same as no code.
std::uint8_t RCodeOf(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->inner()) {
    if (p->code().category() == RCodes()) return static_cast<std::uint8_t>(p->code().value());
  }
  return 0;
}

// Unknown types come back as their decimal number, e.g. 257 gives "257".
std::string TypeName(std::uint16_t type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeNS:
      return "NS";
    case kTypeCNAME:
      return "CNAME";
    case kTypeSOA:
      return "SOA";
    case kTypePTR:
      return "PTR";
    case kTypeMX:
      return "MX";
    case kTypeTXT:
      return "TXT";
    case kTypeAAAA:
      return "AAAA";
    case kTypeSRV:
      return "SRV";
    case kTypeOPT:
      return "OPT";
    case kTypeHTTPS:
      return "HTTPS";
    default:
      return std::to_string(type);
  }
}

}  // namespace ze::protocol::dns
