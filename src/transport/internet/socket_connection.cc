/*
 * A net::Connection over an Asio TCP or Unix stream socket. Async reads, writes and readiness
 * waits all go through StartWithDeadline, each under its direction's deadline state (rd_ for
 * reads, wr_ for writes). TryReadSome and TryWriteSome skip the loop and call recvmsg and sendmsg
 * directly with MSG_DONTWAIT. Close, CloseWrite and the deadline setters are routed by OnExecutor
 * onto the socket's executor through a weak reference. Every async write is counted in
 * writes_in_flight_, and while that count is above zero TryWriteSome refuses, so bytes keep their
 * order.
 */
#include "transport/internet/socket_connection.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "transport/internet/op_deadline.h"

namespace ze::internet {

namespace asio = boost::asio;
using boost::system::error_code;

template <class Socket>
class SocketConnection final : public net::Connection,
                               public std::enable_shared_from_this<SocketConnection<Socket>> {
 public:
  // Without a stored peer, RemoteEndpoint asks the socket on every call.
  explicit SocketConnection(Socket socket)
      : socket_(std::move(socket)) {}
  SocketConnection(Socket socket, const asio::ip::tcp::endpoint& peer) : socket_(std::move(socket)), peer_(peer) {}
  // Cancels any armed deadline timer; rd_ and wr_ stay null when no deadline was ever set, hence
  // the checks.
  ~SocketConnection() override {
    if (rd_) rd_->timer.cancel();
    if (wr_) wr_->timer.cancel();
  }

  executor_type get_executor() override { return socket_.get_executor(); }

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override {
    // Reads run under the read deadline rd_, which is null when none was set.
    StartWithDeadline(rd_, socket_.get_executor(), std::move(handler), [this, bufs](auto&& h) {
      socket_.async_read_some(bufs, std::forward<decltype(h)>(h));
    });
  }

  void AsyncWaitReadable(net::IoHandler handler) override { Wait(rd_, Socket::wait_read, std::move(handler)); }
  void AsyncWaitWritable(net::IoHandler handler) override { Wait(wr_, Socket::wait_write, std::move(handler)); }

  // Straight system calls with MSG_DONTWAIT: the result is known at once,
  // with no operation queued on the loop and no completion to wait for.
  std::size_t TryReadSome(net::MutableBufferList bufs, error_code& ec) override {
    iovec iov[net::kMaxIov];
    std::size_t count = 0;
    for (const auto& b : bufs) iov[count++] = iovec{b.data(), b.size()};
    ssize_t n = TryIo(iov, count, MSG_DONTWAIT, false, ec);
    // A recvmsg result of 0 with at least one buffer means the peer ended the stream, reported as
    // eof. An empty buffer list returns 0 with no error.
    if (n == 0 && !ec && count > 0) ec = asio::error::eof;
    // TryIo returns -1 on failure, which becomes 0 bytes with ec set.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  std::size_t TryWriteSome(net::ConstBufferList bufs, error_code& ec) override {
    // A direct write now would put its bytes ahead of those still queued, so it reports
    // would_block as if the socket were full.
    if (writes_in_flight_ > 0) {
      ec = asio::error::would_block;
      return 0;
    }
    iovec iov[net::kMaxIov];
    std::size_t count = 0;
    for (const auto& b : bufs) iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE; the failure comes back in
    // ec instead.
    ssize_t n = TryIo(iov, count, MSG_DONTWAIT | MSG_NOSIGNAL, true, ec);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override {
    // Counted, so that a write that does not wait never overtakes bytes
    // still queued behind a full socket.
    auto weak = this->weak_from_this();
    // When no shared_ptr owns the connection, there is no weak reference to decrement through, so
    // the write goes uncounted.
    if (weak.expired()) {
      StartWrite(bufs, std::move(handler));
      return;
    }
    ++writes_in_flight_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The caller's slot and executor are carried onto the wrapper so that cancellation and the
    // handler's executor still reach the socket operation.
    auto ex = asio::get_associated_executor(handler, socket_.get_executor());
    // Built, never assigned: the type-erased handler's assignment recurses
    // in this Asio version.
    net::IoHandler counted(asio::bind_cancellation_slot(
        slot, asio::bind_executor(ex, [weak, h = std::move(handler)](error_code ec, std::size_t n) mutable {
          // The count drops before the caller's handler runs, so a TryWriteSome made inside that
          // handler already sees this write as finished. A connection that is already gone is not
          // touched.
          if (auto self = weak.lock()) --self->writes_in_flight_;
          std::move(h)(ec, n);
        })));
    StartWrite(bufs, std::move(counted));
  }

  // Closing sends the end of the stream by itself: no shutdown first (no
  // other descriptor shares the socket), one system call per connection end.
  Status Close() override {
    // Closing also cancels both deadline timers.
    OnExecutor([](SocketConnection& self) {
      error_code ec;
      self.socket_.close(ec);
      if (self.rd_) self.rd_->timer.cancel();
      if (self.wr_) self.wr_->timer.cancel();
    });
    return {};
  }

  // Once: several layers may end the same direction.
  Status CloseWrite() override {
    OnExecutor([](SocketConnection& self) {
      // A second call, or a call after Close, returns without making a system call.
      if (self.write_closed_ || !self.socket_.is_open()) return;
      self.write_closed_ = true;
      error_code ec;
      self.socket_.shutdown(Socket::shutdown_send, ec);
    });
    return {};
  }

  void SetReadDeadline(Clock::time_point t) override {
    // Routed like Close, so that on a shared connection rd_ only changes on the socket's executor.
    OnExecutor([t](SocketConnection& self) { SetLazyOpDeadline(self.rd_, self.socket_.get_executor(), t); });
  }
  void SetWriteDeadline(Clock::time_point t) override {
    OnExecutor([t](SocketConnection& self) { SetLazyOpDeadline(self.wr_, self.socket_.get_executor(), t); });
  }

  std::optional<asio::ip::tcp::endpoint> LocalEndpoint() const override {
    // A Unix socket has no tcp endpoint, so it always reports nullopt.
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      error_code ec;
      auto ep = socket_.local_endpoint(ec);
      if (!ec) return ep;
    }
    return std::nullopt;
  }
  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override {
    // The peer given at construction takes precedence and is still returned after the socket has
    // closed.
    if (peer_) return peer_;
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      error_code ec;
      auto ep = socket_.remote_endpoint(ec);
      if (!ec) return ep;
    }
    return std::nullopt;
  }

