/*
 * Builds and parses chunk streams from three exchangeable parts: a nonce source behind an AEAD
 * authenticator, a size-field codec and an optional padding-length source. ChunkWriter lays out
 * each chunk as a size field, the sealed payload and then padding. ChunkReader reads the size
 * field and then the body, opens the body in place and drops the padding. For every chunk both
 * sides draw from their shared streams in the same order: padding length, then size, then payload.
 * A chunk whose sealed payload is empty marks the end of the stream.
 */
#include "common/crypto/chunk.h"

#include <cstring>

#include "common/context/context.h"
#include "common/crypto/random.h"

namespace ze::crypto {

namespace {

void RandomFill(std::span<std::uint8_t> out) { RandomBytes(out); }

void PutUint16(std::span<std::uint8_t> out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t GetUint16(std::span<const std::uint8_t> in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

}  // namespace

CountingNonce16::CountingNonce16(std::span<const std::uint8_t> iv) {
  // The first two bytes stay zero until Next writes the count there; iv must hold at least
  // Aead::kNonceSize bytes.
  std::memcpy(nonce_.data() + 2, iv.data() + 2, Aead::kNonceSize - 2);
}

Status CountingNonce16::Next(std::span<std::uint8_t, Aead::kNonceSize> out) {
  if (count_ > 0xFFFF) {
    // The peer cannot be told otherwise: the wire format has no room for
    // a longer count. Said once per stream, where an operator looks.
    if (!warned_) {
      warned_ = true;
      errors::LogWarning(Context(), "65536 chunks sealed in one direction of a connection: ending it before its "
                                    "nonces repeat");
    }
    return Fail(errors::New("65536 chunks sealed in one direction: ending the stream before its nonces repeat")
                    .AtWarning());
  }
  // The count goes in big-endian, so count 258 writes 0x01 0x02. Once count 65535 has been used,
  // count_ is 65536 and every later call fails.
  nonce_[0] = static_cast<std::uint8_t>(count_ >> 8);
  nonce_[1] = static_cast<std::uint8_t>(count_);
  ++count_;
  std::memcpy(out.data(), nonce_.data(), out.size());
  return {};
}

Status IncreasingNonce::Next(std::span<std::uint8_t, Aead::kNonceSize> out) {
  // The first call returns the starting nonce. Each later call adds one with carry from byte 0
  // upward, so FF 00 … becomes 00 01 …. A carry out of the last byte means every value has been
  // used, and the call fails.
  if (started_) {
    std::size_t i = 0;
    while (i < nonce_.size() && ++nonce_[i] == 0) ++i;
    if (i == nonce_.size()) return Fail(errors::New("nonce counter exhausted").AtWarning());
  }
  started_ = true;
  std::memcpy(out.data(), nonce_.data(), out.size());
  return {};
}

Status AeadAuthenticator::Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, Aead::kNonceSize> nonce;
  // A nonce is drawn on every call, so seals on one side and opens on the other must happen in the
  // same chunk order.
  if (auto st = nonce_->Next(nonce); !st) return st;
  aead_.Seal(nonce, {}, plain, out);
  return {};
}

Status AeadAuthenticator::Open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, Aead::kNonceSize> nonce;
  if (auto st = nonce_->Next(nonce); !st) return st;
  if (!aead_.Open(nonce, {}, sealed, out)) return Fail(errors::New("failed to decrypt payload"));
  return {};
}

Status NoOpAuthenticator::Seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  // memmove is used because in-place and overlapping buffers are allowed; when out and plain start
  // at the same address there is nothing to move.
  if (!plain.empty() && out.data() != plain.data()) std::memmove(out.data(), plain.data(), plain.size());
  return {};
}

Status NoOpAuthenticator::Open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (!sealed.empty() && out.data() != sealed.data()) std::memmove(out.data(), sealed.data(), sealed.size());
  return {};
}

Status PlainChunkSize::Encode(std::uint16_t size, std::span<std::uint8_t> out) {
  PutUint16(out, size);
  return {};
}

Result<std::uint16_t> PlainChunkSize::Decode(std::span<const std::uint8_t> in) { return GetUint16(in); }

Status ShakeChunkSize::Encode(std::uint16_t size, std::span<std::uint8_t> out) {
  // Each call consumes the next two stream bytes, so Encode on one side and Decode on the other
  // must run the same number of times, in the same order, interleaved with any padding draws.
  PutUint16(out, static_cast<std::uint16_t>(size ^ shake_.NextUint16BE()));
  return {};
}

Result<std::uint16_t> ShakeChunkSize::Decode(std::span<const std::uint8_t> in) {
  return static_cast<std::uint16_t>(GetUint16(in) ^ shake_.NextUint16BE());
}

