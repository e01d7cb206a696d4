// The writer of one direction of a VMess connection: an optional header
// that leaves together with the first payload, the body's chunks, and at
// close the end-of-stream chunk.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/signal/done.h"
#include "proxy/vmess/vmess.h"

namespace ze::vmess {

class StreamWriter final : public buf::Writer, public std::enable_shared_from_this<StreamWriter> {
 public:
  // `head` is the connection's buffered writer, still buffering; `body`
  // writes into it. `header` (may be empty) goes ahead of the first
  // payload; with `write_end` closing sends the end-of-stream chunk.
  StreamWriter(std::shared_ptr<buf::BufferedWriter> head, BodyWriter body, std::string header, bool write_end,
               std::shared_ptr<net::Connection> conn, boost::asio::any_io_executor ex);

  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Sends what is owed (the header, the end chunk) in the background, then
  // ends the connection's write direction.
  Status Close() override;
  void Interrupt() override { head_->Interrupt(); }
  // Completes once what Close sends has gone out (or failed); at once when
  // Close was not called.
  boost::asio::awaitable<void> Finished();

 private:
  static boost::asio::awaitable<void> Finish(std::shared_ptr<StreamWriter> self);

  std::shared_ptr<buf::BufferedWriter> head_;
  BodyWriter body_;
  std::string header_;
  bool write_end_;
  std::shared_ptr<net::Connection> conn_;
  boost::asio::any_io_executor ex_;
  bool started_ = false;
  bool closing_ = false;
  signal::DoneEvent done_;
};

}  // namespace ze::vmess
