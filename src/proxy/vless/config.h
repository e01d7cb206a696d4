// "settings" of the VLESS inbound and outbound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decode.h"
#include "infra/conf/handlers.h"
#include "infra/conf/loader.h"
#include "proxy/fallback_config.h"

namespace ze::conf {

// The "reverse" object of a user; sniffing stays raw JSON until the outbound Build decodes it.
struct VLessReverse {
  std::string tag;
  std::optional<json::Value> sniffing;
  Status DecodeJSON(const json::Value& v);
};

// A user, inbound or outbound.
struct VLessUser {
  std::string id;
  std::string flow;
  std::uint32_t level = 0;
  std::string email;
  // Optional, so a missing key and an empty string are both refused with the hint to set "none".
  std::optional<std::string> encryption;
  std::optional<VLessReverse> reverse;
  // Padding parameters as given; the inbound uses a user's own list only when it has at least 4
  // entries.
  std::vector<std::uint32_t> testseed;
  std::uint32_t testpre = 0;
  Status DecodeJSON(const json::Value& v);
};

class VLessInboundConfig final : public Buildable {
 public:
  // Raw JSON, one value per user, decoded into VLessUser by Build.
  std::vector<json::Value> clients;
  std::optional<std::string> decryption;
  std::vector<FallbackObject> fallbacks;
  // The flow given to clients whose own flow is empty.
  std::string flow;
  std::vector<std::uint32_t> testseed;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.vless.inbound.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

struct VLessServer {
  std::optional<Address> address;
  std::uint32_t port = 0;
  // Raw JSON; the outbound Build requires exactly one entry and decodes it there.
  std::vector<json::Value> users;
  Status DecodeJSON(const json::Value& v);
};

class VLessOutboundConfig final : public Buildable {
 public:
  // The flat form.
  std::optional<Address> address;
  std::uint32_t port = 0;
  VLessUser user;
  // Used only when the flat "address" is absent; must hold exactly one server.
  std::vector<VLessServer> vnext;

  Status DecodeJSON(const json::Value& v) override;
  // A zirn.proxy.vless.outbound.Config.
  Result<std::unique_ptr<google::protobuf::Message>> Build() const override;
};

void RegisterVLess();

}  // namespace ze::conf
