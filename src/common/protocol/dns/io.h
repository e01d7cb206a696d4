// Framing of DNS messages on the engine's readers and writers: the stream
// form (a 16-bit big-endian length before each message, as over TCP) and
// the datagram form (one buffer per message). Every reader hands out one
// message per ReadMultiBuffer, as a MultiBuffer of one buffer.
#pragma once

#include <memory>
#include <optional>

#include "common/buf/io.h"

namespace ze::protocol::dns {

// Messages above this size are refused on streams; it is also one standard
// buffer, so a message always fits in one.
inline constexpr std::int32_t kMaxStreamMessage = buf::kSize;

class StreamReader final : public buf::Reader {
 public:
  explicit StreamReader(std::shared_ptr<buf::Reader> reader);
  // EOF at a message boundary; unexpected EOF inside one; "message size too
  // large: <n>" for a length above kMaxStreamMessage.
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
};

class StreamWriter final : public buf::Writer {
 public:
  explicit StreamWriter(std::shared_ptr<buf::Writer> writer) : writer_(std::move(writer)) {}
  // Each non-empty buffer is one message: its length and its bytes go out
  // in one write, so messages from concurrent writers never interleave.
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<buf::Writer> writer_;
};

class DatagramReader final : public buf::Reader {
 public:
  explicit DatagramReader(std::shared_ptr<buf::Reader> reader) : reader_(std::move(reader)) {}
  // One buffer per call, keeping the rest of what the inner reader gave.
  buf::Task<buf::ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { reader_->Interrupt(); }
  // Releases what is still held.
  void Close() { held_.clear(); }

 private:
  std::shared_ptr<buf::Reader> reader_;
  buf::MultiBuffer held_;
  std::size_t next_ = 0;
  std::optional<Error> deferred_err_;
};

class DatagramWriter final : public buf::Writer {
 public:
  explicit DatagramWriter(std::shared_ptr<buf::Writer> writer) : writer_(std::move(writer)) {}
  // One write per buffer, so each stays one datagram.
  buf::Task<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Status Close() override { return writer_->Close(); }
  void Interrupt() override { writer_->Interrupt(); }

 private:
  std::shared_ptr<buf::Writer> writer_;
};

}  // namespace ze::protocol::dns
