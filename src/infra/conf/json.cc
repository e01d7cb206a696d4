/*
 * Implements the JSON model: a recursive-descent Parser turns text into Value trees, Write turns
 * them back into compact text, and StripComments removes comments before parsing. The parser holds
 * the whole input in one shared string, and every Value it builds keeps that pointer with its
 * begin and end offsets. This lets Raw and Mismatch quote a value exactly as written long after
 * Parse returns. Numbers keep their source text and are converted only on request by the To*
 * methods, which fail through Mismatch rather than round or truncate.
 */
#include "infra/conf/json.h"

#include <charconv>
#include <system_error>

namespace ze::conf::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a Kind outside the enumerators, because the switch returns for every named
  // one.
  return "value";
}

// ---------------------------------------------------------------------------
// Value

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::Number(std::int64_t n) { return Number(std::to_string(n)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

const Value* Value::Get(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  if (const Value* v = Get(key)) return v;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (text::EqualFold(it->key, key)) return &it->value;
  }
  return nullptr;
}

std::string Value::Raw() const {
  // A parsed value slices the shared source: for the input `  "a\n" ` Raw returns `"a\n"` with the
  // escape as written, while text() holds the decoded newline. A built value falls back to Write.
  if (source_ && begin_ >= 0 && end_ >= begin_) {
    return source_->substr(static_cast<std::size_t>(begin_),
                           static_cast<std::size_t>(end_ - begin_));
  }
  return Write(*this);
}

Error Value::Mismatch(std::string_view want) const {
  std::string shown;
  if (kind_ != Kind::Array && kind_ != Kind::Object) {
    // Enough of the value to recognise it without flooding the message.
    std::string raw = Raw();
    // A raw text of 100 bytes shows as its first 61 bytes plus "...", 64 bytes in all.
    if (raw.size() > 64) raw = raw.substr(0, 61) + "...";
    shown = " " + raw;
  }
  Error e = errors::New("json: cannot decode ", KindName(kind_), shown, " as ", want);
  // Offsets are zero-based but the error offset is one-based, so a value starting at byte 0 is
  // reported at offset 1.
  if (begin_ >= 0) e.WithOffset(begin_ + 1);
  return e;
}

template <class I>
Result<I> Value::ToInteger(std::string_view want) const {
  if (kind_ != Kind::Number) return Fail(Mismatch(want));
  const std::string& t = text_;
  // Fractions and exponents are refused outright, so "1e3" fails as an integer even though its
  // value is whole.
  if (t.find_first_of(".eE") != std::string::npos) return Fail(Mismatch(want));
  I out{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // from_chars reports a range error for text such as "4294967296" read as uint32, and it takes no
  // sign for unsigned types, so "-1" fails as uint32 too.
  if (ec != std::errc() || p != t.data() + t.size()) return Fail(Mismatch(want));
  return out;
}

Result<std::int32_t> Value::ToInt32() const { return ToInteger<std::int32_t>("int32"); }
Result<std::uint32_t> Value::ToUint32() const { return ToInteger<std::uint32_t>("uint32"); }
Result<std::int64_t> Value::ToInt64() const { return ToInteger<std::int64_t>("int64"); }
Result<std::uint64_t> Value::ToUint64() const { return ToInteger<std::uint64_t>("uint64"); }

Result<double> Value::ToDouble() const {
  if (kind_ != Kind::Number) return Fail(Mismatch("number"));
  double out = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  // Only a failed conversion of the number text itself, such as a range error for "1e999", names
  // "float64"; a wrong kind names "number".
  if (ec != std::errc() || p != text_.data() + text_.size()) return Fail(Mismatch("float64"));
  return out;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

// Encodes a code point in one to four UTF-8 bytes: U+00E9 becomes 0xC3 0xA9 (0xC0|3, then
// 0x80|0x29).
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t min;
  std::uint32_t cp;
  // The lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF never start a valid sequence, and neither do the
  // continuation bytes 0x80 to 0xBF, so all of them fall to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Catches what the lead byte alone cannot: overlong forms such as E0 80 80, which decodes to 0
  // and is below min 0x800, and encoded surrogates such as ED A0 80 (0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII is shown quoted, as in 'x'; any other byte is shown in hex, so a newline appears
// as byte 0x0a.
std::string ShowByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return fmt::format("byte 0x{:02x}", u);
}

}  // namespace

// A single-pass reader with pos_ as its only cursor into s_, which is a view of the shared src_.
// Each Parse* method starts at the first byte of its construct and leaves pos_ just past it,
// writing Value's private fields directly as a friend.
class Parser {
 public:
  explicit Parser(std::shared_ptr<const std::string> src) : src_(std::move(src)), s_(*src_) {}

  Result<Value> Document() {
    Value v;
    SkipSpace();
    if (auto st = ParseValue(v, 0); !st) return Fail(std::move(st.error()));
    SkipSpace();
    // Anything other than white space after the value fails, so "1 2" reports the '2'.
    if (pos_ < s_.size()) return Fail(Unexpected("after the top-level value"));
    return v;
  }

 private:
  Error SyntaxError(std::string_view what, std::size_t at) {
    return errors::New("json: syntax error: ", what).WithOffset(static_cast<std::int64_t>(at));
  }
  // At the current byte, or at the end of the input.
  Error Unexpected(std::string_view context) {
    // At end of input the offset is the input length; otherwise it is pos_+1, so the offending
    // byte is counted.
    if (pos_ >= s_.size()) return SyntaxError("unexpected end of input", s_.size());
    std::string what = "unexpected " + ShowByte(s_[pos_]);
    if (!context.empty()) {
      what += ' ';
      what += context;
    }
    return SyntaxError(what, pos_ + 1);
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Only the four JSON white-space bytes are skipped; a form feed ends the skip and then fails
      // as an unexpected byte.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void Begin(Value& v, Kind k) {
    v.kind_ = k;
    v.begin_ = static_cast<std::int64_t>(pos_);
    v.source_ = src_;
  }
  void Finish(Value& v) { v.end_ = static_cast<std::int64_t>(pos_); }

  Status ParseValue(Value& v, int depth) {
    if (pos_ >= s_.size()) return Fail(Unexpected(""));
    switch (s_[pos_]) {
      // Depth grows only when a container is entered, so scalars never count against kMaxDepth.
      case '{': return ParseObject(v, depth + 1);
      case '[': return ParseArray(v, depth + 1);
      case '"':
        Begin(v, Kind::String);
        if (auto st = ParseString(v.text_); !st) return st;
        Finish(v);
        return {};
      case 't': return ParseLiteral(v, "true", Kind::Bool, true);
      case 'f': return ParseLiteral(v, "false", Kind::Bool, false);
      case 'n': return ParseLiteral(v, "null", Kind::Null, false);
      // Any byte that opens no other kind of value lands here, so ParseNumber also produces the
      // "looking for a value" error, for example for the ']' in "[1,]".
      default: return ParseNumber(v);
    }
  }

  Status ParseLiteral(Value& v, std::string_view word, Kind k, bool b) {
    Begin(v, k);
    // Matching stops at the end of the word, so "trueX" is accepted here and the caller then fails
    // on the 'X'.
    for (char c : word) {
      if (pos_ >= s_.size() || s_[pos_] != c) return Fail(Unexpected("in literal"));
      ++pos_;
    }
    v.bool_ = b;
    Finish(v);
    return {};
  }

  bool AtDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  Status ParseNumber(Value& v) {
    Begin(v, Kind::Number);
    std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!AtDigit()) return Fail(Unexpected(pos_ == start ? "looking for a value" : "in number"));
    // A leading zero stands alone: "012" reads as 0, and the caller then rejects the '1'.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (AtDigit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!AtDigit()) return Fail(Unexpected("after decimal point in number"));
      while (AtDigit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!AtDigit()) return Fail(Unexpected("in exponent of number"));
      while (AtDigit()) ++pos_;
    }
    v.text_.assign(s_.substr(start, pos_ - start));
    Finish(v);
    return {};
  }

  Result<std::uint32_t> Hex4() {
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return Fail(Unexpected(""));
      int d = HexDigit(s_[pos_]);
      if (d < 0) return Fail(Unexpected("in \\u escape"));
      cp = cp << 4 | static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return cp;
  }

  // At the opening quote; leaves pos_ after the closing one.
  Status ParseString(std::string& out) {
    ++pos_;
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return Fail(Unexpected(""));
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw control bytes such as a literal newline must be escaped inside a string.
      if (c < 0x20) return Fail(Unexpected("in string"));
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Fail(Unexpected(""));
        char e = s_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // Hex4 advances past the four digits itself, which is why this case ends in continue
            // instead of reaching the shared ++pos_ below.
            ++pos_;
            auto cp = Hex4();
            if (!cp) return Fail(std::move(cp.error()));
            std::uint32_t r = *cp;
            if (r >= 0xD800 && r <= 0xDBFF) {
              // A high surrogate only counts together with a low one.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                auto lo = Hex4();
                if (!lo) return Fail(std::move(lo.error()));
                if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
                } else {
                  r = kReplacement;
                  // The second escape is not a low surrogate, so pos_ is rewound and that escape
                  // is decoded on its own in the next iteration; only the lone high half becomes
                  // U+FFFD.
                  pos_ = save;
                }
              } else {
                r = kReplacement;
              }
            } else if (r >= 0xDC00 && r <= 0xDFFF) {
              r = kReplacement;
            }
            AppendUtf8(out, r);
            continue;
          }
          default: return Fail(Unexpected("in string escape"));
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      std::size_t n = Utf8SequenceLength(s_, pos_);
      if (n == 0) {
        // Each byte that starts no valid sequence becomes one U+FFFD and decoding resumes at the
        // next byte, so C3 followed by '(' gives U+FFFD and then '('.
        AppendUtf8(out, kReplacement);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  Status CheckDepth(int depth) {
    // The outermost container is depth 1, so 1000 nested brackets parse and the 1001st is refused
    // at its own offset.
    if (depth > kMaxDepth) {
      return Fail(SyntaxError(fmt::format("nesting deeper than {} levels", kMaxDepth), pos_ + 1));
    }
    return {};
  }

  Status ParseArray(Value& v, int depth) {
    if (auto st = CheckDepth(depth); !st) return st;
    Begin(v, Kind::Array);
    ++pos_;
    SkipSpace();
    // The empty case is handled before the loop because the loop always demands a value after a
    // comma, which turns "[1,]" into an error.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      Finish(v);
      return {};
    }
    while (true) {
      SkipSpace();
      // The element is appended first and then parsed in place. The reference stays valid because
      // nested parsing grows only item's own vectors, not v.items_.
      Value& item = v.items_.emplace_back();
      if (auto st = ParseValue(item, depth); !st) return st;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        Finish(v);
        return {};
      }
      return Fail(Unexpected("after array element, expecting ',' or ']'"));
    }
  }

  Status ParseObject(Value& v, int depth) {
    if (auto st = CheckDepth(depth); !st) return st;
    Begin(v, Kind::Object);
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      Finish(v);
      return {};
    }
    while (true) {
      SkipSpace();
      // Keys must be strings, so the trailing comma in {"a":1,} fails here at the '}'.
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return Fail(Unexpected("looking for the beginning of an object key"));
      }
      // Every duplicate key is kept as its own member, in source order.
      Member& m = v.members_.emplace_back();
      m.key_begin = static_cast<std::int64_t>(pos_);
      if (auto st = ParseString(m.key); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail(Unexpected("after object key, expecting ':'"));
      ++pos_;
      SkipSpace();
      if (auto st = ParseValue(m.value, depth); !st) return st;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        Finish(v);
        return {};
      }
      return Fail(Unexpected("after object member, expecting ',' or '}'"));
    }
  }

  std::shared_ptr<const std::string> src_;
  std::string_view s_;
  std::size_t pos_ = 0;
};

