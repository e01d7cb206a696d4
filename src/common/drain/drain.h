// Draining: after a failed handshake on a plain connection, keep reading a
// fixed amount before closing, so that a prober cannot tell from when the
// connection closes how far parsing got. The amount depends only on a
// seed (derived from the configured users) and a little randomness.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/errors/errors.h"

namespace ze::drain {

class Drainer {
 public:
  // The size is foundation + a draw below max_base + a uniformly random
  // number from 0 to a draw below max_random; the draws come from a fixed
  // generator seeded with `seed`, so they are the same across restarts.
  static Result<std::shared_ptr<Drainer>> New(std::uint64_t seed, std::int32_t foundation, std::int32_t max_base,
                                              std::int32_t max_random);

  explicit Drainer(std::int64_t size) : remaining_(size) {}
  // Bytes the handshake already read count against the size.
  void AcknowledgeReceive(std::int64_t n) { remaining_ -= n; }
  std::int64_t Remaining() const { return remaining_; }
  // Reads and discards what remains; the result is always an error:
  // "drained connection", or "unable to drain connection" with the cause.
  boost::asio::awaitable<Error> Drain(std::shared_ptr<buf::BufferedReader> reader);

 private:
  std::int64_t remaining_;
};

}  // namespace ze::drain
