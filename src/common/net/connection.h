// Connection: one type-erased asynchronous byte stream. Sockets, TLS, and
// every transport's framing are Connections stacked on Connections; kind()
// and inner() let a layer unwrap down to the raw socket.
//
// The virtual operations take type-erased completion handlers, so that a
// Connection is also an Asio AsyncReadStream/AsyncWriteStream
// (async_read_some/async_write_some below) for code written against Asio.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/errors.h"

namespace ze::stats {
class Counter;
}

namespace ze::net {

// At most this many buffers go into one scatter read or gather write.
inline constexpr std::size_t kMaxIov = 16;

template <class B>
struct BufferList {
  std::array<B, kMaxIov> items{};
  std::size_t count = 0;

  const B* begin() const { return items.data(); }
  const B* end() const { return items.data() + count; }
  std::size_t size() const { return count; }
  std::size_t total() const {
    std::size_t t = 0;
    for (std::size_t i = 0; i < count; ++i) t += items[i].size();
    return t;
  }
  void push_back(B b) {
    if (count < kMaxIov && b.size() > 0) items[count++] = b;
  }
  template <class Seq>
  static BufferList From(const Seq& seq) {
    BufferList l;
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq);
         ++it) {
      l.push_back(B(*it));
      if (l.count == kMaxIov) break;
    }
    return l;
  }
};
using MutableBufferList = BufferList<boost::asio::mutable_buffer>;
using ConstBufferList = BufferList<boost::asio::const_buffer>;

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

class Connection {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Clock = std::chrono::steady_clock;

  virtual ~Connection() = default;
  virtual executor_type get_executor() = 0;

  // One read into the buffers, in order (a scatter read: one system call
  // where the platform allows). Completes with eof at the end of stream.
  virtual void AsyncReadSome(MutableBufferList bufs, IoHandler handler) = 0;
  // One write from the buffers, in order (a gather write where possible).
  virtual void AsyncWriteSome(ConstBufferList bufs, IoHandler handler) = 0;
  // Safe from any thread; pending operations complete with an error.
  virtual Status Close() = 0;
  // Ends this direction only: the peer reads the end of the stream while
  // the other direction stays open. Layers that cannot end one direction
  // without ending both (or that frame the stream) do nothing here; their
  // peer learns of the end when the connection closes.
  virtual Status CloseWrite() { return {}; }
  // Completes (with 0 bytes) once a read would not wait, so that an idle
  // reader need not hold a buffer while it waits. Layers that cannot tell
  // complete at once; the read after it then waits as usual.
  virtual void AsyncWaitReadable(IoHandler handler) {
    boost::asio::post(get_executor(), [h = std::move(handler)]() mutable {
      std::move(h)(boost::system::error_code(), std::size_t{0});
    });
  }

  // One read (write) that never waits and never goes through the loop: the
  // bytes moved, or would_block when the call would have to wait. Layers
  // that cannot do this say would_block every time, and callers then use
  // the asynchronous operation. Called on the connection's own executor.
  virtual std::size_t TryReadSome(MutableBufferList bufs, boost::system::error_code& ec) {
    (void)bufs;
    ec = boost::asio::error::would_block;
    return 0;
  }
  virtual std::size_t TryWriteSome(ConstBufferList bufs, boost::system::error_code& ec) {
    (void)bufs;
    ec = boost::asio::error::would_block;
    return 0;
  }
  // Completes (with 0 bytes) once a write would not wait. Layers that
  // cannot tell complete at once.
  virtual void AsyncWaitWritable(IoHandler handler) {
    boost::asio::post(get_executor(), [h = std::move(handler)]() mutable {
      std::move(h)(boost::system::error_code(), std::size_t{0});
    });
  }

  // A pending or later read (write) past the deadline fails with
  // timed_out; Clock::time_point::max() removes the deadline.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  virtual std::optional<boost::asio::ip::tcp::endpoint> LocalEndpoint() const { return std::nullopt; }
  virtual std::optional<boost::asio::ip::tcp::endpoint> RemoteEndpoint() const { return std::nullopt; }

  // What this layer is ("tcp", "unix", "tls", "pipe", ...) and the layer it
  // wraps (nullptr for a raw socket).
  virtual std::string_view kind() const = 0;
  virtual Connection* inner() { return nullptr; }
  // The socket descriptor of a raw socket, -1 otherwise.
  virtual int native_handle() { return -1; }
  // For layers that buffer (TLS): plaintext already decrypted but not yet
  // read, and ciphertext received but not yet decrypted. A flow that drops
  // the layer to copy the raw socket takes both first, so nothing is lost.
  // Layers that buffer nothing keep these defaults.
  virtual std::string TakeBufferedPlaintext() { return {}; }
  virtual std::string TakeUnreadCiphertext() { return {}; }
  // Whether each read returns one whole datagram and each write sends one.
  virtual bool is_datagram() const { return false; }
  // Whether one read may fill several buffers (a layer that decrypts into
  // them), so that readers offer several. Raw sockets say so by their
  // descriptor.
  virtual bool fills_many_buffers() const { return false; }
  // The statistics counters of a counting layer; readers and writers that
  // go around that layer to reach the socket count for it.
  virtual stats::Counter* read_counter() const { return nullptr; }
  virtual stats::Counter* write_counter() const { return nullptr; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, MutableBufferList bufs) {
          AsyncReadSome(bufs, IoHandler(std::move(handler)));
        },
        token, MutableBufferList::From(buffers));
  }
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { AsyncWaitReadable(IoHandler(std::move(handler))); }, token);
  }
  template <class Token>
  auto async_wait_writable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { AsyncWaitWritable(IoHandler(std::move(handler))); }, token);
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, ConstBufferList bufs) {
          AsyncWriteSome(bufs, IoHandler(std::move(handler)));
        },
        token, ConstBufferList::From(buffers));
  }
};

// Base of a layer over another connection: what a layer does not override
// passes straight through to the connection it wraps.
class WrappedConnection : public Connection {
 public:
  explicit WrappedConnection(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  executor_type get_executor() override { return conn_->get_executor(); }
  void AsyncReadSome(MutableBufferList bufs, IoHandler handler) override {
    conn_->AsyncReadSome(bufs, std::move(handler));
  }
  void AsyncWriteSome(ConstBufferList bufs, IoHandler handler) override {
    conn_->AsyncWriteSome(bufs, std::move(handler));
  }
  Status Close() override { return conn_->Close(); }
  void SetReadDeadline(Clock::time_point t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { conn_->SetWriteDeadline(t); }
  std::optional<boost::asio::ip::tcp::endpoint> LocalEndpoint() const override {
    return conn_->LocalEndpoint();
  }
  std::optional<boost::asio::ip::tcp::endpoint> RemoteEndpoint() const override {
    return conn_->RemoteEndpoint();
  }
  Connection* inner() override { return conn_.get(); }
  bool is_datagram() const override { return conn_->is_datagram(); }
  const std::shared_ptr<Connection>& connection() const { return conn_; }

 protected:
  std::shared_ptr<Connection> conn_;
};

}  // namespace ze::net
