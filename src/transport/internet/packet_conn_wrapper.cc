#include "transport/internet/packet_conn_wrapper.h"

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
using Clock = net::Connection::Clock;

namespace {

// One direction's deadline: a timer that cancels just the pending operation
// of its direction. Shared with handlers in flight, which may run after the
// connection is gone.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  asio::cancellation_signal signal;
  bool pending = false;
  bool expired = false;
};
using DirectionPtr = std::shared_ptr<Direction>;

void Arm(const DirectionPtr& dp) {
  dp->timer.expires_at(dp->deadline);
  dp->timer.async_wait([dp](error_code ec) {
    if (ec || !dp->pending) return;
    dp->expired = true;
    dp->signal.emit(asio::cancellation_type::terminal);
  });
}

void SetDirectionDeadline(const DirectionPtr& dp, Clock::time_point t) {
  dp->deadline = t;
  if (!dp->pending) return;
  if (t == Clock::time_point::max()) {
    dp->timer.cancel();
  } else {
    Arm(dp);
  }
}

template <class Op>
void Start(const DirectionPtr& dp, const asio::any_io_executor& ex, net::IoHandler handler, Op op) {
  Direction& d = *dp;
  if (d.deadline == Clock::time_point::max()) {
    op(std::move(handler));
    return;
  }
  if (Clock::now() >= d.deadline) {
    asio::post(ex, asio::append(std::move(handler), error_code(asio::error::timed_out), std::size_t{0}));
    return;
  }
  auto outer = asio::get_associated_cancellation_slot(handler);
  if (outer.is_connected()) {
    outer.assign([dp](asio::cancellation_type t) { dp->signal.emit(t); });
  }
  d.pending = true;
  d.expired = false;
  Arm(dp);
  auto hex = asio::get_associated_executor(handler, ex);
  op(asio::bind_cancellation_slot(
      d.signal.slot(), asio::bind_executor(hex, [dp, h = std::move(handler)](error_code ec, std::size_t n) mutable {
        Direction& d = *dp;
        d.pending = false;
        d.timer.cancel();
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        if (ec == asio::error::operation_aborted && d.expired) ec = asio::error::timed_out;
        std::move(h)(ec, n);
      })));
}

asio::ip::tcp::endpoint AsTcp(const asio::ip::udp::endpoint& ep) { return {ep.address(), ep.port()}; }

}  // namespace

class DatagramDeadlines {
 public:
  explicit DatagramDeadlines(const asio::any_io_executor& ex)
      : rd(std::make_shared<Direction>(ex)), wr(std::make_shared<Direction>(ex)) {}
  DirectionPtr rd;
  DirectionPtr wr;
};

DatagramConnection::DatagramConnection(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), deadlines_(std::make_shared<DatagramDeadlines>(socket_.get_executor())) {}

DatagramConnection::~DatagramConnection() {
  deadlines_->rd->timer.cancel();
  deadlines_->wr->timer.cancel();
}

Status DatagramConnection::Close() {
  auto fn = [](DatagramConnection& self) {
    error_code ec;
    self.socket_.close(ec);
    self.deadlines_->rd->timer.cancel();
    self.deadlines_->wr->timer.cancel();
  };
  auto weak = weak_from_this();
  if (weak.expired()) {
    fn(*this);
  } else {
    asio::dispatch(socket_.get_executor(), [weak, fn]() {
      if (auto self = weak.lock()) fn(*self);
    });
  }
  return {};
}

void DatagramConnection::SetReadDeadline(Clock::time_point t) {
  auto weak = weak_from_this();
  if (weak.expired()) return SetDirectionDeadline(deadlines_->rd, t);
  asio::dispatch(socket_.get_executor(), [weak, t]() {
    if (auto self = weak.lock()) SetDirectionDeadline(self->deadlines_->rd, t);
  });
}

void DatagramConnection::SetWriteDeadline(Clock::time_point t) {
  auto weak = weak_from_this();
  if (weak.expired()) return SetDirectionDeadline(deadlines_->wr, t);
  asio::dispatch(socket_.get_executor(), [weak, t]() {
    if (auto self = weak.lock()) SetDirectionDeadline(self->deadlines_->wr, t);
  });
}

std::optional<asio::ip::tcp::endpoint> DatagramConnection::LocalEndpoint() const {
  error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return AsTcp(ep);
}

template <class Op>
void DatagramConnection::StartRead(net::IoHandler handler, Op op) {
  Start(deadlines_->rd, socket_.get_executor(), std::move(handler), std::move(op));
}

template <class Op>
void DatagramConnection::StartWrite(net::IoHandler handler, Op op) {
  Start(deadlines_->wr, socket_.get_executor(), std::move(handler), std::move(op));
}

PacketConnWrapper::PacketConnWrapper(asio::ip::udp::socket socket, asio::ip::udp::endpoint dest)
    : DatagramConnection(std::move(socket)), dest_(std::move(dest)) {}

void PacketConnWrapper::AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) {
  StartRead(std::move(handler),
            [this, bufs](auto&& h) { socket_.async_receive_from(bufs, sender_, std::forward<decltype(h)>(h)); });
}

void PacketConnWrapper::AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) {
  StartWrite(std::move(handler),
             [this, bufs](auto&& h) { socket_.async_send_to(bufs, dest_, std::forward<decltype(h)>(h)); });
}

std::optional<asio::ip::tcp::endpoint> PacketConnWrapper::RemoteEndpoint() const { return AsTcp(dest_); }

void ConnectedUdpConnection::AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) {
  StartRead(std::move(handler), [this, bufs](auto&& h) { socket_.async_receive(bufs, std::forward<decltype(h)>(h)); });
}

void ConnectedUdpConnection::AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) {
  StartWrite(std::move(handler), [this, bufs](auto&& h) { socket_.async_send(bufs, std::forward<decltype(h)>(h)); });
}

std::optional<asio::ip::tcp::endpoint> ConnectedUdpConnection::RemoteEndpoint() const {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return AsTcp(ep);
}

}  // namespace ze::internet