Status AeadChunkSize::Encode(std::uint16_t size, std::span<std::uint8_t> out) {
  std::uint8_t plain[2];
  // The field carries the size minus the overhead, and Decode adds the overhead back.
  PutUint16(plain, static_cast<std::uint16_t>(size - auth_->Overhead()));
  return auth_->Seal(plain, out.first(static_cast<std::size_t>(SizeBytes())));
}

Result<std::uint16_t> AeadChunkSize::Decode(std::span<const std::uint8_t> in) {
  std::uint8_t plain[2];
  if (auto st = auth_->Open(in.first(static_cast<std::size_t>(SizeBytes())), plain); !st) {
    return Fail(std::move(st.error()));
  }
  // The sum is taken in 32 bits because a decoded value near 0xFFFF plus the overhead can exceed
  // 16 bits; such a size is refused rather than wrapped.
  const std::uint32_t size = static_cast<std::uint32_t>(GetUint16(plain)) + static_cast<std::uint32_t>(auth_->Overhead());
  if (size > 0xFFFF) return Fail(errors::New("invalid chunk size: ", size));
  return static_cast<std::uint16_t>(size);
}

// --- Writer -------------------------------------------------------------------

ChunkWriter::ChunkWriter(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeCodec> size,
                         std::shared_ptr<buf::Writer> writer, bool packet,
                         std::shared_ptr<PaddingLengthGenerator> padding)
    : auth_(std::move(auth)),
      size_(std::move(size)),
      writer_(std::move(writer)),
      padding_(std::move(padding)),
      packet_(packet),
      fill_(&RandomFill) {}

// Chosen so that the size field, the sealed payload and the largest padding together fit in one
// buffer of buf::kSize bytes.
std::int32_t ChunkWriter::MaxPayload() const {
  const std::int32_t max_padding = padding_ ? padding_->MaxPaddingLen() : 0;
  return buf::kSize - size_->SizeBytes() - auth_->Overhead() - max_padding;
}

Result<buf::Buffer> ChunkWriter::Seal(std::span<const std::uint8_t> payload) {
  // The padding length is drawn before the size is encoded, and the size
  // is sealed before the payload: protocols that share one stream (or one
  // nonce sequence) between the two depend on this order.
  // A refused chunk draws nothing: the streams of both sides stay in step.
  if (static_cast<std::int32_t>(payload.size()) > MaxPayload()) {
    // The error reports the chunk length that would be needed: the payload plus the size field,
    // the overhead and the largest padding.
    return Fail(errors::New("size too large: ", static_cast<std::int32_t>(payload.size()) + buf::kSize - MaxPayload()));
  }
  const std::uint16_t pad = padding_ ? padding_->NextPaddingLen() : 0;
  const std::int32_t sealed = static_cast<std::int32_t>(payload.size()) + auth_->Overhead();
  buf::Buffer b = buf::Buffer::New();
  // The field holds the length of everything that follows it. For example, a 100-byte payload with
  // 16 bytes of overhead and 5 bytes of padding encodes 121.
  if (auto st = size_->Encode(static_cast<std::uint16_t>(sealed + pad), b.Extend(size_->SizeBytes())); !st) {
    return Fail(std::move(st.error()));
  }
  // Sealed straight from the caller's bytes: no copy before the cipher.
  std::span<std::uint8_t> body = b.Extend(sealed);
  if (auto st = auth_->Seal(payload, body); !st) return Fail(std::move(st.error()));
  // Padding goes after the sealed payload and is outside the authenticator; the reader drops it by
  // length.
  if (pad > 0) fill_(b.Extend(pad));
  return b;
}

buf::Task<Status> ChunkWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  if (packet_) {
    for (auto& b : mb) {
      // Empty buffers are skipped because an empty chunk would tell the reader that the stream has
      // ended.
      if (b.IsEmpty()) continue;
      auto chunk = Seal(b.Bytes());
      if (!chunk) co_return Fail(std::move(chunk.error()));
      // The buffer's UDP address is carried over to the chunk that replaces it.
      if (b.UDP() != nullptr) chunk->SetUDP(*b.UDP());
      out.push_back(std::move(*chunk));
    }
  } else {
    // Stream mode packs the bytes of all buffers into chunks of up to max payload bytes,
    // regardless of where the buffers begin and end.
    const std::size_t max = static_cast<std::size_t>(MaxPayload());
    std::array<std::uint8_t, buf::kSize> staging;
    std::size_t held = 0;
    for (auto& b : mb) {
      std::span<const std::uint8_t> bytes = b.Bytes();
      // Staging is bypassed only when nothing is held, so bytes keep their order. With max 1000
      // and buffers of 300 and 2500 bytes, the first 700 bytes of the second buffer complete a
      // staged chunk, the next 1000 are sealed directly, and the last 800 are held and sealed
      // after the loop.
      while (!bytes.empty()) {
        // A full chunk straight from the buffer; smaller pieces gather.
        if (held == 0 && bytes.size() >= max) {
          auto chunk = Seal(bytes.first(max));
          if (!chunk) co_return Fail(std::move(chunk.error()));
          out.push_back(std::move(*chunk));
          bytes = bytes.subspan(max);
          continue;
        }
        const std::size_t n = std::min(bytes.size(), max - held);
        std::memcpy(staging.data() + held, bytes.data(), n);
        held += n;
        bytes = bytes.subspan(n);
        if (held == max) {
          auto chunk = Seal({staging.data(), held});
          if (!chunk) co_return Fail(std::move(chunk.error()));
          out.push_back(std::move(*chunk));
          held = 0;
        }
      }
    }
    if (held > 0) {
      auto chunk = Seal({staging.data(), held});
      if (!chunk) co_return Fail(std::move(chunk.error()));
      out.push_back(std::move(*chunk));
    }
  }
  // Input buffers are released only after every chunk has been sealed; if all input was empty,
  // nothing is written.
  buf::ReleaseMulti(mb);
  if (out.empty()) co_return Status{};
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

