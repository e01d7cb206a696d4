/*
 * Implements the pause Timed takes between attempts, which the context's scope can cut short, and
 * the error Timed returns once it gives up.
 */
#include "common/retry/retry.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/context/scope.h"
#include "common/task/tokens.h"

namespace ze::retry {

namespace asio = boost::asio;

asio::awaitable<bool> Sleep(Context ctx, std::chrono::milliseconds d) {
  auto scope = ctx.Scope();
  // A cancelled scope wins even over a zero pause, so Timed stops right after a failure once ctx
  // is cancelled.
  if (scope && scope->IsCancelled()) co_return false;
  if (d.count() <= 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  if (!scope) {
    co_await timer.async_wait(kTuple);
    co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  auto which = co_await (timer.async_wait(kTuple) || scope->Done().AsyncWait(kTuple));
  // Index 0 means the timer fired before the scope finished; a scope that finishes first gives
  // false.
  co_return which.index() == 0;
}

Error AllFailed(const std::vector<Error>& errs) {
  std::vector<std::string> texts;
  std::vector<const Error*> distinct;
  for (const auto& e : errs) {
    std::string t = e.String();
    // Duplicates are found by their text, and the first error with each text is the one kept.
    if (std::find(texts.begin(), texts.end(), t) != texts.end()) continue;
    texts.push_back(std::move(t));
    distinct.push_back(&e);
  }
  Error out = errors::New("all retry attempts failed");
  if (distinct.size() == 1) {
    // A single distinct error becomes the base itself, not a copy of its text. For example,
    // refused, refused, timeout give the plain base "refused | timeout", and an empty list leaves
    // no base.
    out.Base(*distinct.front());
  } else if (!distinct.empty()) {
    std::string joined;
    for (const auto& t : texts) {
      if (!joined.empty()) joined += " | ";
      joined += t;
    }
    out.Base(Error::Plain(std::move(joined)));
  }
  return out;
}

}  // namespace ze::retry
