// Our TLS engine's decoders of a server's bytes: record framing and
// protection, and the handshake messages of each state the client can be
// in (the first byte picks the state; keys are fixed where the state needs
// them, so that the encrypted phases are reached without a key exchange).
#include <string>
#include <vector>

#include "fuzz.h"
#include "transport/internet/tls/engine/client.h"
#include "transport/internet/tls/engine/record.h"

ZE_FUZZ_TARGET(tls_server_records) { ze::internet::tls::engine::FuzzServerRecords(data); }

ZE_FUZZ_TARGET(tls_record_open) {
  using namespace ze::internet::tls::engine;
  if (data.empty()) return;
  // The first byte picks the cipher and the version's protection.
  const auto kind = static_cast<ze::crypto::AeadKind>(data[0] % 3);
  const bool tls12 = (data[0] & 0x10) != 0;
  const auto mode = !tls12 ? RecordCipher::Mode::kTls13
                           : kind == ze::crypto::AeadKind::ChaCha20Poly1305 ? RecordCipher::Mode::kTls12Xor
                                                                             : RecordCipher::Mode::kTls12Explicit;
  std::vector<std::uint8_t> key(ze::crypto::Aead::KeySize(kind), 0);
  std::vector<std::uint8_t> iv(mode == RecordCipher::Mode::kTls12Explicit ? 4 : 12, 0);
  auto cipher = RecordCipher::New(mode, kind, key, iv);
  if (!cipher) return;
  std::vector<std::uint8_t> in(data.begin() + 1, data.end());
  std::span<std::uint8_t> rest(in);
  while (!rest.empty()) {
    auto h = PeekRecord(rest);
    if (!h || !*h || rest.size() < kRecordHeader + (*h)->length) return;
    auto opened = cipher->Open(rest.first(kRecordHeader + (*h)->length));
    if (!opened) return;
    rest = rest.subspan(kRecordHeader + (*h)->length);
  }
}
