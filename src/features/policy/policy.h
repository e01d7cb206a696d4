// Per-level connection policies: time limits, statistics switches and the
// pipe buffer size.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/context/context.h"
#include "features/feature.h"

namespace ze::policy {

struct Timeout {
  std::chrono::seconds Handshake{0};
  std::chrono::seconds ConnectionIdle{0};
  std::chrono::seconds UplinkOnly{0};
  std::chrono::seconds DownlinkOnly{0};
  bool operator==(const Timeout&) const = default;
};

struct SessionStats {
  bool UserUplink = false;
  bool UserDownlink = false;
  bool UserOnline = false;
  bool operator==(const SessionStats&) const = default;
};

struct BufferPolicy {
  // Bytes; negative means unlimited.
  std::int32_t PerConnection = 0;
  bool operator==(const BufferPolicy&) const = default;
};

struct Session {
  Timeout Timeouts;
  SessionStats Stats;
  BufferPolicy Buffer;
  bool operator==(const Session&) const = default;
};

struct SystemStats {
  bool InboundUplink = false;
  bool InboundDownlink = false;
  bool OutboundUplink = false;
  bool OutboundDownlink = false;
  bool operator==(const SystemStats&) const = default;
};

struct System {
  SystemStats Stats;
  BufferPolicy Buffer;
};

class Manager : public Feature {
 public:
  ZE_FEATURE_KIND()
  virtual Session ForLevel(std::uint32_t level) = 0;
  virtual System ForSystem() = 0;
};

// The buffer size of "zirn.ray.buffer.size", read once: unset, -17 or not a
// number gives 512 KiB, 0 gives -1 (unlimited), N gives N MiB (clamped to
// the largest 32-bit size instead of wrapping).
std::int32_t DefaultBufferSize();
// Parses a value of that variable; exposed for tests.
std::int32_t BufferSizeFromEnvValue(const std::optional<std::string>& value);

// Timeouts 60, 300, 1, 1 seconds, no statistics, the default buffer size.
Session SessionDefault();

// Level 1 gets 600 s of idle time; everything else is SessionDefault().
std::shared_ptr<Manager> NewDefaultManager();

Context ContextWithBufferPolicy(const Context& ctx, BufferPolicy buffer);
// The context's buffer policy, or the default buffer size.
BufferPolicy BufferPolicyFromContext(const Context& ctx);

// The handshake time-out of the listeners of an inbound: the transports'
// own handshakes (TLS) are bounded by it. Without one in the context, the
// default session's.
Context ContextWithHandshakeTimeout(const Context& ctx, std::chrono::seconds timeout);
std::chrono::seconds HandshakeTimeoutFromContext(const Context& ctx);

}  // namespace ze::policy
