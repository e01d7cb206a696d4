// Starting coroutines without losing what they throw.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace ze::task {

// Logs an exception that escaped the task named `what` (nothing when none).
void ReportEscaped(const std::string& what, std::exception_ptr e);

// Runs `task` on `ex`. An exception that escapes it is logged as an error
// with the task's name, never dropped; `on_done` (optional) runs afterwards
// either way.
template <class Executor>
void Spawn(const Executor& ex, boost::asio::awaitable<void> task, std::string what,
           std::function<void()> on_done = {}) {
  boost::asio::co_spawn(ex, std::move(task),
                        [what = std::move(what), on_done = std::move(on_done)](std::exception_ptr e) {
                          ReportEscaped(what, e);
                          if (on_done) on_done();
                        });
}

// The same for a task named by a literal, without an action after it: the
// lightest form, for the one task every connection starts.
template <class Executor>
void Spawn(const Executor& ex, boost::asio::awaitable<void> task, const char* what) {
  boost::asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
    if (e) ReportEscaped(what, e);
  });
}

}  // namespace ze::task
