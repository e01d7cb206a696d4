#include "common/crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "common/errors/errors.h"

namespace ze::crypto {

namespace {
// OpenSSL frees its global state from an exit handler by default; engine
// threads still finishing a connection while the process exits would then
// seal or draw random bytes on freed state. The process's end frees it all
// anyway, so that clean-up is turned off before anything else uses OpenSSL.
[[maybe_unused]] const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) Fatal("crypto: no random source");
}

std::int64_t RandBetween(std::int64_t from, std::int64_t to) {
  if (from == to) return from;
  std::int64_t lo = std::min(from, to);
  std::int64_t hi = std::max(from, to);
  // The span fits in 64 unsigned bits even for the widest signed range.
  std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  // Rejection keeps the draw uniform: values in the last, partial copy of
  // the span are drawn again.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
  std::uint64_t v = 0;
  do {
    RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof(v)});
  } while (v >= limit);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v % span);
}

}  // namespace ze::crypto
