/*
 * Implements the waiter queue and the three awaitables built on it. Each primitive guards its
 * state and its WaitList with one mutex. Under that lock it decides whether a caller completes at
 * once or waits. It then calls CompleteLater outside the lock, which posts the handler to the
 * waiter's own executor. Cancellation enters through WaitList::Cancel, which takes the owner's
 * mutex itself.
 */
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "common/errors/errors.h"
#include "common/signal/async_mutex.h"
#include "common/signal/done.h"
#include "common/signal/notifier.h"
#include "common/signal/wait_list.h"

namespace asio = boost::asio;

namespace ze::signal {

void CompleteLater(WaitHandler h, boost::system::error_code ec) {
  auto ex = h.executor;
  asio::post(ex, [h = std::move(h.handler), ec]() mutable {
    // Runs on the waiter's executor, where cancellation is emitted, so the
    // slot can be cleared safely here.
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}

WaitList::~WaitList() {
  // An owner that dies with waiters would leave them suspended for ever.
  for (auto& w : waiters_) CompleteLater(std::move(w.handler), asio::error::operation_aborted);
}

void WaitList::Add(WaitHandler h) {
  // The id lets a later cancellation find this waiter; a cancellation whose waiter was already
  // popped or taken finds nothing and does nothing.
  std::uint64_t id = next_id_++;
  auto slot = asio::get_associated_cancellation_slot(h.handler);
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type) { Cancel(id); });
  }
  waiters_.push_back(Waiter{id, std::move(h)});
}

std::optional<WaitHandler> WaitList::PopFront() {
  if (waiters_.empty()) return std::nullopt;
  std::optional<WaitHandler> out(std::move(waiters_.front().handler));
  waiters_.pop_front();
  return out;
}

std::list<WaitHandler> WaitList::TakeAll() {
  std::list<WaitHandler> out;
  for (auto& w : waiters_) out.push_back(std::move(w.handler));
  waiters_.clear();
  return out;
}

// Runs from the cancellation slot, not from the owner, so it locks the owner's mutex through the
// reference WaitList holds.
void WaitList::Cancel(std::uint64_t id) {
  std::optional<WaitHandler> h;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;  // already completed
    h.emplace(std::move(it->handler));
    waiters_.erase(it);
  }
  CompleteLater(std::move(*h), asio::error::operation_aborted);
}

Notifier::~Notifier() = default;

void Notifier::Signal() {
  std::optional<WaitHandler> h;
  {
    std::lock_guard lk(mu_);
    auto popped = waiters_.PopFront();
    if (!popped) {
      // Repeated signals with no waiter collapse into this one pending flag, so two Signals before
      // any wait release only one waiter.
      pending_ = true;
      return;
    }
    h.emplace(std::move(*popped));
  }
  CompleteLater(std::move(*h), {});
}

void Notifier::Start(WaitHandler h) {
  {
    std::lock_guard lk(mu_);
    if (!pending_) {
      waiters_.Add(std::move(h));
      return;
    }
    pending_ = false;
  }
  CompleteLater(std::move(h), {});
}

DoneEvent::~DoneEvent() = default;

bool DoneEvent::Close() {
  std::list<WaitHandler> all;
  {
    std::lock_guard lk(mu_);
    // Only the first Close sees false here, which gives it the true result and makes every later
    // call a no-op.
    if (done_.load(std::memory_order_relaxed)) return false;
    done_.store(true, std::memory_order_release);
    all = waiters_.TakeAll();
  }
  // Every waiter queued before Close completes with no error; a later AsyncWait takes the done
  // branch of Start.
  for (auto& h : all) CompleteLater(std::move(h), {});
  return true;
}

void DoneEvent::Start(WaitHandler h) {
  {
    std::lock_guard lk(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      waiters_.Add(std::move(h));
      return;
    }
  }
  CompleteLater(std::move(h), {});
}

AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  std::optional<WaitHandler> h;
  {
    std::lock_guard lk(mu_);
    if (!locked_) Fatal("unlock of an unlocked AsyncMutex");
    // Ownership passes straight to the next waiter, so nobody can barge in
    // between.
    auto popped = waiters_.PopFront();
    if (!popped) {
      // locked_ stays true whenever a waiter is popped, because that waiter now owns the mutex.
      locked_ = false;
      return;
    }
    h.emplace(std::move(*popped));
  }
  CompleteLater(std::move(*h), {});
}

void AsyncMutex::Start(WaitHandler h) {
  {
    std::lock_guard lk(mu_);
    if (locked_) {
      waiters_.Add(std::move(h));
      return;
    }
    // A free mutex is taken at once, but the handler is still posted rather than resumed inline.
    locked_ = true;
  }
  CompleteLater(std::move(h), {});
}

}  // namespace ze::signal
