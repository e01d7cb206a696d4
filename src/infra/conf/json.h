// The JSON document model of the configuration language: every parsed value
// remembers where it stood in the source, so that errors can name a line and
// column and quote a value exactly as the user wrote it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/text/text.h"

namespace ze::conf::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind k);

struct Member;

class Value {
 public:
  // JSON null, not tied to any source text.
  Value() = default;

  // Values built in memory (for example from YAML or TOML); they have no
  // source, so Raw() writes them out.
  static Value Bool(bool b);
  // `text` must be a JSON number ("-1", "2.5e3"); it is kept as written so
  // integer conversions stay exact.
  static Value Number(std::string text);
  static Value Number(std::int64_t n);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool bool_value() const { return bool_; }
  // The decoded text of a string, or the number as written.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The last member with exactly this key, or nullptr: a later duplicate
  // key wins.
  const Value* Get(std::string_view key) const;
  // Like Get, but when no key matches exactly, the last one that matches
  // without regard to ASCII case.
  const Value* Find(std::string_view key) const;

  // Byte offsets of the value in its source text, -1 for built values.
  std::int64_t begin() const { return begin_; }
  std::int64_t end() const { return end_; }
  // The value exactly as written in the source, or its JSON text for built
  // values.
  std::string Raw() const;

  // Exact conversions of a number; a fraction, an exponent, a value out of
  // range or another kind fails with a type-mismatch error.
  Result<std::int32_t> ToInt32() const;
  Result<std::uint32_t> ToUint32() const;
  Result<std::int64_t> ToInt64() const;
  Result<std::uint64_t> ToUint64() const;
  Result<double> ToDouble() const;

  // "json: cannot decode <kind> <raw> as <want>", carrying the value's
  // position when it has one.
  Error Mismatch(std::string_view want) const;

 private:
  friend class Parser;
  template <class I>
  Result<I> ToInteger(std::string_view want) const;

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::int64_t begin_ = -1;
  std::int64_t end_ = -1;
  std::shared_ptr<const std::string> source_;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  // Offset of the key's opening quote in the source, -1 for built members.
  std::int64_t key_begin = -1;
};

// Values nested deeper than this are refused rather than risking the stack.
inline constexpr int kMaxDepth = 1000;

// Parses exactly one JSON value (surrounded by white space only). Errors
// carry an offset: the number of bytes read up to and including the byte at
// fault, so that the column of the offending character is the count of bytes
// since the previous line end. Invalid UTF-8 in strings becomes U+FFFD.
Result<Value> Parse(std::string text);

// Compact JSON text of a value.
std::string Write(const Value& v);
// Appends `s` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);

// Removes "//", "/* */" and "#" comments outside quoted text, keeping every
// line end so that positions in the result still name the right line.
std::string StripComments(std::string_view in);

}  // namespace ze::conf::json
