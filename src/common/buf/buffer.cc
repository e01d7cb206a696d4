/*
 * Implements the Buffer handle and the MultiBuffer helpers. A Buffer keeps a window [start_, end_)
 * in an array of capacity cap_: writes append at end_, reads and Advance move start_, and Release
 * hands the array back to the allocator named by ownership_. The list helpers move whole handles
 * between lists where they can and copy bytes only when a buffer must be split, filled or packed.
 */
#include "common/buf/buffer.h"

#include <algorithm>
#include <cstring>

#include "common/bytespool/bytespool.h"
#include "common/net/destination.h"

namespace ze::buf {

namespace {
std::int32_t Clamp0(std::int32_t v) { return v < 0 ? 0 : v; }
}  // namespace

void Buffer::UDPDeleter::operator()(net::Destination* d) const { delete d; }

Buffer Buffer::New() {
  Buffer b;
  b.v_ = bytespool::AllocStandard();
  b.cap_ = kSize;
  b.ownership_ = Ownership::Managed;
  return b;
}

Buffer Buffer::FromBytes(std::span<std::uint8_t> bytes) {
  Buffer b;
  b.v_ = bytes.data();
  b.cap_ = static_cast<std::int32_t>(bytes.size());
  b.end_ = b.cap_;
  b.ownership_ = Ownership::Unmanaged;
  return b;
}

Buffer Buffer::NewWithSize(std::int32_t n) {
  // A request up to kSize gets a standard buffer; above it, cap_ takes the capacity the pool
  // returned, not n.
  if (n <= kSize) return New();
  auto arr = bytespool::Alloc(static_cast<std::size_t>(n));
  Buffer b;
  b.v_ = arr.data;
  b.cap_ = static_cast<std::int32_t>(arr.cap);
  b.ownership_ = Ownership::BytesPools;
  return b;
}

void Buffer::Release() {
  if (v_ == nullptr) return;
  switch (ownership_) {
    case Ownership::Managed:
      bytespool::FreeStandard(v_);
      break;
    case Ownership::BytesPools:
      bytespool::Free({v_, static_cast<std::size_t>(cap_)});
      break;
    case Ownership::Unmanaged:
      break;
  }
  v_ = nullptr;
  cap_ = start_ = end_ = 0;
  udp_.reset();
}

std::span<std::uint8_t> Buffer::Extend(std::int32_t n) {
  // The sum is taken in 64 bits so a large n cannot wrap end_ + n past the check.
  if (n < 0 || static_cast<std::int64_t>(end_) + n > cap_) Fatal("extending out of bound");
  std::uint8_t* p = v_ + end_;
  end_ += n;
  std::memset(p, 0, static_cast<std::size_t>(n));
  return {p, static_cast<std::size_t>(n)};
}

std::span<std::uint8_t> Buffer::BytesRange(std::int32_t from, std::int32_t to) {
  // With Len 10, BytesRange(-3, -1) gives indices 7 to 9, two bytes; out-of-range indices clamp,
  // and to below from yields an empty span.
  if (from < 0) from += Len();
  if (to < 0) to += Len();
  from = std::clamp(from, 0, Len());
  to = std::clamp(to, from, Len());
  return {v_ + start_ + from, static_cast<std::size_t>(to - from)};
}

std::span<std::uint8_t> Buffer::BytesFrom(std::int32_t from) { return BytesRange(from, Len()); }

std::span<std::uint8_t> Buffer::BytesTo(std::int32_t to) {
  if (to < 0) to += Len();
  // With Len 10, BytesTo(-2) gives the first 8 bytes; a count still negative after adjustment
  // clamps to 0.
  return BytesRange(0, Clamp0(to));
}

void Buffer::Check() {
  if (start_ < 0) start_ = 0;
  if (end_ < 0) end_ = 0;
  if (start_ > end_) start_ = end_;
}

void Buffer::Resize(std::int32_t from, std::int32_t to) {
  std::int32_t old_end = end_;
  if (from < 0) from += Len();
  if (to < 0) to += Len();
  // from and to are relative to start_: with start_ 4, Resize(2, 6) sets the window to [6, 10).
  if (to < from) Fatal("Invalid slice");
  std::int64_t new_end = static_cast<std::int64_t>(start_) + to;
  if (new_end > cap_) Fatal("Invalid slice");
  end_ = static_cast<std::int32_t>(new_end);
  start_ += from;
  Check();
  // Only bytes past the old end are zeroed; bytes already in the window keep their values.
  if (end_ > old_end) std::memset(v_ + old_end, 0, static_cast<std::size_t>(end_ - old_end));
}

void Buffer::Advance(std::int32_t from) {
  if (from < 0) from += Len();
  start_ += from;
  Check();
  if (start_ > end_) start_ = end_;
}

std::size_t Buffer::Write(std::span<const std::uint8_t> b) {
  // Space counts from end_ only; bytes already consumed before start_ are not reused until Read
  // drains the buffer or Clear resets it.
  std::size_t n = std::min<std::size_t>(b.size(), static_cast<std::size_t>(Available()));
  if (n > 0) std::memcpy(v_ + end_, b.data(), n);
  end_ += static_cast<std::int32_t>(n);
  return n;
}

Error BufferFull() { return errors::New("buffer is full"); }

Status Buffer::WriteAll(std::span<const std::uint8_t> b) {
  if (Write(b) < b.size()) return Fail(BufferFull());
  return {};
}

Status Buffer::WriteByte(std::uint8_t b) {
  if (v_ == nullptr || end_ == cap_) return Fail(BufferFull());
  v_[end_++] = b;
  return {};
}

Result<std::uint8_t> Buffer::ReadByte() {
  if (IsEmpty()) return Fail(errors::Eof());
  return v_[start_++];
}

Result<std::span<const std::uint8_t>> Buffer::ReadBytes(std::int32_t n) {
  if (n < 0 || Len() < n) return Fail(errors::Eof());
  std::span<const std::uint8_t> out{v_ + start_, static_cast<std::size_t>(n)};
  start_ += n;
  return out;
}

Result<std::size_t> Buffer::Read(std::span<std::uint8_t> out) {
  if (IsEmpty()) return Fail(errors::Eof());
  std::size_t n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(Len()));
  std::memcpy(out.data(), v_ + start_, n);
  // Draining the buffer resets the window to 0, so later writes get the whole capacity back.
  if (n == static_cast<std::size_t>(Len())) {
    start_ = end_ = 0;
  } else {
    start_ += static_cast<std::int32_t>(n);
  }
  return n;
}

