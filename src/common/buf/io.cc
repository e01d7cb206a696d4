/*
 * Adapts byte-stream connections to readers and writers that move whole MultiBuffers, and pumps
 * data from one to the other. NewReader and NewWriter choose an implementation from what the
 * connection already is: a Reader or Writer, a datagram socket, or a raw socket. They step through
 * a "stat" counting layer so that vectored reads and gather writes reach the inner socket, and
 * they count on that layer's counter instead. Socket readers wait for readability without holding
 * a buffer, then try a read that does not wait before falling back to an awaited one. Wrappers
 * such as BufferedReader, TimeoutWrapperReader, BufferedWriter and the endpoint overrides stack on
 * any Reader or Writer. Copy loops ReadMultiBuffer into WriteMultiBuffer, running the options on
 * each batch before it is written.
 */
#include "common/buf/io.h"
#include "common/task/tokens.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/platform/env.h"
#include "common/signal/notifier.h"
#include "common/stats/counter.h"
#include "common/task/spawn.h"

namespace ze::buf {

namespace asio = boost::asio;
using boost::system::error_code;

Error FromAsio(error_code ec) {
  // Only eof is special-cased, so that errors::IsEOF holds for the end of a stream; every other
  // code is wrapped unchanged.
  if (ec == asio::error::eof) return errors::Eof();
  return Error::FromCode(ec);
}

bool ReadVEnabledFrom(const std::optional<std::string>& value) {
  // A missing variable counts as enabled; any value other than "auto" or "enable" turns vectored
  // reads off.
  return !value || *value == "auto" || *value == "enable";
}

bool ReadVEnabled() {
  // A function-local static: the environment is read on the first call only, and later changes are
  // not seen.
  static const bool enabled = ReadVEnabledFrom(platform::LookupEnv("zirn.buf.readv"));
  return enabled;
}

namespace {

void AddCount(stats::Counter* c, std::int64_t n) {
  // Null counters and non-positive counts are ignored, so callers can pass their totals without
  // checking them first.
  if (c != nullptr && n > 0) c->Add(n);
}

Task<std::pair<error_code, std::size_t>> ReadSome(net::Connection& conn, std::uint8_t* p,
                                                  std::size_t n) {
  // Wraps the span in the connection's buffer-list type and returns error and count together, so
  // callers keep the bytes that arrived alongside an error.
  net::MutableBufferList l;
  l.push_back(asio::buffer(p, n));
  auto [ec, got] = co_await conn.async_read_some(l, kTuple);
  co_return std::pair{ec, got};
}

}  // namespace

// --- byte-stream functions ------------------------------------------------

Task<Status> ReadFrom(Buffer& b, net::Connection& conn) {
  // A full buffer fails with BufferFull instead of issuing a zero-length read.
  if (b.Available() == 0) co_return Fail(BufferFull());
  auto [ec, n] = co_await ReadSome(conn, b.data() + b.end(), static_cast<std::size_t>(b.Available()));
  // The end advances by whatever arrived even when ec is set, so data delivered with an error is
  // kept.
  b.SetEnd(b.end() + static_cast<std::int32_t>(n));
  if (ec) co_return Fail(FromAsio(ec));
  co_return Status{};
}

Task<Status> ReadFullFrom(Buffer& b, net::Connection& conn, std::int32_t n) {
  // Computed in 64 bits so that end + n cannot wrap before the bound check; for example, end 100
  // and n 2^31-1 exceeds Cap and fails instead of going negative.
  std::int64_t end = static_cast<std::int64_t>(b.end()) + n;
  if (n < 0 || end > b.Cap()) co_return Fail(errors::New("out of bound: ", end));
  std::int32_t got = 0;
  while (got < n) {
    // Asks only for the n - got bytes still missing, so nothing beyond n is taken from the stream.
    auto [ec, r] = co_await ReadSome(conn, b.data() + b.end(), static_cast<std::size_t>(n - got));
    b.SetEnd(b.end() + static_cast<std::int32_t>(r));
    got += static_cast<std::int32_t>(r);
    // An error that arrives with the final needed bytes is ignored: once got == n the call
    // succeeds.
    if (ec && got < n) {
      // EOF after some bytes becomes UnexpectedEOF; EOF before any byte stays plain Eof.
      if (ec == asio::error::eof) co_return Fail(got > 0 ? errors::UnexpectedEOF() : errors::Eof());
      co_return Fail(FromAsio(ec));
    }
  }
  co_return Status{};
}

namespace {

// The scatter-free read of one standard buffer once the stream is readable.
Task<ReadResult> ReadOneBuffer(net::Connection& conn) {
  Buffer b = Buffer::New();
  {
    net::MutableBufferList l;
    l.push_back(asio::buffer(b.data(), kSize));
    error_code ec;
    std::size_t n = conn.TryReadSome(l, ec);
    // Anything but would_block ends here: data, EOF or another error. An empty buffer is dropped
    // instead of pushed.
    if (ec != asio::error::would_block) {
      ReadResult r;
      if (n > 0) {
        b.SetEnd(static_cast<std::int32_t>(n));
        r.mb.push_back(std::move(b));
      }
      if (ec) r.err = FromAsio(ec);
      co_return r;
    }
  }
  // The try found nothing despite readiness, so the same buffer is reused for an awaited read.
  auto [ec, n] = co_await ReadSome(conn, b.data(), kSize);
  ReadResult r;
  if (n > 0) {
    b.SetEnd(static_cast<std::int32_t>(n));
    r.mb.push_back(std::move(b));
  }
  if (ec) r.err = FromAsio(ec);
  co_return r;
}

}  // namespace

Task<ReadResult> ReadBuffer(net::Connection& conn) {
  // An idle connection waits without a buffer: thousands of them must not
  // pin a pool buffer each.
  {
    auto [wec, wn] = co_await conn.async_wait_readable(kTuple);
    if (wec) {
      ReadResult r;
      r.err = FromAsio(wec);
      co_return r;
    }
  }
  // The buffer is created only inside ReadOneBuffer's frame, after the wait has succeeded.
  co_return co_await ReadOneBuffer(conn);
}

Task<ReadResult> ReadAll(net::Connection& conn) {
  ReadResult r;
  for (;;) {
    // Each round fills a fresh buffer with exactly kSize bytes, so every buffer except the last
    // comes back full.
    Buffer b = Buffer::New();
    auto st = co_await ReadFullFrom(b, conn, kSize);
    // A partly filled last buffer is kept even though its read failed.
    if (!b.IsEmpty()) r.mb.push_back(std::move(b));
    if (!st) {
      // EOF and UnexpectedEOF end the loop with no error; any other error is returned together
      // with the data read so far.
      if (!errors::IsEOF(st.error()) && !errors::IsUnexpectedEOF(st.error())) r.err = st.error();
      co_return r;
    }
  }
}

Task<Status> WriteAllBytes(net::Connection& conn, std::span<const std::uint8_t> bytes,
                           stats::Counter* counter) {
  std::size_t written = 0;
  Status st;
  while (written < bytes.size()) {
    net::ConstBufferList l;
    l.push_back(asio::buffer(bytes.data() + written, bytes.size() - written));
    error_code tec;
    std::size_t tn = conn.TryWriteSome(l, tec);
    // Progress without waiting: keep trying the write that does not wait before awaiting the
    // socket.
    if (!tec && tn > 0) {
      written += tn;
      continue;
    }
    if (tec && tec != asio::error::would_block) {
      st = Fail(FromAsio(tec));
      break;
    }
    auto [ec, n] = co_await conn.async_write_some(l, kTuple);
    // Bytes from a partial write are added before the error check, so the counter matches what was
    // actually sent.
    written += n;
    if (ec) {
      st = Fail(FromAsio(ec));
      break;
    }
  }
  // The counter receives the bytes written even when the write failed.
  AddCount(counter, static_cast<std::int64_t>(written));
  co_return st;
}

Task<ReadResult> WriteMultiBufferTo(net::Connection& conn, MultiBuffer mb) {
  for (std::size_t i = 0; i < mb.size(); ++i) {
    // Null and empty buffers are skipped without a write.
    if (!mb[i] || mb[i].IsEmpty()) continue;
    auto st = co_await WriteAllBytes(conn, mb[i].Bytes());
    // Each buffer is released right after its write, whether it succeeded or failed, so a failing
    // buffer is not returned.
    mb[i].Release();
    if (!st) {
      ReadResult rest;
      // Only the buffers after the failing one are handed back, along with the error.
      for (std::size_t j = i + 1; j < mb.size(); ++j) rest.mb.push_back(std::move(mb[j]));
      rest.err = st.error();
      co_return rest;
    }
  }
  co_return ReadResult{};
}

// --- readers ------------------------------------------------------------------

namespace {
// A counting layer is read around: its inner connection, counted with the
// layer's own counter. The aliasing pointer keeps the layer alive.
std::shared_ptr<net::Connection> Uncounted(const std::shared_ptr<net::Connection>& conn) {
  // The aliasing constructor points at the inner connection but shares ownership of the outer
  // layer, so that layer and its counter stay alive as long as the returned pointer.
  if (conn->kind() == "stat" && conn->inner() != nullptr) {
    return std::shared_ptr<net::Connection>(conn, conn->inner());
  }
  return conn;
}
}  // namespace

std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Connection> conn, stats::Counter* counter) {
  // A connection that already is a Reader is returned as itself, through an aliasing pointer that
  // shares its ownership.
  if (auto* r = dynamic_cast<Reader*>(conn.get())) return std::shared_ptr<Reader>(conn, r);
  // Datagram connections always get a PacketReader, whatever the readv setting.
  if (conn->is_datagram()) return std::make_shared<PacketReader>(std::move(conn));
  if (ReadVEnabled()) {
    auto raw = Uncounted(conn);
    // A vectored reader needs a native handle or a connection that fills many buffers itself;
    // otherwise the single reader on the original connection is used.
    if (raw->native_handle() >= 0 || raw->fills_many_buffers()) {
      // When a stat layer was stepped over, its own read counter replaces the caller's, because
      // reading the inner connection bypasses the layer's counting.
      stats::Counter* c = raw == conn ? counter : conn->read_counter();
      return std::make_shared<ReadVReader>(std::move(raw), c);
    }
  }
  // The original connection is kept here, so a counting layer still counts for itself and the
  // caller's counter is not used.
  return std::make_shared<SingleReader>(std::move(conn));
}

