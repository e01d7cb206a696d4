#include "transport/internet/socket_connection.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ze::internet {

namespace asio = boost::asio;
using boost::system::error_code;

template <class Socket>
class SocketConnection final : public net::Connection,
                               public std::enable_shared_from_this<SocketConnection<Socket>> {
 public:
  explicit SocketConnection(Socket socket)
      : socket_(std::move(socket)),
        rd_(std::make_shared<Direction>(socket_.get_executor())),
        wr_(std::make_shared<Direction>(socket_.get_executor())) {}
  ~SocketConnection() override {
    rd_->timer.cancel();
    wr_->timer.cancel();
  }

  executor_type get_executor() override { return socket_.get_executor(); }

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override {
    Start(rd_, std::move(handler), [this, bufs](auto&& h) {
      socket_.async_read_some(bufs, std::forward<decltype(h)>(h));
    });
  }

  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override {
    Start(wr_, std::move(handler), [this, bufs](auto&& h) {
      socket_.async_write_some(bufs, std::forward<decltype(h)>(h));
    });
  }

  Status Close() override {
    OnExecutor([](SocketConnection& self) {
      error_code ec;
      self.socket_.shutdown(Socket::shutdown_both, ec);
      self.socket_.close(ec);
      self.rd_->timer.cancel();
      self.wr_->timer.cancel();
    });
    return {};
  }

  void SetReadDeadline(Clock::time_point t) override {
    OnExecutor([t](SocketConnection& self) { self.SetDeadline(self.rd_, t); });
  }
  void SetWriteDeadline(Clock::time_point t) override {
    OnExecutor([t](SocketConnection& self) { self.SetDeadline(self.wr_, t); });
  }

  std::optional<asio::ip::tcp::endpoint> LocalEndpoint() const override {
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      error_code ec;
      auto ep = socket_.local_endpoint(ec);
      if (!ec) return ep;
    }
    return std::nullopt;
  }
  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override {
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
  int native_handle() override { return socket_.is_open() ? socket_.native_handle() : -1; }

 private:
  // One direction's deadline: a timer that, when it fires while an
  // operation is pending, cancels just that operation. Shared with the
  // handlers in flight, which may run after the connection is gone.
  struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    asio::cancellation_signal signal;
    bool pending = false;
    bool expired = false;
  };

  template <class Fn>
  void OnExecutor(Fn fn) {
    auto weak = this->weak_from_this();
    if (weak.expired()) {
      // Not shared: the owner calls from the connection's own thread.
      fn(*this);
      return;
    }
    asio::dispatch(socket_.get_executor(), [weak, fn]() {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  using DirectionPtr = std::shared_ptr<Direction>;

  static void Arm(const DirectionPtr& dp) {
    dp->timer.expires_at(dp->deadline);
    dp->timer.async_wait([dp](error_code ec) {
      if (ec || !dp->pending) return;
      dp->expired = true;
      dp->signal.emit(asio::cancellation_type::terminal);
    });
  }

  static void SetDeadline(const DirectionPtr& dp, Clock::time_point t) {
    dp->deadline = t;
    if (!dp->pending) return;
    if (t == Clock::time_point::max()) {
      dp->timer.cancel();
    } else {
      Arm(dp);
    }
  }

  template <class Op>
  void Start(const DirectionPtr& dp, net::IoHandler handler, Op op) {
    Direction& d = *dp;
    if (d.deadline == Clock::time_point::max()) {
      op(std::move(handler));
      return;
    }
    if (Clock::now() >= d.deadline) {
      asio::post(socket_.get_executor(),
                 asio::append(std::move(handler), error_code(asio::error::timed_out), std::size_t{0}));
      return;
    }
    // The caller's own cancellation (for example an `||` select) still
    // reaches the operation through our signal.
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      outer.assign([dp](asio::cancellation_type t) { dp->signal.emit(t); });
    }
    d.pending = true;
    d.expired = false;
    Arm(dp);
    auto ex = asio::get_associated_executor(handler, socket_.get_executor());
    op(asio::bind_cancellation_slot(
        d.signal.slot(),
        asio::bind_executor(ex, [dp, h = std::move(handler)](error_code ec, std::size_t n) mutable {
          Direction& d = *dp;
          d.pending = false;
          d.timer.cancel();
          auto slot = asio::get_associated_cancellation_slot(h);
          if (slot.is_connected()) slot.clear();
          if (ec == asio::error::operation_aborted && d.expired) ec = asio::error::timed_out;
          std::move(h)(ec, n);
        })));
  }

  Socket socket_;
  DirectionPtr rd_;
  DirectionPtr wr_;
};

std::shared_ptr<net::Connection> NewTcpConnection(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpConnection>(std::move(socket));
}

std::shared_ptr<net::Connection> NewUnixConnection(asio::local::stream_protocol::socket socket) {
  return std::make_shared<UnixConnection>(std::move(socket));
}

}  // namespace ze::internet
