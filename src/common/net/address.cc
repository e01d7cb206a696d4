/*
 * Holds network addresses as IPv4, IPv6 or domain values and turns them into text, hashes and
 * comparisons. It also parses address text and raw IP bytes, port numbers and port lists, and
 * names networks. An Address stores IPs in a 16-byte array and domains in a shared string, with
 * family_ choosing which is valid; asking for the other form ends the process through Fatal.
 * ParseAddress tries an IPv4 literal, then IPv6, and otherwise keeps the text as a domain.
 * IPAddress folds IPv4-mapped IPv6 bytes to IPv4 so that both forms compare equal.
 */
#include "common/net/address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/network.h"
#include "common/net/port.h"
#include "common/text/text.h"
#include "zirn/common/net/network.pb.h"
#include "zirn/common/net/port.pb.h"

namespace ze::net {

Address Address::IPv4(std::span<const std::uint8_t, 4> ip) {
  Address a;
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.family_ = AddressFamily::IPv4;
  return a;
}

Address Address::IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t ip[4] = {a, b, c, d};
  return IPv4(std::span<const std::uint8_t, 4>(ip));
}

Address Address::IPv6(std::span<const std::uint8_t, 16> ip) {
  Address a;
  std::memcpy(a.ip_.data(), ip.data(), 16);
  a.family_ = AddressFamily::IPv6;
  return a;
}

Address Address::Domain(std::string_view name) {
  Address a;
  // The name is held in a shared string, so copies of an Address share it, and operator== can
  // match on the pointer before comparing text.
  a.domain_ = std::make_shared<const std::string>(name);
  a.family_ = AddressFamily::Domain;
  return a;
}

// A domain or empty address has no IP, and Fatal ends the process instead of returning.
std::span<const std::uint8_t> Address::IP() const {
  switch (family_) {
    case AddressFamily::IPv4:
      return {ip_.data(), 4};
    case AddressFamily::IPv6:
      return {ip_.data(), 16};
    case AddressFamily::Domain:
      Fatal("Calling IP() on a DomainAddress.");
    default:
      Fatal("Calling IP() on an empty Address.");
  }
}

const std::string& Address::Domain() const {
  switch (family_) {
    case AddressFamily::Domain:
      return *domain_;
    case AddressFamily::IPv4:
      Fatal("Calling Domain() on an IPv4Address.");
    case AddressFamily::IPv6:
      Fatal("Calling Domain() on an IPv6Address.");
    default:
      Fatal("Calling Domain() on an empty Address.");
  }
}

// Packs byte pairs into eight 16-bit groups, replaces the longest zero run with "::" and writes
// each other group in hex without leading zeros. For example, loopback has seven zero groups then
// 1, so the run starts at 0 with length 7 and the text is "::1".
std::string IPv6Text(std::span<const std::uint8_t, 16> ip) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // RFC 5952: the longest run of at least two zero groups (the first of
  // equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as "0", not "::".
  if (best_len < 2) best = -1;
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is added after "::", since out already ends with ':'.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

// IPv6 text is bracketed so a port can follow it; an empty address gives an empty string.
std::string Address::String() const {
  switch (family_) {
    case AddressFamily::IPv4:
      return fmt::format("{}.{}.{}.{}", ip_[0], ip_[1], ip_[2], ip_[3]);
    case AddressFamily::IPv6:
      return "[" + IPv6Text(std::span<const std::uint8_t, 16>(ip_)) + "]";
    case AddressFamily::Domain:
      return *domain_;
    default:
      return {};
  }
}

// Domains hash by their text; IPv4 and IPv6 addresses mix both 8-byte halves of the array with the
// family; an empty address hashes to 0.
std::size_t Address::Hash() const {
  switch (family_) {
    case AddressFamily::Domain:
      return std::hash<std::string_view>()(*domain_) ^ 0x9e3779b97f4a7c15ULL;
    case AddressFamily::IPv4:
    case AddressFamily::IPv6: {
      std::uint64_t lo, hi;
      std::memcpy(&lo, ip_.data(), 8);
      std::memcpy(&hi, ip_.data() + 8, 8);
      std::uint64_t h = lo * 0x9e3779b97f4a7c15ULL ^ (hi + static_cast<std::uint64_t>(family_));
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
    default:
      return 0;
  }
}

bool operator==(const Address& a, const Address& b) {
  // Different families never compare equal. Domains compare by exact text, so case matters. Two
  // empty addresses are equal.
  if (a.family_ != b.family_) return false;
  switch (a.family_) {
    case AddressFamily::IPv4:
      return std::memcmp(a.ip_.data(), b.ip_.data(), 4) == 0;
    case AddressFamily::IPv6:
      return a.ip_ == b.ip_;
    case AddressFamily::Domain:
      return a.domain_ == b.domain_ || *a.domain_ == *b.domain_;
    default:
      return true;
  }
}

Address IPAddress(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) return Address::IPv4(bytes.first<4>());
  if (bytes.size() == 16) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), kMappedPrefix, 12) == 0) return Address::IPv4(bytes.subspan<12, 4>());
    return Address::IPv6(bytes.first<16>());
  }
  errors::LogError(Context(), "invalid IP format: ", fmt::format("[{}]", fmt::join(bytes, " ")));
  return Address();
}