// The flag is set before the signal is posted: a read that starts after
// Interrupt() fails at once, one already waiting is cancelled on its own
// loop (cancellation signals are not thread-safe).
struct Interruption {
  std::atomic<bool> interrupted{false};
  asio::cancellation_signal signal;
};

namespace {

void Interrupt(const std::shared_ptr<Interruption>& in, net::Connection& conn) {
  // exchange makes repeated calls no-ops: only the first one posts the signal.
  if (in->interrupted.exchange(true)) return;
  // The lambda holds a shared_ptr, so the Interruption outlives the posted call; emit runs on the
  // connection's executor, where the wait is running.
  asio::dispatch(conn.get_executor(), [in] { in->signal.emit(asio::cancellation_type::terminal); });
}

bool Interrupted(const Interruption& in) { return in.interrupted.load(std::memory_order_acquire); }

}  // namespace

SingleReader::SingleReader(std::shared_ptr<net::Connection> conn)
    : conn_(std::move(conn)), interruption_(std::make_shared<Interruption>()) {}

// The wait is written out in each reader rather than in a helper
// coroutine: an idle connection would keep that helper's frame too.
Task<ReadResult> SingleReader::ReadMultiBuffer() {
  // Checked before the wait because an interrupt issued before the wait started has no bound slot
  // to cancel.
  if (Interrupted(*interruption_)) co_return ReadResult{{}, errors::ClosedPipe()};
  auto [wec, wn] = co_await conn_->async_wait_readable(asio::bind_cancellation_slot(interruption_->signal.slot(), kTuple));
  // Checked again after the wait, so a cancelled wait reports ClosedPipe instead of the
  // cancellation error.
  if (Interrupted(*interruption_)) co_return ReadResult{{}, errors::ClosedPipe()};
  if (wec) co_return ReadResult{{}, FromAsio(wec)};
  co_return co_await ReadOneBuffer(*conn_);
}

