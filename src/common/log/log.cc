/*
 * Keeps one process-wide handler behind a shared mutex, with an atomic threshold copied from that
 * handler so that LogEnabled can decide without taking the lock. Record and CurrentHandler copy
 * the handler pointer under a shared lock, and RegisterHandler swaps it under an exclusive lock.
 * The file also forms the text of general, access and DNS messages and Go-style durations, and
 * keeps an access message in a Context under a private key.
 */
#include "common/log/log.h"

#include <atomic>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/log/writer.h"

namespace ze {
namespace log {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::shared_ptr<Handler> handler;
  // The handler's GeneralThreshold as an int, or -1 when there is no handler; since every Severity
  // is at least 0, -1 turns all logging off.
  std::atomic<int> threshold{static_cast<int>(Severity::Debug)};
};

Registry& Reg() {
  // Before any log instance exists everything goes to the console.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->handler = NewConsoleHandler();
    return reg;
  }();
  return *r;
}

}  // namespace

std::string GeneralMessage::String() const {
  std::string out = "[";
  out += SeverityName(severity);
  out += "] ";
  out += content.String();
  return out;
}

std::string AccessMessage::String() const {
  std::string out = "from " + from + " " + status + " " + to;
  if (!detour.empty()) out += " [" + detour + "]";
  if (!reason.empty()) out += " " + reason;
  if (!email.empty()) out += " email: " + email;
  return out;
}

std::string DNSLog::String() const {
  std::string out = server + " " + status + " " + domain + " -> [";
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (i) out += ", ";
    out += result[i];
  }
  out += "]";
  if (elapsed.count() > 0) {
    out += ' ';
    out += FormatDuration(elapsed);
  }
  if (error) {
    out += " <";
    out += error->String();
    out += '>';
  }
  return out;
}

namespace {
// Fraction digits of v/unit without trailing zeros ("" when exact).
std::string Frac(std::uint64_t v, std::uint64_t unit) {
  std::uint64_t f = v % unit;
  if (f == 0) return {};
  int digits = 0;
  // digits is the number of zeros in unit, and zero-padding to it keeps leading zeros: v=1005000,
  // unit=1000000 gives f=5000, "005000", and ".005".
  for (std::uint64_t u = unit; u > 1; u /= 10) ++digits;
  std::string s = fmt::format("{:0{}}", f, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative int64 from overflowing.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000000) {
    out = fmt::format("{}{}µs", u / 1000, Frac(u, 1000));
  } else if (u < 1000000000) {
    out = fmt::format("{}{}ms", u / 1000000, Frac(u, 1000000));
  } else {
    std::uint64_t secs = u / 1000000000;
    // Example: 3723.5s gives secs=3723, "3" plus Frac(3500000000, 1e9)=".5", so "3.5s"; mins=62
    // then gives "1h2m3.5s".
    std::string s = fmt::format("{}{}s", secs % 60, Frac(u % 60000000000ULL, 1000000000));
    std::uint64_t mins = secs / 60;
    if (mins == 0) {
      out = s;
    } else if (mins < 60) {
      out = fmt::format("{}m{}", mins, s);
    } else {
      out = fmt::format("{}h{}m{}", mins / 60, mins % 60, s);
    }
  }
  return neg ? "-" + out : out;
}

void Record(MessagePtr msg) {
  std::shared_ptr<Handler> h;
  {
    // Handle runs outside the lock on a copied pointer, so a slow handler never blocks
    // RegisterHandler, and the old handler stays alive until its call returns.
    std::shared_lock lk(Reg().mu);
    h = Reg().handler;
  }
  if (h) h->Handle(std::move(msg));
}

void RegisterHandler(std::shared_ptr<Handler> handler) {
  auto& r = Reg();
  std::unique_lock lk(r.mu);
  r.handler = std::move(handler);
  // Set under the same exclusive lock as the handler, so a concurrent RefreshThreshold cannot pair
  // the threshold with a different handler.
  r.threshold.store(r.handler ? r.handler->GeneralThreshold() : -1, std::memory_order_relaxed);
}

std::shared_ptr<Handler> CurrentHandler() {
  std::shared_lock lk(Reg().mu);
  return Reg().handler;
}

void ReopenOutputs() {
  if (auto h = CurrentHandler()) h->Reopen();
}

void RefreshThreshold() {
  auto& r = Reg();
  std::shared_lock lk(r.mu);
  // A shared lock is enough: the pointer is only read, and the threshold itself is atomic.
  r.threshold.store(r.handler ? r.handler->GeneralThreshold() : -1, std::memory_order_relaxed);
}

namespace {
constexpr ContextKey<std::shared_ptr<AccessMessage>> kAccessMessageKey{"log.access_message"};
}  // namespace

Context ContextWithAccessMessage(const Context& ctx, std::shared_ptr<AccessMessage> msg) {
  return ctx.With(kAccessMessageKey, std::move(msg));
}

std::shared_ptr<AccessMessage> AccessMessageFromContext(const Context& ctx) {
  const auto* m = ctx.Get(kAccessMessageKey);
  // nullptr when the context holds no access message.
  return m ? *m : nullptr;
}

}  // namespace log

namespace errors {
bool LogEnabled(Severity s) {
  // Lower values are more severe: with the threshold at Info (3), Debug (4) is refused and Error
  // (1) is taken.
  return static_cast<int>(s) <= log::Reg().threshold.load(std::memory_order_relaxed);
}
}  // namespace errors

}  // namespace ze
