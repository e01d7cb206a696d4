/*
 * Presents UDP sockets as net::Connection objects. DatagramConnection owns the socket and a pair
 * of OpDeadline objects, one for reads and one for writes. Every read or write starts through
 * StartWithDeadline with the matching deadline. Close and the deadline setters run on the socket's
 * executor, holding only a weak pointer so they never touch a destroyed connection. The two
 * subclasses differ only in their socket calls: send_to/receive_from against a fixed destination,
 * or send/receive on a connected socket.
 */
#include "transport/internet/packet_conn_wrapper.h"

#include <boost/asio/dispatch.hpp>

#include "transport/internet/op_deadline.h"

namespace ze::internet {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = net::Connection::Clock;

namespace {

// The Connection interface reports endpoints as TCP endpoints; only the address and port carry
// over.
asio::ip::tcp::endpoint AsTcp(const asio::ip::udp::endpoint& ep) { return {ep.address(), ep.port()}; }

}  // namespace

// Reads and writes keep separate deadlines, so a timeout set for reads never cuts short a pending
// write.
class DatagramDeadlines {
 public:
  explicit DatagramDeadlines(const asio::any_io_executor& ex)
      : rd(std::make_shared<OpDeadline>(ex)), wr(std::make_shared<OpDeadline>(ex)) {}
  OpDeadlinePtr rd;
  OpDeadlinePtr wr;
};

DatagramConnection::DatagramConnection(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), deadlines_(std::make_shared<DatagramDeadlines>(socket_.get_executor())) {}

// Cancelling both timers makes any pending deadline wait complete with operation_aborted instead
// of outliving the connection.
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
  // The weak pointer is expired when no shared_ptr owns this object, so nothing could keep it
  // alive across a dispatch; the close then runs inline. When ownership exists, dispatch runs fn
  // immediately if the caller is already on the socket's executor, and queues it otherwise.
  auto weak = weak_from_this();
  if (weak.expired()) {
    fn(*this);
  } else {
    // If the connection is destroyed before the queued function runs, lock fails and nothing is
    // touched.
    asio::dispatch(socket_.get_executor(), [weak, fn]() {
      if (auto self = weak.lock()) fn(*self);
    });
  }
  return {};
}

void DatagramConnection::SetReadDeadline(Clock::time_point t) {
  auto weak = weak_from_this();
  // Same pattern as Close: inline when unowned, otherwise moved onto the socket's executor behind
  // a weak pointer.
  if (weak.expired()) return SetOpDeadline(deadlines_->rd, t);
  asio::dispatch(socket_.get_executor(), [weak, t]() {
    if (auto self = weak.lock()) SetOpDeadline(self->deadlines_->rd, t);
  });
}

void DatagramConnection::SetWriteDeadline(Clock::time_point t) {
  auto weak = weak_from_this();
  if (weak.expired()) return SetOpDeadline(deadlines_->wr, t);
  asio::dispatch(socket_.get_executor(), [weak, t]() {
    if (auto self = weak.lock()) SetOpDeadline(self->deadlines_->wr, t);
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
  StartWithDeadline(deadlines_->rd, socket_.get_executor(), std::move(handler), std::move(op));
}

template <class Op>
void DatagramConnection::StartWrite(net::IoHandler handler, Op op) {
  StartWithDeadline(deadlines_->wr, socket_.get_executor(), std::move(handler), std::move(op));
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
  // On a connected socket the kernel delivers only the peer's datagrams, so no sender needs
  // recording.
  StartRead(std::move(handler), [this, bufs](auto&& h) { socket_.async_receive(bufs, std::forward<decltype(h)>(h)); });
}

void ConnectedUdpConnection::AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) {
  StartWrite(std::move(handler), [this, bufs](auto&& h) { socket_.async_send(bufs, std::forward<decltype(h)>(h)); });
}

// If the socket was never connected, remote_endpoint fails and the peer is reported as absent.
std::optional<asio::ip::tcp::endpoint> ConnectedUdpConnection::RemoteEndpoint() const {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return AsTcp(ep);
}

}  // namespace ze::internet