void SingleReader::Interrupt() { buf::Interrupt(interruption_, *conn_); }

SpliceEnd SingleReader::SpliceSource() {
  // Without a native handle no splice end is offered; the counter stays null because SingleReader
  // keeps none.
  if (conn_->native_handle() < 0) return {};
  return {conn_.get(), nullptr};
}

Task<ReadResult> PacketReader::ReadMultiBuffer() {
  Buffer b = Buffer::New();
  // Zero-length datagrams are retried with the same buffer, at most 64 times; any error ends the
  // loop at once.
  for (int i = 0; i < 64; ++i) {
    auto [ec, n] = co_await ReadSome(*conn_, b.data(), kSize);
    if (ec) co_return ReadResult{{}, FromAsio(ec)};
    if (n > 0) {
      b.SetEnd(static_cast<std::int32_t>(n));
      ReadResult r;
      r.mb.push_back(std::move(b));
      co_return r;
    }
  }
  co_return ReadResult{{}, errors::New("Reader returns too many empty payloads.")};
}

namespace {

// The buffers a scatter read of `n` bytes filled, counted, and the count of
// buffers for the next read: a single buffer grows to two only once a read
// fills it; more grow or shrink with how many the last read filled.
ReadResult Filled(MultiBuffer bufs, std::size_t n, stats::Counter* counter, std::uint32_t& current) {
  // Bytes are spread in order, each buffer taking up to kSize. For example, with current 4 and n =
  // 2.5 × kSize, three buffers hold kSize, kSize and kSize/2; filled is 3 < 4, so current becomes
  // 3. Buffers left unfilled are dropped on return.
  ReadResult r;
  std::size_t left = n;
  std::uint32_t filled = 0;
  for (auto& b : bufs) {
    if (left == 0) break;
    std::size_t take = std::min<std::size_t>(left, kSize);
    b.SetEnd(static_cast<std::int32_t>(take));
    left -= take;
    ++filled;
    r.mb.push_back(std::move(b));
  }
  AddCount(counter, static_cast<std::int64_t>(n));
  // From 1, only a read that fills the buffer grows the count to 2; a short read keeps it at 1.
  if (current == 1) {
    if (n >= kSize) current = 2;
  } else {
    // Filling every offered buffer doubles the count, while a short read shrinks it to what was
    // filled; the clamp keeps the result between 1 and 8. For example, 4 full buffers give 8, and
    // 8 full buffers stay at 8.
    std::uint32_t next = filled < current ? filled : current * 2;
    current = std::clamp<std::uint32_t>(next, 1, 8);
  }
  return r;
}

MultiBuffer NewBuffers(std::uint32_t count, net::MutableBufferList& l) {
  MultiBuffer bufs;
  bufs.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    bufs.push_back(Buffer::New());
    // One list entry per buffer, in the same order, so the scatter read fills them front to back
    // as Filled assumes.
    l.push_back(asio::buffer(bufs.back().data(), kSize));
  }
  return bufs;
}

