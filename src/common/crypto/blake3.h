// BLAKE3: plain and keyed hashing and key derivation, with output of any
// length. Portable code without SIMD: the engine hashes short inputs (UDP
// session identifiers, session keys), where the set-up of a vectorised
// implementation would not pay off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ze::crypto {

class Blake3 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kOutSize = 32;
  static constexpr std::size_t kBlockSize = 64;
  static constexpr std::size_t kChunkSize = 1024;

  // The plain hash.
  Blake3();
  // The keyed hash.
  explicit Blake3(std::span<const std::uint8_t, kKeySize> key);
  // The key derivation mode: the context string is hashed first, and the
  // key material is what Update then takes.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data) {
    Update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  // Fills `out` with the first out.size() bytes of the output stream; the
  // hasher stays usable, so more input may follow.
  void Finalize(std::span<std::uint8_t> out) const;

 private:
  struct Chunk {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockSize> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;

    std::size_t Len() const { return kBlockSize * blocks_compressed + block_len; }
    std::uint32_t StartFlag() const;
    void Update(std::span<const std::uint8_t> data);
  };
  struct Output {
    std::array<std::uint32_t, 8> cv;
    std::array<std::uint32_t, 16> block_words;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;
    std::array<std::uint32_t, 8> ChainingValue() const;
    void RootBytes(std::span<std::uint8_t> out) const;
  };
  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  Output ChunkOutput(const Chunk& c) const;
  Output ParentOutput(const std::array<std::uint32_t, 8>& left, const std::array<std::uint32_t, 8>& right) const;
  void AddChunkCV(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  Chunk chunk_;
  // One chaining value per level of the tree still waiting for its right
  // sibling; 54 levels cover 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> stack_;
  std::uint8_t stack_len_ = 0;
};

// One-shot forms.
std::array<std::uint8_t, Blake3::kOutSize> Blake3Hash(std::span<const std::uint8_t> data);
void Blake3Keyed(std::span<const std::uint8_t, Blake3::kKeySize> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t> out);
void Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out);

}  // namespace ze::crypto
