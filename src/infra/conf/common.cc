/*
 * Decodes the configuration language's shared value types from parsed JSON values: plain scalars,
 * text lists, addresses, networks, ports and integer ranges. Every plain Decode overload except
 * the json::Value one resets its output first and accepts JSON null as unset, so a null field ends
 * at its zero value. Texts that may name an environment variable pass through ResolveEnv before
 * they are parsed. Port texts flow from PortList through ParsePortRange to PortFromString, and the
 * order check sits apart from parsing so that each caller can wrap its own error.
 */
#include "infra/conf/common.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "common/net/destination.h"
#include "common/platform/env.h"
#include "common/text/text.h"
#include "zirn/common/net/address.pb.h"

namespace ze::conf {

// ---------------------------------------------------------------------------
// Decoding of plain values

Status Decode(std::string& out, const json::Value& v) {
  // Clearing first means that a null input leaves an empty text and not an earlier value.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(v.Mismatch("string"));
  out = v.text();
  return {};
}

Status Decode(bool& out, const json::Value& v) {
  out = false;
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail(v.Mismatch("boolean"));
  out = v.bool_value();
  return {};
}

namespace {
template <class I, class Conv>
Status DecodeNumber(I& out, const json::Value& v, Conv conv) {
  // `conv` is a pointer to a json::Value converter returning a Result; a failure from it, such as
  // a value out of range, is passed on unchanged.
  out = I{};
  if (v.is_null()) return {};
  auto r = (v.*conv)();
  if (!r) return Fail(std::move(r.error()));
  out = *r;
  return {};
}
}  // namespace

Status Decode(std::int32_t& out, const json::Value& v) {
  return DecodeNumber(out, v, &json::Value::ToInt32);
}
Status Decode(std::uint32_t& out, const json::Value& v) {
  return DecodeNumber(out, v, &json::Value::ToUint32);
}
Status Decode(std::uint16_t& out, const json::Value& v) {
  // Read as uint32 first, so a number such as 70000 decodes and is then refused as "uint16"; null
  // leaves 0.
  std::uint32_t p = 0;
  if (auto st = Decode(p, v); !st) return st;
  if (p > 65535) return Fail(v.Mismatch("uint16"));
  out = static_cast<std::uint16_t>(p);
  return {};
}
Status Decode(std::int64_t& out, const json::Value& v) {
  return DecodeNumber(out, v, &json::Value::ToInt64);
}
Status Decode(std::uint64_t& out, const json::Value& v) {
  return DecodeNumber(out, v, &json::Value::ToUint64);
}
Status Decode(double& out, const json::Value& v) {
  return DecodeNumber(out, v, &json::Value::ToDouble);
}

Status Decode(json::Value& out, const json::Value& v) {
  // Copied as is, null included, with no check.
  out = v;
  return {};
}

// ---------------------------------------------------------------------------
// Texts

namespace {

// Every separator yields a piece and empty pieces are kept: "a,,b" gives "a", "", "b"; "a," gives
// "a", ""; and "" gives one empty text.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    std::size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The texts of a JSON list of texts or of one comma-separated text.
Result<std::vector<std::string>> DecodeTextList(const json::Value& v) {
  // A text is split at commas with no trimming, so "a, b" gives "a" and " b".
  if (v.is_string()) return Split(v.text(), ',');
  if (v.is_array()) {
    std::vector<std::string> out;
    out.reserve(v.items().size());
    bool ok = true;
    for (const json::Value& item : v.items()) {
      if (item.is_string()) {
        out.push_back(item.text());
      } else if (item.is_null()) {
        // A null item stands for an empty text.
        out.emplace_back();
      } else {
        // Any other item type, as well as a top-level number, boolean or object, ends at the error
        // below with the raw value.
        ok = false;
        break;
      }
    }
    if (ok) return out;
  }
  return Fail(errors::New("unknown format of a string list: ", v.Raw()));
}

}  // namespace

Status StringList::DecodeJSON(const json::Value& v) {
  auto list = DecodeTextList(v);
  if (!list) return Fail(std::move(list.error()));
  // `values` is replaced only on success; a failure leaves the earlier list.
  values = std::move(*list);
  return {};
}

std::string ResolveEnv(std::string_view text) {
  if (!text.starts_with("env:")) return std::string(text);
  // The four characters of "env:" are dropped; an unset variable gives "".
  return platform::LookupEnv(text.substr(4)).value_or("");
}

// ---------------------------------------------------------------------------
// Addresses

Address Address::Parse(std::string_view text) {
  // Brackets go only as a pair: "[::1]" becomes "::1", while "[::1" is left whole.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || !IsAlnum(text.front()) || !IsAlnum(text.back())) text = ze::text::TrimSpace(text);

  Address a;
  // inet_pton needs a NUL-terminated text, hence the copy; 16 bytes fit both families.
  std::string s(text);
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    a.family = Family::kIPv4;
    std::memcpy(a.ip.data(), buf, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      a.family = Family::kIPv4;
      std::memcpy(a.ip.data(), buf + 12, 4);
    } else {
      a.family = Family::kIPv6;
      std::memcpy(a.ip.data(), buf, 16);
    }
    return a;
  }
  // Any text that is not an IP literal, an empty one included, becomes a domain.
  a.family = Family::kDomain;
  a.domain = std::move(s);
  return a;
}

