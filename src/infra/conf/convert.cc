// YAML and TOML documents turned into JSON text, so that every format goes
// through the one JSON decoder.
#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "infra/conf/format.h"

namespace ze::conf {

namespace {

// Aliases can make a small YAML text expand enormously; stop long before
// that exhausts memory.
constexpr std::size_t kMaxJSONSize = std::size_t{16} << 20;

// False on an empty text, so "0x" alone never counts as hexadecimal.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// At least one digit is kept: "007" gives "7" and "000" gives "0".
std::string StripLeadingZeros(std::string_view digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// The JSON number text of a YAML 1.2 core-schema float, or nullopt.
std::optional<std::string> CoreFloat(std::string_view s) {
  // Accepts an optional sign, digits, an optional dot with digits and an optional exponent;
  // "-01.50e+02" gives "-1.50e+02", ".5" gives "0.5" and "1." gives "1".
  std::string out;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    if (rest[0] == '-') out += '-';
    rest.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < rest.size() && IsDigit(rest[i])) ++i;
  std::string_view whole = rest.substr(0, i);
  std::string_view frac;
  bool dot = i < rest.size() && rest[i] == '.';
  if (dot) {
    std::size_t j = ++i;
    while (i < rest.size() && IsDigit(rest[i])) ++i;
    frac = rest.substr(j, i - j);
  }
  // "." alone and "e5" (no digits and no dot) are not floats.
  if (whole.empty() && frac.empty()) return std::nullopt;
  if (whole.empty() && !dot) return std::nullopt;
  std::string_view exp;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    std::size_t k = j;
    while (k < rest.size() && IsDigit(rest[k])) ++k;
    // An exponent marker needs at least one digit: "1e" and "1e+" fail.
    if (k == j) return std::nullopt;
    // The exponent keeps its sign, since the slice starts right after the 'e'.
    exp = rest.substr(i + 1, k - i - 1);
    i = k;
  }
  if (i != rest.size()) return std::nullopt;
  out += whole.empty() ? "0" : StripLeadingZeros(whole);
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  if (!exp.empty()) {
    out += 'e';
    out += exp;
  }
  return out;
}

// The JSON text of a plain scalar, or nullopt when it is a text.
Result<std::optional<std::string>> ResolvePlain(std::string_view s) {
  // An empty plain scalar is null, as in "key:" with nothing after it.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return std::optional<std::string>("null");
  }
  if (s == "true" || s == "True" || s == "TRUE") return std::optional<std::string>("true");
  if (s == "false" || s == "False" || s == "FALSE") return std::optional<std::string>("false");

  std::string_view unsigned_part = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  // Decimal integers of any length pass through as text, so no precision is lost; "+5" gives "5",
  // "-0" gives "0" and "-007" gives "-7".
  if (AllOf(unsigned_part, IsDigit)) {
    std::string digits = StripLeadingZeros(unsigned_part);
    if (negative && digits != "0") digits.insert(0, "-");
    return std::optional<std::string>(std::move(digits));
  }
  int base = 0;
  // Only the lower-case prefixes, with no sign; "0x" with no digits falls through to CoreFloat,
  // which refuses it, and so stays a text.
  if (s.starts_with("0o") && AllOf(s.substr(2), IsOctal)) base = 8;
  if (s.starts_with("0x") && AllOf(s.substr(2), IsHex)) base = 16;
  if (base != 0) {
    std::uint64_t n = 0;
    std::string_view d = s.substr(2);
    // Values beyond uint64 fail rather than turn into texts.
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n, base);
    if (ec != std::errc() || p != d.data() + d.size()) {
      return Fail(errors::New("YAML integer ", s, " is out of range"));
    }
    // Written in decimal: "0x1F" gives "31".
    return std::optional<std::string>(std::to_string(n));
  }
  // Infinities are refused with any sign, NaN only unsigned, since NaN is compared against the
  // whole scalar.
  std::string_view special = unsigned_part;
  if (special == ".inf" || special == ".Inf" || special == ".INF" || s == ".nan" ||
      s == ".NaN" || s == ".NAN") {
    return Fail(errors::New("YAML value ", s, " has no JSON form"));
  }
  if (auto f = CoreFloat(s)) return std::optional<std::string>(std::move(*f));
  // An empty optional tells the caller to quote the scalar as a text.
  return std::optional<std::string>();
}

