// The client side of multiplexing: outbound handlers send each proxied
// stream as a numbered session inside one of a few mux connections, which
// the outbound protocol carries to the marker destination.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/buf/link.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/mux/session.h"

namespace ze::internet {
class Dialer;
}
namespace ze::proxy {
class Outbound;
}
namespace ze::task {
class Periodic;
}

namespace ze::mux {

struct ClientWorkerOptions {
  // A connection idle for one whole period is closed.
  std::chrono::nanoseconds monitor_period = std::chrono::seconds(16);
  // How long the first data of a stream may take to join its New frame.
  std::chrono::nanoseconds first_payload_wait = std::chrono::milliseconds(100);
};

// One mux connection: frames go out through `link.writer`, replies come in
// through `link.reader`. Thread-safe; sessions of streams living on other
// workers share it.
class ClientWorker : public std::enable_shared_from_this<ClientWorker> {
 public:
  // Starts reading replies and the idle monitor on `ex`.
  static std::shared_ptr<ClientWorker> New(boost::asio::any_io_executor ex, buf::Link link,
                                           ClientStrategy strategy, ClientWorkerOptions options = {});
  ~ClientWorker();

  // Takes the stream as a new session unless full (false). For a link whose
  // reader is not a pipe, waits until the session or ctx ends.
  boost::asio::awaitable<bool> Dispatch(Context ctx, buf::Link link);
  bool IsFull() const;
  bool Closed() const;
  std::size_t ActiveConnections() const;
  // Once: closes every session and the mux connection.
  void Close();
  signal::DoneEvent& Done() { return done_; }

  ClientWorker(boost::asio::any_io_executor ex, buf::Link link, ClientStrategy strategy,
               ClientWorkerOptions options);

 private:
  static boost::asio::awaitable<void> FetchInput(std::shared_ptr<ClientWorker> self, std::shared_ptr<Session> s,
                                                 Context ctx);
  static boost::asio::awaitable<void> FetchOutput(std::shared_ptr<ClientWorker> self);
  static boost::asio::awaitable<void> Monitor(std::shared_ptr<ClientWorker> self);
  boost::asio::awaitable<Status> HandleFrame(buf::BufferedReader& reader);

  boost::asio::any_io_executor ex_;
  buf::Link link_;
  std::shared_ptr<SerialWriter> writer_;
  std::shared_ptr<SessionManager> sessions_;
  ClientStrategy strategy_;
  ClientWorkerOptions options_;
  signal::DoneEvent done_;
};

// Makes the workers of a picker.
class WorkerFactory {
 public:
  virtual ~WorkerFactory() = default;
  virtual Result<std::shared_ptr<ClientWorker>> Create(const Context& ctx, boost::asio::any_io_executor ex) = 0;
};

class WorkerPicker {
 public:
  virtual ~WorkerPicker() = default;
  // A worker that may take one more stream; ctx and ex are those of the
  // stream asking, for a worker that has to be made.
  virtual Result<std::shared_ptr<ClientWorker>> PickAvailable(const Context& ctx,
                                                              boost::asio::any_io_executor ex) = 0;
  // Closes every worker.
  virtual void Close() {}
};

// Reuses the first worker that is not full and makes a new one otherwise;
// a clean-up every 30 seconds forgets closed workers.
class IncrementalWorkerPicker final : public WorkerPicker,
                                      public std::enable_shared_from_this<IncrementalWorkerPicker> {
 public:
  explicit IncrementalWorkerPicker(std::shared_ptr<WorkerFactory> factory);
  ~IncrementalWorkerPicker() override;
  Result<std::shared_ptr<ClientWorker>> PickAvailable(const Context& ctx, boost::asio::any_io_executor ex) override;
  void Close() override;
  std::size_t WorkerCount() const;

 private:
  Status Cleanup();

  std::shared_ptr<WorkerFactory> factory_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientWorker>> workers_;
  std::shared_ptr<task::Periodic> cleanup_;
  bool closed_ = false;
};

// Each worker's connection is one run of the outbound protocol to the
// marker destination, dialled through the handler that owns the manager.
class DialingWorkerFactory final : public WorkerFactory {
 public:
  // The dialer is held weakly: it is the outbound handler that owns this
  // factory through its manager.
  DialingWorkerFactory(std::shared_ptr<proxy::Outbound> proxy, std::weak_ptr<internet::Dialer> dialer,
                       ClientStrategy strategy, ClientWorkerOptions options = {});
  Result<std::shared_ptr<ClientWorker>> Create(const Context& ctx, boost::asio::any_io_executor ex) override;

 private:
  std::shared_ptr<proxy::Outbound> proxy_;
  std::weak_ptr<internet::Dialer> dialer_;
  ClientStrategy strategy_;
  ClientWorkerOptions options_;
};

// Thread-safe.
class ClientManager {
 public:
  ClientManager(bool enabled, std::shared_ptr<WorkerPicker> picker);
  bool Enabled() const { return enabled_; }
  // Sends one proxied stream (the outbound side's link) through a mux
  // connection; the target is the last hop of the context's outbound
  // chain. Fails with "unable to find an available mux client" after 16
  // refusals.
  boost::asio::awaitable<Status> Dispatch(Context ctx, buf::Link link);
  // Closes every worker; later dispatches fail.
  Status Close();

 private:
  const bool enabled_;
  std::shared_ptr<WorkerPicker> picker_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<ClientManager> NewDialingClientManager(std::shared_ptr<proxy::Outbound> proxy,
                                                       std::weak_ptr<internet::Dialer> dialer,
                                                       ClientStrategy strategy, ClientWorkerOptions options = {});
std::shared_ptr<ClientManager> NewDisabledClientManager();

}  // namespace ze::mux
