/*
 * Computes BLAKE3 by cutting input into 1024-byte chunks of 64-byte blocks, chaining each chunk's
 * blocks through Compress, and merging finished chunks' chaining values into a binary tree held on
 * a stack of pending subtree roots. Update feeds Chunk::Update and pushes each closed chunk's
 * value through AddChunkCV. Finalize folds the open chunk and the stack into one root Output
 * without changing any state, and RootBytes expands that root into any output length. The three
 * modes differ only in the starting key words and in the flag word ORed into every compression.
 */
#include "common/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace ze::crypto {
namespace {

constexpr std::array<std::uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Domain flags, ORed into the last state word of each compression, so that chunk starts, chunk
// ends, parent nodes, the root and each mode give different outputs from the same words.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One quarter-round that mixes two message words into four state words; the rotations 16, 12, 8
// and 7 and the order of the eight steps must stay exactly as they are for the output to match
// BLAKE3.
inline void G(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

std::array<std::uint32_t, 16> Compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::array<std::uint32_t, 16>& block_words, std::uint64_t counter,
                                       std::uint32_t block_len, std::uint32_t flags) {
  std::array<std::uint32_t, 16> s = {cv[0],
                                     cv[1],
                                     cv[2],
                                     cv[3],
                                     cv[4],
                                     cv[5],
                                     cv[6],
                                     cv[7],
                                     kIV[0],
                                     kIV[1],
                                     kIV[2],
                                     kIV[3],
                                     static_cast<std::uint32_t>(counter),
                                     static_cast<std::uint32_t>(counter >> 32),
                                     block_len,
                                     flags};
  std::array<std::uint32_t, 16> m = block_words;
  for (int round = 0; round < 7; ++round) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      std::array<std::uint32_t, 16> p;
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      m = p;
    }
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::array<std::uint32_t, 16> BlockWords(const std::array<std::uint8_t, Blake3::kBlockSize>& block) {
  std::array<std::uint32_t, 16> w;
  // Words are read little-endian, four bytes each, whatever the host byte order.
  for (int i = 0; i < 16; ++i) w[i] = Load32(block.data() + 4 * i);
  return w;
}

std::array<std::uint32_t, 8> First8(const std::array<std::uint32_t, 16>& s) {
  std::array<std::uint32_t, 8> out;
  std::copy_n(s.begin(), 8, out.begin());
  return out;
}

}  // namespace

// Only a chunk's first block carries the start flag; a one-block chunk gets start and end together
// through ChunkOutput.
std::uint32_t Blake3::Chunk::StartFlag() const { return blocks_compressed == 0 ? kChunkStart : 0; }

void Blake3::Chunk::Update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A full block is compressed only once more input shows it is not the
    // chunk's last one, which is finalised with the end flag instead.
    if (block_len == kBlockSize) {
      cv = First8(Compress(cv, BlockWords(block), counter, kBlockSize, flags | StartFlag()));
      ++blocks_compressed;
      // The zeroing matters: the final block is compressed as whole words, so every byte past
      // block_len must be zero.
      block.fill(0);
      block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(kBlockSize - block_len, data.size());
    std::memcpy(block.data() + block_len, data.data(), take);
    // block_len never exceeds 64, so the narrow type holds it.
    block_len = static_cast<std::uint8_t>(block_len + take);
    data = data.subspan(take);
  }
}

std::array<std::uint32_t, 8> Blake3::Output::ChainingValue() const {
  return First8(Compress(cv, block_words, counter, block_len, flags));
}

// Each 64-byte output block is a fresh root compression of the same input with a rising counter.
// For example, 100 output bytes take two compressions, with counters 0 and 1, and the second
// yields only 36 bytes. Words are written out little-endian.
void Blake3::Output::RootBytes(std::span<std::uint8_t> out) const {
  std::uint64_t block_counter = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto words = Compress(cv, block_words, block_counter, block_len, flags | kRoot);
    for (std::uint32_t w : words) {
      for (int b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<std::uint8_t>(w >> (8 * b));
    }
    ++block_counter;
  }
}

Blake3::Blake3() : key_(kIV), flags_(0) {
  chunk_.cv = key_;
  chunk_.flags = flags_;
}

Blake3::Blake3(std::span<const std::uint8_t, kKeySize> key) : flags_(kKeyedHash) {
  for (int i = 0; i < 8; ++i) key_[i] = Load32(key.data() + 4 * i);
  chunk_.cv = key_;
  chunk_.flags = flags_;
}

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key_;
  chunk_.flags = flags_;
}

// Works in two passes: the context is first hashed under the context flag into a 32-byte key, and
// a hasher keyed with those words under the material flag then takes the key material.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update(context);
  std::array<std::uint8_t, kKeySize> context_key;
  ctx.Finalize(context_key);
  std::array<std::uint32_t, 8> words;
  for (int i = 0; i < 8; ++i) words[i] = Load32(context_key.data() + 4 * i);
  return Blake3(words, kDeriveKeyMaterial);
}

Blake3::Output Blake3::ChunkOutput(const Chunk& c) const {
  return Output{c.cv, BlockWords(c.block), c.counter, c.block_len, c.flags | c.StartFlag() | kChunkEnd};
}

Blake3::Output Blake3::ParentOutput(const std::array<std::uint32_t, 8>& left,
                                    const std::array<std::uint32_t, 8>& right) const {
  std::array<std::uint32_t, 16> words;
  std::copy(left.begin(), left.end(), words.begin());
  std::copy(right.begin(), right.end(), words.begin() + 8);
  // Parent nodes always use counter 0 and a full block length, and they start from key_ rather
  // than from a chunk's chaining value.
  return Output{key_, words, 0, kBlockSize, kParent | flags_};
}

// total_chunks counts the chunks finished so far, this one included. At the fourth chunk (binary
// 100) the two zero bits pop two entries: the third chunk merges with the fourth, then the first
// pair's root merges with that result, leaving one entry that covers four chunks.
void Blake3::AddChunkCV(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree.
  while ((total_chunks & 1) == 0) {
    cv = ParentOutput(stack_[--stack_len_], cv).ChainingValue();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::Update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A full chunk is closed only when more input arrives, so the last chunk stays open for
    // Finalize to mark as the root.
    if (chunk_.Len() == kChunkSize) {
      auto cv = ChunkOutput(chunk_).ChainingValue();
      std::uint64_t total = chunk_.counter + 1;
      AddChunkCV(cv, total);
      chunk_ = Chunk{};
      chunk_.cv = key_;
      // The counter is the chunk's index in the input, which equals the number of chunks before
      // it.
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    std::size_t take = std::min(kChunkSize - chunk_.Len(), data.size());
    chunk_.Update(data.first(take));
    data = data.subspan(take);
  }
}

void Blake3::Finalize(std::span<std::uint8_t> out) const {
  Output output = ChunkOutput(chunk_);
  // Walks the stack from the newest entry, with each pending left sibling taking the running value
  // as its right. The last Output built is the root, and it gets the root flag only inside
  // RootBytes. With an empty stack the open chunk is itself the root, which covers input of up to
  // one chunk, empty input included.
  for (int i = stack_len_; i > 0; --i) output = ParentOutput(stack_[i - 1], output.ChainingValue());
  output.RootBytes(out);
}

std::array<std::uint8_t, Blake3::kOutSize> Blake3Hash(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.Update(data);
  std::array<std::uint8_t, Blake3::kOutSize> out;
  h.Finalize(out);
  return out;
}

void Blake3Keyed(std::span<const std::uint8_t, Blake3::kKeySize> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t> out) {
  Blake3 h(key);
  h.Update(data);
  h.Finalize(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace ze::crypto
