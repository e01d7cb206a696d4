// Recognises the client Initial packets of a QUIC connection (version 1
// and draft 29) and reads the server name of the TLS client hello that
// they carry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/errors/errors.h"
#include "common/protocol/sniff.h"

namespace ze::protocol::quic {

class SniffHeader final : public protocol::SniffResult {
 public:
  explicit SniffHeader(std::string domain) : domain_(std::move(domain)) {}

  std::string Protocol() const override { return "quic"; }
  std::string Domain() const override { return domain_; }

 private:
  std::string domain_;
};

// b holds one or more datagrams' worth of coalesced long-header packets;
// Initial packets are decrypted (in a copy) and their CRYPTO frames
// gathered until the client hello names a server.
//   success        the server name;
//   NoClue         empty input, or a packet runs past the end of b;
//   NeedMoreData   QUIC Initial packets, but no server name yet;
//   "not initial packet"  a short header, or a frame an Initial packet
//                  cannot carry; "not quic" for a malformed long header
//                  or another version; "short buffer" when CRYPTO data
//                  reaches past 32768 bytes; unexpected end of stream for
//                  a truncated frame; an authentication failure when a
//                  packet does not decrypt.
Result<std::shared_ptr<SniffHeader>> SniffQUIC(std::span<const std::uint8_t> b);

}  // namespace ze::protocol::quic
