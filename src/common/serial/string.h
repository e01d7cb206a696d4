// Text forms of arbitrary values, as used by error messages and log lines.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

namespace ze::serial {

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// The text of one value: nothing gives "", texts give themselves, objects
// with a String() method give that, the rest goes through fmt.
template <class T>
std::string ToString(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return {};
  } else if constexpr (std::is_same_v<D, std::string>) {
    return v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) return {};
    }
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (HasString<D>) {
    return std::string(v.String());
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    return v.message();
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) return {};
    return ToString(*v);
  } else if constexpr (requires { typename D::element_type; v.get(); }) {
    if (!v) return {};
    return ToString(*v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) return {};
    return ToString(*v);
  } else {
    return fmt::to_string(v);
  }
}

// The texts of all values joined with nothing between them.
template <class... A>
std::string Concat(const A&... values) {
  std::string out;
  ((out += ToString(values)), ...);
  return out;
}

}  // namespace ze::serial