Result<Value> Parse(std::string text) {
  // The text moves into a shared immutable string that every parsed Value co-owns, so values stay
  // valid after the parser is gone.
  Parser p(std::make_shared<const std::string>(std::move(text)));
  return p.Document();
}

// ---------------------------------------------------------------------------
// Writer

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

// Writes no white space, writes numbers as their stored text, and writes members in stored order
// with duplicates included.
void WriteTo(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.bool_value() ? "true" : "false"; break;
    case Kind::Number: out += v.text(); break;
    case Kind::String: AppendQuoted(out, v.text()); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        WriteTo(out, item);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, m.key);
        out += ':';
        WriteTo(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Write(const Value& v) {
  std::string out;
  WriteTo(out, v);
  return out;
}

// ---------------------------------------------------------------------------
// Comment stripping

std::string StripComments(std::string_view in) {
  // The three escape states hold a backslash until the next byte, which is then copied with it, so
  // an escaped quote never changes state. kSlash waits to see whether a '/' opens a comment.
  enum class S {
    kContent,
    kEscape,
    kDoubleQuoted,
    kDoubleQuotedEscape,
    kSingleQuoted,
    kSingleQuotedEscape,
    kLineComment,
    kSlash,
    kBlockComment,
    kBlockStar,
  };
  std::string out;
  out.reserve(in.size());
  S st = S::kContent;
  for (char c : in) {
    switch (st) {
      case S::kContent:
        switch (c) {
          case '"': out += c; st = S::kDoubleQuoted; break;
          // Single-quoted text is protected just like double-quoted text, so a '#' inside either
          // survives.
          case '\'': out += c; st = S::kSingleQuoted; break;
          // Outside quotes a backslash also shields the next byte, so \# is kept rather than
          // starting a comment.
          case '\\': st = S::kEscape; break;
          case '#': st = S::kLineComment; break;
          case '/': st = S::kSlash; break;
          default: out += c;
        }
        break;
      case S::kEscape:
        out += '\\';
        out += c;
        st = S::kContent;
        break;
      case S::kDoubleQuoted:
        if (c == '"') {
          out += c;
          st = S::kContent;
        } else if (c == '\\') {
          st = S::kDoubleQuotedEscape;
        } else {
          out += c;
        }
        break;
      case S::kDoubleQuotedEscape:
        out += '\\';
        out += c;
        st = S::kDoubleQuoted;
        break;
      case S::kSingleQuoted:
        if (c == '\'') {
          out += c;
          st = S::kContent;
        } else if (c == '\\') {
          st = S::kSingleQuotedEscape;
        } else {
          out += c;
        }
        break;
      case S::kSingleQuotedEscape:
        out += '\\';
        out += c;
        st = S::kSingleQuoted;
        break;
      case S::kLineComment:
        if (c == '\n') {
          out += c;
          st = S::kContent;
        }
        break;
      case S::kSlash:
        if (c == '*') {
          st = S::kBlockComment;
        } else if (c == '/') {
          st = S::kLineComment;
        } else {
          // A lone slash was held back one byte and is emitted here with the byte that followed
          // it, so "a/b" stays whole.
          out += '/';
          out += c;
          st = S::kContent;
        }
        break;
      case S::kBlockComment:
        if (c == '\n') {
          out += c;
        } else if (c == '*') {
          st = S::kBlockStar;
        }
        break;
      case S::kBlockStar:
        if (c == '/') {
          st = S::kContent;
        } else if (c == '\n') {
          out += c;
        } else if (c != '*') {
          st = S::kBlockComment;
        }
        break;
    }
  }
  return out;
}

}  // namespace ze::conf::json
