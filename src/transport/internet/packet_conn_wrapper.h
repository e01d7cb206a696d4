// Datagram sockets presented as connections: each read takes one datagram
// (cut to the buffers given), each write sends one.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "common/net/connection.h"

namespace ze::internet {

class DatagramDeadlines;

// A UDP socket with its deadlines; the two kinds below differ in where
// datagrams go and come from.
class DatagramConnection : public net::Connection, public std::enable_shared_from_this<DatagramConnection> {
 public:
  explicit DatagramConnection(boost::asio::ip::udp::socket socket);
  ~DatagramConnection() override;

  executor_type get_executor() override { return socket_.get_executor(); }
  Status Close() override;
  void SetReadDeadline(Clock::time_point t) override;
  void SetWriteDeadline(Clock::time_point t) override;
  std::optional<boost::asio::ip::tcp::endpoint> LocalEndpoint() const override;
  int native_handle() override { return socket_.is_open() ? socket_.native_handle() : -1; }

  boost::asio::ip::udp::socket& socket() { return socket_; }

 protected:
  template <class Op>
  void StartRead(net::IoHandler handler, Op op);
  template <class Op>
  void StartWrite(net::IoHandler handler, Op op);

  boost::asio::ip::udp::socket socket_;
  std::shared_ptr<DatagramDeadlines> deadlines_;
};

// An unconnected socket with a fixed remote address: reads drop the sender,
// writes go to dest.
class PacketConnWrapper final : public DatagramConnection {
 public:
  PacketConnWrapper(boost::asio::ip::udp::socket socket, boost::asio::ip::udp::endpoint dest);

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override;
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override;
  // dest, in the interface's TCP form.
  std::optional<boost::asio::ip::tcp::endpoint> RemoteEndpoint() const override;
  std::string_view kind() const override { return "udp"; }
  bool is_datagram() const override { return true; }

  const boost::asio::ip::udp::endpoint& dest() const { return dest_; }

 private:
  boost::asio::ip::udp::endpoint dest_;
  boost::asio::ip::udp::endpoint sender_;
};

// A connected socket: only its peer's datagrams are read.
class ConnectedUdpConnection final : public DatagramConnection {
 public:
  using DatagramConnection::DatagramConnection;

  void AsyncReadSome(net::MutableBufferList bufs, net::IoHandler handler) override;
  void AsyncWriteSome(net::ConstBufferList bufs, net::IoHandler handler) override;
  std::optional<boost::asio::ip::tcp::endpoint> RemoteEndpoint() const override;
  std::string_view kind() const override { return "udp-connected"; }
  bool is_datagram() const override { return true; }
};

}  // namespace ze::internet