// The scatter read of ReadVReader once the connection is readable, when the
// read that does not wait found nothing after all.
Task<ReadResult> ReadReady(net::Connection& conn, stats::Counter* counter, std::uint32_t& current) {
  net::MutableBufferList l;
  MultiBuffer bufs = NewBuffers(current, l);
  auto [ec, n] = co_await conn.async_read_some(l, kTuple);
  // A read of zero bytes returns no buffers, with its error or, if there was none, Eof.
  if (n == 0) co_return ReadResult{{}, ec ? FromAsio(ec) : errors::Eof()};
  ReadResult r = Filled(std::move(bufs), n, counter, current);
  // An error that came along with data is returned together with that data.
  if (ec) r.err = FromAsio(ec);
  co_return r;
}

}  // namespace

ReadVReader::ReadVReader(std::shared_ptr<net::Connection> conn, stats::Counter* counter)
    : conn_(std::move(conn)), counter_(counter), interruption_(std::make_shared<Interruption>()) {}

Task<ReadResult> ReadVReader::ReadMultiBuffer() {
  // An idle connection keeps this frame for as long as it is idle, times
  // thousands of connections: it holds the wait alone, and the buffers and
  // the read's state live in a frame that exists only while data is read.
  if (Interrupted(*interruption_)) co_return ReadResult{{}, errors::ClosedPipe()};
  // After a read that filled every buffer more is most likely waiting.
  if (full_) {
    // After a full read the wait is skipped; if the try would block, the normal wait follows.
    if (auto r = TryRead()) co_return std::move(*r);
  }
  auto [wec, wn] = co_await conn_->async_wait_readable(asio::bind_cancellation_slot(interruption_->signal.slot(), kTuple));
  if (Interrupted(*interruption_)) co_return ReadResult{{}, errors::ClosedPipe()};
  if (wec) co_return ReadResult{{}, FromAsio(wec)};
  // Readable: the read that does not wait takes the bytes without another
  // trip through the loop.
  if (auto r = TryRead()) co_return std::move(*r);
  // Reached only when the readable socket still made the try block.
  co_return co_await ReadReady(*conn_, counter_, current_);
}

void ReadVReader::Interrupt() { buf::Interrupt(interruption_, *conn_); }

std::optional<ReadResult> ReadVReader::TryRead() {
  net::MutableBufferList l;
  // Saved before Filled changes current_, so full_ is judged against the buffers actually offered.
  const std::uint32_t asked = current_;
  MultiBuffer bufs = NewBuffers(asked, l);
  error_code ec;
  std::size_t n = conn_->TryReadSome(l, ec);
  // Cleared first, so a read that would block, or a short read, makes the next call wait.
  full_ = false;
  if (ec == asio::error::would_block) return std::nullopt;
  if (n == 0) return ReadResult{{}, ec ? FromAsio(ec) : errors::Eof()};
  // For example, with 2 buffers asked and n = 2 × kSize, the next call tries reading before
  // waiting.
  full_ = n == static_cast<std::size_t>(asked) * kSize;
  ReadResult r = Filled(std::move(bufs), n, counter_, current_);
  if (ec) r.err = FromAsio(ec);
  return r;
}

