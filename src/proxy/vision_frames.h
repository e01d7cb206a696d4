// The Vision flow's framing and its inner-TLS detector: the first records
// of each direction travel in padded frames that hide the lengths of the
// inner TLS handshake, and once the inner connection is TLS 1.3 with a
// suite that allows it, both ends drop down to the raw socket under the
// outer TLS. These are the pure parts, over buffers; the reader and writer
// that apply them to a connection are in vision.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "common/buf/buffer.h"
#include "common/context/context.h"

namespace ze::proxy {

// Frame commands.
inline constexpr std::uint8_t kCommandPaddingContinue = 0;
inline constexpr std::uint8_t kCommandPaddingEnd = 1;
inline constexpr std::uint8_t kCommandPaddingDirect = 2;

// The largest content plus padding of one frame: with the 16-byte id and
// the 5-byte header it fills one standard buffer.
inline constexpr std::int32_t kMaxFramePayload = 8171;

// One direction's state at one end. The reader fields are touched only by
// that direction's reader, the writer fields only by its writer.
struct DirectionState {
  // Reader fields.
  bool within_padding_buffers = true;
  // The reader has switched to the raw connection.
  std::atomic<bool> reader_direct_copy{false};
  std::int32_t remaining_command = -1;
  std::int32_t remaining_content = -1;
  std::int32_t remaining_padding = -1;
  int current_command = 0;
  // Writer fields.
  bool is_padding = true;
  // The writer must switch to the raw connection before its next write.
  std::atomic<bool> writer_direct_copy{false};
};

// One per proxied connection, shared by its reader and writer. The server
// uses `inbound` (its reader is the uplink, its writer the downlink), the
// client `outbound`.
struct TrafficState {
  explicit TrafficState(std::span<const std::uint8_t> user_uuid);

  std::array<std::uint8_t, 16> user_uuid{};

  // The detector's fields: both directions' copies update them, so they
  // are atomic, and QiroFilterTls changes them under `detector_mu`.
  std::atomic<int> number_of_packet_to_filter{8};
  std::atomic<bool> enable_qiro{false};
  std::atomic<bool> is_tls12_or_above{false};
  std::atomic<bool> is_tls{false};
  std::atomic<std::uint16_t> cipher{0};
  std::atomic<std::int32_t> remaining_server_hello{-1};
  std::mutex detector_mu;

  DirectionState inbound;
  DirectionState outbound;

  // The state a reader or writer uses: the server's reader and writer use
  // `inbound`, the client's `outbound`.
  DirectionState& For(bool server) { return server ? inbound : outbound; }
};

// The padding parameters: content shorter than seed[0] with long padding
// gets rand(seed[1]) + seed[2] - content bytes; anything else rand(seed[3]).
using Testseed = std::array<std::uint32_t, 4>;
inline constexpr Testseed kDefaultTestseed{900, 500, 900, 256};

// Checks an account's list: fewer than 4 entries means the defaults; a
// zero in either random range (entries 1 and 3) is refused, since nothing
// can be drawn from an empty range. Returns an error text, empty when the
// list is usable. (Values that would make the padding negative or overrun
// the frame are clamped when a frame is built.)
std::string CheckTestseed(std::span<const std::uint32_t> seed);
// The parameters to use for `seed` (the defaults for fewer than 4).
Testseed TestseedFrom(std::span<const std::uint32_t> seed);

// Builds one frame: the pending user id (emptied after), the command, the
// content of `b` (none when `b` is absent) and zero padding, capped so the
// frame fits one standard buffer. `b` is released.
buf::Buffer QiroPadding(buf::Buffer b, std::uint8_t command, std::string& user_uuid, bool long_padding,
                        const Context& ctx, const Testseed& seed);

// Takes the frames out of `b` for one direction's reader, continuing a
// frame cut across buffers; returns the content (possibly empty). An
// unpadded buffer in the initial state is returned as it is.
buf::Buffer QiroUnpadding(buf::Buffer b, TrafficState& state, DirectionState& dir, const Context& ctx);

// Looks at the buffers for the inner TLS handshake (client hello, server
// hello, its version and cipher suite), at most `number_of_packet_to_filter`
// buffers in all.
void QiroFilterTls(const buf::MultiBuffer& mb, TrafficState& state, const Context& ctx);

// Whether the data is whole TLS application-data records and nothing else.
bool IsCompleteRecord(const buf::MultiBuffer& mb);

// Splits buffers of more than 8170 bytes so that each padded frame fits
// one buffer: at the last application-data record start after offset 20 and
// at or before 8171, else at 4096.
buf::MultiBuffer ReshapeMultiBuffer(const Context& ctx, buf::MultiBuffer mb);

}  // namespace ze::proxy
