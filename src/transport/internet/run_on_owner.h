// Closing a socket that lives on a worker, from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>

#include "common/runtime/worker_pool.h"

namespace ze::internet {

// Runs fn on io's thread: inline when already there; otherwise posted. A caller
// outside the workers (the control API, a test) also waits for it, so that
// the port is free when Close returns; a worker never waits for another
// worker, which could wait for it in turn.
inline void RunOnOwner(boost::asio::io_context& io, std::function<void()> fn) {
  auto ex = io.get_executor();
  // A stopped loop runs nothing any more, so nobody else touches its
  // sockets either.
  if (ex.running_in_this_thread() || io.stopped()) {
    fn();
    return;
  }
  if (runtime::Workers().InWorker()) {
    boost::asio::dispatch(ex, std::move(fn));
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  boost::asio::dispatch(ex, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  // An aborted loop never runs it: give up rather than hang.
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (io.stopped()) return;
  }
}

}  // namespace ze::internet
