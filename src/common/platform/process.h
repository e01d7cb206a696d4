// Which local process owns a socket endpoint, for routing rules that match
// the program behind a connection.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/net/network.h"

namespace ze::platform {

struct ProcessInfo {
  int pid = 0;
  // Last element of the executable path, without a trailing ".exe".
  std::string name;
  // The executable's absolute path, with "/" separators.
  std::string path;
};

// The process whose TCP connection (established) or UDP socket has the local
// endpoint src_ip:src_port. A UDP socket bound to the unspecified address
// owns the port for every local address. Fails with the not-local error
// (IsNotLocal) when src_ip is none of this machine's interface addresses,
// and with "not found" when no socket matches.
Result<ProcessInfo> FindProcess(net::Network network, const net::Address& src_ip,
                                std::uint16_t src_port);

// Whether e is FindProcess's "the source address is not from local machine."
// failure, which callers treat as an ordinary non-match.
bool IsNotLocal(const Error& e);

// Whether ip is one of this machine's interface addresses (cached for a
// minute).
Result<bool> IsLocalAddress(const net::Address& ip);

// Absolute path of the running executable.
Result<std::string> SelfExecutablePath();

}  // namespace ze::platform
