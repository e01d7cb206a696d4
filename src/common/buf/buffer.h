// Buffer: a move-only handle on a pooled byte array with a read window
// [start, end). Payload moves through the engine as lists of these
// (MultiBuffer); whoever holds one last releases it, which the destructor
// does, so a dropped list never leaks pool memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"

namespace ze::net {
struct Destination;
}

namespace ze::buf {

// Capacity of a standard buffer.
inline constexpr std::int32_t kSize = 8192;

enum class Ownership : std::uint8_t { Managed = 0, Unmanaged = 1, BytesPools = 2 };

class Buffer {
 public:
  // No buffer at all ("none"); every query answers as for an empty buffer.
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { MoveFrom(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Release();
      MoveFrom(o);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // An empty standard buffer from the pool.
  static Buffer New();
  // A buffer over memory it does not own: release does nothing; the memory
  // must outlive the buffer.
  static Buffer FromBytes(std::span<std::uint8_t> bytes);
  // Above kSize a byte-pool buffer of the size class holding n bytes,
  // otherwise a standard buffer.
  static Buffer NewWithSize(std::int32_t n);

  explicit operator bool() const { return v_ != nullptr; }
  bool is_none() const { return v_ == nullptr; }

  // Returns the array to its pool and leaves the handle as none.
  void Release();
  void Clear() { start_ = end_ = 0; }

  std::uint8_t Byte(std::int32_t i) const { return v_[start_ + i]; }
  void SetByte(std::int32_t i, std::uint8_t b) { v_[start_ + i] = b; }
  std::span<std::uint8_t> Bytes() { return {v_ + start_, static_cast<std::size_t>(end_ - start_)}; }
  std::span<const std::uint8_t> Bytes() const {
    return {v_ + start_, static_cast<std::size_t>(end_ - start_)};
  }
  std::string_view View() const {
    return {reinterpret_cast<const char*>(v_ + start_), static_cast<std::size_t>(end_ - start_)};
  }
  // Grows the window by n zeroed bytes and returns them; running past the
  // capacity is a programming error ("extending out of bound").
  std::span<std::uint8_t> Extend(std::int32_t n);
  // Sub-ranges of the unread bytes; negative indices count back from Len().
  std::span<std::uint8_t> BytesRange(std::int32_t from, std::int32_t to);
  std::span<std::uint8_t> BytesFrom(std::int32_t from);
  std::span<std::uint8_t> BytesTo(std::int32_t to);
  // New window [start+from, start+to); bytes exposed past the old end are
  // zeroed. to < from is a programming error ("Invalid slice").
  void Resize(std::int32_t from, std::int32_t to);
  void Advance(std::int32_t from);
  void Check();

  std::int32_t Len() const { return end_ - start_; }
  std::int32_t Cap() const { return cap_; }
  std::int32_t Available() const { return cap_ - end_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return v_ != nullptr && end_ == cap_; }

  // Copies what fits after the window; returns the count. Everything did
  // not fit when the count is short ("buffer is full" for the Status forms).
  std::size_t Write(std::span<const std::uint8_t> b);
  std::size_t WriteString(std::string_view s) {
    return Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  Status WriteAll(std::span<const std::uint8_t> b);
  Status WriteByte(std::uint8_t b);
  Result<std::uint8_t> ReadByte();
  // The next n unread bytes (consumed), or end of stream when fewer remain.
  Result<std::span<const std::uint8_t>> ReadBytes(std::int32_t n);
  // Copies min(Len, size) bytes out; end of stream when empty. The window
  // resets to 0 once everything was read.
  Result<std::size_t> Read(std::span<std::uint8_t> out);

  std::string String() const { return std::string(View()); }

  // The remote endpoint of a datagram, or nullptr.
  const net::Destination* UDP() const { return udp_.get(); }
  void SetUDP(const net::Destination& d);
  void ClearUDP();

  // Raw access for readers that fill the free space themselves.
  std::uint8_t* data() { return v_; }
  std::int32_t start() const { return start_; }
  std::int32_t end() const { return end_; }
  void SetEnd(std::int32_t end) { end_ = end; }
  Ownership ownership() const { return ownership_; }

 private:
  struct UDPDeleter {
    void operator()(net::Destination* d) const;
  };
  void MoveFrom(Buffer& o) {
    v_ = std::exchange(o.v_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    ownership_ = o.ownership_;
    udp_ = std::move(o.udp_);
  }

  std::uint8_t* v_ = nullptr;
  std::int32_t cap_ = 0;
  std::int32_t start_ = 0;
  std::int32_t end_ = 0;
  Ownership ownership_ = Ownership::Managed;
  std::unique_ptr<net::Destination, UDPDeleter> udp_;
};

// The "buffer is full" error of writes that did not fit.
Error BufferFull();

// An ordered list of buffers; its content is the concatenation of their
// unread bytes. Absent entries and empty buffers hold nothing.
class MultiBuffer : public std::vector<Buffer> {
 public:
  using std::vector<Buffer>::vector;
  MultiBuffer() = default;
  MultiBuffer(MultiBuffer&&) noexcept = default;
  MultiBuffer& operator=(MultiBuffer&&) noexcept = default;

  std::int32_t Len() const;
  bool IsEmpty() const;
  std::string String() const;
  // Copies bytes out in order without consuming them; stops after the first
  // buffer that did not fit entirely. Returns the count.
  std::size_t Copy(std::span<std::uint8_t> out) const;
};

// Appends src's buffers to dest, leaving src empty.
void MergeMulti(MultiBuffer& dest, MultiBuffer& src);
// Fills dest's last buffer, then new standard buffers, with bytes.
void MergeBytes(MultiBuffer& dest, std::span<const std::uint8_t> bytes);
void ReleaseMulti(MultiBuffer& mb);
// Moves bytes from the front of mb into out; emptied buffers are released.
std::size_t SplitBytes(MultiBuffer& mb, std::span<std::uint8_t> out);
// Takes the first buffer, copies what fits into out, drops the rest of it.
std::size_t SplitFirstBytes(MultiBuffer& mb, std::span<std::uint8_t> out);
// Removes and returns the first buffer (none when mb is empty).
Buffer SplitFirst(MultiBuffer& mb);
// Splits at most size (<= kSize) bytes off the front.
MultiBuffer SplitSize(MultiBuffer& mb, std::int32_t size);
// Packs the bytes of consecutive buffers into as few buffers as fit.
MultiBuffer Compact(MultiBuffer mb);
// A MultiBuffer of standard buffers holding a copy of bytes.
MultiBuffer FromBytesCopy(std::span<const std::uint8_t> bytes);
MultiBuffer FromString(std::string_view s);

}  // namespace ze::buf
