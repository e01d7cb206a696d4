// The sessions of one mux connection, on either side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/mux/frame.h"
#include "common/signal/done.h"

namespace ze::mux {

// Limits of a client connection; 0 means no limit.
struct ClientStrategy {
  // Sessions open at once.
  std::uint32_t max_concurrency = 0;
  // Sessions ever opened.
  std::uint32_t max_connection = 0;
};

class SessionManager;

class Session {
 public:
  Session(std::uint16_t id, TransferType type, std::shared_ptr<buf::Reader> input,
          std::shared_ptr<buf::Writer> output)
      : id(id), transfer_type(type), input(std::move(input)), output(std::move(output)) {}

  // Once: signals done, ends the input and output (or runs `release`
  // instead, for sessions whose upstream outlives them), and leaves the
  // manager.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  const std::uint16_t id;
  const TransferType transfer_type;
  const std::shared_ptr<buf::Reader> input;
  const std::shared_ptr<buf::Writer> output;
  signal::DoneEvent done;
  // Set before the session is shared; replaces ending input and output.
  std::function<void()> release;

 private:
  friend class SessionManager;
  std::weak_ptr<SessionManager> parent_;
  std::atomic<bool> closed_{false};
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // Open sessions.
  std::size_t Size() const;
  // Sessions ever added.
  std::uint16_t Count() const;
  bool Closed() const;

  // A new client session numbered by the incremented count; null when the
  // manager is closed or a limit of the strategy is reached.
  std::shared_ptr<Session> Allocate(const ClientStrategy& strategy, TransferType type,
                                    std::shared_ptr<buf::Reader> input, std::shared_ptr<buf::Writer> output);
  // Adds a session that the peer numbered; false when closed. A session
  // with the number of an open one replaces it in the map.
  bool Add(std::shared_ptr<Session> s);
  std::shared_ptr<Session> Get(std::uint16_t id) const;
  // Closes the manager when it has no open session.
  bool CloseIfNoSession();
  // Closes the manager and every session.
  void Close();

 private:
  friend class Session;
  void Remove(std::uint16_t id, const Session* s);

  mutable std::mutex mu_;
  std::unordered_map<std::uint16_t, std::shared_ptr<Session>> sessions_;
  std::uint16_t count_ = 0;
  bool closed_ = false;
};

// Watches a mux connection's sessions once per period: when a whole period
// passed with no open session and no new one, the manager is closed to new
// sessions and the result is true. False once `done` fires first.
boost::asio::awaitable<bool> WaitUntilIdle(boost::asio::any_io_executor ex, signal::DoneEvent& done,
                                           SessionManager& sessions, std::chrono::nanoseconds period);

}  // namespace ze::mux
