// Helpers for the TCP transport tests: running a coroutine on an engine
// worker from the test thread, counters, free ports and curl.
#pragma once

#include "support/patience.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "common/runtime/worker_pool.h"
#include "features/stats/stats.h"

namespace ze::testing {


// Runs the coroutine on the given executor and waits for its result;
// nothing when it did not finish in time.
template <class T, class Executor>
std::optional<T> RunOn(const Executor& ex, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(ex, std::move(task), [promise](std::exception_ptr e, T v) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(v));
    }
  });
  if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return future.get();
}

template <class T>
std::optional<T> RunOnWorker(boost::asio::awaitable<T> task) {
  return RunOn(runtime::Workers().Next().get_executor(), std::move(task));
}

class TestCounter final : public stats::Counter {
 public:
  std::int64_t Value() const override { return v_.load(); }
  std::int64_t Set(std::int64_t v) override { return v_.exchange(v); }
  std::int64_t Add(std::int64_t d) override { return v_.fetch_add(d) + d; }

 private:
  std::atomic<std::int64_t> v_{0};
};

// A loopback port that was free a moment ago.
inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

}  // namespace ze::testing
