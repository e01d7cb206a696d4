#pragma once

#include <memory>

#include "common/buf/io.h"

namespace ze::buf {

// One side's view of a connection's two pipes: it reads what the other side
// writes and writes what the other side reads.
struct Link {
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
};

}  // namespace ze::buf