Task<std::optional<Error>> BufferedReader::Fill() {
  // Reads only when held_ holds no bytes; clear drops the emptied buffers.
  if (!held_.IsEmpty()) co_return std::nullopt;
  held_.clear();
  // An error that came with earlier data is reported once, after that data was consumed and before
  // any new read.
  if (deferred_err_) co_return std::exchange(deferred_err_, std::nullopt);
  auto r = co_await reader_->ReadMultiBuffer();
  // An empty result is never stored: its error, or Eof, is returned instead.
  if (r.mb.IsEmpty()) co_return r.err ? *r.err : errors::Eof();
  held_ = std::move(r.mb);
  deferred_err_ = std::move(r.err);
  co_return std::nullopt;
}

namespace {

// Wraps an already computed result in an awaitable so ReadMultiBuffer can return without being a
// coroutine itself.
Task<ReadResult> Ready(ReadResult r) { co_return r; }

}  // namespace

// Not a coroutine: with nothing held, the inner read is the whole job, and
// returning it keeps no frame of ours alive while the connection idles.
Task<ReadResult> BufferedReader::ReadMultiBuffer() {
  ReadResult r;
  if (held_.IsEmpty()) {
    held_.clear();
    // With nothing held and no deferred error, the inner reader's task is returned as is.
    if (!deferred_err_) return reader_->ReadMultiBuffer();
    r.err = std::exchange(deferred_err_, std::nullopt);
    return Ready(std::move(r));
  }
  // Held data goes out together with any deferred error, leaving held_ empty.
  r.mb.swap(held_);
  r.err = std::exchange(deferred_err_, std::nullopt);
  return Ready(std::move(r));
}

Task<Result<std::size_t>> BufferedReader::Read(std::span<std::uint8_t> out) {
  if (auto err = co_await Fill()) co_return Fail(std::move(*err));
  // The splitter moves bytes from the front of held_ into out and returns how many it moved.
  co_return splitter_(held_, out);
}

Task<Status> BufferedReader::ReadFull(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await Read(out.subspan(got));
    if (!n) {
      // EOF after some bytes becomes UnexpectedEOF; any other error, or EOF before any byte,
      // passes through.
      co_return Fail(errors::IsEOF(n.error()) && got > 0 ? errors::UnexpectedEOF() : n.error());
    }
    got += *n;
  }
  co_return Status{};
}

Task<Result<std::uint8_t>> BufferedReader::ReadByte() {
  std::uint8_t b = 0;
  auto st = co_await ReadFull({&b, 1});
  if (!st) co_return Fail(st.error());
  co_return b;
}

Task<ReadResult> BufferedReader::ReadAtMost(std::int32_t n) {
  ReadResult out;
  if (auto err = co_await Fill()) {
    out.err = std::move(*err);
    co_return out;
  }
  // Takes at most n bytes from the front of held_; the rest stays held.
  out.mb = SplitSize(held_, n);
  co_return out;
}

Task<Result<std::int64_t>> BufferedReader::WriteTo(Writer& w) {
  // Held bytes are counted up front; Copy's SizeCounter adds the rest.
  std::int64_t total = held_.Len();
  if (!held_.IsEmpty()) {
    auto st = co_await w.WriteMultiBuffer(std::move(held_));
    // Reset after the move because held_ is used again by later reads.
    held_ = MultiBuffer();
    if (!st) co_return Fail(st.error());
  }
  SizeCounter sc;
  std::vector<CopyOption> options;
  options.push_back(CountSize(sc));
  auto copied = co_await Copy(*reader_, w, std::move(options));
  total += sc.size;
  // Only the error is returned; which side failed is dropped.
  if (!copied) co_return Fail(copied.error().error);
  co_return total;
}

void BufferedReader::Unread(MultiBuffer mb) {
  // held_ is merged onto the end of mb, and mb then replaces it, so the unread data is served
  // first.
  MergeMulti(mb, held_);
  held_ = std::move(mb);
}

// --- timeout wrapper ------------------------------------------------------------

struct TimeoutWrapperReader::Pending {
  // Set by the spawned read before done is signalled.
  std::optional<ReadResult> result;
  signal::Notifier done;
};

TimeoutWrapperReader::TimeoutWrapperReader(std::shared_ptr<Reader> reader, std::shared_ptr<stats::Counter> counter)
    : reader_(std::move(reader)), counter_(std::move(counter)) {}

