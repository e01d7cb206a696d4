// Handler envelopes of the configuration language: an inbound or outbound
// handler is its protocol's name and "settings" plus the parts every handler
// shares (tag, listening or sending address, stream settings, sniffing,
// multiplexing, proxy chaining).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/loader.h"
#include "infra/conf/sockopt.h"
#include "zirn/app/proxyman/config.pb.h"
#include "zirn/core/config.pb.h"
#include "zirn/transport/internet/config.pb.h"

namespace ze::conf {

// Name-keyed builders of the parts of stream settings; each transport,
// security and mask registers its record here at start-up. A name without a
// record fails the build with "unknown config id: <name>".
//
// Transport settings objects by transport name ("tcp", "splithttp", "mkcp",
// "grpc", "websocket", "httpupgrade", "hysteria"), loaded by name.
JSONConfigLoader& TransportSettingsLoader();
// The TCP transport's "header" objects by "type" ("none", "http"); the
// whole object is the record.
JSONConfigLoader& TCPHeaderLoader();
// "tls" and "reality", loaded by name.
JSONConfigLoader& SecurityConfigLoader();
// Entries of the "finalmask" lists: {"type": name, "settings": object}.
JSONConfigLoader& TcpMaskLoader();
JSONConfigLoader& UdpMaskLoader();

// "The feature <feature> has been removed and migrated to <replacement>.
// Please update your config(s) according to release note and documentation."
Error Removed(std::string_view feature, std::string_view replacement);

// Whether a listener on these ports stays on 443 alone: every port of every
// range counts, so "443,443" or an empty list does not.
bool ListensOn443Only(const ::zirn::common::net::PortList& ports);

struct FinalMaskConfig {
  std::vector<json::Value> tcp;
  std::vector<json::Value> udp;
  std::optional<json::Value> quic_params;

  Status DecodeJSON(const json::Value& v);
};

// "streamSettings", top level; each settings object is kept as written and
// built through its loader.
struct StreamConfig {
  std::optional<Address> address;
  std::uint16_t port = 0;
  std::optional<std::string> network;
  std::string security;
  std::optional<FinalMaskConfig> finalmask;
  std::optional<json::Value> tls_settings;
  std::optional<json::Value> reality_settings;
  std::optional<json::Value> raw_settings;
  std::optional<json::Value> tcp_settings;
  std::optional<json::Value> zhttp_settings;
  std::optional<json::Value> splithttp_settings;
  std::optional<json::Value> kcp_settings;
  std::optional<json::Value> grpc_settings;
  std::optional<json::Value> ws_settings;
  std::optional<json::Value> httpupgrade_settings;
  std::optional<json::Value> hysteria_settings;
  std::optional<SocketConfig> sockopt;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::transport::internet::StreamConfig> Build() const;
};

struct SniffingConfig {
  bool enabled = false;
  StringList dest_override;
  StringList domains_excluded;
  bool metadata_only = false;
  bool route_only = false;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::app::proxyman::SniffingConfig> Build() const;
};

struct MuxConfig {
  bool enabled = false;
  std::int16_t concurrency = 0;
  std::int16_t zudp_concurrency = 0;
  std::string zudp_proxy_udp443;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::app::proxyman::MultiplexingConfig> Build() const;
};

struct ProxyConfig {
  std::string tag;
  bool transport_layer = false;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::transport::internet::ProxyConfig> Build() const;
};

struct InboundDetourConfig {
  std::string protocol;
  // Absent and empty differ: only an absent list is "no ports".
  std::optional<PortList> port;
  std::optional<Address> listen;
  // Null when absent; loaded as "{}".
  json::Value settings;
  std::string tag;
  std::optional<StreamConfig> stream_settings;
  std::optional<SniffingConfig> sniffing;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::core::InboundHandlerConfig> Build() const;
};

struct OutboundDetourConfig {
  std::string protocol;
  std::optional<std::string> send_through;
  std::string tag;
  json::Value settings;
  std::optional<StreamConfig> stream_settings;
  std::optional<ProxyConfig> proxy_settings;
  std::optional<MuxConfig> mux;
  std::string target_strategy;

  Status DecodeJSON(const json::Value& v);
  Result<::zirn::core::OutboundHandlerConfig> Build() const;
};

}  // namespace ze::conf
