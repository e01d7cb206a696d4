// The "udp" transport: UDP destinations dial through it whatever transport
// the stream names.
#pragma once

namespace ze::internet::udp {

// Registers the "udp" config creator and dialer; once, at start-up.
void Register();

}  // namespace ze::internet::udp