TimeoutWrapperReader::~TimeoutWrapperReader() = default;

void TimeoutWrapperReader::StartPending(const asio::any_io_executor& ex) {
  // The new Pending is stored before the spawn so a timed-out caller can find it later.
  auto p = std::make_shared<Pending>();
  pending_ = p;
  // The read owns what it needs: it may outlive a caller that gave up.
  task::Spawn(
      ex,
      [](std::shared_ptr<Reader> reader, std::shared_ptr<Pending> p) -> asio::awaitable<void> {
        // The result is stored before Signal, so any waiter woken by it finds the result present.
        p->result = co_await reader->ReadMultiBuffer();
        p->done.Signal();
      }(reader_, p),
      "timeout reader");
}

Task<ReadResult> TimeoutWrapperReader::Deliver(ReadResult r) {
  // Counts only bytes actually handed to a caller.
  AddCount(counter_.get(), r.mb.Len());
  co_return r;
}

namespace {

template <class Pending>
Task<ReadResult> AwaitPending(std::shared_ptr<Pending> p, std::shared_ptr<stats::Counter> counter) {
  // Waits only if the spawned read has not finished yet.
  if (!p->result) co_await p->done.AsyncWait(kTuple);
  ReadResult r = std::move(*p->result);
  AddCount(counter.get(), r.mb.Len());
  co_return r;
}

Task<ReadResult> CountRead(Task<ReadResult> read, std::shared_ptr<stats::Counter> counter) {
  ReadResult r = co_await std::move(read);
  AddCount(counter.get(), r.mb.Len());
  co_return r;
}

}  // namespace

// Not a coroutine: uncounted and with nothing read ahead, the inner read is
// the whole job, and a connection idles without a frame of ours.
Task<ReadResult> TimeoutWrapperReader::ReadMultiBuffer() {
  // A read left running by a timed-out call is collected first, so its data is not lost behind a
  // second inner read; the move clears pending_.
  if (pending_) return AwaitPending(std::move(pending_), counter_);
  // With no counter the inner task is returned unchanged.
  if (!counter_) return reader_->ReadMultiBuffer();
  return CountRead(reader_->ReadMultiBuffer(), counter_);
}

Task<ReadResult> TimeoutWrapperReader::ReadMultiBufferTimeout(std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // An existing pending read is reused, so at most one inner read runs at a time.
  if (!pending_) StartPending(ex);
  auto p = pending_;
  if (!p->result) {
    asio::steady_timer timer(ex, d);
    // The || operator completes with whichever wait finishes first and cancels the other; index 1
    // means the timer won.
    auto which = co_await (p->done.AsyncWait(kTuple) || timer.async_wait(kTuple));
    // On timeout an empty result with no error is returned, and pending_ stays set for the next
    // call. The result check covers data that arrived just as the timer fired.
    if (which.index() == 1 && !p->result) co_return ReadResult{};
  }
  // Cleared before delivery so the next call starts a fresh inner read.
  pending_.reset();
  co_return co_await Deliver(std::move(*p->result));
}

// --- writers ------------------------------------------------------------------

std::shared_ptr<Writer> NewWriter(std::shared_ptr<net::Connection> conn, stats::Counter* counter) {
  // A connection that already is a Writer is returned as itself, through an aliasing pointer.
  if (auto* w = dynamic_cast<Writer*>(conn.get())) return std::shared_ptr<Writer>(conn, w);
  auto raw = Uncounted(conn);
  // Datagram connections, and those without a native handle, get a SequentialWriter on the
  // original connection.
  if (conn->is_datagram() || raw->native_handle() < 0) {
    return std::make_shared<SequentialWriter>(std::move(conn));
  }
  // When a stat layer was stepped over, its write counter is used, as in NewReader.
  stats::Counter* c = raw == conn ? counter : conn->write_counter();
  return std::make_shared<BufferToBytesWriter>(std::move(raw), c);
}

