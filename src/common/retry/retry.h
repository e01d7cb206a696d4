// Trying an operation again after a failure, with a pause that grows by a
// fixed step: dials to peers that are briefly unreachable or refuse while
// they restart.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/errors/errors.h"

namespace ze::retry {

// Waits d unless ctx is cancelled first; false when it was.
boost::asio::awaitable<bool> Sleep(Context ctx, std::chrono::milliseconds d);

// "all retry attempts failed", carrying the distinct texts of errs (a text
// seen twice is kept once) as its inner error.
Error AllFailed(const std::vector<Error>& errs);

template <class T>
using Attempt = std::function<boost::asio::awaitable<Result<T>>()>;

// Runs attempt up to `attempts` times. After the i-th failure (counting
// from 0) it pauses i * step, the last failure included, so that a caller
// that loops over Timed never hammers a peer. It gives up early when ctx
// is cancelled, and when `final` (optional) says a failure cannot be mended
// by trying again; that failure is then returned as it is.
template <class T>
boost::asio::awaitable<Result<T>> Timed(Context ctx, int attempts, std::chrono::milliseconds step,
                                        Attempt<T> attempt,
                                        std::function<bool(const Error&)> final = {}) {
  std::vector<Error> errs;
  for (int i = 0; i < attempts; ++i) {
    auto pending = attempt();
    Result<T> r = co_await std::move(pending);
    if (r) co_return r;
    if (final && final(r.error())) co_return r;
    errs.push_back(std::move(r.error()));
    std::chrono::milliseconds pause = step * i;
    bool slept = co_await Sleep(ctx, pause);
    if (!slept) break;
  }
  co_return Fail(AllFailed(errs));
}

}  // namespace ze::retry