namespace {

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

Address ParseAddress(std::string_view text) {
  std::string_view s = text;
  // Brackets are stripped first, and whitespace is trimmed only when an end of the text is not a
  // letter or digit.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) s = text::TrimSpace(s);
  // Longest literals: 45 characters of IPv6 with an embedded IPv4 part.
  // The literal parsers stop at a NUL, which a domain read off the wire may hold.
  if (!s.empty() && s.size() <= 45 && s.find('\0') == std::string_view::npos) {
    // 46 bytes hold up to 45 characters plus the NUL that inet_pton needs.
    char buf[46];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    std::uint8_t ip[16];
    if (inet_pton(AF_INET, buf, ip) == 1) return Address::IPv4(std::span<const std::uint8_t, 4>(ip, 4));
    // IPv6 goes through IPAddress, so a mapped address comes back as IPv4.
    if (inet_pton(AF_INET6, buf, ip) == 1) return IPAddress(ip);
  }
  // Any text that is not a literal address becomes a domain, without brackets and with the
  // trimming above.
  return Address::Domain(s);
}

const Address& LocalHostIP() {
  static const Address a = Address::IPv4(127, 0, 0, 1);
  return a;
}
const Address& AnyIP() {
  static const Address a = Address::IPv4(0, 0, 0, 0);
  return a;
}
const Address& LocalHostIPv6() {
  static const Address a = [] {
    std::uint8_t ip[16] = {};
    ip[15] = 1;
    return Address::IPv6(ip);
  }();
  return a;
}
const Address& AnyIPv6() {
  static const Address a = [] {
    std::uint8_t ip[16] = {};
    return Address::IPv6(ip);
  }();
  return a;
}

// ---- ports ----

std::string Port::String() const { return std::to_string(value_); }

Result<Port> PortFromInt(std::uint32_t value) {
  // 65535 is accepted; 65536 fails.
  if (value > 65535) return Fail(errors::New("invalid port range: ", value));
  return Port(static_cast<std::uint16_t>(value));
}

Result<Port> PortFromString(std::string_view text) {
  // Only decimal digits count: empty text, a sign or spaces fail. "8080" gives 8080, while "70000"
  // passes this loop and fails in PortFromInt.
  std::uint64_t v = 0;
  bool ok = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Past this the text is a number but cannot be a port; keep it from
    // wrapping so the message shows what was given.
    if (v > 0xFFFFFFFFULL) return Fail(errors::New("invalid port range: ", text));
  }
  if (!ok) return Fail(errors::New("invalid port range: ", text));
  return PortFromInt(static_cast<std::uint32_t>(v));
}

bool MemoryPortList::Contains(Port p) const {
  for (const auto& r : ranges) {
    if (r.Contains(p)) return true;
  }
  return false;
}

std::vector<Port> MemoryPortList::Ports() const {
  std::vector<Port> out;
  for (const auto& r : ranges) {
    // p is 32-bit, so the loop ends even when to is 65535; a range with from above to gives no
    // ports.
    for (std::uint32_t p = r.from.Value(); p <= r.to.Value(); ++p) out.emplace_back(static_cast<std::uint16_t>(p));
  }
  return out;
}

MemoryPortList PortListFromProto(const ::zirn::common::net::PortList& list) {
  MemoryPortList out;
  out.ranges.reserve(static_cast<std::size_t>(list.range_size()));
  for (const auto& r : list.range()) {
    out.ranges.push_back({Port(static_cast<std::uint16_t>(r.from())), Port(static_cast<std::uint16_t>(r.to()))});
  }
  return out;
}

std::vector<Port> Ports(const ::zirn::common::net::PortList& list) { return PortListFromProto(list).Ports(); }

// ---- networks ----

std::string_view SystemString(Network n) {
  // Lowercase names; NetworkName gives the capitalised forms.
  switch (n) {
    case Network::TCP:
      return "tcp";
    case Network::UDP:
      return "udp";
    case Network::UNIX:
      return "unix";
    default:
      return "unknown";
  }
}

std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::TCP:
      return "TCP";
    case Network::UDP:
      return "UDP";
    case Network::UNIX:
      return "UNIX";
    default:
      return "Unknown";
  }
}

Network NetworkFromProto(int value) {
  // Maps the numeric values of the proto enum; any other value gives Unknown.
  switch (value) {
    case 2:
      return Network::TCP;
    case 3:
      return Network::UDP;
    case 4:
      return Network::UNIX;
    default:
      return Network::Unknown;
  }
}

bool HasNetwork(std::span<const Network> list, Network n) {
  for (Network x : list) {
    if (x == n) return true;
  }
  return false;
}

bool HasNetwork(const ::zirn::common::net::NetworkList& list, Network n) {
  // Each entry is compared with n converted by NetworkToProto.
  for (int v : list.network()) {
    if (v == NetworkToProto(n)) return true;
  }
  return false;
}

}  // namespace ze::net