Task<Status> BufferToBytesWriter::WriteMultiBuffer(MultiBuffer mb) {
  // Gather the unread ranges, kMaxIov at a time, and write until all went.
  std::size_t next = 0;
  std::int64_t written = 0;
  Status st;
  while (st) {
    net::ConstBufferList l;
    while (next < mb.size() && l.size() < net::kMaxIov) {
      if (mb[next] && !mb[next].IsEmpty()) l.push_back(asio::buffer(mb[next].View()));
      ++next;
    }
    // No non-empty buffers remain, so everything has been written.
    if (l.size() == 0) break;
    std::size_t want = l.total();
    std::size_t done = 0;
    while (done < want) {
      // Skip what a short write already sent.
      net::ConstBufferList rest;
      // The list is rebuilt past what was already sent; for example, with buffers of 100 and 200
      // bytes and done = 150, rest is the last 150 bytes of the second buffer.
      std::size_t skip = done;
      for (const auto& b : l) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        rest.push_back(asio::buffer(static_cast<const char*>(b.data()) + skip, b.size() - skip));
        skip = 0;
      }
      // Most writes fit the socket's buffer: the write that does not wait
      // saves a trip through the loop.
      error_code tec;
      std::size_t tn = conn_->TryWriteSome(rest, tec);
      if (!tec && tn > 0) {
        done += tn;
        written += static_cast<std::int64_t>(tn);
        continue;
      }
      if (tec && tec != asio::error::would_block) {
        st = Fail(FromAsio(tec));
        break;
      }
      auto [ec, n] = co_await conn_->async_write_some(rest, kTuple);
      done += n;
      written += static_cast<std::int64_t>(n);
      if (ec) {
        st = Fail(FromAsio(ec));
        break;
      }
    }
  }
  // Written bytes are counted even on failure, and mb is cleared in every case, since the writer
  // owns it.
  AddCount(counter_, written);
  mb.clear();
  co_return st;
}

Task<Status> BufferToBytesWriter::Write(std::span<const std::uint8_t> bytes) {
  co_return co_await WriteAllBytes(*conn_, bytes, counter_);
}

Task<Status> SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  // Buffers left unwritten are dropped; only the error is reported.
  auto rest = co_await WriteMultiBufferTo(*conn_, std::move(mb));
  if (rest.err) co_return Fail(*rest.err);
  co_return Status{};
}

Task<Status> BufferedWriter::FlushLocked() {
  // A null or empty buffer sends nothing.
  if (!buffer_ || buffer_.IsEmpty()) co_return Status{};
  MultiBuffer mb;
  // buffer_ is moved out and left null; AppendLocked allocates a new one on its next append.
  mb.push_back(std::move(buffer_));
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

Task<Status> BufferedWriter::AppendLocked(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!buffer_) buffer_ = Buffer::New();
    // Write returns how many bytes fitted, and the loop continues with the remainder.
    bytes = bytes.subspan(buffer_.Write(bytes));
    // A full buffer is flushed at once, so at most one partly filled buffer is ever held.
    if (buffer_.IsFull()) {
      auto st = co_await FlushLocked();
      if (!st) co_return st;
    }
  }
  co_return Status{};
}

Task<Status> BufferedWriter::Write(std::span<const std::uint8_t> bytes) {
  // A failed lock is reported; the guard built after the awaited lock releases it when the
  // coroutine returns.
  auto [ec] = co_await mu_.AsyncLock(kTuple);
  if (ec) co_return Fail(FromAsio(ec));
  signal::AsyncMutexLock lock(mu_);
  // When unbuffered, the bytes are copied into buffers and passed straight through.
  if (!buffered_) co_return co_await writer_->WriteMultiBuffer(FromBytesCopy(bytes));
  co_return co_await AppendLocked(bytes);
}

Task<Status> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  // An empty batch returns without taking the lock.
  if (mb.IsEmpty()) co_return Status{};
  auto [ec] = co_await mu_.AsyncLock(kTuple);
  if (ec) co_return Fail(FromAsio(ec));
  signal::AsyncMutexLock lock(mu_);
  if (!buffered_) co_return co_await writer_->WriteMultiBuffer(std::move(mb));
  for (auto& b : mb) {
    if (!b) continue;
    // Bytes are copied into buffer_ before the original is released; on failure the remaining
    // buffers go when mb is destroyed.
    auto st = co_await AppendLocked(b.Bytes());
    if (!st) co_return st;
    b.Release();
  }
  // Only WriteMultiBuffer acts on flush_next_: the data of this call is buffered together with
  // what came before, sent as one flush, and buffering then stays off.
  if (flush_next_) {
    buffered_ = false;
    flush_next_ = false;
    co_return co_await FlushLocked();
  }
  co_return Status{};
}

Task<Status> BufferedWriter::Flush() {
  auto [ec] = co_await mu_.AsyncLock(kTuple);
  if (ec) co_return Fail(FromAsio(ec));
  signal::AsyncMutexLock lock(mu_);
  co_return co_await FlushLocked();
}

Task<Status> BufferedWriter::SetBuffered(bool buffered) {
  auto [ec] = co_await mu_.AsyncLock(kTuple);
  if (ec) co_return Fail(FromAsio(ec));
  signal::AsyncMutexLock lock(mu_);
  buffered_ = buffered;
  // Switching buffering off flushes what is held, so later pass-through writes follow it in order.
  if (!buffered) co_return co_await FlushLocked();
  co_return Status{};
}

