// The decoded request and response headers that proxy protocols share, and
// the choice of stream cipher.
#pragma once

#include <cstdint>
#include <memory>

#include "common/context/context.h"
#include "common/net/destination.h"
#include "common/protocol/user.h"
#include "zirn/common/protocol/headers.pb.h"

namespace ze::protocol {

enum class RequestCommand : std::uint8_t { TCP = 1, UDP = 2, Mux = 3 };

enum class TransferType : std::uint8_t { Stream, Packet };

// A one-byte set of protocol option bits.
class OptionBits {
 public:
  constexpr OptionBits() = default;
  constexpr explicit OptionBits(std::uint8_t v) : v_(v) {}
  constexpr bool Has(std::uint8_t bit) const { return (v_ & bit) == bit; }
  constexpr void Set(std::uint8_t bit) { v_ = static_cast<std::uint8_t>(v_ | bit); }
  constexpr void Clear(std::uint8_t bit) { v_ = static_cast<std::uint8_t>(v_ & ~bit); }
  constexpr std::uint8_t Value() const { return v_; }
  bool operator==(const OptionBits&) const = default;

 private:
  std::uint8_t v_ = 0;
};

struct RequestHeader {
  std::uint8_t version = 0;
  RequestCommand command = RequestCommand::TCP;
  OptionBits option;
  pb::SecurityType security = pb::UNKNOWN;
  net::Port port;
  net::Address address;
  std::shared_ptr<const MemoryUser> user;

  // Packet for UDP, Stream otherwise.
  protocol::TransferType TransferType() const;
  // UDP for the UDP command, TCP otherwise (Mux included).
  net::Destination Destination() const;
};

// A protocol's own response command; protocols derive their commands.
class ResponseCommand {
 public:
  virtual ~ResponseCommand() = default;
};

struct ResponseHeader {
  OptionBits option;
  std::shared_ptr<const ResponseCommand> command;
};

Context ContextWithRequestHeader(const Context& ctx, std::shared_ptr<const RequestHeader> header);
// Null when the context has none.
std::shared_ptr<const RequestHeader> RequestHeaderFromContext(const Context& ctx);

// AUTO (and an absent config) picks AES128_GCM when the processor has AES
// and carry-less multiplication instructions, CHACHA20_POLY1305 otherwise;
// other values are returned as stored.
pb::SecurityType GetSecurityType(const pb::SecurityConfig* config);
// Whether AES-GCM runs in hardware here; decided once, at start-up.
bool HasAESGCMHardwareSupport();

}  // namespace ze::protocol
