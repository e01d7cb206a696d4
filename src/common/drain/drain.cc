/*
 * New turns a seed and three bounds into one byte count for a Drainer. Drain then reads and
 * discards that many bytes from the reader and returns an error whether or not the reads succeed.
 */
#include "common/drain/drain.h"

#include <random>

#include "common/crypto/random.h"

namespace ze::drain {

Result<std::shared_ptr<Drainer>> Drainer::New(std::uint64_t seed, std::int32_t foundation, std::int32_t max_base,
                                             std::int32_t max_random) {
  // max_base is a modulus below, so it must be at least 1. A zero max_random skips the second
  // draw.
  if (max_base <= 0 || max_random < 0 || foundation < 0) return Fail(errors::New("invalid drain size bounds"));
  // The Mersenne twister is specified to the bit by the standard: the same
  // seed gives the same sizes with any library.
  std::mt19937_64 gen(seed);
  const std::int64_t base = static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(max_base));
  const std::int64_t r = max_random > 0 ? static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(max_random)) : 0;
  // RandBetween excludes its upper bound, so r + 1 makes r itself reachable. With r = 9 the draw
  // lies in 0..9.
  const std::int64_t random = r > 0 ? crypto::RandBetween(0, r + 1) : 0;
  return std::make_shared<Drainer>(foundation + base + random);
}

boost::asio::awaitable<Error> Drainer::Drain(std::shared_ptr<buf::BufferedReader> reader) {
  while (remaining_ > 0) {
    const std::int32_t want = static_cast<std::int32_t>(std::min<std::int64_t>(remaining_, buf::kSize));
    buf::ReadResult r = co_await reader->ReadAtMost(want);
    // Bytes from a read that also failed still count against the size.
    remaining_ -= r.mb.Len();
    buf::ReleaseMulti(r.mb);
    if (r.err) co_return errors::New("unable to drain connection").Base(std::move(*r.err));
  }
  co_return errors::New("drained connection");
}

}  // namespace ze::drain
