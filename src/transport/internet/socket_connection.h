// A Connection over an Asio stream socket (TCP or Unix domain): the raw
// layer every other connection is stacked on.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/connection.h"

namespace ze::internet {

template <class Socket>
class SocketConnection;

using TcpConnection = SocketConnection<boost::asio::ip::tcp::socket>;
using UnixConnection = SocketConnection<boost::asio::local::stream_protocol::socket>;

std::shared_ptr<net::Connection> NewTcpConnection(boost::asio::ip::tcp::socket socket);
// An accepted socket whose peer the accept already reported: the
// connection answers RemoteEndpoint without asking the system again.
std::shared_ptr<net::Connection> NewTcpConnection(boost::asio::ip::tcp::socket socket,
                                                  const boost::asio::ip::tcp::endpoint& peer);
std::shared_ptr<net::Connection> NewUnixConnection(boost::asio::local::stream_protocol::socket socket);

}  // namespace ze::internet
