/*
 * Builds the default connection policies. The per-connection buffer size is parsed once from an
 * environment variable. Two context keys carry a buffer policy and a handshake timeout through a
 * request's context, with the defaults as fallback.
 */
#include "features/policy/policy.h"

#include <charconv>
#include <limits>

#include "common/platform/env.h"

namespace ze::policy {

// Examples: unset gives 524288. "2" gives 2097152. "0" or any negative other than -17 gives -1
// (unlimited). "2048" clamps to 2147483647.
std::int32_t BufferSizeFromEnvValue(const std::optional<std::string>& value) {
  constexpr std::int32_t kDefault = 512 * 1024;
  if (!value) return kDefault;
  std::int64_t n = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  auto [p, ec] = std::from_chars(first, last, n);
  // Partial parses such as "4k" or " 4", out-of-range numbers and -17 all give the default.
  if (ec != std::errc() || p != last || n == -17) return kDefault;
  if (n == 0) return -1;
  // N MiB in 64 bits first: a large N must not wrap into a negative
  // ("unlimited") or tiny size.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (n < 0) return -1;
  // kMax / 1 MiB is 2047, so 2047 still fits (2146435072 bytes) and 2048 or more clamps.
  if (n > kMax / (1024 * 1024)) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(n * 1024 * 1024);
}

std::int32_t DefaultBufferSize() {
  // The static is set on first use, so later changes to the variable have no effect for the
  // process.
  static const std::int32_t size = BufferSizeFromEnvValue(platform::LookupEnv("zirn.ray.buffer.size"));
  return size;
}

Session SessionDefault() {
  Session s;
  s.Timeouts.Handshake = std::chrono::seconds(60);
  s.Timeouts.ConnectionIdle = std::chrono::seconds(300);
  s.Timeouts.UplinkOnly = std::chrono::seconds(1);
  s.Timeouts.DownlinkOnly = std::chrono::seconds(1);
  s.Buffer.PerConnection = DefaultBufferSize();
  return s;
}

namespace {

class DefaultManager final : public Manager {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Session ForLevel(std::uint32_t level) override {
    Session s = SessionDefault();
    // Only the idle timeout changes for level 1. Level 0 and every other level get SessionDefault
    // unchanged.
    if (level == 1) s.Timeouts.ConnectionIdle = std::chrono::seconds(600);
    return s;
  }
  System ForSystem() override { return {}; }
};

// Keys are file-local, so only these functions can store or read these two context values.
constexpr ContextKey<BufferPolicy> kBufferKey{"policy.buffer"};
constexpr ContextKey<std::chrono::seconds> kHandshakeKey{"policy.handshake"};

}  // namespace

std::shared_ptr<Manager> NewDefaultManager() { return std::make_shared<DefaultManager>(); }

Context ContextWithBufferPolicy(const Context& ctx, BufferPolicy buffer) {
  return ctx.With(kBufferKey, buffer);
}

BufferPolicy BufferPolicyFromContext(const Context& ctx) {
  // A policy stored in the context wins, even an unlimited (-1) one.
  if (const BufferPolicy* b = ctx.Get(kBufferKey)) return *b;
  return BufferPolicy{DefaultBufferSize()};
}

Context ContextWithHandshakeTimeout(const Context& ctx, std::chrono::seconds timeout) {
  return ctx.With(kHandshakeKey, timeout);
}

std::chrono::seconds HandshakeTimeoutFromContext(const Context& ctx) {
  if (const auto* t = ctx.Get(kHandshakeKey)) return *t;
  return SessionDefault().Timeouts.Handshake;
}

}  // namespace ze::policy
