// The "sockopt" object of streamSettings: socket options of dialed and
// listening sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/conf/decode.h"
#include "zirn/transport/internet/config.pb.h"

namespace ze::conf {

struct CustomSockopt {
  std::string system;
  std::string network;
  std::string level;
  std::string opt;
  std::string value;
  std::string type;

  Status DecodeJSON(const json::Value& v);
};

struct HappyEyeballs {
  // Keys the object leaves out keep these values.
  bool prioritize_ipv6 = false;
  std::uint64_t try_delay_ms = 0;
  std::uint32_t interleave = 1;
  std::uint32_t max_concurrent_try = 4;

  Status DecodeJSON(const json::Value& v);
};

struct SocketConfig {
  std::int32_t mark = 0;
  // A boolean or a number; checked by Build.
  json::Value tcp_fast_open;
  std::string tproxy;
  bool accept_proxy_protocol = false;
  std::string domain_strategy;
  std::string dialer_proxy;
  std::int32_t tcp_keep_alive_interval = 0;
  std::int32_t tcp_keep_alive_idle = 0;
  std::string tcp_congestion;
  std::int32_t tcp_window_clamp = 0;
  std::int32_t tcp_max_seg = 0;
  bool penetrate = false;
  std::int32_t tcp_user_timeout = 0;
  bool v6only = false;
  std::string interface;
  bool tcp_mptcp = false;
  std::vector<CustomSockopt> custom_sockopt;
  std::string address_port_strategy;
  std::optional<HappyEyeballs> happy_eyeballs;
  std::vector<std::string> trusted_x_forwarded_for;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::transport::internet::SocketConfig> Build() const;
};

// A domain strategy by name, without regard to case: "" or "asis", then
// "useip", "useipv4", "useipv6", "useipv4v6", "useipv6v4" and the same with
// "force"; anything else is "unsupported domain strategy: <name>".
Result<::zirn::transport::internet::DomainStrategy> ParseDomainStrategyName(std::string_view name);

}  // namespace ze::conf
