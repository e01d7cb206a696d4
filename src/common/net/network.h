// The network kind of a destination. The values are those of the schema's
// Network enum, so conversion is a cast of a known value.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zirn::common::net {
class NetworkList;
}

namespace ze::net {

enum class Network : std::uint8_t { Unknown = 0, TCP = 2, UDP = 3, UNIX = 4 };

// "tcp", "udp", "unix"; "unknown" for anything else.
std::string_view SystemString(Network n);
// The schema's enum name: "Unknown", "TCP", "UDP", "UNIX".
std::string_view NetworkName(Network n);

// A schema enum value; values the engine does not know become Unknown.
Network NetworkFromProto(int value);
constexpr int NetworkToProto(Network n) { return static_cast<int>(n); }

bool HasNetwork(std::span<const Network> list, Network n);
bool HasNetwork(const ::zirn::common::net::NetworkList& list, Network n);

}  // namespace ze::net
