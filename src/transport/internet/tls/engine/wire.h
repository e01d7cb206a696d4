// Reading and writing the TLS presentation language: big-endian integers
// and vectors with 1-, 2- or 3-byte length prefixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ze::internet::tls::engine {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v >> 8));
    U8(static_cast<std::uint8_t>(v));
  }
  void U24(std::uint32_t v) {
    U8(static_cast<std::uint8_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Bytes(std::span<const std::uint8_t> b) { out_.append(reinterpret_cast<const char*>(b.data()), b.size()); }
  void Bytes(std::string_view b) { out_.append(b); }
  // Opens a vector whose length prefix has `width` bytes; Close fills it.
  std::size_t Open(int width) {
    std::size_t at = out_.size();
    out_.append(static_cast<std::size_t>(width), '\0');
    return at;
  }
  void Close(std::size_t at, int width) {
    std::size_t len = out_.size() - at - static_cast<std::size_t>(width);
    for (int i = 0; i < width; ++i) out_[at + i] = static_cast<char>(len >> (8 * (width - 1 - i)));
  }
  std::size_t size() const { return out_.size(); }
  std::string& str() { return out_; }

 private:
  std::string& out_;
};

// Every read fails (returns false) once the input runs short, and stays
// failed; callers check ok() or the results.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  explicit Reader(std::string_view in)
      : in_(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()) {}

  bool U8(std::uint8_t& v) {
    if (!Need(1)) return false;
    v = in_[pos_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (!Need(2)) return false;
    v = static_cast<std::uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(std::uint32_t& v) {
    if (!Need(3)) return false;
    v = (std::uint32_t{in_[pos_]} << 16) | (std::uint32_t{in_[pos_ + 1]} << 8) | in_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!U16(hi) || !U16(lo)) return false;
    v = (std::uint32_t{hi} << 16) | lo;
    return true;
  }
  bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (!Need(n)) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A vector with a `width`-byte length prefix, as a reader of its own.
  bool Vector(int width, Reader& out) {
    std::size_t len = 0;
    for (int i = 0; i < width; ++i) {
      std::uint8_t b;
      if (!U8(b)) return false;
      len = (len << 8) | b;
    }
    std::span<const std::uint8_t> body;
    if (!Bytes(len, body)) return false;
    out = Reader(body);
    return true;
  }
  bool empty() const { return ok_ && pos_ == in_.size(); }
  bool ok() const { return ok_; }
  std::size_t left() const { return ok_ ? in_.size() - pos_ : 0; }

 private:
  bool Need(std::size_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace ze::internet::tls::engine
