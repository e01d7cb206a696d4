// Transparent UDP replies: a proxy that took a client's datagram away from
// its original destination must answer from that destination's address, or
// the client drops the answer. Such a source is not an address of this host;
// a socket with IP_TRANSPARENT (CAP_NET_ADMIN) may still bind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/destination.h"

namespace ze::internet::udp {

// Sends datagrams from foreign addresses, one socket per source address,
// kept for the next reply from the same source and shared by every client
// answered from it. Safe from any thread.
class ForgedSender {
 public:
  // `mark` (SO_MARK, 0 for none) lets routing rules tell replies apart from
  // the traffic they intercept. At most `max_sockets` sources stay open;
  // beyond that the oldest is closed and reopened when needed again.
  explicit ForgedSender(std::int32_t mark, std::size_t max_sockets = 1024);
  ~ForgedSender();
  ForgedSender(const ForgedSender&) = delete;
  ForgedSender& operator=(const ForgedSender&) = delete;

  // One datagram from `source` to `to`, without waiting: a full send buffer
  // fails the write, as the hub's own writes do. Both must be IP addresses
  // of one family.
  Result<std::size_t> SendFrom(std::span<const std::uint8_t> payload, const net::Destination& source,
                               const net::Destination& to);
  // Closes every socket; later sends fail.
  void Close();
  std::size_t open_sockets() const;

 private:
  Result<int> SocketFor(const net::Destination& source);

  const std::int32_t mark_;
  const std::size_t max_sockets_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, int> sockets_;
  std::deque<std::string> order_;
};

// A UDP flow that can answer its client from any address: the tunnel
// inbound asks for this in transparent mode.
class TransparentFlow {
 public:
  virtual ~TransparentFlow() = default;
  // A writer that sends every buffer to the flow's client as one datagram
  // from the buffer's UDP address, or from `fallback` when it has none.
  virtual std::shared_ptr<buf::Writer> ReplyWriter(net::Destination fallback) = 0;
};

}  // namespace ze::internet::udp
