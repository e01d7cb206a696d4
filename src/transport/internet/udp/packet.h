#pragma once

#include "common/buf/buffer.h"
#include "common/net/destination.h"

namespace ze::internet::udp {

// One datagram with where it came from and, when known, where it was going.
struct Packet {
  buf::Buffer payload;
  net::Destination source;
  net::Destination target;
};

}  // namespace ze::internet::udp
