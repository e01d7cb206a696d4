// Connection and packet headers: what a transport puts in front of its
// bytes to look like something else. Header objects are made from their
// configuration messages through the object registry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/net/connection.h"

namespace ze::internet {

// Wraps a stream connection on the dialing side (Client) or the accepting
// side (Server); a header that changes nothing returns the connection.
class ConnectionAuthenticator {
 public:
  virtual ~ConnectionAuthenticator() = default;
  virtual std::shared_ptr<net::Connection> Client(std::shared_ptr<net::Connection> conn) = 0;
  virtual std::shared_ptr<net::Connection> Server(std::shared_ptr<net::Connection> conn) = 0;
};

// A fixed-size header in front of every datagram.
class PacketHeader {
 public:
  virtual ~PacketHeader() = default;
  virtual std::int32_t Size() const = 0;
  // Writes Size() bytes into out.
  virtual void Serialize(std::span<std::uint8_t> out) = 0;
};

}  // namespace ze::internet
