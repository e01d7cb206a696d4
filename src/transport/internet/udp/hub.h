// The UDP hub: a listening datagram socket whose reader task feeds a
// bounded packet queue. A slow consumer costs datagrams, never the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/signal/notifier.h"
#include "transport/internet/internet.h"
#include "transport/internet/udp/packet.h"

namespace ze::internet::udp {

// A bounded queue of packets for any number of producers and consumers.
class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never waits: false when the queue is full or closed, and the packet
  // (with its buffer) is dropped.
  bool TryPush(Packet p);
  // Consumers drain what is queued, then see the end.
  void Close();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

  // The next packet; nothing once the queue is closed and drained, or when
  // the wait is cancelled.
  boost::asio::awaitable<std::optional<Packet>> Next();

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Packet> items_;
  bool closed_ = false;
  signal::Notifier ready_;
};

struct HubOptions {
  // Packets waiting for the consumer; 0 means the default.
  std::size_t capacity = 256;
  // Wants each datagram's original destination (transparent proxying);
  // the socket must be a TPROXY one for it to differ from its own address.
  bool recv_orig_dest = false;
};

class Hub {
 public:
  struct State;
  explicit Hub(std::shared_ptr<State> state) : st_(std::move(state)) {}
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The queue of received packets; it ends when the hub is closed.
  std::shared_ptr<PacketQueue> Receive() const;
  // The worker that owns the socket: consumers of the queue that run there
  // take each datagram without crossing threads.
  boost::asio::any_io_executor executor() const;
  // Sends one datagram from any thread without waiting. A full send buffer
  // fails the write: the datagram is lost, as the network may lose it.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> payload, const net::Destination& dest);
  net::Destination Addr() const;
  // Safe from any thread; idempotent.
  Status Close();
  // Datagrams dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  std::shared_ptr<State> st_;
};

// Listens for datagrams on address:port ("localhost" means 127.0.0.1; no
// other domain is allowed) with the settings' socket options.
Result<std::shared_ptr<Hub>> ListenUDP(Context ctx, net::Address address, net::Port port, StreamSettings settings,
                                       HubOptions options = {});

}  // namespace ze::internet::udp
