// Recognises a TLS client hello and reads its server name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/errors/errors.h"
#include "common/protocol/sniff.h"

namespace ze::protocol::tls {

class SniffHeader final : public protocol::SniffResult {
 public:
  SniffHeader() = default;
  explicit SniffHeader(std::string domain) : domain_(std::move(domain)) {}

  std::string Protocol() const override { return "tls"; }
  std::string Domain() const override { return domain_; }
  void set_domain(std::string d) { domain_ = std::move(d); }

 private:
  std::string domain_;
};

// One TLS record from its header on: NoClue until the whole record is
// there; "not TLS header" for anything but a handshake record of TLS major
// version 3; otherwise what ReadClientHello says about its body.
Result<std::shared_ptr<SniffHeader>> SniffTLS(std::span<const std::uint8_t> b);

// A client hello handshake message from its 4-byte handshake header on.
// Success fills h's domain with the first host name of the server-name
// extension. NoClue when the message is cut short before its extensions;
// NeedMoreData when the name holds a space or control byte (zero-filled
// gaps in data still being gathered); "not client hello" for malformed
// structure or a name ending in "."; "not TLS header" without a name.
Status ReadClientHello(std::span<const std::uint8_t> h, SniffHeader& header);

}  // namespace ze::protocol::tls
