// Racing TCP connections to the addresses of one name: attempts start a
// try-delay apart (at once after a failure), at most max_concurrent_try at
// a time; the first connection wins and every later one is closed.
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/context/scope.h"
#include "common/task/tokens.h"
#include "common/signal/notifier.h"
#include "common/task/spawn.h"
#include "transport/internet/system_dialer.h"

namespace ze::internet {

namespace asio = boost::asio;

// Splits the list by address family, keeping each family's order. If either family is empty, the
// input is returned unchanged. Otherwise output starts with the preferred family and switches
// family after every interleave addresses; zero never switches, so the other family only follows
// at the end. Example: v6 [x, y], v4 [a, b], IPv6 first, interleave 1 gives [x, a, y, b].
std::vector<net::Address> SortIPs(std::vector<net::Address> ips, bool prioritize_ipv6, std::uint32_t interleave) {
  std::vector<net::Address> v4, v6;
  for (auto& a : ips) (a.IsIPv4() ? v4 : v6).push_back(a);
  if (v4.empty() || v6.empty()) return ips;
  std::vector<net::Address> out;
  out.reserve(ips.size());
  const std::vector<net::Address>* cur = prioritize_ipv6 ? &v6 : &v4;
  const std::vector<net::Address>* other = prioritize_ipv6 ? &v4 : &v6;
  std::size_t ci = 0, oi = 0;
  std::uint32_t taken = 0;
  while (ci < cur->size() || oi < other->size()) {
    if (ci == cur->size()) {
      // This family ran out: the rest of the other follows.
      out.insert(out.end(), other->begin() + static_cast<std::ptrdiff_t>(oi), other->end());
      break;
    }
    out.push_back((*cur)[ci++]);
    // The switch happens only while the other family still has addresses. Once it is empty, taken
    // keeps growing and the current family simply runs to its end.
    if (interleave != 0 && ++taken == interleave && oi < other->size()) {
      std::swap(cur, other);
      std::swap(ci, oi);
      taken = 0;
    }
  }
  return out;
}

namespace {

// index points into the sorted list, so the winning address can be logged.
struct RaceResult {
  Result<ConnPtr> conn;
  std::size_t index = 0;
};

// Shared by the racing loop and its attempts: they report here and never
// block, since nothing bounds the queue but the number of addresses.
struct RaceState {
  std::mutex mu;
  std::deque<RaceResult> results;
  signal::Notifier arrived;