std::string Address::String() const {
  char buf[INET6_ADDRSTRLEN];
  switch (family) {
    case Family::kNone: return {};
    case Family::kDomain: return domain;
    case Family::kIPv4:
      inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
      return buf;
    case Family::kIPv6:
      inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
      // Parse strips these brackets again, so the text form reads back as the same address.
      return std::string("[") + buf + "]";
  }
  return {};
}

void FillIPOrDomain(const Address& address, ::zirn::common::net::IPOrDomain* out) {
  *out = net::NewIPOrDomain(net::ParseAddress(address.String()));
}

Status Address::DecodeJSON(const json::Value& v) {
  // Unlike the plain Decode overloads, null is not accepted here.
  if (!v.is_string()) {
    return Fail(errors::New("invalid address: ", v.Raw()).Base(v.Mismatch("string")));
  }
  *this = Parse(ResolveEnv(v.text()));
  return {};
}

// ---------------------------------------------------------------------------
// Networks

Network ParseNetwork(std::string_view name) {
  if (text::EqualFold(name, "tcp")) return Network::TCP;
  if (text::EqualFold(name, "udp")) return Network::UDP;
  if (text::EqualFold(name, "unix")) return Network::UNIX;
  return Network::Unknown;
}

Status Decode(Network& out, const json::Value& v) {
  out = Network::Unknown;
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(v.Mismatch("string"));
  out = ParseNetwork(v.text());
  return {};
}

Status NetworkList::DecodeJSON(const json::Value& v) {
  auto list = DecodeTextList(v);
  if (!list) return Fail(std::move(list.error()));
  // Cleared only after the list decoded; names that are not networks are kept as Unknown and not
  // refused, so "tcp,x" gives TCP and Unknown.
  values.clear();
  for (const auto& name : *list) values.push_back(ParseNetwork(name));
  return {};
}

std::vector<Network> NetworkList::Build() const {
  // Only a truly empty list defaults: the text "" splits into one empty name and so yields a
  // single Unknown.
  if (values.empty()) return {Network::TCP};
  return values;
}

// ---------------------------------------------------------------------------
// Ports

Result<std::uint16_t> PortFromString(std::string_view text) {
  // Decimal means non-empty and digits only, so signs and spaces fail here; "0" is a valid port.
  bool decimal = !text.empty();
  for (char c : text) decimal = decimal && c >= '0' && c <= '9';
  std::uint64_t n = 0;
  if (decimal) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A digit run too long for uint64, such as twenty-five digits, is reported with its text.
    if (ec == std::errc::result_out_of_range) return Fail(errors::New("invalid port range: ", text));
    decimal = ec == std::errc() && p == text.data() + text.size();
  }
  if (!decimal) return Fail(errors::New("invalid port range: ", text));
  // A value that parsed but exceeds 65535 is reported by number: "70000" gives "invalid port
  // range: 70000".
  if (n > 65535) return Fail(errors::New("invalid port range: ", n));
  return static_cast<std::uint16_t>(n);
}

namespace {

// "N" or "N-M" after "env:" indirection, without the order check.
Result<PortRange> ParsePortRangeUnchecked(std::string_view text) {
  // Resolved first, so a variable may itself hold "N-M"; its value is not trimmed.
  std::string s = ResolveEnv(text);
  std::string_view sv = s;
  // Split at the first dash: "1-2-3" leaves "2-3" as the end, which fails as non-decimal, and "-5"
  // leaves an empty start, which fails too.
  std::size_t dash = sv.find('-');
  auto from = PortFromString(sv.substr(0, dash));
  if (!from) return Fail(std::move(from.error()));
  // A single port gives a range of one, from equal to to.
  PortRange r{*from, *from};
  if (dash != std::string_view::npos) {
    auto to = PortFromString(sv.substr(dash + 1));
    if (!to) return Fail(std::move(to.error()));
    r.to = *to;
  }
  return r;
}

// A reversed range would describe no port at all, and a handler given one
// would listen nowhere while reporting success.
Status CheckOrder(const PortRange& r) {
  if (r.from > r.to) return Fail(errors::New("invalid port range ", r.from, " -> ", r.to));
  return {};
}

}  // namespace

Result<PortRange> ParsePortRange(std::string_view text) {
  auto r = ParsePortRangeUnchecked(text);
  if (!r) return r;
  if (auto st = CheckOrder(*r); !st) return Fail(std::move(st.error()));
  return r;
}

