// The listening halves of an inbound handler: one worker per TCP port, per
// UDP port or per Unix socket path. Each accepted connection (or UDP flow)
// gets its session context and is served by the handler's protocol.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/destination.h"
#include "common/session/session.h"
#include "transport/internet/internet.h"

namespace ze::proxy {
class Inbound;
}
namespace ze::routing {
class Dispatcher;
}
namespace ze::stats {
class Counter;
}

namespace ze::app::inbound {

// What every kind of worker shares.
struct WorkerSettings {
  Context ctx;
  std::string tag;
  net::Address address;
  net::Port port;
  std::shared_ptr<proxy::Inbound> proxy;
  internet::StreamSettings stream;
  std::shared_ptr<routing::Dispatcher> dispatcher;
  std::optional<session::SniffingRequest> sniffing;
  std::shared_ptr<stats::Counter> uplink;
  std::shared_ptr<stats::Counter> downlink;
  // TCP only: take the original destination from the socket (TPROXY).
  bool recv_orig_dest = false;
};

class Worker {
 public:
  virtual ~Worker() = default;
  virtual Status Start() = 0;
  virtual Status Close() = 0;
  // The network and port served, for logs and tests.
  virtual net::Network Network() const = 0;
  virtual net::Port Port() const = 0;
};

std::shared_ptr<Worker> NewTcpWorker(WorkerSettings settings);
std::shared_ptr<Worker> NewUdpWorker(WorkerSettings settings);
std::shared_ptr<Worker> NewUnixWorker(WorkerSettings settings);

// The periods of the UDP flow cleaner: how often it runs and how long a
// flow may stay silent. Tests shorten them; nothing else should.
struct UdpFlowTimes {
  std::chrono::nanoseconds clean_interval = std::chrono::seconds(60);
  std::chrono::seconds idle_limit = std::chrono::seconds(120);
};
void SetUdpFlowTimesForTest(UdpFlowTimes times);

// Whether a TPROXY connection to `dest`, accepted by a worker listening on
// listen:port, came back to that worker (which would loop forever).
bool IsLoopback(const net::Address& listen, net::Port port, const net::Destination& dest);

}  // namespace ze::app::inbound
