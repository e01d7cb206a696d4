// Chunk streams: a byte stream cut into chunks, each a size field, the
// sealed payload and optional padding. The parts are chosen per protocol:
// how nonces are made, how the size field is written (plain, masked by a
// SHAKE-128 stream, or sealed itself) and where padding lengths come from.
// Readers take hostile input: every malformed chunk is an error value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/buf/io.h"
#include "common/crypto/aead.h"
#include "common/crypto/shake.h"
#include "common/errors/errors.h"

namespace ze::crypto {

// Where the nonce of each sealed chunk comes from.
class NonceSource {
 public:
  virtual ~NonceSource() = default;
  // The next nonce; fails once the source is used up, since a repeated
  // nonce would give away the key stream and the authenticator.
  virtual Status Next(std::span<std::uint8_t, Aead::kNonceSize> out) = 0;
};

// A 16-bit big-endian count from zero followed by bytes 2..11 of `iv`:
// 65,536 nonces, then the source is used up.
class CountingNonce16 final : public NonceSource {
 public:
  explicit CountingNonce16(std::span<const std::uint8_t> iv);
  Status Next(std::span<std::uint8_t, Aead::kNonceSize> out) override;

 private:
  std::array<std::uint8_t, Aead::kNonceSize> nonce_{};
  std::uint32_t count_ = 0;
  bool warned_ = false;
};

// The whole nonce as a little-endian counter from zero.
class IncreasingNonce final : public NonceSource {
 public:
  Status Next(std::span<std::uint8_t, Aead::kNonceSize> out) override;

 private:
  std::array<std::uint8_t, Aead::kNonceSize> nonce_{};
  bool started_ = false;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::int32_t Overhead() const = 0;
  // Seals plain into out (plain.size() + Overhead() bytes; in place allowed).
  virtual Status Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) = 0;
  // Opens sealed into out (sealed.size() - Overhead() bytes; in place allowed).
  virtual Status Open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) = 0;
};

class AeadAuthenticator final : public Authenticator {
 public:
  AeadAuthenticator(Aead aead, std::unique_ptr<NonceSource> nonce)
      : aead_(std::move(aead)), nonce_(std::move(nonce)) {}
  std::int32_t Overhead() const override { return static_cast<std::int32_t>(Aead::kOverhead); }
  Status Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) override;
  Status Open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) override;

 private:
  Aead aead_;
  std::unique_ptr<NonceSource> nonce_;
};

// Chunks without protection: the payload as it is.
class NoOpAuthenticator final : public Authenticator {
 public:
  std::int32_t Overhead() const override { return 0; }
  Status Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) override;
  Status Open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) override;
};

// How a chunk's size field is written. The size is the length of what
// follows the field: the sealed payload and the padding.
class ChunkSizeCodec {
 public:
  virtual ~ChunkSizeCodec() = default;
  virtual std::int32_t SizeBytes() const = 0;
  virtual Status Encode(std::uint16_t size, std::span<std::uint8_t> out) = 0;
  virtual Result<std::uint16_t> Decode(std::span<const std::uint8_t> in) = 0;
};

class PaddingLengthGenerator {
 public:
  virtual ~PaddingLengthGenerator() = default;
  virtual std::uint16_t MaxPaddingLen() const = 0;
  virtual std::uint16_t NextPaddingLen() = 0;
};

// Two bytes, big-endian.
class PlainChunkSize final : public ChunkSizeCodec {
 public:
  std::int32_t SizeBytes() const override { return 2; }
  Status Encode(std::uint16_t size, std::span<std::uint8_t> out) override;
  Result<std::uint16_t> Decode(std::span<const std::uint8_t> in) override;
};

// Two bytes XORed with the next two of a SHAKE-128 stream seeded with
// `seed`. Padding lengths, when asked for, come from the same stream: the
// next two bytes modulo 64, drawn before the size of each chunk.
class ShakeChunkSize final : public ChunkSizeCodec, public PaddingLengthGenerator {
 public:
  static constexpr std::uint16_t kMaxPadding = 64;
  explicit ShakeChunkSize(std::span<const std::uint8_t> seed) : shake_(seed) {}
  std::int32_t SizeBytes() const override { return 2; }
  Status Encode(std::uint16_t size, std::span<std::uint8_t> out) override;
  Result<std::uint16_t> Decode(std::span<const std::uint8_t> in) override;
  std::uint16_t MaxPaddingLen() const override { return kMaxPadding; }
  std::uint16_t NextPaddingLen() override { return static_cast<std::uint16_t>(shake_.NextUint16BE() % kMaxPadding); }

 private:
  Shake128 shake_;
};

// The size less the authenticator's overhead, sealed by `auth` (which a
// protocol may share with the payload, so that one nonce sequence covers
// both).
class AeadChunkSize final : public ChunkSizeCodec {
 public:
  explicit AeadChunkSize(std::shared_ptr<Authenticator> auth) : auth_(std::move(auth)) {}
  std::int32_t SizeBytes() const override { return 2 + auth_->Overhead(); }
  Status Encode(std::uint16_t size, std::span<std::uint8_t> out) override;
  Result<std::uint16_t> Decode(std::span<const std::uint8_t> in) override;

 private:
  std::shared_ptr<Authenticator> auth_;
};

using PaddingFill = void (*)(std::span<std::uint8_t>);

// Writes chunks: a stream is cut so that every chunk fits one standard
// buffer; a packet writer makes one chunk of each buffer.
class ChunkWriter final : public buf::Writer {
 public:
  ChunkWriter(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeCodec> size,
              std::shared_ptr<buf::Writer> writer, bool packet,
              std::shared_ptr<PaddingLengthGenerator> padding = nullptr);
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // The empty chunk that tells the reader the stream has ended.
  buf::Task<Status> WriteEnd();
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }
  // Padding bytes are random; tests make them predictable.
  void SetPaddingFill(PaddingFill fill) { fill_ = fill; }
  // The largest payload of one chunk.
  std::int32_t MaxPayload() const;

 private:
  Result<buf::Buffer> Seal(std::span<const std::uint8_t> payload);

  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ChunkSizeCodec> size_;
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<PaddingLengthGenerator> padding_;
  bool packet_;
  PaddingFill fill_;
};

// Reads chunks; a packet reader returns one chunk per read. The empty
// chunk, or the end of the underlying stream before a size field, ends
// the stream.
class ChunkReader final : public buf::Reader {
 public:
  ChunkReader(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeCodec> size,
              std::shared_ptr<buf::BufferedReader> reader, bool packet,
              std::shared_ptr<PaddingLengthGenerator> padding = nullptr);
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ChunkSizeCodec> size_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::shared_ptr<PaddingLengthGenerator> padding_;
  bool packet_;
  bool ended_ = false;
};

}  // namespace ze::crypto