Status PortRange::DecodeJSON(const json::Value& v) {
  // A JSON number names one port from 0 to 65535; values that ToUint32 rejects are wrapped with
  // the raw text.
  if (v.is_number()) {
    auto n = v.ToUint32();
    if (!n) return Fail(errors::New("invalid port range: ", v.Raw()).Base(std::move(n.error())));
    if (*n > 65535) {
      return Fail(errors::New("invalid port range: ", v.Raw())
                      .Base(errors::New("invalid port range: ", *n)));
    }
    from = to = *n;
    return {};
  }
  if (v.is_string()) {
    auto r = ParsePortRangeUnchecked(v.text());
    if (!r) return Fail(errors::New("invalid port range: ", v.Raw()).Base(std::move(r.error())));
    // Unlike the parse failures above, an order failure is returned without the raw-text wrapper.
    if (auto st = CheckOrder(*r); !st) return st;
    *this = *r;
    return {};
  }
  return Fail(errors::New("invalid port range: ", v.Raw()));
}

Status PortList::DecodeJSON(const json::Value& v) {
  // Ranges are appended piece by piece, so after a failure the pieces before the bad one remain.
  ranges.clear();
  if (v.is_number()) {
    auto n = v.ToUint32();
    if (!n) return Fail(errors::New("invalid port: ", v.Raw()).Base(std::move(n.error())));
    if (*n > 65535) {
      return Fail(
          errors::New("invalid port: ", v.Raw()).Base(errors::New("invalid port range: ", *n)));
    }
    // 0 stands for no port and leaves the list empty.
    if (*n != 0) ranges.push_back({*n, *n});
    return {};
  }
  if (!v.is_string()) return Fail(errors::New("invalid port: ", v.Raw()));
  std::string_view rest = v.text();
  while (true) {
    std::size_t comma = rest.find(',');
    // Each piece is trimmed and empty pieces are skipped: "80, ,443" gives two ranges.
    std::string_view piece = text::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      // Pieces with a dash or "env:" take the range path with its order check; a variable's value
      // is parsed as one range and is never split at commas.
      if (piece.find('-') != std::string_view::npos ||
          piece.find("env:") != std::string_view::npos) {
        auto r = ParsePortRange(piece);
        if (!r) return Fail(errors::New("invalid port range: ", piece).Base(std::move(r.error())));
        ranges.push_back(*r);
      } else {
        auto p = PortFromString(piece);
        if (!p) return Fail(errors::New("invalid port: ", piece).Base(std::move(p.error())));
        ranges.push_back({*p, *p});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Integer ranges

namespace {

// A non-empty run of decimal digits, as a magnitude that may still be
// negated into int32.
bool ParseMagnitude(std::string_view s, std::int64_t& out) {
  // Ten digits at most keep the value below 10^10, so from_chars cannot overflow int64 and the
  // later negation stays exact; int32 bounds are checked afterwards.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool FitsInt32(std::int64_t n) {
  return n >= std::numeric_limits<std::int32_t>::min() &&
         n <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

Status Int32Range::DecodeJSON(const json::Value& v) {
  // Stores the bounds as written in left and right, and sorted in from and to: "10-2" gives left
  // 10, right 2, from 2, to 10.
  auto set = [this](std::int32_t l, std::int32_t r) {
    left = l;
    right = r;
    from = std::min(l, r);
    to = std::max(l, r);
  };
  if (v.is_number()) {
    // A number that ToInt32 rejects falls through to the final error.
    if (auto n = v.ToInt32()) {
      set(*n, *n);
      return {};
    }
  } else if (v.is_string()) {
    std::string_view s = v.text();
    if (s.empty()) {
      set(0, 0);
      return {};
    }
    auto invalid = [&] { return Fail(errors::New("invalid range string: ", s)); };
    // Only a leading '-' negates, and only the first bound: "-5-3" gives -5 to 3, while "5--3"
    // fails because "-3" is not a digit run.
    bool negative = s.front() == '-';
    std::string_view body = negative ? s.substr(1) : s;
    std::size_t dash = body.find('-');
    std::int64_t a = 0;
    if (!ParseMagnitude(body.substr(0, dash), a)) return invalid();
    if (negative) a = -a;
    // With no dash the end equals the start, so "7" gives 7 to 7.
    std::int64_t b = a;
    if (dash != std::string_view::npos && !ParseMagnitude(body.substr(dash + 1), b)) {
      return invalid();
    }
    // "-2147483648" fits, "2147483648" does not.
    if (!FitsInt32(a) || !FitsInt32(b)) return invalid();
    set(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
    return {};
  }
  return Fail(errors::New(
      "Invalid integer range, expected either string of form \"1-2\" or plain integer."));
}

}  // namespace ze::conf