  // The lock is released before signalling, so a woken loop can Pop at once.
  void Push(RaceResult r) {
    {
      std::lock_guard lk(mu);
      results.push_back(std::move(r));
    }
    arrived.Signal();
  }
  std::optional<RaceResult> Pop() {
    std::lock_guard lk(mu);
    if (results.empty()) return std::nullopt;
    RaceResult r = std::move(results.front());
    results.pop_front();
    return r;
  }
};

// Both paths push exactly one result. The racing loop counts active attempts by these results. A
// connection that completes after cancellation is closed and reported as a failure.
asio::awaitable<void> Attempt(std::shared_ptr<RaceState> state, Context child, net::Address source,
                              net::Destination dest, std::shared_ptr<const pb::SocketConfig> sockopt,
                              std::size_t index) {
  auto conn = co_await DialDefault(child, std::move(source), std::move(dest), sockopt.get());
  if (child.IsCancelled()) {
    if (conn) (void)(*conn)->Close();
    state->Push({Fail(errors::New("context canceled")), index});
    co_return;
  }
  state->Push({std::move(conn), index});
}

}  // namespace

asio::awaitable<Result<ConnPtr>> TcpRaceDial(Context ctx, net::Address source, std::vector<net::Address> ips,
                                             net::Port port, const pb::SocketConfig* sockopt) {
  using namespace asio::experimental::awaitable_operators;
  // Callers with fewer than two addresses must dial directly.
  if (ips.size() < 2) Fatal("at least 2 ips is required to race dial");
  pb::HappyEyeballsConfig he;
  if (sockopt != nullptr) he = sockopt->happy_eyeballs();
  // The attempts get their own copy: one may still be closing its socket
  // after the caller's settings are gone.
  std::shared_ptr<const pb::SocketConfig> opts;
  if (sockopt != nullptr) opts = std::make_shared<const pb::SocketConfig>(*sockopt);
  // The delay is capped at 2^30 ms so the conversion to a signed count cannot overflow.
  auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(he.try_delayms(), 1u << 30)));
  // DialSystem races only with a positive limit; a direct caller without
  // one still gets one attempt at a time.
  std::size_t max_concurrent = std::max<std::size_t>(he.max_concurrent_try(), 1);

  ips = SortIPs(std::move(ips), he.prioritize_ipv6(), he.interleave());
  auto ex = co_await asio::this_coro::executor;
  // Cancelling child stops every attempt still dialing without cancelling the caller's context.
  auto [child, child_scope] = ctx.WithCancel();
  auto state = std::make_shared<RaceState>();
  // caller may be empty, which is why its cancellation check tests it first.
  auto caller = ctx.Scope();

  std::string list;
  for (std::size_t i = 0; i < ips.size(); ++i) list += (i ? " " : "") + ips[i].String();
  net::Destination target = net::TCPDestination(ips.front(), port);
  errors::LogDebug(ctx, "happy eyeballs racing dial for ", target.String(), " with IPs [", list, "]");

  // The timer expires immediately, so the first attempt starts without delay.
  asio::steady_timer timer(ex, asio::steady_timer::clock_type::now());
  bool timer_on = true;
  std::size_t next = 0;
  std::size_t active = 0;
  ConnPtr winner;
  std::optional<Error> last_err;

  // The child scope is cancelled on every return path. Each call site returns only once no
  // attempts are active.
  auto finish = [&](Result<ConnPtr> r) {
    child_scope->Cancel();
    return r;
  };

  for (;;) {
    // Results first: a notification may cover several.
    while (auto r = state->Pop()) {
      --active;
      // On caller cancellation, everything already connected or still arriving is closed. The loop
      // keeps draining until the last attempt reports.
      if (caller && caller->IsCancelled()) {
        child_scope->Cancel();
        timer_on = false;
        if (winner) {
          (void)winner->Close();
          winner.reset();
        }
        if (r->conn) (void)(*r->conn)->Close();
        if (active == 0) co_return finish(Fail(errors::New("context canceled")));
        continue;
      }
      if (r->conn) {
        // The first success stops new attempts. Later successes are closed, and the loop waits for
        // all attempts before returning.
        child_scope->Cancel();
        timer_on = false;
        if (!winner) {
          winner = std::move(*r->conn);
          errors::LogDebug(ctx, "happy eyeballs established connection for ", target.String(), " with IP ",
                           ips[r->index].String());
        } else {
          (void)(*r->conn)->Close();
        }
      } else {
        last_err = std::move(r->conn.error());
      }
      if (winner) {
        if (active == 0) co_return finish(std::move(winner));
        continue;
      }
      // A failure starts the next address at once instead of waiting out the delay.
      if (next < ips.size()) {
        timer_on = true;
        timer.expires_at(asio::steady_timer::clock_type::now());
      } else if (active == 0) {
        // last_err is set here, because every result that reaches this branch was a failure.
        errors::LogDebugInner(ctx, *last_err, "happy eyeballs no connection established for ", target.String());
        co_return finish(Fail(std::move(*last_err)));
      } else {
        timer_on = false;
      }
    }

    // With nothing left to start, the loop only waits for results.
    if (!timer_on) {
      co_await state->arrived.AsyncWait(kTuple);
      continue;
    }
    // Index 1 means a result arrived first, so the loop goes back and drains the queue.
    auto which = co_await (timer.async_wait(kTuple) || state->arrived.AsyncWait(kTuple));
    if (which.index() == 1) continue;
    if (std::get<0>(std::get<0>(which))) continue;  // re-armed while waiting
    // The timer is on only while an address remains and a slot is free.
    if (next >= ips.size() || active >= max_concurrent) Fatal("impossible situation");
    std::size_t index = next++;
    ++active;
    task::Spawn(ex, Attempt(state, child, source, net::TCPDestination(ips[index], port), opts, index),
                "happy eyeballs attempt");
    // The timer stays off until a failure frees a slot.
    if (next == ips.size() || active >= max_concurrent) {
      timer_on = false;
    } else {
      timer.expires_after(delay);
    }
  }
}

}  // namespace ze::internet
