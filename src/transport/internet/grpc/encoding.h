// The wire side of the "grpc" transport without any I/O: the method paths
// that "serviceName" names, and the tunnel messages in gRPC's
// length-prefixed framing. A Hunk carries one chunk of the stream in field
// 1; a MultiHunk carries several, each in its own field 1. Both are coded
// by hand here because the data path should not copy chunks into and out
// of message objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ze::internet::grpc {

struct MethodNames {
  // Escaped, without the leading "/".
  std::string service;
  std::string tun;
  std::string tun_multi;

  std::string TunPath() const { return "/" + service + "/" + tun; }
  std::string TunMultiPath() const { return "/" + service + "/" + tun_multi; }
};

// "abc" gives /abc/Tun and /abc/TunMulti; "/a/b/T|M" gives /a/b/T and
// /a/b/M; "/a/b/X" gives /a/b/X for both.
MethodNames NamesOf(std::string_view service_name);

// Escapes one path segment: letters, digits and -_.~$&+:=@ stay, every
// other byte becomes %XX.
std::string EscapePathSegment(std::string_view s);

// The largest message either side accepts, as the usual gRPC runtimes do.
inline constexpr std::size_t kMaxMessageSize = 4 << 20;
// The 5-byte message prefix plus a field tag and its length.
inline constexpr std::size_t kMaxPrefix = 5 + 1 + 10;

std::size_t PutVarint(std::uint8_t* out, std::uint64_t v);
std::size_t VarintSize(std::uint64_t v);
// The framing before the data of a Hunk holding `n` bytes: the gRPC
// message prefix, field 1's tag and its length. Returns its size.
std::size_t HunkPrefix(std::uint8_t* out, std::size_t n);
// The gRPC message prefix of a message of `n` bytes.
void MessagePrefix(std::uint8_t* out, std::size_t n);
// Field 1's tag and length before `n` bytes of data (one MultiHunk entry).
std::size_t EntryPrefix(std::uint8_t* out, std::size_t n);

// Takes the framing of incoming messages apart and points at the chunk
// bytes in between, so that a reader can move those straight to where
// they go. Fields other than 1 are skipped as protobuf says; every entry
// of field 1 is data, so a MultiHunk's chunks follow one another.
class MessageDecoder {
 public:
  explicit MessageDecoder(std::size_t max_message = kMaxMessageSize) : max_(max_message) {}

  // Consumes framing from `in` until chunk data comes next or `in` runs
  // out; returns how much it consumed. Fails on a compressed or
  // oversized message and on a malformed one.
  Result<std::size_t> Advance(std::span<const std::uint8_t> in);
  // Chunk bytes that come next before any framing (0: framing comes next).
  std::size_t DataAvailable() const { return state_ == State::kData ? left_ : 0; }
  // The caller took n <= DataAvailable() bytes of chunk data.
  void TookData(std::size_t n);
  // Whether the input ended between two messages.
  bool AtMessageBoundary() const { return state_ == State::kPrefix && have_ == 0; }

 private:
  enum class State { kPrefix, kTag, kLength, kData, kSkip, kSkipVarint };
  void NextField() { state_ = msg_left_ == 0 ? State::kPrefix : State::kTag; }

  std::size_t max_;
  State state_ = State::kPrefix;
  std::uint8_t prefix_[5] = {};
  std::size_t have_ = 0;       // prefix bytes gathered
  std::uint64_t varint_ = 0;   // value being gathered
  int shift_ = 0;
  std::uint32_t field_ = 0;
  std::size_t msg_left_ = 0;   // bytes of the current message not yet consumed
  std::size_t left_ = 0;       // bytes of the current data or skipped field
};

// Decodes a whole byte string of messages into the chunk bytes they carry
// (tests and fuzzing); `complete` says whether the input ended between
// messages.
Result<std::string> DecodeMessages(std::span<const std::uint8_t> in, bool* complete = nullptr,
                                   std::size_t max_message = kMaxMessageSize);

}  // namespace ze::internet::grpc
