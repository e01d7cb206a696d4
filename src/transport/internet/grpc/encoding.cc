/*
 * Computes the gRPC method paths that a serviceName selects, percent-escaping each path segment,
 * and writes or reads the tunnel's wire framing by hand. The writers emit the 5-byte gRPC message
 * prefix and protobuf field-1 tags with varint lengths. MessageDecoder is an incremental state
 * machine: Advance consumes framing until chunk bytes come next, the caller copies at most
 * DataAvailable() bytes and reports them with TookData, and then calls Advance again.
 * DecodeMessages runs that loop over one whole buffer.
 */
#include "transport/internet/grpc/encoding.h"

#include <algorithm>
#include <vector>

namespace ze::internet::grpc {

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte is read as unsigned, so c >> 4 and c & 15 both index 0..15. Example: a space (0x20)
  // becomes "%20", and '/' is escaped as well because it is not in the kept set.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// Empty pieces are kept, so "a//b" gives "a", "", "b" and an empty input gives one empty piece.
// Callers can therefore always index [0].
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

MethodNames NamesOf(std::string_view service_name) {
  MethodNames n;
  // A name that does not start with '/' is one segment even if it contains '/': "a/b" gives the
  // service "a%2Fb" with the methods Tun and TunMulti.
  if (service_name.empty() || service_name.front() != '/') {
    n.service = EscapePathSegment(service_name);
    n.tun = "Tun";
    n.tun_multi = "TunMulti";
    return n;
  }
  std::size_t last = service_name.rfind('/');
  // rfind finds at least the leading '/'. For "/a/b/T|M", last is 4, the service is "a/b" and the
  // methods are "T|M". For "/X", last is 0 and the service is empty, giving the path "//X".
  std::string_view service = last > 0 ? service_name.substr(1, last - 1) : std::string_view();
  std::string_view methods = service_name.substr(last + 1);
  bool first = true;
  // Each segment is escaped on its own, so the '/' characters between segments survive.
  for (auto piece : Split(service, '/')) {
    if (!first) n.service.push_back('/');
    first = false;
    n.service += EscapePathSegment(piece);
  }
  auto names = Split(methods, '|');
  n.tun = EscapePathSegment(names[0]);
  // Only the first two '|' pieces are used; a single name serves both paths.
  n.tun_multi = EscapePathSegment(names.size() > 1 ? names[1] : names[0]);
  return n;
}

// Writes little-endian groups of 7 bits, with the high bit set on every byte except the last.
// Example: 300 gives 0xAC 0x02. A 64-bit value needs at most 10 bytes of room.
std::size_t PutVarint(std::uint8_t* out, std::uint64_t v) {
  std::size_t i = 0;
  while (v >= 0x80) {
    out[i++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[i++] = static_cast<std::uint8_t>(v);
  return i;
}

// Counts the same bytes PutVarint would write, without writing them.
std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void MessagePrefix(std::uint8_t* out, std::size_t n) {
  out[0] = 0;  // not compressed
  // The length follows the flag byte in network byte order. Example: n = 300 gives 00 00 00 01 2C.
  out[1] = static_cast<std::uint8_t>(n >> 24);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 8);
  out[4] = static_cast<std::uint8_t>(n);
}

std::size_t EntryPrefix(std::uint8_t* out, std::size_t n) {
  out[0] = 0x0a;  // field 1, length-delimited
  // Returns the tag byte plus the varint size, so at most 11 bytes.
  return 1 + PutVarint(out + 1, n);
}

std::size_t HunkPrefix(std::uint8_t* out, std::size_t n) {
  // The entry is written first at out+5 because the message length in the prefix must include it.
  // Example: n = 100 gives the entry 0A 64, a message length of 102, and a return value of 7.
  std::size_t entry = EntryPrefix(out + 5, n);
  MessagePrefix(out, entry + n);
  return 5 + entry;
}

Result<std::size_t> MessageDecoder::Advance(std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  while (i < in.size()) {
    // Each break leaves only the switch, so the loop keeps consuming input until it runs out or
    // the state reaches kData.
    switch (state_) {
      case State::kPrefix: {
        // A prefix may arrive split across calls; have_ counts the bytes gathered so far.
        std::size_t take = std::min<std::size_t>(5 - have_, in.size() - i);
        std::copy_n(in.data() + i, take, prefix_ + have_);
        have_ += take;
        i += take;
        if (have_ < 5) break;
        have_ = 0;
        // A flag of 1 marks a compressed message; any value other than 0 and 1 is invalid.
        if (prefix_[0] == 1) return Fail(errors::New("compressed gRPC messages are not accepted"));
        if (prefix_[0] != 0) return Fail(errors::New("invalid gRPC message flag ", int(prefix_[0])));
        std::size_t len = (std::size_t(prefix_[1]) << 24) | (std::size_t(prefix_[2]) << 16) |
                          (std::size_t(prefix_[3]) << 8) | std::size_t(prefix_[4]);
        if (len > max_) {
          return Fail(errors::New("gRPC message of ", len, " bytes is over the limit of ", max_));
        }
        // NextField sends a zero-length message straight back to kPrefix.
        msg_left_ = len;
        varint_ = 0;
        shift_ = 0;
        NextField();
        break;
      }
      case State::kTag:
      case State::kLength:
      case State::kSkipVarint: {
        std::uint8_t b = in[i++];
        --msg_left_;
        // The tenth byte (shift 63) may only set bit 0; any other bit would overflow 64 bits, and
        // an eleventh byte is always too long.
        if (shift_ >= 64 || (shift_ == 63 && (b & 0x7e) != 0)) {
          return Fail(errors::New("invalid varint in a gRPC tunnel message"));
        }
        varint_ |= std::uint64_t(b & 0x7f) << shift_;
        shift_ += 7;
        bool more = (b & 0x80) != 0;
        // A varint that would continue past the end of its message is rejected here, before it can
        // read into the next message's prefix.
        if (more && msg_left_ == 0) return Fail(errors::New("truncated varint in a gRPC tunnel message"));
        if (more) break;
        std::uint64_t v = varint_;
        varint_ = 0;
        shift_ = 0;
        if (state_ == State::kSkipVarint) {
          NextField();
          break;
        }
        if (state_ == State::kTag) {
          std::uint64_t field = v >> 3;
          // Protobuf field numbers run from 1 to 2^29-1.
          if (field == 0 || field > 0x1fffffff) return Fail(errors::New("invalid field in a gRPC tunnel message"));
          field_ = static_cast<std::uint32_t>(field);
          // Wire type 0 is a varint and is skipped; 1 and 5 are fixed 8 and 4 bytes; 2 is
          // length-delimited. The group types 3 and 4 and anything higher are rejected.
          switch (v & 7) {
            case 0:
              state_ = State::kSkipVarint;
              break;
            case 1:
            case 5:
              left_ = (v & 7) == 1 ? 8 : 4;
              if (left_ > msg_left_) return Fail(errors::New("truncated field in a gRPC tunnel message"));
              state_ = State::kSkip;
              break;
            case 2:
              state_ = State::kLength;
              break;
            default:
              return Fail(errors::New("invalid wire type ", int(v & 7), " in a gRPC tunnel message"));
          }
          // A varint or a length that must follow the tag cannot start once the message has no
          // bytes left.
          if (state_ != State::kTag && msg_left_ == 0 && state_ != State::kSkip) {
            return Fail(errors::New("truncated field in a gRPC tunnel message"));
          }
          break;
        }
        // A length.
        if (v > msg_left_) return Fail(errors::New("field longer than its gRPC tunnel message"));
        left_ = static_cast<std::size_t>(v);
        // An empty field 1 produces no data and moves straight on to the next field or message.
        if (left_ == 0) {
          NextField();
        } else {
          state_ = field_ == 1 ? State::kData : State::kSkip;
        }
        break;
      }
      case State::kData:
        // Nothing is consumed in kData; the returned count is framing only, and the caller must
        // take the data before the next call.
        return i;
      case State::kSkip: {
        // Skipped fields may also span several calls.
        std::size_t take = std::min(left_, in.size() - i);
        i += take;
        left_ -= take;
        msg_left_ -= take;
        if (left_ == 0) NextField();
        break;
      }
    }
  }
  return i;
}

void MessageDecoder::TookData(std::size_t n) {
  if (n == 0) return;
  // Both the chunk and the message counters shrink, so finishing a chunk moves to the next tag or,
  // at the end of the message, to the next prefix.
  left_ -= n;
  msg_left_ -= n;
  if (left_ == 0) NextField();
}

Result<std::string> DecodeMessages(std::span<const std::uint8_t> in, bool* complete, std::size_t max_message) {
  MessageDecoder d(max_message);
  std::string out;
  while (!in.empty()) {
    auto used = d.Advance(in);
    if (!used) return Fail(std::move(used.error()));
    in = in.subspan(*used);
    // The decoder never hands out bytes beyond the current chunk, so framing that follows the
    // chunk stays in `in` for the next Advance.
    std::size_t n = std::min(d.DataAvailable(), in.size());
    out.append(reinterpret_cast<const char*>(in.data()), n);
    d.TookData(n);
    in = in.subspan(n);
  }
  // The result is false when the input stopped inside a prefix, a field or a chunk.
  if (complete != nullptr) *complete = d.AtMessageBoundary();
  return out;
}

}  // namespace ze::internet::grpc
