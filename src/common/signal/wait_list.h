// Waiters of the hand-written awaitables (notifier, done event, async mutex).
// A waiter is an Asio completion handler; completing one always posts it to
// its own executor, never resumes it inline, and a per-operation
// cancellation removes the waiter and completes it with operation_aborted.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/system/error_code.hpp>

namespace ze::signal {

// A suspended waiter: its completion handler and the executor it resumes on
// (taken before type erasure, so that completion can always be posted).
struct WaitHandler {
  WaitHandler() = default;
  template <class H>
  explicit WaitHandler(H&& h)
      : executor(boost::asio::get_associated_executor(h, boost::asio::system_executor())),
        handler(std::forward<H>(h)) {}
  WaitHandler(WaitHandler&&) = default;
  // The type-erased handler's move assignment recurses in this Asio
  // version; containers here must never assign waiters.
  WaitHandler& operator=(WaitHandler&&) = delete;

  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
};

// Posts the waiter to its executor with `ec`, clearing its cancellation slot
// first so that no stale cancellation handler points at our state.
void CompleteLater(WaitHandler h, boost::system::error_code ec);

// The queue of waiters of one primitive. The owner's mutex guards it; the
// owner must outlive its waiters (every waiter completes before the owner is
// destroyed, or the owner completes them all in its destructor).
class WaitList {
 public:
  explicit WaitList(std::mutex& mu) : mu_(mu) {}
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Called with the owner's mutex held: queues the handler and hooks its
  // cancellation slot.
  void Add(WaitHandler h);
  // Called with the mutex held: removes and returns the oldest waiter.
  std::optional<WaitHandler> PopFront();
  bool empty() const { return waiters_.empty(); }
  // Called with the mutex held: moves every waiter out.
  std::list<WaitHandler> TakeAll();

 private:
  struct Waiter {
    std::uint64_t id;
    WaitHandler handler;
  };
  void Cancel(std::uint64_t id);

  std::mutex& mu_;
  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 1;
};

}  // namespace ze::signal
