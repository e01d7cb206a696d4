/*
 * Decodes the websocket JSON settings and builds their protobuf config. SplitEarlyData takes an
 * "ed" query parameter out of the path as the early-data length and re-encodes the remaining
 * query. Build also folds a "host" entry of headers into the host field when that field is empty.
 */
#include "transport/internet/websocket/config.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/text/text.h"
#include "infra/conf/handlers.h"
#include "zirn/transport/internet/websocket/config.pb.h"

namespace ze::conf {

namespace {

// Returns -1 for a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component decoding: "%XX" and "+" for a space; nothing for a bad
// escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape needs two characters after the "%": for "a%4", i is 1 and i + 2 equals the
      // length, so the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Unreserved characters pass unchanged, a space becomes "+", and every other byte becomes an
// upper-case "%XX": "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Whether the text can stand as a URL reference: no control characters,
// no space, and every "%" starts a valid escape.
bool ParsesAsURL(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    }
  }
  return true;
}

}  // namespace

PathWithEarlyData SplitEarlyData(std::string_view path) {
  PathWithEarlyData out{std::string(path), 0};
  // Text that fails the check is returned unchanged with ed 0, and so is a path without a query or
  // without a non-empty "ed".
  if (!ParsesAsURL(path)) return out;
  std::string_view before_fragment = path;
  std::string_view fragment;
  if (auto h = path.find('#'); h != std::string_view::npos) {
    before_fragment = path.substr(0, h);
    fragment = path.substr(h);
  }
  auto q = before_fragment.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view base = before_fragment.substr(0, q);
  std::string_view query = before_fragment.substr(q + 1);

  // Parameters in their order of appearance; a pair with a bad escape is
  // dropped, as a query parser that ignores its errors would.
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    params.emplace_back(std::move(*key), std::move(*value));
  }
  // Only the first "ed" supplies the value, but every "ed" is removed afterwards.
  auto first_ed = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "ed"; });
  if (first_ed == params.end() || first_ed->second.empty()) return out;

  long long n = 0;
  const std::string& text = first_ed->second;
  const char* begin = text.data();
  if (!text.empty() && text[0] == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), n);
  // Text that is not wholly a number, such as "12x", gives an ed of 0, yet the query is still
  // rewritten without it.
  if (ec != std::errc() || ptr != text.data() + text.size()) n = 0;
  out.ed = static_cast<std::uint32_t>(n);

  std::erase_if(params, [](const auto& p) { return p.first == "ed"; });
  // The remaining parameters are sorted by key, keeping the order of equal keys.
  // "/ws?ed=2048&b=1&a=2" becomes "/ws?a=2&b=1" with ed 2048.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string encoded;
  for (const auto& [k, v] : params) {
    if (!encoded.empty()) encoded += '&';
    encoded += QueryEscape(k);
    encoded += '=';
    encoded += QueryEscape(v);
  }
  out.path = std::string(base);
  // With no parameter left, the "?" is dropped as well; any fragment is appended unchanged.
  if (!encoded.empty()) out.path += "?" + encoded;
  out.path += fragment;
  return out;
}

Status WebSocketConfig::DecodeJSON(const json::Value& v) {
  // Maps each JSON key to its field; DecodeRecord fills them.
  static constexpr Field<WebSocketConfig> kFields[] = {
      Bind<&WebSocketConfig::host>("host"),
      Bind<&WebSocketConfig::path>("path"),
      Bind<&WebSocketConfig::headers>("headers"),
      Bind<&WebSocketConfig::accept_proxy_protocol>("acceptProxyProtocol"),
      Bind<&WebSocketConfig::heartbeat_period>("heartbeatPeriod"),
  };
  return DecodeRecord(*this, v, kFields);
}

Result<std::unique_ptr<google::protobuf::Message>> WebSocketConfig::Build() const {
  auto config = std::make_unique<::zirn::transport::internet::websocket::Config>();
  PathWithEarlyData p = SplitEarlyData(path);
  std::string host_value = host;
  auto& header = *config->mutable_header();
  for (const auto& [k, v] : headers) {
    // A "host" header, in any letter case, is never copied into the header map. It fills host only
    // when the separate field is empty.
    if (text::EqualFold(k, "host")) {
      errors::LogWarning(Context(),
                         "This feature \"host\" in \"headers\" is deprecated, will be removed soon and being "
                         "migrated to independent \"host\". Please update your config(s) according to release "
                         "note and documentation before removal.");
      if (host_value.empty()) host_value = v;
      continue;
    }
    header[k] = v;
  }
  config->set_host(host_value);
  config->set_path(p.path);
  config->set_accept_proxy_protocol(accept_proxy_protocol);
  config->set_ed(p.ed);
  config->set_heartbeatperiod(heartbeat_period);
  return config;
}

void RegisterWebSocket() {
  // A failed registration stops the program.
  if (auto st = TransportSettingsLoader().Register<WebSocketConfig>("websocket"); !st) Fatal(st.error().String());
}

}  // namespace ze::conf

namespace ze::internet::websocket {

// An empty path becomes "/" and "ws" becomes "/ws"; a leading "/" is kept as it is.
std::string NormalizePath(std::string_view path) {
  if (path.empty()) return "/";
  if (path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

}  // namespace ze::internet::websocket
