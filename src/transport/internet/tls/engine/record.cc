/*
 * Frames and protects TLS records for one direction. PeekRecord checks a header before a record
 * has fully arrived, and a RecordCipher built by New seals outgoing records and opens incoming
 * ones in place. Each RecordCipher keeps its own sequence number, and every successful Seal or
 * Open advances it, so records must go through it in wire order. Seal and Open share the nonce and
 * additional-data layout of each mode, so a sealed record opens with a cipher made from the same
 * key and IV.
 */
#include "transport/internet/tls/engine/record.h"

#include <algorithm>
#include <cstring>

namespace ze::internet::tls::engine {

// The checks run in order: length, then type, then major version, then body length. For example,
// bytes 17 03 03 40 11 give type 23, version 0x0303 and a 16401-byte body, which is within
// kMaxRecordBody. Only the first byte of the version is checked, so 3.1 and 3.3 both pass.
Result<std::optional<RecordHeader>> PeekRecord(std::span<const std::uint8_t> in) {
  if (in.size() < kRecordHeader) return std::optional<RecordHeader>();
  std::uint8_t type = in[0];
  if (type < 20 || type > 23) return Fail(errors::New("tls: unexpected record type ", int{type}));
  if (in[1] != 3) return Fail(errors::New("tls: not a TLS record (version ", int{in[1]}, ".", int{in[2]}, ")"));
  std::size_t len = (std::size_t{in[3]} << 8) | in[4];
  if (len > kMaxRecordBody) return Fail(errors::New("tls: oversized record (", len, " bytes)"));
  return std::optional<RecordHeader>(
      RecordHeader{static_cast<ContentType>(type), static_cast<std::uint16_t>((in[1] << 8) | in[2]), len});
}

RecordCipher::RecordCipher(Mode mode, crypto::Aead aead, std::span<const std::uint8_t> iv)
    : mode_(mode), aead_(std::move(aead)) {
  // In explicit mode only the 4-byte IV is copied, so the rest of iv_ stays zero until Nonce fills
  // it.
  std::memcpy(iv_, iv.data(), std::min(iv.size(), sizeof iv_));
}

Result<RecordCipher> RecordCipher::New(Mode mode, crypto::AeadKind kind, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv) {
  // The TLS 1.2 explicit mode takes a 4-byte salt as its IV, and the record supplies the other
  // eight bytes. The other modes need a full nonce.
  const std::size_t want_iv = mode == Mode::kTls12Explicit ? 4 : crypto::Aead::kNonceSize;
  if (iv.size() != want_iv) return Fail(errors::New("tls: wrong IV length"));
  auto aead = crypto::Aead::New(kind, key);
  if (!aead) return Fail(std::move(aead.error()));
  return RecordCipher(mode, std::move(*aead), iv);
}

// Bytes 4 to 11 carry the big-endian sequence number. In explicit mode they are overwritten, and
// otherwise they are XORed into the IV. With seq_ = 1, only byte 11 of the IV is flipped in its
// lowest bit.
void RecordCipher::Nonce(std::uint8_t out[crypto::Aead::kNonceSize]) const {
  std::memcpy(out, iv_, crypto::Aead::kNonceSize);
  if (mode_ == Mode::kTls12Explicit) {
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
}

void RecordCipher::Seal(ContentType type, std::span<const std::uint8_t> plain, std::string& out) {
  std::uint8_t nonce[crypto::Aead::kNonceSize];
  Nonce(nonce);
  const bool tls13 = mode_ == Mode::kTls13;
  const std::size_t explicit_len = mode_ == Mode::kTls12Explicit ? 8 : 0;
  // TLS 1.3 appends the real content type after the plaintext, so 100 plain bytes become 101 inner
  // bytes plus the tag overhead.
  const std::size_t inner = plain.size() + (tls13 ? 1 : 0);
  const std::size_t body = explicit_len + inner + crypto::Aead::kOverhead;
  const std::size_t start = out.size();
  out.resize(start + kRecordHeader + body);
  auto* rec = reinterpret_cast<std::uint8_t*>(out.data() + start);
  rec[0] = static_cast<std::uint8_t>(tls13 ? ContentType::kApplicationData : type);
  rec[1] = 3;
  rec[2] = 3;
  rec[3] = static_cast<std::uint8_t>(body >> 8);
  rec[4] = static_cast<std::uint8_t>(body);
  std::uint8_t* payload = rec + kRecordHeader + explicit_len;
  // The explicit nonce sent on the wire is the sequence number that Nonce placed in bytes 4 to 11.
  if (explicit_len > 0) std::memcpy(rec + kRecordHeader, nonce + 4, 8);
  std::memcpy(payload, plain.data(), plain.size());
  if (tls13) payload[plain.size()] = static_cast<std::uint8_t>(type);
  if (tls13) {
    // TLS 1.3 authenticates the finished 5-byte header, so the header must be written before
    // sealing. Encryption runs in place over the payload.
    aead_.Seal(nonce, {rec, kRecordHeader}, {payload, inner}, {payload, inner + crypto::Aead::kOverhead});
  } else {
    std::uint8_t ad[13];
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
    ad[8] = static_cast<std::uint8_t>(type);
    ad[9] = 3;
    ad[10] = 3;
    ad[11] = static_cast<std::uint8_t>(inner >> 8);
    ad[12] = static_cast<std::uint8_t>(inner);
    aead_.Seal(nonce, ad, {payload, inner}, {payload, inner + crypto::Aead::kOverhead});
  }
  // The sequence number advances only after a record is sealed, so the next nonce differs.
  ++seq_;
}

Result<RecordCipher::Opened> RecordCipher::Open(std::span<std::uint8_t> record) {
  if (record.size() < kRecordHeader) return Fail(errors::New("tls: short record"));
  std::span<std::uint8_t> body = record.subspan(kRecordHeader);
  const bool tls13 = mode_ == Mode::kTls13;
  // TLS 1.3 has the tighter expansion bound of 256 bytes, which PeekRecord's shared framing limit
  // does not enforce.
  if (tls13 && body.size() > kMaxCiphertext13) {
    return Fail(errors::New("tls: oversized record (", body.size(), " bytes)"));
  }
  std::uint8_t nonce[crypto::Aead::kNonceSize];
  Nonce(nonce);
  const std::size_t explicit_len = mode_ == Mode::kTls12Explicit ? 8 : 0;
  if (body.size() < explicit_len + crypto::Aead::kOverhead) return Fail(errors::New("tls: short record"));
  // The nonce tail comes from the record's own explicit nonce, not from seq_. The additional data
  // below still uses seq_.
  if (explicit_len > 0) std::memcpy(nonce + 4, body.data(), 8);
  std::span<std::uint8_t> sealed = body.subspan(explicit_len);
  const std::size_t plain_len = sealed.size() - crypto::Aead::kOverhead;
  bool ok;
  if (tls13) {
    ok = aead_.Open(nonce, record.first(kRecordHeader), sealed, sealed.first(plain_len));
  } else {
    std::uint8_t ad[13];
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
    // The additional data uses the record's own type and version bytes and the length after the
    // tag is removed.
    ad[8] = record[0];
    ad[9] = record[1];
    ad[10] = record[2];
    ad[11] = static_cast<std::uint8_t>(plain_len >> 8);
    ad[12] = static_cast<std::uint8_t>(plain_len);
    ok = aead_.Open(nonce, ad, sealed, sealed.first(plain_len));
  }
  if (!ok) return Fail(errors::New("tls: bad record MAC"));
  // A record that fails its tag leaves seq_ unchanged.
  ++seq_;
  std::span<std::uint8_t> plain = sealed.first(plain_len);
  if (!tls13) {
    if (plain.size() > kMaxPlaintext) return Fail(errors::New("tls: oversized record plaintext"));
    return Opened{static_cast<ContentType>(record[0]), plain};
  }
  // The content type is the last non-zero byte; zeros after it are padding.
  std::size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  if (end == 0) return Fail(errors::New("tls: record without a content type"));
  auto type = static_cast<ContentType>(plain[end - 1]);
  // end - 1 excludes the type byte itself, so the bound applies to the content alone.
  if (end - 1 > kMaxPlaintext) return Fail(errors::New("tls: oversized record plaintext"));
  return Opened{type, plain.first(end - 1)};
}

}  // namespace ze::internet::tls::engine
