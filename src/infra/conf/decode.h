// Decoding JSON values into records of the configuration language.
//
// Every record follows the same rules: a key is matched to a field by exact
// name first and otherwise without regard to case; unknown keys are ignored;
// a later duplicate key wins; a missing key or JSON null leaves the field at
// its zero value. A record lists its fields once:
//
//   Status LogConfig::DecodeJSON(const json::Value& v) {
//     static constexpr Field<LogConfig> kFields[] = {
//         Bind<&LogConfig::access>("access"),
//         Bind<&LogConfig::dns_log>("dnsLog"),
//     };
//     return DecodeRecord(*this, v, kFields);
//   }
//
// and `Decode(field, value)` picks the conversion from the field's type:
// texts, booleans, exact integers, floats, raw values, optionals, lists,
// text-keyed maps and anything with a `Status DecodeJSON(const json::Value&)`.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/conf/json.h"

namespace ze::conf {

template <class T>
concept SelfDecoding = requires(T& t, const json::Value& v) {
  { t.DecodeJSON(v) } -> std::same_as<Status>;
};

Status Decode(std::string& out, const json::Value& v);
Status Decode(bool& out, const json::Value& v);
Status Decode(std::int32_t& out, const json::Value& v);
Status Decode(std::uint32_t& out, const json::Value& v);
// A port number: 0 to 65535, anything larger a mismatch with "uint16".
Status Decode(std::uint16_t& out, const json::Value& v);
Status Decode(std::int64_t& out, const json::Value& v);
Status Decode(std::uint64_t& out, const json::Value& v);
Status Decode(double& out, const json::Value& v);
// Keeps the value itself, for sections decoded later or elsewhere.
Status Decode(json::Value& out, const json::Value& v);

template <SelfDecoding T>
Status Decode(T& out, const json::Value& v);
template <class T>
Status Decode(std::optional<T>& out, const json::Value& v);
template <class T>
Status Decode(std::vector<T>& out, const json::Value& v);
template <class T>
Status Decode(std::map<std::string, T>& out, const json::Value& v);

template <SelfDecoding T>
Status Decode(T& out, const json::Value& v) {
  out = T{};
  if (v.is_null()) return {};
  return out.DecodeJSON(v);
}

template <class T>
Status Decode(std::optional<T>& out, const json::Value& v) {
  out.reset();
  if (v.is_null()) return {};
  T tmp{};
  if (auto st = Decode(tmp, v); !st) return st;
  out = std::move(tmp);
  return {};
}

template <class T>
Status Decode(std::vector<T>& out, const json::Value& v) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(v.Mismatch("array"));
  out.reserve(v.items().size());
  for (const json::Value& item : v.items()) {
    if (auto st = Decode(out.emplace_back(), item); !st) return st;
  }
  return {};
}

template <class T>
Status Decode(std::map<std::string, T>& out, const json::Value& v) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(v.Mismatch("object"));
  for (const json::Member& m : v.members()) {
    T tmp{};
    if (auto st = Decode(tmp, m.value); !st) return st;
    out.insert_or_assign(m.key, std::move(tmp));
  }
  return {};
}

// One decodable key of record R.
template <class R>
struct Field {
  std::string_view name;
  Status (*decode)(R& record, const json::Value& v);
};

namespace detail {
template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
};
}  // namespace detail

// The field `name` stored in the data member M, decoded by type.
template <auto M>
constexpr Field<typename detail::MemberPointer<decltype(M)>::Record> Bind(std::string_view name) {
  using R = typename detail::MemberPointer<decltype(M)>::Record;
  return {name, [](R& r, const json::Value& v) -> Status { return Decode(r.*M, v); }};
}

// Fills `record` from the object `v` through its field table; see the rules
// at the top of this file. Null leaves the record as it is.
template <class R, std::size_t N>
Status DecodeRecord(R& record, const json::Value& v, const Field<R> (&fields)[N]) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(v.Mismatch("object"));
  for (const json::Member& m : v.members()) {
    const Field<R>* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == m.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (text::EqualFold(f.name, m.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto st = match->decode(record, m.value); !st) return st;
  }
  return {};
}

// Parses `text` as JSON and decodes it into `out`.
template <class T>
Status DecodeText(std::string text, T& out) {
  auto v = json::Parse(std::move(text));
  if (!v) return Fail(std::move(v.error()));
  return Decode(out, *v);
}

}  // namespace ze::conf
