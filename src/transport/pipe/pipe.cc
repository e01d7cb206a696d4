#include "transport/pipe/pipe.h"
#include "common/task/tokens.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/signal/notifier.h"
#include "features/policy/policy.h"

namespace ze::pipe {

namespace asio = boost::asio;

Option WithSizeLimit(std::int32_t n, Option o) {
  o.limit = n;
  return o;
}
Option WithoutSizeLimit(Option o) {
  o.limit = -1;
  return o;
}
Option DiscardOverflow(Option o) {
  o.discard_overflow = true;
  return o;
}
Option OptionsFromContext(const Context& ctx) {
  auto b = policy::BufferPolicyFromContext(ctx);
  return b.PerConnection < 0 ? WithoutSizeLimit() : WithSizeLimit(b.PerConnection);
}

enum class State { Open, Closed, Errord };

class Pipe {
 public:
  explicit Pipe(Option o) : option(o) {}

  // What a reader may do now; the data is taken under the same lock.
  enum class Step { Data, Wait, Eof, ClosedPipe, Error };

  std::mutex mu;
  buf::MultiBuffer data;
  std::int64_t held = 0;  // bytes in data
  // Wakes the reader: data written, an error queued, or the pipe ended.
  signal::Notifier read_signal;
  // Wakes the writer: data taken, an error slot freed, or the pipe ended.
  signal::Notifier write_signal;
  std::optional<Error> err_slot;
  // Wakes ReturnAnError once the queued error was taken.
  signal::Notifier err_taken;
  Option option;
  State state = State::Open;

  // Called with mu held.
  Step ReaderStep(buf::MultiBuffer& out, bool watch_errors, std::optional<Error>& err) {
    if (state == State::Errord) return Step::ClosedPipe;
    if (!data.empty()) {
      out.swap(data);
      held = 0;
      return Step::Data;
    }
    if (state == State::Closed) return Step::Eof;
    if (watch_errors && err_slot) {
      err = std::exchange(err_slot, std::nullopt);
      return Step::Error;
    }
    return Step::Wait;
  }

  void Close() {
    {
      std::lock_guard lk(mu);
      if (state == State::Open) state = State::Closed;
    }
    read_signal.Signal();
    write_signal.Signal();
  }

  // Drops what is buffered; a closed pipe that still held data becomes
  // errord (its reader must not mistake the loss for a clean end), one that
  // was drained stays closed.
  void Interrupt() {
    {
      std::lock_guard lk(mu);
      if (!data.empty()) {
        data.clear();
        held = 0;
        if (state == State::Closed) state = State::Errord;
      }
      if (state == State::Open) state = State::Errord;
    }
    read_signal.Signal();
    write_signal.Signal();
  }
};

namespace {

buf::Task<buf::ReadResult> Read(std::shared_ptr<Pipe> p, std::optional<std::chrono::nanoseconds> d) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::steady_timer> timer;
  if (d) timer.emplace(co_await asio::this_coro::executor, *d);
  for (;;) {
    buf::ReadResult r;
    Pipe::Step step;
    {
      std::lock_guard lk(p->mu);
      step = p->ReaderStep(r.mb, !d.has_value(), r.err);
    }
    switch (step) {
      case Pipe::Step::Data:
        p->write_signal.Signal();
        co_return r;
      case Pipe::Step::Eof:
        r.err = errors::Eof();
        co_return r;
      case Pipe::Step::ClosedPipe:
        r.err = errors::ClosedPipe();
        co_return r;
      case Pipe::Step::Error:
        p->err_taken.Signal();
        co_return r;
      case Pipe::Step::Wait:
        break;
    }
    boost::system::error_code ec;
    if (timer) {
      auto which = co_await (p->read_signal.AsyncWait(kTuple) || timer->async_wait(kTuple));
      if (which.index() == 1) {
        // One last look: data that raced the timer is better returned.
        std::lock_guard lk(p->mu);
        if (p->state == State::Open && p->data.empty()) {
          r.err = errors::Timeout();
          co_return r;
        }
        continue;
      }
      ec = std::get<0>(std::get<0>(which));
    } else {
      std::tie(ec) = co_await p->read_signal.AsyncWait(kTuple);
    }
    if (ec) {
      // The read itself was cancelled (a select, a deadline): the data
      // stays in the pipe for the next read.
      r.err = Error::FromCode(ec);
      co_return r;
    }
  }
}

}  // namespace

buf::Task<buf::ReadResult> Reader::ReadMultiBuffer() { return Read(pipe_, std::nullopt); }

buf::Task<buf::ReadResult> Reader::ReadMultiBufferTimeout(std::chrono::nanoseconds d) {
  return Read(pipe_, d);
}

void Reader::Interrupt() { pipe_->Interrupt(); }

buf::Task<void> Reader::ReturnAnError(Error err) {
  auto p = pipe_;
  for (;;) {
    {
      std::lock_guard lk(p->mu);
      if (!p->err_slot) {
        p->err_slot = std::move(err);
        break;
      }
    }
    auto [ec] = co_await p->err_taken.AsyncWait(kTuple);
    if (ec) co_return;
  }
  p->read_signal.Signal();
}

std::optional<Error> Reader::Recover() {
  std::optional<Error> e;
  {
    std::lock_guard lk(pipe_->mu);
    e = std::exchange(pipe_->err_slot, std::nullopt);
  }
  if (e) pipe_->err_taken.Signal();
  return e;
}

Writer::~Writer() = default;

buf::Task<Status> Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  auto p = pipe_;
  std::int64_t len = mb.Len();
  if (len == 0) co_return Status{};
  for (;;) {
    enum { Appended, Full, Closed } outcome;
    {
      std::lock_guard lk(p->mu);
      if (p->state != State::Open) {
        outcome = Closed;
      } else if (p->option.limit >= 0 && p->held > p->option.limit) {
        // Checked before appending: the content may pass the limit by one
        // write, and a limit of 0 still lets one write through.
        outcome = Full;
      } else {
        buf::MergeMulti(p->data, mb);
        p->held += len;
        outcome = Appended;
      }
    }
    if (outcome == Appended) {
      p->read_signal.Signal();
      co_return Status{};
    }
    if (outcome == Closed) {
      mb.clear();
      p->read_signal.Signal();
      co_return Fail(errors::ClosedPipe());
    }
    if (p->option.discard_overflow) {
      mb.clear();
      co_return Status{};
    }
    auto [ec] = co_await p->write_signal.AsyncWait(kTuple);
    if (ec) co_return Fail(Error::FromCode(ec));
  }
}

Status Writer::Close() {
  pipe_->Close();
  return {};
}

void Writer::Interrupt() { pipe_->Interrupt(); }

std::int32_t Writer::Len() const {
  std::lock_guard lk(pipe_->mu);
  return static_cast<std::int32_t>(std::min<std::int64_t>(pipe_->held, INT32_MAX));
}

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(Option option) {
  auto p = std::make_shared<Pipe>(option);
  return {std::make_shared<Reader>(p), std::make_shared<Writer>(p)};
}

}  // namespace ze::pipe
