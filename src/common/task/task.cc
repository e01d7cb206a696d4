/*
 * Starts a group of coroutine tasks and waits on one notifier until a task fails, all succeed or
 * the caller's scope closes. Each task's completion handler records the first error and counts
 * down under the shared mutex, then signals. The waiting loop rereads that state after every wake.
 * OnSuccess chains two tasks so that the second runs only after the first succeeds.
 */
#include "common/task/task.h"
#include "common/task/tokens.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/context/scope.h"
#include "common/signal/notifier.h"
#include "common/task/spawn.h"

namespace ze::task {

namespace asio = boost::asio;

namespace {
// Shared with the tasks, which may outlive Run.
struct RunState {
  std::mutex mu;
  std::size_t remaining = 0;
  std::optional<Error> first_error;
  signal::Notifier changed;
};
}  // namespace

asio::awaitable<Status> Run(Context ctx, std::vector<Task> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RunState>();
  // Set before any spawn so the count cannot reach zero early; with no tasks the first check below
  // returns success at once.
  state->remaining = tasks.size();
  for (auto& t : tasks) {
    co_spawn(ex, std::move(t), [state](std::exception_ptr e, Status st) {
      {
        std::lock_guard lk(state->mu);
        if (e) {
          ReportEscaped("run", e);
          // An exception counts as a failure; it is reported, and only a generic error is kept.
          if (!state->first_error) state->first_error = errors::New("task ended with an exception");
        } else if (!st) {
          if (!state->first_error) state->first_error = st.error();
        }
        --state->remaining;
      }
      state->changed.Signal();
    });
  }
  auto scope = ctx.Scope();
  // The scope's end wakes the one wait below as a task's end does: a single
  // wait costs a connection far less than a race between two.
  struct Hook {
    std::shared_ptr<CancelScope> scope;
    std::uint64_t id = 0;
    // Runs on every co_return of the loop, so the close callback is unregistered however Run ends.
    ~Hook() {
      if (scope) scope->RemoveOnClose(id);
    }
  } hook;
  if (scope) {
    hook.id = scope->OnClose([state] { state->changed.Signal(); });
    hook.scope = scope;
  }
  for (;;) {
    {
      std::lock_guard lk(state->mu);
      // A recorded error wins over both completion and cancellation.
      if (state->first_error) co_return Fail(*state->first_error);
      if (state->remaining == 0) co_return Status{};
    }
    if (scope && scope->IsCancelled()) co_return Fail(errors::New("context canceled"));
    co_await state->changed.AsyncWait(kTuple);
  }
}

Task OnSuccess(Task first, Task second) {
  auto st = co_await std::move(first);
  if (!st) co_return st;
  co_return co_await std::move(second);
}

}  // namespace ze::task
