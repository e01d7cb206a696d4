// Fallbacks: where a proxy port sends a connection that does not speak its
// protocol (a browser, a scanner, a wrong key), so that it meets a real
// server instead of a telling silence. Chosen by the TLS server name, then
// the ALPN, then the HTTP path of the first request; the chosen server gets
// every byte the client sent, optionally behind a PROXY protocol header.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/connection.h"
#include "features/policy/policy.h"

namespace ze::proxy {

struct FallbackEntry {
  std::string name;
  std::string alpn;
  std::string path;
  // "tcp" or "unix".
  std::string type;
  // host:port, or a socket path ("@name": an abstract socket).
  std::string dest;
  // PROXY protocol version: 0 (none), 1 or 2.
  std::uint64_t xver = 0;
};

class Fallbacks {
 public:
  Fallbacks() = default;
  // Later entries with the same name, ALPN and path replace earlier ones.
  explicit Fallbacks(const std::vector<FallbackEntry>& entries);

  bool empty() const { return table_.empty(); }

  // The entry for a connection whose TLS layer (if any) gave `server_name`
  // and `alpn`, and whose first read gave `first`. Fails with the default
  // name's, ALPN's or path's absence.
  Result<const FallbackEntry*> Select(const Context& ctx, std::string server_name, std::string alpn,
                                      std::span<const std::uint8_t> first) const;

  // The path of an HTTP/1 request line in `first`: the bytes from the
  // first '/' that follows a space at offsets 4 to 8, up to a space or '?'
  // within the first 64 bytes. Empty when there is none, and always for
  // an HTTP/2 preface or fewer than 18 bytes.
  static std::string RequestPath(std::span<const std::uint8_t> first);

 private:
  using PathTable = std::map<std::string, FallbackEntry>;
  using AlpnTable = std::map<std::string, PathTable>;
  std::map<std::string, AlpnTable> table_;
};

// Serves a connection by its fallback: selects the entry, dials it (five
// attempts), writes the PROXY header when asked, then relays both ways
// until either side ends. `reader` holds what the client sent so far;
// nothing of it is lost; `first` is a copy of the first read. `plcy`
// gives the idle and one-way limits; `cause` is why the connection is not
// served by the protocol itself.
boost::asio::awaitable<Status> ServeFallback(Context ctx, std::shared_ptr<const Fallbacks> fallbacks,
                                             std::shared_ptr<net::Connection> conn,
                                             std::shared_ptr<buf::BufferedReader> reader, std::string first,
                                             policy::Session plcy, Error cause);

}  // namespace ze::proxy
