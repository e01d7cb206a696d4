#include "common/runtime/worker_pool.h"

#include <exception>

#include <boost/asio/ip/tcp.hpp>

#include "common/context/context.h"
#include "common/errors/errors.h"

namespace ze::runtime {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    // One thread per context: Asio may skip internal locking.
    w->ctx = std::make_unique<boost::asio::io_context>(1);
    // Create the loop's event queue now, before its thread runs: made later
    // from another thread it races the running loop, and made inside a
    // completion it can fail for lack of descriptors and throw out of the
    // loop.
    { boost::asio::ip::tcp::socket probe(*w->ctx); }
    w->guard.emplace(w->ctx->get_executor());
    workers_.push_back(std::move(w));
  }
  for (auto& w : workers_) {
    w->thread = std::thread([ctx = w->ctx.get()] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the worker down with it.
          errors::LogError(Context(), "worker: handler threw: ", e.what());
        } catch (...) {
          errors::LogError(Context(), "worker: handler threw an unknown exception");
        }
      }
    });
  }
}

WorkerPool::~WorkerPool() {
  Abort();
  Join();
}

boost::asio::io_context& WorkerPool::Next() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return *workers_[i]->ctx;
}

bool WorkerPool::InWorker() const {
  for (const auto& w : workers_) {
    if (w->thread.get_id() == std::this_thread::get_id()) return true;
  }
  return false;
}

void WorkerPool::Stop() {
  for (auto& w : workers_) w->guard.reset();
}

void WorkerPool::Abort() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx->stop();
  }
}

void WorkerPool::Join() {
  for (auto& w : workers_) {
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  }
}

WorkerPool& Workers() {
  // Never destroyed: loops may still run while static objects are torn
  // down at exit, and the process ends them with itself.
  static WorkerPool* pool = new WorkerPool(0);
  return *pool;
}

}  // namespace ze::runtime
