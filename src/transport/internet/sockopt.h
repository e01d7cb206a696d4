// Socket options from SocketConfig applied to raw sockets before they
// connect.
#pragma once

#include <string_view>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "zirn/transport/internet/config.pb.h"

namespace ze::internet {

// Applies the outbound options to the socket `fd` of `network` ("tcp4",
// "tcp6", "udp4", "udp6"; custom options match it by prefix) that will
// reach `address`: SO_MARK, SO_BINDTODEVICE, TCP fast open and keep-alive
// for TCP, then the custom options in order. Stops at the first failure;
// callers log it and use the socket anyway.
Status ApplyOutboundSocketOptions(const Context& ctx, std::string_view network, std::string_view address,
                                  int fd, const ::zirn::transport::internet::SocketConfig& sockopt);

// The custom options of sockopt that concern this system and `network`, in
// list order (also for listening sockets).
Status ApplyCustomSockopts(const Context& ctx, std::string_view network, int fd,
                           const ::zirn::transport::internet::SocketConfig& sockopt);

}  // namespace ze::internet
