// One event loop per core. A connection lives its whole life on one worker,
// so its state needs no lock; listeners hand new sockets out round robin.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ze::runtime {

class WorkerPool {
 public:
  // `threads` 0 means one per core.
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Round robin over the workers.
  boost::asio::io_context& Next();
  boost::asio::io_context& At(std::size_t i) { return *workers_[i]->ctx; }
  std::size_t size() const { return workers_.size(); }
  // Whether the calling thread is one of this pool's workers.
  bool InWorker() const;

  // Lets every loop return once its work is done (Stop) or at once (Abort),
  // then waits for the threads.
  void Stop();
  void Abort();
  void Join();

 private:
  struct Worker {
    std::unique_ptr<boost::asio::io_context> ctx;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

// The engine's workers: one event loop per core, started on first use.
// Listeners hand accepted sockets to these; connections live on them.
WorkerPool& Workers();

}  // namespace ze::runtime
