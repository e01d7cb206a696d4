// Presents the two ends of a link as one stream connection, for code that
// needs a socket where there is a pipe (dialer proxies, proxy chaining, the
// loopback outbound).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/buf/io.h"
#include "common/net/connection.h"

namespace ze::cnc {

struct Options {
  // Where written bytes go.
  std::shared_ptr<buf::Writer> writer;
  // Where read bytes come from.
  std::shared_ptr<buf::Reader> reader;
  // Each read returns one whole datagram (the first buffer only).
  bool udp = false;
  // Runs last when the connection is closed.
  std::function<Status()> on_close;
};

class Connection final : public net::Connection,
                         public buf::Reader,
                         public buf::Writer,
                         public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> New(boost::asio::any_io_executor ex, Options options);
  Connection(boost::asio::any_io_executor ex, Options options);

  // net::Connection
  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override;
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override;
  // Closes once: the reader is interrupted, the writer closed, then
  // on_close runs and its result is returned.
  Status Close() override;
  void SetReadDeadline(Clock::time_point t) override { read_deadline_.store(t); }
  void SetWriteDeadline(Clock::time_point t) override { write_deadline_.store(t); }
  std::string_view kind() const override { return "link"; }

  // buf::Reader / buf::Writer
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  void Interrupt() override { (void)Close(); }

  // Coroutine forms used by the handler-based operations.
  buf::Task<std::pair<boost::system::error_code, std::size_t>> ReadSome(net::MutableBufferList bufs);
  buf::Task<std::pair<boost::system::error_code, std::size_t>> WriteSome(net::ConstBufferList bufs);

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::shared_ptr<buf::Writer> writer_;
  std::function<Status()> on_close_;
  std::atomic<bool> done_{false};
  std::atomic<Clock::time_point> read_deadline_{Clock::time_point::max()};
  std::atomic<Clock::time_point> write_deadline_{Clock::time_point::max()};
};

}  // namespace ze::cnc