// Takes no lock; the flag is read under the lock by the next WriteMultiBuffer.
void BufferedWriter::SetFlushNext() { flush_next_ = true; }

Status BufferedWriter::Close() {
  // Whatever is still buffered cannot be flushed without waiting; a caller
  // that cares flushes first.
  buffer_.Release();
  // Any held bytes are dropped before the inner writer is closed.
  return writer_->Close();
}

Task<Status> DiscardWriter::WriteMultiBuffer(MultiBuffer mb) {
  mb.clear();
  co_return Status{};
}

Writer& Discard() {
  // A single static instance is shared by every caller.
  static DiscardWriter w;
  return w;
}

Task<ReadResult> MultiBufferContainer::ReadMultiBuffer() {
  ReadResult r;
  r.mb.swap(mb);
  // The swap leaves the container empty; reading it while empty gives Eof.
  if (r.mb.empty()) r.err = errors::Eof();
  co_return r;
}

Task<Status> MultiBufferContainer::WriteMultiBuffer(MultiBuffer in) {
  // Incoming buffers are merged after what is already collected.
  MergeMulti(mb, in);
  co_return Status{};
}

// --- copy -------------------------------------------------------------------------

CopyOption UpdateActivity(ActivityUpdater& updater) {
  // A capture-less lambda converts to the plain function pointer, so the updater itself must
  // outlive the copy.
  return {[](void* ctx, const MultiBuffer&) { static_cast<ActivityUpdater*>(ctx)->Update(); },
          &updater};
}

CopyOption CountSize(SizeCounter& counter) {
  return {[](void* ctx, const MultiBuffer& mb) { static_cast<SizeCounter*>(ctx)->size += mb.Len(); },
          &counter};
}

CopyOption AddToStatCounter(stats::Counter* counter) {
  return {[](void* ctx, const MultiBuffer& mb) {
            // A null counter makes the option a no-op.
            if (ctx != nullptr) static_cast<stats::Counter*>(ctx)->Add(mb.Len());
          },
          counter};
}

Task<std::expected<void, CopyError>> Copy(Reader& reader, Writer& writer,
                                          std::vector<CopyOption> options) {
  for (;;) {
    ReadResult r = co_await reader.ReadMultiBuffer();
    if (!r.mb.IsEmpty()) {
      // Options see each batch before the writer takes ownership of it.
      for (const auto& o : options) o.fn(o.ctx, r.mb);
      auto st = co_await writer.WriteMultiBuffer(std::move(r.mb));
      // A failed write ends the copy, marked as a write-side error.
      if (!st) co_return std::unexpected(CopyError{std::move(st.error()), true});
    }
    // An error that arrived with data is handled only after that data was written; EOF counts as
    // success.
    if (r.err) {
      if (errors::IsEOF(*r.err)) co_return std::expected<void, CopyError>{};
      co_return std::unexpected(CopyError{std::move(*r.err), false});
    }
  }
}

Task<Status> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::nanoseconds d) {
  // Only readers implementing TimeoutReader can do a timed read.
  auto* tr = dynamic_cast<TimeoutReader*>(&reader);
  if (tr == nullptr) co_return Fail(errors::New("not a TimeoutReader"));
  ReadResult r = co_await tr->ReadMultiBufferTimeout(d);
  // A read error ends the call before anything is written.
  if (r.err) co_return Fail(*r.err);
  co_return co_await writer.WriteMultiBuffer(std::move(r.mb));
}

}  // namespace ze::buf

namespace ze::buf {

namespace {
void Override(MultiBuffer& mb, const net::Address& from, const net::Address& to) {
  for (auto& b : mb) {
    const net::Destination* d = b.UDP();
    // Only buffers whose UDP destination address equals from are rewritten; the copy keeps every
    // other field of the destination.
    if (d != nullptr && d->address == from) {
      net::Destination copy = *d;
      copy.address = to;
      b.SetUDP(copy);
    }
  }
}
}  // namespace

Task<ReadResult> EndpointOverrideReader::ReadMultiBuffer() {
  ReadResult r = co_await reader_->ReadMultiBuffer();
  // Reads map original to dest, and EndpointOverrideWriter maps dest back to original, so the two
  // undo each other.
  Override(r.mb, original_, dest_);
  co_return r;
}

Task<Status> EndpointOverrideWriter::WriteMultiBuffer(MultiBuffer mb) {
  Override(mb, dest_, original_);
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

}  // namespace ze::buf