void Buffer::SetUDP(const net::Destination& d) {
  if (udp_) {
    *udp_ = d;
  } else {
    udp_.reset(new net::Destination(d));
  }
}

void Buffer::ClearUDP() { udp_.reset(); }

std::int32_t MultiBuffer::Len() const {
  std::int64_t total = 0;
  for (const auto& b : *this) total += b.Len();
  return static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
}

bool MultiBuffer::IsEmpty() const {
  for (const auto& b : *this) {
    if (!b.IsEmpty()) return false;
  }
  return true;
}

std::string MultiBuffer::String() const {
  std::string out;
  for (const auto& b : *this) out.append(b.View());
  return out;
}

std::size_t MultiBuffer::Copy(std::span<std::uint8_t> out) const {
  std::size_t total = 0;
  for (const auto& b : *this) {
    std::size_t n = std::min<std::size_t>(out.size() - total, static_cast<std::size_t>(b.Len()));
    if (n > 0) std::memcpy(out.data() + total, b.Bytes().data(), n);
    total += n;
    if (n < static_cast<std::size_t>(b.Len())) break;
  }
  return total;
}

void MergeMulti(MultiBuffer& dest, MultiBuffer& src) {
  // An empty dest takes src's storage by a swap, with no buffer moved one by one.
  if (dest.empty()) {
    dest.swap(src);
    return;
  }
  dest.reserve(dest.size() + src.size());
  for (auto& b : src) dest.push_back(std::move(b));
  src.clear();
}

