// Relays the datagrams of one client source through the routing
// dispatcher and hands the responses back through a callback. One link
// serves every destination the client sends to; it ends after a period
// without responses, a failed write, the end of the response stream or
// RemoveRay.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/context/context.h"
#include "common/signal/async_mutex.h"
#include "features/routing/dispatcher.h"
#include "transport/internet/udp/packet.h"

namespace ze::internet::udp {

class Dispatcher {
 public:
  // Receives each response; the response task waits for it, so a slow
  // callback slows the link rather than queueing without bound.
  using Callback = std::function<boost::asio::awaitable<void>(Packet)>;

  // call_close (optional) runs when a link ends; idle_timeout is how long a
  // link lives without responses.
  Dispatcher(std::shared_ptr<routing::Dispatcher> dispatcher, Callback callback,
             std::function<void()> call_close = {},
             std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60));
  // Ends the current link.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Sends payload towards dest over the current link, establishing one when
  // there is none. Failures are logged and the payload dropped.
  boost::asio::awaitable<void> Dispatch(Context ctx, net::Destination dest, buf::Buffer payload);
  // Closes the dispatcher and ends its link.
  void RemoveRay();

  struct Entry;

 private:
  boost::asio::awaitable<Result<std::shared_ptr<Entry>>> GetInboundRay(Context ctx, net::Destination dest);

  std::shared_ptr<routing::Dispatcher> dispatcher_;
  Callback callback_;
  std::function<void()> call_close_;
  std::chrono::nanoseconds idle_timeout_;
  // One link is established at a time: the routing dispatcher is awaited,
  // which a plain mutex cannot span.
  signal::AsyncMutex establish_;
  std::mutex mu_;
  std::shared_ptr<Entry> conn_;
  bool closed_ = false;
};

}  // namespace ze::internet::udp
