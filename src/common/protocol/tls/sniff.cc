/*
 * Recognises a TLS handshake record and extracts the server name from its client hello. SniffTLS
 * checks the five-byte record header and passes the record body to ReadClientHello, which the QUIC
 * sniffer also calls on reassembled CRYPTO data. ReadClientHello then walks the fixed fields and
 * the extensions.
 */
#include "common/protocol/tls/sniff.h"

#include <string>

namespace ze::protocol::tls {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kMajorVersion = 3;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;

// Big-endian. Every caller first checks that two bytes remain.
std::uint16_t U16(std::span<const std::uint8_t> b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }

Error NotClientHello() { return errors::New("not client hello"); }
Error NotTLSHeader() { return errors::New("not TLS header"); }

// The server-name extension's body. Success only when a host name decides.
enum class NameOutcome { kNone, kFound };
Result<NameOutcome> ReadServerName(std::span<const std::uint8_t> d, SniffHeader& header) {
  if (d.size() < 2) return Fail(NotClientHello());
  std::size_t list_len = U16(d);
  d = d.subspan(2);
  if (list_len != d.size()) return Fail(NotClientHello());
  while (!d.empty()) {
    if (d.size() < 3) return Fail(NotClientHello());
    std::uint8_t type = d[0];
    std::size_t len = U16(d.subspan(1));
    d = d.subspan(3);
    if (d.size() < len) return Fail(NotClientHello());
    if (type == kHostName) {
      std::span<const std::uint8_t> name = d.first(len);
      for (std::uint8_t c : name) {
        // A control byte or space, including the zero bytes that fill unwritten gaps of the QUIC
        // crypto buffer, means the name has not fully arrived.
        if (c <= ' ') return Fail(NeedMoreData());
      }
      if (!name.empty() && name.back() == '.') return Fail(NotClientHello());
      header.set_domain(std::string(name.begin(), name.end()));
      return NameOutcome::kFound;
    }
    d = d.subspan(len);
  }
  return NameOutcome::kNone;
}

}  // namespace

Status ReadClientHello(std::span<const std::uint8_t> data, SniffHeader& header) {
  // Handshake header (4), legacy version (2) and random (32) come before
  // the session ID's length byte.
  if (data.size() < 42) return Fail(NoClue());
  std::size_t session_id_len = data[38];
  // For example, a 32-byte session ID needs 39 + 32 + 2 = 73 bytes before the cipher-suite length
  // can be read.
  if (session_id_len > 32 || data.size() < 39 + session_id_len + 2) return Fail(NoClue());
  data = data.subspan(39 + session_id_len);

  std::size_t cipher_suites_len = U16(data);
  // Each suite is two bytes, so an odd length is malformed.
  if (cipher_suites_len % 2 == 1 || data.size() < 2 + cipher_suites_len) return Fail(NotClientHello());
  data = data.subspan(2 + cipher_suites_len);

  if (data.empty()) return Fail(NoClue());
  std::size_t compression_len = data[0];
  if (data.size() < 1 + compression_len) return Fail(NoClue());
  data = data.subspan(1 + compression_len);

  if (data.size() < 2) return Fail(NotClientHello());
  std::size_t extensions_len = U16(data);
  data = data.subspan(2);
  // The extensions must fill the rest exactly.
  if (extensions_len != data.size()) return Fail(NotClientHello());

  while (!data.empty()) {
    if (data.size() < 4) return Fail(NotClientHello());
    std::uint16_t type = U16(data);
    std::size_t len = U16(data.subspan(2));
    data = data.subspan(4);
    if (data.size() < len) return Fail(NotClientHello());
    if (type == kServerNameExtension) {
      auto found = ReadServerName(data.first(len), header);
      if (!found) return Fail(std::move(found.error()));
      if (*found == NameOutcome::kFound) return {};
    }
    data = data.subspan(len);
  }
  // A complete hello that names no host.
  return Fail(NotTLSHeader());
}

Result<std::shared_ptr<SniffHeader>> SniffTLS(std::span<const std::uint8_t> b) {
  if (b.size() < 5) return Fail(NoClue());
  if (b[0] != kHandshakeRecord || b[1] != kMajorVersion) return Fail(NotTLSHeader());
  std::size_t record_len = U16(b.subspan(3));
  // Waits for the whole record: a length of 512 needs 517 bytes.
  if (b.size() < record_len + 5) return Fail(NoClue());
  auto header = std::make_shared<SniffHeader>();
  if (auto st = ReadClientHello(b.subspan(5, record_len), *header); !st) return Fail(std::move(st.error()));
  return header;
}

}  // namespace ze::protocol::tls
