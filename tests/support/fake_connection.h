// A connection whose reads are scripted and whose writes are recorded.
#pragma once

#include <cstring>
#include <deque>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/net/connection.h"

namespace ze::testing {

class FakeConnection final : public net::Connection {
 public:
  // One scripted read result: the bytes to deliver and the error to report with them.
  struct Step {
    std::string data;
    boost::system::error_code ec;
  };
  explicit FakeConnection(boost::asio::io_context& io) : io_(io) {}

  // Consumed from the front, one Step per AsyncReadSome call.
  std::deque<Step> reads;
  std::string written;
  int read_calls = 0;

  executor_type get_executor() override { return io_.get_executor(); }
  // Each call takes one Step, or reports eof with no bytes once the script is used up. The step's
  // bytes fill the buffers in order; bytes that do not fit are dropped, not kept for the next
  // read. Example: data "hello" into buffers of 2 and 10 bytes gives "he", "llo" and n = 5.
  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler h) override {
    ++read_calls;
    Step s;
    if (reads.empty()) {
      s.ec = boost::asio::error::eof;
    } else {
      s = std::move(reads.front());
      reads.pop_front();
    }
    std::size_t n = 0;
    for (const auto& b : bufs) {
      std::size_t take = std::min(b.size(), s.data.size() - n);
      std::memcpy(b.data(), s.data.data() + n, take);
      n += take;
    }
    // The handler is posted rather than called inline, so completion runs from io like a real
    // socket's would.
    boost::asio::post(io_, [h = std::move(h), ec = s.ec, n]() mutable { std::move(h)(ec, n); });
  }
  // Every write is accepted in full and appended to written; it never fails.
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler h) override {
    std::size_t n = 0;
    for (const auto& b : bufs) {
      written.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    boost::asio::post(io_, [h = std::move(h), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
  }
  Status Close() override { return {}; }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  std::string_view kind() const override { return "fake"; }

 private:
  boost::asio::io_context& io_;
};

}  // namespace ze::testing
