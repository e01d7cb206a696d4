/*
 * Frames DNS messages over the engine's readers and writers. StreamReader reads a two-byte
 * big-endian length, then exactly that many bytes into one fresh buffer. StreamWriter puts the
 * same two bytes before each non-empty buffer and hands prefix and body to the inner writer in one
 * call. DatagramReader keeps the buffers from one inner read in held_ and hands them out one per
 * call, holding back that read's error until they are used up. DatagramWriter makes one inner
 * write per buffer.
 */
#include "common/protocol/dns/io.h"

namespace ze::protocol::dns {

StreamReader::StreamReader(std::shared_ptr<buf::Reader> reader)
    : reader_(std::dynamic_pointer_cast<buf::BufferedReader>(reader)) {
  if (!reader_) reader_ = std::make_shared<buf::BufferedReader>(std::move(reader));
}

buf::Task<buf::ReadResult> StreamReader::ReadMultiBuffer() {
  buf::ReadResult out;
  std::uint8_t size_bytes[2] = {0, 0};
  auto st = co_await reader_->ReadFull(size_bytes);
  if (!st) {
    out.err = std::move(st.error());
    co_return out;
  }
  // Big-endian: bytes 0x01 0x2C give 300. Two bytes cap the value at 65535.
  const std::int32_t size = size_bytes[0] << 8 | size_bytes[1];
  if (size > kMaxStreamMessage) {
    out.err = errors::New("message size too large: ", size);
    co_return out;
  }
  buf::Buffer b = buf::Buffer::New();
  if (size > 0) {
    auto body = b.Extend(size);
    auto read = co_await reader_->ReadFull(body);
    if (!read) {
      // The length promised more than the stream held.
      out.err = errors::IsEOF(read.error()) ? errors::UnexpectedEOF() : std::move(read.error());
      co_return out;
    }
  }
  out.mb.push_back(std::move(b));
  co_return out;
}

buf::Task<Status> StreamWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (auto& b : mb) {
    // Empty buffers are skipped, so no zero-length message is ever framed.
    if (b.IsEmpty()) continue;
    const std::int32_t size = b.Len();
    if (size > 0xFFFF) co_return Fail(errors::New("message size too large: ", size));
    buf::Buffer prefix = buf::Buffer::New();
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    (void)prefix.Write(len);
    buf::MultiBuffer one;
    one.reserve(2);
    one.push_back(std::move(prefix));
    one.push_back(std::move(b));
    auto st = co_await writer_->WriteMultiBuffer(std::move(one));
    if (!st) co_return st;
  }
  co_return Status{};
}

buf::Task<buf::ReadResult> DatagramReader::ReadMultiBuffer() {
  buf::ReadResult out;
  // This loops because an inner read may return only none buffers and no error; reading goes on
  // until a buffer is held or an error comes back.
  while (next_ >= held_.size()) {
    held_.clear();
    next_ = 0;
    if (deferred_err_) {
      out.err = std::move(deferred_err_);
      deferred_err_.reset();
      co_return out;
    }
    auto r = co_await reader_->ReadMultiBuffer();
    held_ = std::move(r.mb);
    std::erase_if(held_, [](const buf::Buffer& b) { return b.is_none(); });
    if (r.err) {
      if (held_.empty()) {
        out.err = std::move(r.err);
        co_return out;
      }
      // The error waits in deferred_err_ until every buffer from this read has been handed out.
      deferred_err_ = std::move(r.err);
    }
  }
  out.mb.push_back(std::move(held_[next_++]));
  co_return out;
}

buf::Task<Status> DatagramWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (auto& b : mb) {
    buf::MultiBuffer one;
    one.push_back(std::move(b));
    auto st = co_await writer_->WriteMultiBuffer(std::move(one));
    if (!st) co_return st;
  }
  co_return Status{};
}

}  // namespace ze::protocol::dns
