// The server side of multiplexing: a dispatcher that reads a request for
// the marker destination as a mux connection and dispatches every session
// in it on its own, forwarding everything else to the real dispatcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/buf/link.h"
#include "common/context/context.h"
#include "common/mux/session.h"
#include "features/routing/dispatcher.h"

namespace ze::mux {

struct ServerOptions {
  // A connection idle for one whole period is closed.
  std::chrono::nanoseconds monitor_period = std::chrono::seconds(60);
};

// One mux connection on the server: reads frames from `link.reader`,
// writes replies to `link.writer`.
class ServerWorker : public std::enable_shared_from_this<ServerWorker> {
 public:
  // Starts the reading task and the monitor on `ex`. Sessions are
  // dispatched with contexts derived from ctx; a context marked reverse mux
  // reads the source information of New frames.
  static std::shared_ptr<ServerWorker> New(boost::asio::any_io_executor ex, Context ctx,
                                           std::shared_ptr<routing::Dispatcher> dispatcher, buf::Link link,
                                           ServerOptions options = {});
  ~ServerWorker();

  bool Closed() const;
  std::size_t ActiveConnections() const;
  // Once: closes every session and the mux connection.
  void Close();
  signal::DoneEvent& Done() { return done_; }

  ServerWorker(boost::asio::any_io_executor ex, Context ctx, std::shared_ptr<routing::Dispatcher> dispatcher,
               buf::Link link, ServerOptions options);

 private:
  static boost::asio::awaitable<void> Run(std::shared_ptr<ServerWorker> self);
  static boost::asio::awaitable<void> Monitor(std::shared_ptr<ServerWorker> self);
  static boost::asio::awaitable<void> Handle(std::shared_ptr<ServerWorker> self, std::shared_ptr<Session> s,
                                             Context ctx);
  boost::asio::awaitable<Status> HandleFrame(buf::BufferedReader& reader);
  boost::asio::awaitable<Status> HandleNew(FrameMetadata meta, buf::BufferedReader& reader);
  boost::asio::awaitable<Status> HandleNewZudp(FrameMetadata meta, buf::BufferedReader& reader);
  boost::asio::awaitable<Status> HandleKeep(FrameMetadata meta, buf::BufferedReader& reader);
  Status AddSession(const std::shared_ptr<Session>& s, const Context& ctx);

  boost::asio::any_io_executor ex_;
  Context ctx_;
  std::shared_ptr<routing::Dispatcher> dispatcher_;
  buf::Link link_;
  std::shared_ptr<SerialWriter> writer_;
  std::shared_ptr<SessionManager> sessions_;
  ServerOptions options_;
  signal::DoneEvent done_;
};

class Server final : public routing::Dispatcher, public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<routing::Dispatcher> real, ServerOptions options);
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<buf::Link>> Dispatch(Context ctx, net::Destination dest) override;
  // For the marker: serves the link as a mux connection until ctx or the
  // connection ends.
  boost::asio::awaitable<Status> DispatchLink(Context ctx, net::Destination dest, buf::Link link) override;

 private:
  boost::asio::awaitable<Status> ServeMux(Context ctx, buf::Link link);

  std::shared_ptr<routing::Dispatcher> real_;
  ServerOptions options_;
};

std::shared_ptr<routing::Dispatcher> NewServer(std::shared_ptr<routing::Dispatcher> real, ServerOptions options = {});

// UDP sessions kept for resumption, process-wide. Records idle past their
// expiry are removed by a clean-up every 60 seconds; tests call it with a
// time of their choosing. Returns the number removed.
std::size_t CleanupZudp(std::chrono::steady_clock::time_point now);
// How long an idle record stays resumable.
inline constexpr std::chrono::seconds kZudpIdleExpiry{60};

}  // namespace ze::mux
