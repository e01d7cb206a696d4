// What content sniffers report, shared by the sniffers, the dispatcher and
// the router ("no clue" is also the router's answer when no rule matches).
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace ze::protocol {

// A recognised protocol and, where it carries one, the server name.
class SniffResult {
 public:
  virtual ~SniffResult() = default;
  virtual std::string Protocol() const = 0;
  // Empty when the protocol carries no domain.
  virtual std::string Domain() const = 0;
};

// "not enough information for making a decision": more bytes may decide.
Error NoClue();
bool IsNoClue(const Error& e);

// "protocol matches, but need more data to complete sniffing".
Error NeedMoreData();
bool IsNeedMoreData(const Error& e);

}  // namespace ze::protocol
