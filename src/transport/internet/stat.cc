/*
 * Wraps a connection so that the byte counts of its reads and writes are added to stats counters.
 * Async reads and writes get a handler from Counting that adds the count before calling the
 * caller's handler. Try calls add their result directly after returning. A null counter lets that
 * direction pass straight through with no wrapping.
 */
#include "transport/internet/stat.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include "features/stats/stats.h"

namespace ze::internet::stat {

namespace asio = boost::asio;

namespace {

// The counting step sits between the inner operation and the caller's
// handler; the caller's executor and cancellation slot must still reach the
// inner operation, or an `||` select on a counted read would never end it.
net::IoHandler Counting(net::IoHandler handler, std::shared_ptr<stats::Counter> counter,
                        const asio::any_io_executor& fallback) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, fallback);
  return asio::bind_cancellation_slot(
      slot, asio::bind_executor(ex, [h = std::move(handler), counter = std::move(counter)](
                                        boost::system::error_code ec, std::size_t n) mutable {
        // Only positive counts are added: a read of 0 bytes adds nothing, while a partial transfer
        // that ends with an error still counts its bytes.
        if (n > 0) counter->Add(static_cast<std::int64_t>(n));
        std::move(h)(ec, n);
      }));
}

}  // namespace

CounterConnection::CounterConnection(std::shared_ptr<net::Connection> conn,
                                     std::shared_ptr<stats::Counter> read_counter,
                                     std::shared_ptr<stats::Counter> write_counter)
    : WrappedConnection(std::move(conn)),
      read_counter_(std::move(read_counter)),
      write_counter_(std::move(write_counter)) {}

void CounterConnection::AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) {
  if (!read_counter_) {
    conn_->AsyncReadSome(bufs, std::move(handler));
    return;
  }
  // The inner connection's executor is the fallback when the caller's handler has none bound.
  conn_->AsyncReadSome(bufs, Counting(std::move(handler), read_counter_, conn_->get_executor()));
}

void CounterConnection::AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) {
  if (!write_counter_) {
    conn_->AsyncWriteSome(bufs, std::move(handler));
    return;
  }
  conn_->AsyncWriteSome(bufs, Counting(std::move(handler), write_counter_, conn_->get_executor()));
}

std::size_t CounterConnection::TryReadSome(net::MutableBufferList bufs, boost::system::error_code& ec) {
  std::size_t n = conn_->TryReadSome(bufs, ec);
  // Counted synchronously, since the result is known at return.
  if (n > 0 && read_counter_) read_counter_->Add(static_cast<std::int64_t>(n));
  return n;
}

std::size_t CounterConnection::TryWriteSome(net::ConstBufferList bufs, boost::system::error_code& ec) {
  std::size_t n = conn_->TryWriteSome(bufs, ec);
  if (n > 0 && write_counter_) write_counter_->Add(static_cast<std::int64_t>(n));
  return n;
}

std::shared_ptr<net::Connection> NewCounterConnection(std::shared_ptr<net::Connection> conn,
                                                      std::shared_ptr<stats::Counter> read_counter,
                                                      std::shared_ptr<stats::Counter> write_counter) {
  // With nothing to count, no wrapper is made and the caller gets the original connection with its
  // own native_handle.
  if (!read_counter && !write_counter) return conn;
  return std::make_shared<CounterConnection>(std::move(conn), std::move(read_counter),
                                             std::move(write_counter));
}

}  // namespace ze::internet::stat
