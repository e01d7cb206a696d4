// Recognises the BitTorrent peer handshake over TCP and uTP packets over
// UDP. Neither carries a domain.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/errors/errors.h"
#include "common/protocol/sniff.h"

namespace ze::protocol::bittorrent {

class SniffHeader final : public protocol::SniffResult {
 public:
  std::string Protocol() const override { return "bittorrent"; }
  std::string Domain() const override { return {}; }
};

// NoClue below 20 bytes; success for the byte 19 followed by
// "BitTorrent protocol"; "not bittorrent header" otherwise.
Result<std::shared_ptr<SniffHeader>> SniffBittorrent(std::span<const std::uint8_t> b);

// One uTP packet: NoClue below 20 bytes or when the extension chain or the
// timestamp runs past the data; "not bittorrent header" for a wrong
// version, packet type, extension or implausible timestamp.
Result<std::shared_ptr<SniffHeader>> SniffUTP(std::span<const std::uint8_t> b);

}  // namespace ze::protocol::bittorrent
