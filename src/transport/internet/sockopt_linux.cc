/*
 * Linux side of the socket options: sets the protobuf SocketConfig values on a raw descriptor with
 * setsockopt. The fixed outbound options (mark, bound device, TCP fast open, keep-alive) are
 * applied first, in that order, then the custom list. The first failure returns at once and
 * carries errno in its error.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "transport/internet/sockopt.h"

namespace ze::internet {

namespace pb = ::zirn::transport::internet;

namespace {

// Must be called right after the failing call, before anything else can overwrite errno.
Error SysError() { return Error::FromCode(std::error_code(errno, std::system_category())); }

Status SetInt(int fd, int level, int opt, int value, const char* what) {
  if (::setsockopt(fd, level, opt, &value, sizeof(value)) != 0) return Fail(errors::New(what).Base(SysError()));
  return {};
}

// Decimal text; what does not parse counts as 0.
int ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text, an empty string and out-of-range numbers all yield 0; for example, "12a" gives
  // 0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Matches both "tcp4" and "tcp6".
bool IsTCP(std::string_view network) { return network.starts_with("tcp"); }

}  // namespace

Status ApplyCustomSockopts(const Context& ctx, std::string_view network, int fd, const pb::SocketConfig& sockopt) {
  for (const auto& c : sockopt.customsockopt()) {
    // An empty system applies on every OS. Any other system name is skipped with a debug log.
    if (!c.system().empty() && c.system() != "linux") {
      errors::LogDebug(ctx, "CustomSockopt system not match: want ", c.system(), " got linux");
      continue;
    }
    // Prefix match: a custom network of "tcp" applies to "tcp4" and "tcp6", and an empty one
    // applies to every network.
    if (!network.starts_with(c.network())) continue;
    if (c.opt().empty()) return Fail(errors::New("No opt!"));
    // An opt that does not parse becomes option 0.
    int opt = ParseInt(c.opt());
    // An empty level means level 6.
    int level = c.level().empty() ? 6 : ParseInt(c.level());
    if (c.type() == "int") {
      int value = ParseInt(c.value());
      if (::setsockopt(fd, level, opt, &value, sizeof(value)) != 0) {
        return Fail(errors::New("failed to set CustomSockoptInt ", opt, " ", value, " ", SysError().String()));
      }
    } else if (c.type() == "str") {
      const std::string& value = c.value();
      // The string goes in as raw bytes, with its length and without a terminator.
      if (::setsockopt(fd, level, opt, value.data(), static_cast<socklen_t>(value.size())) != 0) {
        return Fail(errors::New("failed to set CustomSockoptString ", opt, " ", value, " ", SysError().String()));
      }
    } else {
      return Fail(errors::New("unknown CustomSockopt type:", c.type()));
    }
  }
  return {};
}

Status ApplyOutboundSocketOptions(const Context& ctx, std::string_view network, std::string_view /*address*/, int fd,
                                  const pb::SocketConfig& sockopt) {
  // A mark of 0 means no mark, so this path never clears an existing one.
  if (sockopt.mark() != 0) {
    if (auto st = SetInt(fd, SOL_SOCKET, SO_MARK, sockopt.mark(), "failed to set SO_MARK"); !st) return st;
  }
  if (!sockopt.interface().empty()) {
    const std::string& name = sockopt.interface();
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) != 0) {
      return Fail(errors::New("failed to set Interface").Base(SysError()));
    }
  }
  if (IsTCP(network)) {
    // tfo above 0 turns fast open on, below 0 turns it off, and 0 leaves the system default.
    if (sockopt.tfo() > 0) {
      if (auto st = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1, "failed to set TCP_FASTOPEN_CONNECT"); !st) {
        return st;
      }
    } else if (sockopt.tfo() < 0) {
      if (auto st = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 0, "failed to unset TCP_FASTOPEN_CONNECT"); !st) {
        return st;
      }
    }
    int idle = sockopt.tcp_keep_alive_idle();
    int interval = sockopt.tcp_keep_alive_interval();
    // Any positive value turns keep-alive on with the positive values set. For example, idle=30
    // and interval=-1 set only TCP_KEEPIDLE=30 and then SO_KEEPALIVE. With no positive value, a
    // negative one turns keep-alive off, and zeros leave it alone.
    if (idle > 0 || interval > 0) {
      if (interval > 0) {
        if (auto st = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval, "failed to set TCP_KEEPINTVL"); !st) return st;
      }
      if (idle > 0) {
        if (auto st = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "failed to set TCP_KEEPIDLE"); !st) return st;
      }
      if (auto st = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "failed to set SO_KEEPALIVE"); !st) return st;
    } else if (idle < 0 || interval < 0) {
      if (auto st = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0, "failed to unset SO_KEEPALIVE"); !st) return st;
    }
  }
  // Custom options come last, so they can override the fixed ones above.
  return ApplyCustomSockopts(ctx, network, fd, sockopt);
}

}  // namespace ze::internet
