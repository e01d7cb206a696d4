// Per-connection session records carried in the context.
#pragma once

#include <cstdint>

#include "common/context/context.h"

namespace ze::session {

// A connection's identifier in logs; 0 means none.
using ID = std::uint32_t;

Context ContextWithID(const Context& ctx, ID id);
ID IDFromContext(const Context& ctx);

}  // namespace ze::session
