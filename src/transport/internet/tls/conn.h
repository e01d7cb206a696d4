// The TLS layer of a connection, whichever engine speaks the protocol. It
// decrypts only when a read asks, never ahead of it, so that a flow that
// drops down to the raw socket mid-stream finds every byte after the last
// record it read still undecrypted (TakeUnreadCiphertext).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/connection.h"

namespace ze::internet::tls {

class Conn : public net::WrappedConnection {
 public:
  using WrappedConnection::WrappedConnection;

  std::string_view kind() const override { return "tls"; }

  // Runs the handshake unless it has run; every later call returns the
  // first outcome. Reads and writes run it on first use as well.
  virtual boost::asio::awaitable<Status> Handshake() = 0;
  virtual bool HandshakeComplete() const = 0;
  // The server's side: the name the client asked for. The client's side:
  // the name it sent. Empty when there was none.
  virtual std::string ServerName() const = 0;
  virtual std::string NegotiatedProtocol() const = 0;
  // The protocol version on the wire (0x0303 for TLS 1.2, 0x0304 for 1.3);
  // 0 before the handshake.
  virtual std::uint16_t Version() const = 0;
  virtual bool IsServer() const = 0;
  // From now on the raw connection carries another layer's bytes: closing
  // sends nothing encrypted any more.
  virtual void SetDirectCopy() = 0;
  // A read decrypts whole records into the buffers it is given, as many as
  // fit and have arrived. A flow that may switch to the raw connection
  // after any record turns this on first: then a read decrypts at most
  // one record, and what follows stays undecrypted for it to take.
  virtual void SetOneRecordPerRead(bool on) = 0;

  bool fills_many_buffers() const override { return true; }
};

// The TLS layer under counting wrappers, or nullptr.
Conn* FindConn(net::Connection* conn);

// The handshake, then the server name; empty when the handshake failed.
boost::asio::awaitable<std::string> HandshakeServerName(std::shared_ptr<net::Connection> conn);

}  // namespace ze::internet::tls
