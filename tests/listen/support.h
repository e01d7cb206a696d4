// Helpers for the listening tests: a queue the handlers fill from the
// workers, running a coroutine on a connection's worker from the test
// thread, and blocking POSIX clients.
#pragma once

#include "support/patience.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <vector>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/net/connection.h"

#include "support/temp_dir.h"

namespace ze::testing {


// Thread-safe FIFO that handlers on worker threads fill and the test thread drains with a bounded
// wait; one mutex guards the deque and the condition variable wakes waiters after each push.
template <class T>
class Inbox {
 public:
  // The lock is dropped before notifying so a woken waiter can take the mutex at once; notify_all
  // wakes every waiter, and each rechecks emptiness under the lock.
  void Push(T v) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Items come out in push order. The predicate form of wait_for absorbs spurious wakeups and
  // returns false only if the deque is still empty when the timeout ends, which gives nullopt.
  std::optional<T> Pop(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  // Mutable so that the const size() can still lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// Checks pred every 5 ms until it holds or the deadline has passed. pred is always called at least
// once, so even a zero timeout gives it one chance.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a coroutine on ex and waits for its result.
template <class T>
T RunOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> aw) {
  // use_future makes get() block the calling thread until the coroutine finishes on ex, and it
  // rethrows anything the coroutine threw. Calling it from the thread that runs ex would therefore
  // wait on itself.
  return boost::asio::co_spawn(ex, std::move(aw), boost::asio::use_future).get();
}

// Reads until n bytes have arrived or a read reports an error. Bytes from the failing read still
// count, and the string is cut to what arrived: a peer that closes after 3 of 4 bytes yields a
// 3-byte string.
inline boost::asio::awaitable<std::string> ReadExactlyCo(std::shared_ptr<net::Connection> c, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    auto [ec, got] = co_await c->async_read_some(boost::asio::buffer(out.data() + have, n - have),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    have += got;
    if (ec) break;
  }
  out.resize(have);
  co_return out;
}

// async_write sends the whole buffer or stops at the first error. data is taken by value so the
// buffer lives in the coroutine frame until the write ends.
inline boost::asio::awaitable<bool> WriteAllCo(std::shared_ptr<net::Connection> c, std::string data) {
  auto [ec, n] = co_await boost::asio::async_write(*c, boost::asio::buffer(data),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// The blocking forms run the coroutine on the connection's own executor and wait for it there, so
// they must be called from the test thread and not from that worker.
inline std::string ReadExactly(const std::shared_ptr<net::Connection>& c, std::size_t n) {
  return RunOn(c->get_executor(), ReadExactlyCo(c, n));
}
inline bool WriteAll(const std::shared_ptr<net::Connection>& c, std::string data) {
  return RunOn(c->get_executor(), WriteAllCo(c, std::move(data)));
}

// --- blocking POSIX clients --------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // A moved-from Fd holds -1, so only one object ever closes a given descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The self-move check keeps reset() from closing the very descriptor being kept.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    // fd_ is set to -1 before close, which makes reset idempotent and the destructor harmless
    // after a reset.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Returns an empty Fd if socket, bind or connect fails; a descriptor from a failed step is closed
// when the local Fd is destroyed. Binding `from` with port 0 fixes only the source address, and
// the kernel picks the port. The connect blocks.
inline Fd TcpConnect(const boost::asio::ip::tcp::endpoint& to,
                     std::optional<boost::asio::ip::address> from = std::nullopt) {
  Fd fd(::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (from) {
    boost::asio::ip::tcp::endpoint local(*from, 0);
    if (::bind(fd.get(), local.data(), local.size()) != 0) return Fd();
  }
  if (::connect(fd.get(), to.data(), to.size()) != 0) return Fd();
  return fd;
}

// send may write less than asked, so the sent prefix is dropped and the loop goes on. MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE, and any return of zero or less gives
// false.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes (true) or the wait runs out (false).
inline bool WaitClosedByPeer(int fd, std::chrono::milliseconds timeout = kPatience) {
  // Data the peer still sends is read and thrown away; only recv returning 0 (an orderly close) or
  // an error counts as closed. A poll timeout or an interrupted poll loops back and rechecks the
  // time left.
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
}

// One poll and a single recv of at most 4096 bytes. Timeout, close and error all give an empty
// string, and a reply split across segments may come back only in part.
inline std::string RecvSome(int fd, std::chrono::milliseconds timeout = kPatience) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline boost::asio::ip::tcp::endpoint LocalOf(int fd) {
  boost::asio::ip::tcp::endpoint ep;
  // capacity() leaves room for either address family; resize then tells the endpoint how many
  // bytes the kernel filled in.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  ::getsockname(fd, ep.data(), &len);
  ep.resize(len);
  return ep;
}

// Returns -1 when getsockopt fails, and also when the option's value is -1.
inline int GetIntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd, level, opt, &v, &len) != 0) return -1;
  return v;
}

// Only open descriptors pass F_GETFD, so this counts the open ones among 0 to 4095; descriptors at
// or above 4096 are not seen.
inline int OpenFdCount() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}


// Checks a fixed list of directories in order and returns the first executable match; PATH is not
// consulted.
inline std::optional<std::string> FindTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A child process stopped (and reaped) when this object goes.
class Child {
 public:
  Child() = default;
  // posix_spawn does not search PATH, so argv[0] must be a full path. The char pointers point into
  // argv's strings and are used only during the call. A failed spawn leaves pid_ at -1, so
  // running() reports false.
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      Stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ~Child() { Stop(); }
  bool running() const { return pid_ > 0; }
  // Whether the child has already ended by itself (reaping it if so).
  bool Exited() {
    // With WNOHANG, waitpid returns 0 while the child is still running, which gives false.
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  // Waits for the child to end by itself; its exit status, -1 on failure.
  int Wait() {
    // Only a normal exit yields a status; a child killed by a signal gives -1.
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Stop() {
    // Sends SIGTERM and then waits without a timeout, so a child that ignores SIGTERM blocks this
    // call and the destructor.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A port nobody listens on at the moment of asking.
inline std::uint16_t FreeTcpPort(const char* host = "127.0.0.1") {
  // Binding port 0 lets the kernel pick a port, which is read back, and the socket closes on
  // return. Another socket can take the port before the caller binds it.
  auto addr = boost::asio::ip::make_address(host);
  boost::asio::ip::tcp::endpoint ep(addr, 0);
  Fd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::bind(fd.get(), ep.data(), ep.size());
  return LocalOf(fd.get()).port();
}

// Whether this machine has an IPv6 loopback to test on.
inline bool HasIPv6Loopback() {
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("::1"), 0);
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::bind(fd.get(), ep.data(), ep.size()) == 0;
}

inline bool WaitListening(const boost::asio::ip::tcp::endpoint& ep) {
  // Each probe connection closes at once because its temporary Fd is destroyed.
  return WaitFor([&] { return static_cast<bool>(TcpConnect(ep)); });
}

}  // namespace ze::testing
