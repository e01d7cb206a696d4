// The record layer of our own TLS engine: framing and the AEAD protection
// of one direction. No I/O here: the connection feeds it the bytes it
// read, and sends what it seals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/crypto/aead.h"
#include "common/errors/errors.h"

namespace ze::internet::tls::engine {

enum class ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr std::size_t kRecordHeader = 5;
// Plaintext a record may carry, and what protection may add to it: TLS
// 1.3 allows 256 bytes of expansion, TLS 1.2 2048; the larger bound is
// taken for framing, each version checks its own when it opens a record.
inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxCiphertext13 = kMaxPlaintext + 256;
inline constexpr std::size_t kMaxRecordBody = kMaxPlaintext + 2048;

struct RecordHeader {
  ContentType type;
  std::uint16_t version;
  std::size_t length;
};

// What the first bytes of `in` say about the next record: nothing while
// fewer than five bytes have come, else its header, or an error when it
// cannot be a TLS record (unknown type, a version that is not 3.x, a body
// longer than any version allows).
Result<std::optional<RecordHeader>> PeekRecord(std::span<const std::uint8_t> in);

// One direction's protection. TLS 1.3 hides the content type inside and
// builds each nonce from the IV and the sequence number; TLS 1.2's AEAD
// suites will add an explicit nonce and the pseudo-header as additional
// data (their modes are listed so that the seal and open paths are shared).
class RecordCipher {
 public:
  enum class Mode : std::uint8_t { kTls13, kTls12Explicit, kTls12Xor };

  static Result<RecordCipher> New(Mode mode, crypto::AeadKind kind, std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> iv);

  // Appends one whole record (header included) carrying `plain` as `type`;
  // `plain` may be at most kMaxPlaintext bytes.
  void Seal(ContentType type, std::span<const std::uint8_t> plain, std::string& out);

  struct Opened {
    ContentType type;
    std::span<std::uint8_t> plain;  // inside the record's own bytes
  };
  // Opens one whole record (header and body) in place. Fails on a bad tag,
  // an oversized body or plaintext, or a TLS 1.3 record with no type.
  Result<Opened> Open(std::span<std::uint8_t> record);

  std::uint64_t sequence() const { return seq_; }
  // How many records this key may still protect before it must be replaced.
  bool NearLimit() const { return seq_ >= kRecordsPerKey; }

 private:
  // AES-GCM's confidentiality bound for full records (RFC 8446, 5.5),
  // with room: a key update comes long before it.
  static constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;

  RecordCipher(Mode mode, crypto::Aead aead, std::span<const std::uint8_t> iv);
  void Nonce(std::uint8_t out[crypto::Aead::kNonceSize]) const;

  Mode mode_;
  crypto::Aead aead_;
  std::uint8_t iv_[crypto::Aead::kNonceSize] = {};
  std::uint64_t seq_ = 0;
};

}  // namespace ze::internet::tls::engine