  std::string_view kind() const override {
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      return "tcp";
    } else {
      return "unix";
    }
  }
  // Returns -1 after Close.
  int native_handle() override { return socket_.is_open() ? socket_.native_handle() : -1; }

 private:
  // A readiness wait under the direction's deadline. It reports no byte
  // count; the adapter must keep the handler's cancellation slot, through
  // which the deadline ends the wait.
  void Wait(const OpDeadlinePtr& deadline, typename Socket::wait_type type, net::IoHandler handler) {
    StartWithDeadline(deadline, socket_.get_executor(), std::move(handler), [this, type](auto&& h) {
      auto slot = asio::get_associated_cancellation_slot(h);
      auto ex = asio::get_associated_executor(h, socket_.get_executor());
      // async_wait's handler takes only an error code. The wrapper adds a byte count of 0 to fit
      // IoHandler, and rebinds the slot and executor so the deadline can still cancel the wait.
      socket_.async_wait(type, asio::bind_cancellation_slot(
                                   slot, asio::bind_executor(ex, [h = std::forward<decltype(h)>(h)](error_code ec) mutable {
                                     std::move(h)(ec, std::size_t{0});
                                   })));
    });
  }

  void StartWrite(net::ConstBufferList bufs, net::IoHandler handler) {
    StartWithDeadline(wr_, socket_.get_executor(), std::move(handler), [this, bufs](auto&& h) {
      socket_.async_write_some(bufs, std::forward<decltype(h)>(h));
    });
  }

  ssize_t TryIo(iovec* iov, std::size_t count, int flags, bool write, error_code& ec) {
    ec = {};
    // A closed socket fails with bad_descriptor and no system call is made.
    if (!socket_.is_open()) {
      ec = asio::error::bad_descriptor;
      return -1;
    }
    // An expired deadline fails the attempt as it would fail the operation.
    const OpDeadlinePtr& d = write ? wr_ : rd_;
    if (d && Clock::now() >= d->deadline) {
      ec = asio::error::timed_out;
      return -1;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // EINTR retries the call. EAGAIN and EWOULDBLOCK become would_block, and any other errno keeps
    // its number in the system category.
    for (;;) {
      ssize_t n = write ? ::sendmsg(socket_.native_handle(), &msg, flags)
                        : ::recvmsg(socket_.native_handle(), &msg, flags);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = asio::error::would_block;
      } else {
        ec = error_code(errno, asio::error::get_system_category());
      }
      return -1;
    }
  }

  template <class Fn>
  void OnExecutor(Fn fn) {
    auto weak = this->weak_from_this();
    if (weak.expired()) {
      // Not shared: the owner calls from the connection's own thread.
      fn(*this);
      return;
    }
    // dispatch runs inline when already on the socket's executor and queues the job otherwise. A
    // connection destroyed before the job runs is skipped.
    asio::dispatch(socket_.get_executor(), [weak, fn]() {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  Socket socket_;
  std::optional<asio::ip::tcp::endpoint> peer_;
  bool write_closed_ = false;
  int writes_in_flight_ = 0;
  OpDeadlinePtr rd_;
  OpDeadlinePtr wr_;
};

// Created with make_shared so that weak_from_this works, which enables both OnExecutor routing and
// write counting.
std::shared_ptr<net::Connection> NewTcpConnection(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpConnection>(std::move(socket));
}

std::shared_ptr<net::Connection> NewTcpConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
  return std::make_shared<TcpConnection>(std::move(socket), peer);
}

std::shared_ptr<net::Connection> NewUnixConnection(asio::local::stream_protocol::socket socket) {
  return std::make_shared<UnixConnection>(std::move(socket));
}

}  // namespace ze::internet