void MergeBytes(MultiBuffer& dest, std::span<const std::uint8_t> bytes) {
  // The last buffer is topped up first; a none or full last buffer is left alone and new standard
  // buffers follow.
  if (!dest.empty() && dest.back() && !dest.back().IsFull()) {
    bytes = bytes.subspan(dest.back().Write(bytes));
  }
  while (!bytes.empty()) {
    Buffer b = Buffer::New();
    bytes = bytes.subspan(b.Write(bytes));
    dest.push_back(std::move(b));
  }
}

void ReleaseMulti(MultiBuffer& mb) { mb.clear(); }

std::size_t SplitBytes(MultiBuffer& mb, std::span<std::uint8_t> out) {
  std::size_t total = 0;
  std::size_t used = 0;
  for (; used < mb.size() && total < out.size(); ++used) {
    Buffer& b = mb[used];
    if (!b) continue;
    std::size_t n = std::min<std::size_t>(out.size() - total, static_cast<std::size_t>(b.Len()));
    if (n > 0) std::memcpy(out.data() + total, b.Bytes().data(), n);
    total += n;
    b.Advance(static_cast<std::int32_t>(n));
    // A buffer left partly read means out is full, so the loop stops with used pointing at it.
    if (!b.IsEmpty()) break;
  }
  // Drop the buffers that were emptied (a partly read one stays first).
  std::size_t drop = 0;
  while (drop < mb.size() && (!mb[drop] || mb[drop].IsEmpty()) && drop < used) ++drop;
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(drop));
  return total;
}

std::size_t SplitFirstBytes(MultiBuffer& mb, std::span<std::uint8_t> out) {
  Buffer first = SplitFirst(mb);
  if (!first) return 0;
  std::size_t n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(first.Len()));
  if (n > 0) std::memcpy(out.data(), first.Bytes().data(), n);
  // What did not fit is lost: first is released when it goes out of scope.
  return n;
}

Buffer SplitFirst(MultiBuffer& mb) {
  if (mb.empty()) return {};
  Buffer b = std::move(mb.front());
  mb.erase(mb.begin());
  return b;
}

MultiBuffer SplitSize(MultiBuffer& mb, std::int32_t size) {
  MultiBuffer out;
  if (mb.empty()) return out;
  // A front buffer longer than size is split by copying its first size bytes into a new standard
  // buffer.
  if (mb.front().Len() > size) {
    Buffer b = Buffer::New();
    b.Write(mb.front().Bytes().first(static_cast<std::size_t>(size)));
    mb.front().Advance(size);
    out.push_back(std::move(b));
    return out;
  }
  std::int32_t total = 0;
  std::size_t i = 0;
  for (; i < mb.size(); ++i) {
    std::int32_t len = mb[i].Len();
    // Only whole buffers move: with size 8192 and lengths 3000, 4000, 2000, the first two (7000)
    // are taken and the third would reach 9000.
    if (total + len > size) break;
    total += len;
  }
  out.reserve(i);
  for (std::size_t j = 0; j < i; ++j) out.push_back(std::move(mb[j]));
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

MultiBuffer Compact(MultiBuffer mb) {
  MultiBuffer out;
  if (mb.empty()) return out;
  Buffer target = std::move(mb[0]);
  for (std::size_t i = 1; i < mb.size(); ++i) {
    Buffer& b = mb[i];
    // With standard buffers holding 3000, 2000 and 5000 bytes, the first two merge into 5000 and
    // the third, not fitting in the 3192 left, starts a new target.
    if (b.Len() <= target.Available()) {
      target.Write(b.Bytes());
      b.Release();
    } else {
      out.push_back(std::move(target));
      target = std::move(b);
    }
  }
  out.push_back(std::move(target));
  return out;
}

MultiBuffer FromBytesCopy(std::span<const std::uint8_t> bytes) {
  MultiBuffer mb;
  MergeBytes(mb, bytes);
  return mb;
}

MultiBuffer FromString(std::string_view s) {
  return FromBytesCopy({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace ze::buf
