/*
 * Adapts a buf::Reader and buf::Writer pair into a net::Connection that offers both handler-based
 * and coroutine reads and writes. Reads go through a BufferedReader that hands out either one
 * whole first buffer (udp) or as many bytes as fit. Writes copy the caller's buffers into a
 * MultiBuffer for the writer. Each deadline is stored atomically and raced against a steady_timer
 * for each operation. Close sets done_ once, after which ReadSome, WriteSome and WriteMultiBuffer
 * fail with a broken pipe.
 */
#include "common/cnc/connection.h"
#include "common/task/tokens.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ze::cnc {

namespace asio = boost::asio;
using boost::system::error_code;
using IoPair = std::pair<error_code, std::size_t>;

namespace {
std::size_t SplitFirstBuffer(buf::MultiBuffer& mb, std::span<std::uint8_t> out) {
  return buf::SplitFirstBytes(mb, out);
}

// Maps engine errors to asio codes: EOF becomes eof and a closed pipe becomes broken_pipe.
// Anything else uses the root error's own code, and fault is used when the root has none.
error_code ToAsio(const Error& e) {
  if (errors::IsEOF(e)) return asio::error::eof;
  if (errors::Is(e, errors::io_errc::closed_pipe)) return asio::error::broken_pipe;
  std::error_code c = e.Root().code();
  if (c) return error_code(c);
  return asio::error::fault;
}
}  // namespace

std::shared_ptr<Connection> Connection::New(asio::any_io_executor ex, Options options) {
  return std::make_shared<Connection>(std::move(ex), std::move(options));
}

Connection::Connection(asio::any_io_executor ex, Options options)
    : ex_(std::move(ex)),
      reader_(std::make_shared<buf::BufferedReader>(
          std::move(options.reader), options.udp ? &SplitFirstBuffer : &buf::SplitBytes)),
      writer_(std::move(options.writer)),
      on_close_(std::move(options.on_close)) {}

buf::Task<IoPair> Connection::ReadSome(net::MutableBufferList bufs) {
  using namespace asio::experimental::awaitable_operators;
  // An empty buffer list succeeds with zero bytes and never touches the reader.
  if (bufs.size() == 0) co_return IoPair{};
  if (done_.load()) co_return IoPair{asio::error::broken_pipe, 0};
  // Only the first buffer is filled, so one read returns at most first.size() bytes even when
  // later buffers have room.
  auto first = bufs.items[0];
  std::span<std::uint8_t> out{static_cast<std::uint8_t*>(first.data()), first.size()};
  Clock::time_point deadline = read_deadline_.load();
  Result<std::size_t> n = 0;
  // time_point::max() is the "no deadline" value the deadline fields start with.
  if (deadline == Clock::time_point::max()) {
    n = co_await reader_->Read(out);
  } else {
    // A deadline that has already passed fails at once, without starting a read that would be
    // cancelled.
    if (Clock::now() >= deadline) co_return IoPair{asio::error::timed_out, 0};
    // The deadline ends the pending read; data still in the pipe stays
    // there for the next one.
    asio::steady_timer timer(ex_, deadline);
    auto which = co_await (reader_->Read(out) || timer.async_wait(kTuple));
    // Index 1 means the timer finished first; the || operator has then cancelled the read.
    if (which.index() == 1) co_return IoPair{asio::error::timed_out, 0};
    n = std::move(std::get<0>(which));
  }
  if (!n) co_return IoPair{ToAsio(n.error()), 0};
  co_return IoPair{error_code{}, *n};
}

buf::Task<IoPair> Connection::WriteSome(net::ConstBufferList bufs) {
  using namespace asio::experimental::awaitable_operators;
  if (done_.load()) co_return IoPair{asio::error::broken_pipe, 0};
  buf::MultiBuffer mb;
  // One MultiBuffer slot per kSize bytes, plus one for the partial remainder.
  mb.reserve(bufs.total() / buf::kSize + 1);
  for (const auto& b : bufs) {
    buf::MergeBytes(mb, {static_cast<const std::uint8_t*>(b.data()), b.size()});
  }
  std::size_t total = bufs.total();
  Clock::time_point deadline = write_deadline_.load();
  Status st;
  if (deadline == Clock::time_point::max()) {
    st = co_await writer_->WriteMultiBuffer(std::move(mb));
  } else {
    if (Clock::now() >= deadline) co_return IoPair{asio::error::timed_out, 0};
    asio::steady_timer timer(ex_, deadline);
    auto which = co_await (writer_->WriteMultiBuffer(std::move(mb)) ||
                           timer.async_wait(kTuple));
    if (which.index() == 1) co_return IoPair{asio::error::timed_out, 0};
    st = std::move(std::get<0>(which));
  }
  // The full length counts as written, as with the pipe it went into.
  if (!st) co_return IoPair{ToAsio(st.error()), total};
  co_return IoPair{error_code{}, total};
}

void Connection::AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) {
  asio::co_spawn(ex_, ReadSome(bufs),
                 [h = std::move(handler)](std::exception_ptr e, IoPair r) mutable {
                   // An exception in the coroutine is reported as fault with zero bytes, so the
                   // handler still runs exactly once.
                   if (e) r = {asio::error::fault, 0};
                   std::move(h)(r.first, r.second);
                 });
}

void Connection::AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) {
  asio::co_spawn(ex_, WriteSome(bufs),
                 [h = std::move(handler)](std::exception_ptr e, IoPair r) mutable {
                   if (e) r = {asio::error::fault, 0};
                   std::move(h)(r.first, r.second);
                 });
}

// Delegates straight to the buffered reader, with no done_ check and no read deadline.
buf::Task<buf::ReadResult> Connection::ReadMultiBuffer() { return reader_->ReadMultiBuffer(); }

buf::Task<Status> Connection::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (done_.load()) co_return Fail(errors::ClosedPipe());
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

Status Connection::Close() {
  // Only the first call does the work; later calls return success without running on_close again.
  if (done_.exchange(true)) return {};
  // Interrupting wakes any pending read. The writer's own close status is dropped, so the caller
  // sees only on_close's result.
  reader_->Interrupt();
  (void)writer_->Close();
  if (on_close_) return on_close_();
  return {};
}

}  // namespace ze::cnc
