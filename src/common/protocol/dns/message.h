// DNS messages (RFC 1035): parsing with every length checked and name
// compression followed only a bounded number of times, and building with
// name compression under a size limit. Names are text with a final dot
// ("example.com.", "." for the root); label bytes that would be ambiguous in
// that form ('.', '\\', anything outside printable ASCII) are escaped as
// "\." , "\\" and "\DDD".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/errors.h"

namespace ze::protocol::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeHTTPS = 65;

inline constexpr std::uint16_t kClassINET = 1;

inline constexpr std::uint8_t kRCodeSuccess = 0;
inline constexpr std::uint8_t kRCodeFormatError = 1;
inline constexpr std::uint8_t kRCodeServerFailure = 2;
inline constexpr std::uint8_t kRCodeNameError = 3;
inline constexpr std::uint8_t kRCodeNotImplemented = 4;
inline constexpr std::uint8_t kRCodeRefused = 5;

inline constexpr std::size_t kHeaderSize = 12;
// Wire length of a name, length octets included (RFC 1035 2.3.4).
inline constexpr std::size_t kMaxNameWireLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;
// Compression pointers followed while reading one name. Real encoders
// never chain more than a few; a loop hits this bound at once.
inline constexpr int kMaxPointers = 16;

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool authentic_data = false;
  bool checking_disabled = false;
  std::uint8_t rcode = 0;  // 4 bits

  // Filled by parsing; the builder counts what it adds.
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;

  std::uint16_t Flags() const;
  void SetFlags(std::uint16_t flags);
};

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassINET;
};

struct Resource {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassINET;
  std::uint32_t ttl = 0;
  // The record data as it stands in the message (compressed names inside
  // it still point into the message).
  std::vector<std::uint8_t> data;
  // The domain names the data holds, decompressed, in order: the target of
  // NS, CNAME and PTR, the exchange of MX, the target of SRV, the two names
  // of SOA.
  std::vector<std::string> names;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Resource> answers;
  std::vector<Resource> authorities;
  std::vector<Resource> additionals;
};

// The 12-byte header; the counts are taken as written.
Result<Header> ParseHeader(std::span<const std::uint8_t> msg);
// The header and the first question; fails when there is none.
Result<Question> ParseFirstQuestion(std::span<const std::uint8_t> msg);
// The whole message: every section the header counts, each record's data
// checked against its type where the type fixes its form. Bytes after the
// last record are ignored, as resolvers do.
Result<Message> ParseMessage(std::span<const std::uint8_t> msg);

// The name starting at `offset`, and the offset just after it in place
// (after the first pointer when it is compressed).
struct NameAt {
  std::string name;
  std::size_t next = 0;
};
Result<NameAt> ReadName(std::span<const std::uint8_t> msg, std::size_t offset);

// The labels of a name in text form, unescaped; the root has none. Fails on
// an empty label, a label above 63 bytes, a name above 255 wire bytes or a
// name without its final dot.
Result<std::vector<std::string>> SplitName(std::string_view name);

enum class Section : std::uint8_t { kQuestion = 0, kAnswer = 1, kAuthority = 2, kAdditional = 3 };

// Builds one message section by section, compressing names against those
// written before. Any failure leaves the builder unusable; what it would
// have built is lost, never cut short.
class Builder {
 public:
  explicit Builder(Header header, std::size_t limit = 8192);

  Status AddQuestion(const Question& q);
  // The data goes in as it is; names inside it are not compressed.
  Status AddResource(Section section, const Resource& r);
  Status AddA(Section section, std::string_view name, std::uint32_t ttl, std::span<const std::uint8_t, 4> ip);
  Status AddAAAA(Section section, std::string_view name, std::uint32_t ttl, std::span<const std::uint8_t, 16> ip);

  // The message with its counts filled in.
  Result<std::vector<std::uint8_t>> Finish();

 private:
  Status Enter(Section section);
  Status WriteName(std::string_view name);
  Status Append(std::span<const std::uint8_t> bytes);
  Status Append16(std::uint16_t v);
  Status Append32(std::uint32_t v);
  Status Fail(Error e);

  std::vector<std::uint8_t> out_;
  std::size_t limit_;
  Section section_ = Section::kQuestion;
  std::uint16_t counts_[4] = {0, 0, 0, 0};
  // Name suffix in text form -> its offset in the message.
  std::unordered_map<std::string, std::uint16_t> suffixes_;
  bool failed_ = false;
};

// A lookup failure that carries a DNS response code, for clients that
// learn one from a server; RCodeOf finds it anywhere in an error's chain
// (0 when there is none).
Error RCodeError(std::uint8_t rcode);
std::uint8_t RCodeOf(const Error& e);

// "A", "AAAA", "MX", ... or the number.
std::string TypeName(std::uint16_t type);

}  // namespace ze::protocol::dns
