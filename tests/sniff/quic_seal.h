// Test-side QUIC client Initial packets: protects frames the way a client
// does (RFC 9001 section 5), so tests can make packets the sniffer must
// read. Independent of the engine's code; checked against the published
// vector in the tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ze::test::sniff {

struct InitialKeys {
  std::vector<std::uint8_t> key;  // 16
  std::vector<std::uint8_t> iv;   // 12
  std::vector<std::uint8_t> hp;   // 16
};

InitialKeys ClientInitialKeys(std::uint32_t version, std::span<const std::uint8_t> dcid);

// RFC 9000 variable-length integer; size 0 picks the shortest encoding.
void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t v, int size = 0);

// A CRYPTO frame carrying data at offset.
std::vector<std::uint8_t> CryptoFrame(std::uint64_t offset, std::span<const std::uint8_t> data);

struct InitialFields {
  std::uint32_t version = 1;
  std::vector<std::uint8_t> dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  std::vector<std::uint8_t> scid;
  std::uint32_t packet_number = 0;
  int packet_number_len = 4;  // 1..4
  // The plaintext frames; padded with PADDING to `min_payload` bytes.
  std::vector<std::uint8_t> frames;
  std::size_t min_payload = 0;
};

// The protected packet.
std::vector<std::uint8_t> SealInitial(const InitialFields& fields);

}  // namespace ze::test::sniff
