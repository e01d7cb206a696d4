// The "udp" transport: UDP destinations dial through it whatever transport
// the stream names.
#pragma once

namespace ze::internet {

// Registers the "udp" config creator and dialer; once, at start-up.
void RegisterUdpTransport();

}  // namespace ze::internet
