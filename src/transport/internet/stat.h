// The connection every transport hands out, and the wrapper that counts its
// traffic into the statistics counters of a user or a handler.
#pragma once

#include <memory>

#include "common/net/connection.h"

namespace ze::stats {
class Counter;
}

namespace ze::internet::stat {

using Connection = net::Connection;

// Adds the bytes each read and write reported to the counters (either may
// be null). Not a raw socket itself: native_handle() is -1 and inner() is
// the counted connection.
class CounterConnection final : public net::WrappedConnection {
 public:
  CounterConnection(std::shared_ptr<net::Connection> conn, std::shared_ptr<stats::Counter> read_counter,
                    std::shared_ptr<stats::Counter> write_counter);

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override;
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override;
  // Counting changes no bytes: readiness is the counted connection's.
  void AsyncWaitReadable(net::IoHandler handler) override { conn_->AsyncWaitReadable(std::move(handler)); }
  void AsyncWaitWritable(net::IoHandler handler) override { conn_->AsyncWaitWritable(std::move(handler)); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  std::size_t TryReadSome(net::MutableBufferList bufs, boost::system::error_code& ec) override;
  std::size_t TryWriteSome(net::ConstBufferList bufs, boost::system::error_code& ec) override;
  std::string_view kind() const override { return "stat"; }

  const std::shared_ptr<stats::Counter>& read_counter_ptr() const { return read_counter_; }
  const std::shared_ptr<stats::Counter>& write_counter_ptr() const { return write_counter_; }
  stats::Counter* read_counter() const override { return read_counter_.get(); }
  stats::Counter* write_counter() const override { return write_counter_.get(); }

 private:
  std::shared_ptr<stats::Counter> read_counter_;
  std::shared_ptr<stats::Counter> write_counter_;
};

// The connection itself when both counters are null.
std::shared_ptr<net::Connection> NewCounterConnection(std::shared_ptr<net::Connection> conn,
                                                      std::shared_ptr<stats::Counter> read_counter,
                                                      std::shared_ptr<stats::Counter> write_counter);

}  // namespace ze::internet::stat
