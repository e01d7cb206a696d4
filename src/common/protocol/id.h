// A user's identity in the UUID-keyed protocols: the UUID and the command
// key derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/uuid/uuid.h"

namespace ze::protocol {

class ID {
 public:
  // The command key is MD5(uuid bytes || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
  explicit ID(const uuid::UUID& u);

  const std::array<std::uint8_t, 16>& Bytes() const { return uuid_.Bytes(); }
  bool Equals(const ID& o) const { return uuid_ == o.uuid_; }
  std::string String() const { return uuid_.String(); }
  const uuid::UUID& UUID() const { return uuid_; }
  std::array<std::uint8_t, 16> CmdKey() const { return cmd_key_; }

 private:
  uuid::UUID uuid_;
  std::array<std::uint8_t, 16> cmd_key_{};
};

inline ID NewID(const uuid::UUID& u) { return ID(u); }

}  // namespace ze::protocol