buf::Task<Status> ChunkWriter::WriteEnd() {
  // The end marker is an empty payload, so its size field equals the overhead plus any padding,
  // which the reader matches exactly.
  auto chunk = Seal({});
  if (!chunk) co_return Fail(std::move(chunk.error()));
  buf::MultiBuffer out;
  out.push_back(std::move(*chunk));
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

// --- Reader -------------------------------------------------------------------

ChunkReader::ChunkReader(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeCodec> size,
                         std::shared_ptr<buf::BufferedReader> reader, bool packet,
                         std::shared_ptr<PaddingLengthGenerator> padding)
    : auth_(std::move(auth)),
      size_(std::move(size)),
      reader_(std::move(reader)),
      padding_(std::move(padding)),
      packet_(packet) {}

buf::Task<buf::ReadResult> ChunkReader::ReadMultiBuffer() {
  buf::ReadResult r;
  if (ended_) {
    r.err = errors::Eof();
    co_return r;
  }
  // The padding length is drawn before the size field is read, matching the writer's order; once
  // the stream has ended, no further draws are made.
  const std::int32_t pad = padding_ ? padding_->NextPaddingLen() : 0;
  // Large enough for the biggest size field used here, a two-byte size sealed by an AEAD.
  std::array<std::uint8_t, 2 + Aead::kOverhead> field{};
  const std::span<std::uint8_t> size_bytes(field.data(), static_cast<std::size_t>(size_->SizeBytes()));
  if (auto st = co_await reader_->ReadFull(size_bytes); !st) {
    r.err = std::move(st.error());
    co_return r;
  }
  auto decoded = size_->Decode(size_bytes);
  if (!decoded) {
    r.err = std::move(decoded.error());
    co_return r;
  }
  const std::int32_t size = *decoded;
  const std::int32_t overhead = auth_->Overhead();
  // A size equal to padding plus overhead means an empty payload, the marker written by WriteEnd.
  // Every later read returns EOF without touching the underlying reader.
  if (size == pad + overhead) {
    ended_ = true;
    r.err = errors::Eof();
    co_return r;
  }
  // A smaller size cannot hold the overhead and the padding, so it is refused.
  if (size < pad + overhead) {
    r.err = errors::New("invalid chunk size: ", size);
    co_return r;
  }
  buf::Buffer b = buf::Buffer::NewWithSize(size);
  if (auto st = co_await reader_->ReadFull(b.Extend(size)); !st) {
    // The input ending inside a chunk body is reported as an unexpected EOF, unlike a clean end
    // before a size field.
    r.err = errors::IsEOF(st.error()) ? errors::UnexpectedEOF() : std::move(st.error());
    co_return r;
  }
  const std::int32_t sealed = size - pad;
  // Padding sits after the sealed part. For example, size 121 with 5 bytes of padding and 16 of
  // overhead opens bytes 0..115 in place into the first 100 bytes, and the Resize keeps those 100.
  if (auto st = auth_->Open(b.BytesTo(sealed), b.BytesTo(sealed - overhead)); !st) {
    r.err = std::move(st.error());
    co_return r;
  }
  b.Resize(0, sealed - overhead);
  // For a stream reader, a body larger than one standard buffer is copied out into buffers of at
  // most buf::kSize bytes each.
  if (b.Len() <= buf::kSize || packet_) {
    // A packet stays one buffer, however large, so that it stays one
    // datagram.
    r.mb.push_back(std::move(b));
    co_return r;
  }
  std::span<const std::uint8_t> rest = b.Bytes();
  while (!rest.empty()) {
    buf::Buffer part = buf::Buffer::New();
    const std::size_t n = std::min<std::size_t>(rest.size(), buf::kSize);
    std::memcpy(part.Extend(static_cast<std::int32_t>(n)).data(), rest.data(), n);
    rest = rest.subspan(n);
    r.mb.push_back(std::move(part));
  }
  co_return r;
}

}  // namespace ze::crypto