class YAMLConverter {
 public:
  Status Convert(const YAML::Node& n, std::string& out, int depth) {
    if (depth > json::kMaxDepth) {
      return Fail(errors::New("YAML nesting deeper than ", json::kMaxDepth, " levels"));
    }
    // The size is checked on entering each node, so an expanding document stops at the first node
    // after the limit is passed.
    if (out.size() > kMaxJSONSize) {
      return Fail(errors::New("YAML document expands to more than ", kMaxJSONSize,
                              " bytes of JSON"));
    }
    switch (n.Type()) {
      // An undefined node is written as null too.
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out += "null";
        return {};
      case YAML::NodeType::Scalar: return Scalar(n, out);
      case YAML::NodeType::Sequence: {
        out += '[';
        bool first = true;
        for (const auto& item : n) {
          if (!first) out += ',';
          first = false;
          if (auto st = Convert(item, out, depth + 1); !st) return st;
        }
        out += ']';
        return {};
      }
      case YAML::NodeType::Map: {
        out += '{';
        bool first = true;
        for (const auto& kv : n) {
          if (!first) out += ',';
          first = false;
          if (kv.first.IsScalar()) {
            // Scalar keys are always quoted, so a key 80 becomes "80"; a null key becomes the text
            // "null".
            json::AppendQuoted(out, kv.first.Scalar());
          } else if (kv.first.IsNull()) {
            json::AppendQuoted(out, "null");
          } else {
            return Fail(errors::New("YAML mapping keys must be scalars"));
          }
          out += ':';
          if (auto st = Convert(kv.second, out, depth + 1); !st) return st;
        }
        out += '}';
        return {};
      }
    }
    return {};
  }

 private:
  static Status Scalar(const YAML::Node& n, std::string& out) {
    const std::string& tag = n.Tag();
    const std::string& s = n.Scalar();
    // "!" marks quoted and block scalars, which are always texts.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      json::AppendQuoted(out, s);
      return {};
    }
    // Every scalar not tagged as text is resolved, whatever its tag, so a scalar tagged as an
    // integer but not numeric still becomes a quoted text.
    auto resolved = ResolvePlain(s);
    if (!resolved) return Fail(std::move(resolved.error()));
    if (*resolved) {
      out += **resolved;
    } else {
      json::AppendQuoted(out, s);
    }
    return {};
  }
};

// Declared first because tables and nodes call each other.
Status TOMLNode(const toml::node& node, std::string& out, int depth);

// Entries are written in the table's iteration order; the depth check lives in TOMLNode, and the
// root table enters here at depth 0.
Status TOMLTable(const toml::table& t, std::string& out, int depth) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k.str());
    out += ':';
    if (auto st = TOMLNode(v, out, depth + 1); !st) return st;
  }
  out += '}';
  return {};
}

Status TOMLNode(const toml::node& node, std::string& out, int depth) {
  if (depth > json::kMaxDepth) {
    return Fail(errors::New("TOML nesting deeper than ", json::kMaxDepth, " levels"));
  }
  if (const auto* t = node.as_table()) return TOMLTable(*t, out, depth);
  if (const auto* a = node.as_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : *a) {
      if (!first) out += ',';
      first = false;
      if (auto st = TOMLNode(item, out, depth + 1); !st) return st;
    }
    out += ']';
    return {};
  }
  if (const auto* s = node.as_string()) {
    json::AppendQuoted(out, s->get());
  } else if (const auto* i = node.as_integer()) {
    // 64-bit integers are written exactly.
    out += std::to_string(i->get());
  } else if (const auto* f = node.as_floating_point()) {
    double d = f->get();
    // TOML allows inf and nan, which JSON cannot hold.
    if (!std::isfinite(d)) return Fail(errors::New("TOML value ", d, " has no JSON form"));
    // fmt's default form gives the shortest text that reads back as the same double.
    out += fmt::format("{}", d);
  } else if (const auto* b = node.as_boolean()) {
    out += b->get() ? "true" : "false";
  } else {
    // Dates and times as RFC 3339 texts.
    std::ostringstream text;
    if (const auto* d = node.as_date()) {
      text << d->get();
    } else if (const auto* tm = node.as_time()) {
      text << tm->get();
    } else if (const auto* dt = node.as_date_time()) {
      text << dt->get();
    } else {
      return Fail(errors::New("unsupported TOML value"));
    }
    json::AppendQuoted(out, text.str());
  }
  return {};
}

}  // namespace

Result<std::string> YAMLToJSON(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks are zero-based, hence the +1 for both line and column.
    return Fail(errors::New("failed to parse YAML at line ", e.mark.line + 1, " column ",
                            e.mark.column + 1, ": ", e.msg));
  }
  std::string out;
  if (auto st = YAMLConverter().Convert(root, out, 0); !st) {
    return Fail(errors::New("failed to convert YAML to JSON").Base(st.error()));
  }
  return out;
}

Result<std::string> TOMLToJSON(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // toml++ source positions are already one-based and are reported as they stand.
    return Fail(errors::New("failed to convert toml to map")
                    .Base(errors::New(e.description(), " at line ", e.source().begin.line,
                                      " column ", e.source().begin.column)));
  }
  std::string out;
  // A TOML root is always a table, so the output is always a JSON object.
  if (auto st = TOMLTable(table, out, 0); !st) {
    return Fail(errors::New("failed to convert map to json").Base(st.error()));
  }
  return out;
}

}  // namespace ze::conf
