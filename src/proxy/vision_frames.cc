#include "proxy/vision_frames.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/crypto/random.h"
#include "common/errors/errors.h"

namespace ze::proxy {

namespace {

// 16-byte id plus the 5-byte frame header.
constexpr std::int32_t kFrameOverhead = 21;
// Buffers above this are cut before framing, so that each frame with its
// id and header stays within one standard buffer.
constexpr std::int32_t kReshapeThreshold = kMaxFramePayload - 1;
constexpr std::int32_t kReshapeFallback = buf::kSize / 2;

constexpr std::uint8_t kTlsHandshake = 22;
constexpr std::uint8_t kTlsApplicationData = 23;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kApplicationDataStart[] = {kTlsApplicationData, 3, 3};
constexpr std::uint8_t kTls13SupportedVersions[] = {0, 43, 0, 2, 3, 4};
constexpr std::uint16_t kTlsAes128Ccm8Sha256 = 0x1305;

// The offsets inside a server hello record up to its session id: record
// header (5), handshake header (4), version (2), random (32), then the
// session-id length byte.
constexpr std::size_t kSessionIdLengthOffset = 43;
constexpr std::int32_t kMinServerHelloForCipher = 79;

std::optional<std::string_view> Tls13SuiteName(std::uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      return std::nullopt;
  }
}

bool StartsWith(std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

bool Contains(std::span<const std::uint8_t> data, std::span<const std::uint8_t> needle) {
  return std::search(data.begin(), data.end(), needle.begin(), needle.end()) != data.end();
}

// Offset of the last occurrence of needle in data, or -1.
std::int64_t LastIndex(std::span<const std::uint8_t> data, std::span<const std::uint8_t> needle) {
  auto it = std::find_end(data.begin(), data.end(), needle.begin(), needle.end());
  if (it == data.end()) return -1;
  return it - data.begin();
}

// Where a buffer too large for one frame is cut: before the last record it
// holds, so that record starts a frame of its own, when that leaves a
// sensible head; otherwise in the middle.
std::int32_t ReshapeCut(std::span<const std::uint8_t> data) {
  std::int64_t i = LastIndex(data, kApplicationDataStart);
  if (i > kFrameOverhead - 1 && i <= kMaxFramePayload) return static_cast<std::int32_t>(i);
  return kReshapeFallback;
}

// One step of the server hello analysis, with the detector lock held.
// Returns true when the detector has reached its verdict.
bool InspectServerHello(std::span<const std::uint8_t> data, TrafficState& state, const Context& ctx) {
  std::int32_t remaining = state.remaining_server_hello.load();
  const std::int32_t len = static_cast<std::int32_t>(data.size());
  std::size_t window = static_cast<std::size_t>(std::min(remaining, len));
  bool tls13 = Contains(data.first(window), kTls13SupportedVersions);
  remaining -= len;
  state.remaining_server_hello.store(remaining);
  if (tls13) {
    std::uint16_t cipher = state.cipher.load();
    auto name = Tls13SuiteName(cipher);
    std::string suite;
    if (name) {
      suite = std::string(*name);
      if (cipher != kTlsAes128Ccm8Sha256) state.enable_qiro.store(true);
    } else {
      suite = fmt::format("Old cipher: {:x}", cipher);
    }
    errors::LogDebug(ctx, "QiroFilterTls found tls 1.3! ", len, " ", suite);
    state.number_of_packet_to_filter.store(0);
    return true;
  }
  if (remaining <= 0) {
    errors::LogDebug(ctx, "QiroFilterTls found tls 1.2! ", len);
    state.number_of_packet_to_filter.store(0);
    return true;
  }
  errors::LogDebug(ctx, "QiroFilterTls inconclusive server hello ", len, " ", remaining);
  return false;
}

}  // namespace

TrafficState::TrafficState(std::span<const std::uint8_t> id) {
  std::copy_n(id.begin(), std::min(id.size(), user_uuid.size()), user_uuid.begin());
}

std::string CheckTestseed(std::span<const std::uint32_t> seed) {
  if (seed.size() < 4) return {};
  if (seed[1] == 0 || seed[3] == 0) return "testseed: entries 2 and 4 must be positive";
  return {};
}

Testseed TestseedFrom(std::span<const std::uint32_t> seed) {
  if (seed.size() < 4) return kDefaultTestseed;
  return {seed[0], seed[1], seed[2], seed[3]};
}

buf::Buffer QiroPadding(buf::Buffer b, std::uint8_t command, std::string& user_uuid, bool long_padding,
                        const Context& ctx, const Testseed& seed) {
  const std::int32_t content_len = b.is_none() ? 0 : b.Len();
  // The length field has 16 bits; buffers handed to the writer never come
  // near that, so more means a caller skipped the reshaping.
  if (content_len > 0xFFFF) Fatal("QiroPadding: content does not fit a frame");

  std::int64_t padding;
  if (content_len < static_cast<std::int64_t>(seed[0]) && long_padding) {
    padding = crypto::RandBetween(0, seed[1]) + static_cast<std::int64_t>(seed[2]) - content_len;
  } else {
    padding = crypto::RandBetween(0, seed[3]);
  }
  // Odd seeds can ask for a negative padding or one that overruns the
  // frame; neither may reach the wire.
  padding = std::clamp<std::int64_t>(padding, 0, std::max<std::int64_t>(0, kMaxFramePayload - content_len));
  const auto pad = static_cast<std::int32_t>(padding);

  const auto id_len = static_cast<std::int32_t>(user_uuid.size());
  const std::int32_t total = id_len + 5 + content_len + pad;
  buf::Buffer out = buf::Buffer::NewWithSize(total);
  if (id_len > 0) {
    out.WriteString(user_uuid);
    user_uuid.clear();
  }
  const std::uint8_t header[5] = {
      command,
      static_cast<std::uint8_t>(content_len >> 8),
      static_cast<std::uint8_t>(content_len),
      static_cast<std::uint8_t>(pad >> 8),
      static_cast<std::uint8_t>(pad),
  };
  out.Write(header);
  if (content_len > 0) out.Write(b.Bytes());
  b.Release();
  out.Extend(pad);
  errors::LogDebug(ctx, "QiroPadding ", content_len, " ", pad, " ", static_cast<int>(command));
  return out;
}

buf::Buffer QiroUnpadding(buf::Buffer b, TrafficState& state, DirectionState& dir, const Context& ctx) {
  if (dir.remaining_command == -1 && dir.remaining_content == -1 && dir.remaining_padding == -1) {
    if (b.Len() >= kFrameOverhead && StartsWith(b.Bytes(), state.user_uuid)) {
      b.Advance(static_cast<std::int32_t>(state.user_uuid.size()));
      dir.remaining_command = 5;
    } else {
      return b;
    }
  }
  buf::Buffer out = buf::Buffer::NewWithSize(std::max<std::int32_t>(b.Len(), 1));
  while (b.Len() > 0) {
    if (dir.remaining_command > 0) {
      const std::uint8_t v = b.Byte(0);
      b.Advance(1);
      switch (dir.remaining_command) {
        case 5:
          dir.current_command = v;
          break;
        case 4:
          dir.remaining_content = static_cast<std::int32_t>(v) << 8;
          break;
        case 3:
          dir.remaining_content |= v;
          break;
        case 2:
          dir.remaining_padding = static_cast<std::int32_t>(v) << 8;
          break;
        case 1:
          dir.remaining_padding |= v;
          errors::LogDebug(ctx, "Qiro Unpadding new block, content ", dir.remaining_content, " padding ",
                           dir.remaining_padding, " command ", dir.current_command);
          break;
      }
      --dir.remaining_command;
    } else if (dir.remaining_content > 0) {
      const std::int32_t n = std::min(dir.remaining_content, b.Len());
      out.Write(b.BytesTo(n));
      b.Advance(n);
      dir.remaining_content -= n;
    } else {
      const std::int32_t n = std::min(std::max(dir.remaining_padding, 0), b.Len());
      b.Advance(n);
      dir.remaining_padding -= n;
    }
    if (dir.remaining_command <= 0 && dir.remaining_content <= 0 && dir.remaining_padding <= 0) {
      if (dir.current_command == kCommandPaddingContinue) {
        dir.remaining_command = 5;
      } else {
        dir.remaining_command = -1;
        dir.remaining_content = -1;
        dir.remaining_padding = -1;
        // What follows the last frame is plain data of this direction.
        if (b.Len() > 0) {
          out.Write(b.Bytes());
          b.Advance(b.Len());
        }
        break;
      }
    }
  }
  b.Release();
  return out;
}

void QiroFilterTls(const buf::MultiBuffer& mb, TrafficState& state, const Context& ctx) {
  std::lock_guard lk(state.detector_mu);
  for (const buf::Buffer& b : mb) {
    if (state.number_of_packet_to_filter.load() <= 0) return;
    if (b.is_none()) continue;
    state.number_of_packet_to_filter.fetch_sub(1);
    const std::span<const std::uint8_t> data = b.Bytes();
    const auto len = static_cast<std::int32_t>(data.size());
    if (len >= 6) {
      if (data[0] == kTlsHandshake && data[1] == 3 && data[2] == 3 && data[5] == kServerHello) {
        const std::int32_t remaining = ((static_cast<std::int32_t>(data[3]) << 8) | data[4]) + 5;
        state.remaining_server_hello.store(remaining);
        state.is_tls12_or_above.store(true);
        state.is_tls.store(true);
        bool have_cipher = false;
        if (len >= kMinServerHelloForCipher && remaining >= kMinServerHelloForCipher) {
          const std::size_t at = kSessionIdLengthOffset + 1 + data[kSessionIdLengthOffset];
          // The session-id length comes from the peer: a long one may point
          // past what this buffer holds.
          if (at + 1 < data.size()) {
            state.cipher.store(static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]));
            have_cipher = true;
          }
        }
        if (!have_cipher) {
          errors::LogDebug(ctx, "QiroFilterTls short server hello, tls 1.2 or older? ", len, " ", remaining);
        }
      } else if (data[0] == kTlsHandshake && data[1] == 3 && data[5] == kClientHello) {
        state.is_tls.store(true);
        errors::LogDebug(ctx, "QiroFilterTls found tls client hello! ", len);
      }
    }
    if (state.remaining_server_hello.load() > 0) {
      if (InspectServerHello(data, state, ctx)) return;
    }
    if (state.number_of_packet_to_filter.load() <= 0) {
      errors::LogDebug(ctx, "QiroFilterTls stop filtering", len);
      return;
    }
  }
}

bool IsCompleteRecord(const buf::MultiBuffer& mb) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(mb.Len()));
  mb.Copy(data);
  std::size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < 5) return false;
    if (data[i] != kTlsApplicationData || data[i + 1] != 3 || data[i + 2] != 3) return false;
    const std::size_t n = (static_cast<std::size_t>(data[i + 3]) << 8) | data[i + 4];
    if (n == 0) return false;
    i += 5;
    if (data.size() - i < n) return false;
    i += n;
  }
  return true;
}

buf::MultiBuffer ReshapeMultiBuffer(const Context& ctx, buf::MultiBuffer mb) {
  const bool oversized =
      std::any_of(mb.begin(), mb.end(), [](const buf::Buffer& b) { return b.Len() > kReshapeThreshold; });
  if (!oversized) return mb;
  buf::MultiBuffer out;
  out.reserve(mb.size() + 1);
  for (buf::Buffer& b : mb) {
    // A standard buffer needs one cut, and its tail (at most 8171 bytes,
    // never the first frame) fits. A larger buffer (not produced by the
    // readers, but possible) is cut until every piece fits a frame.
    std::int32_t limit = kReshapeThreshold;
    while (b.Len() > limit) {
      const std::int32_t cut = ReshapeCut(b.Bytes());
      buf::Buffer head = buf::Buffer::NewWithSize(cut);
      head.Write(b.BytesTo(cut));
      b.Advance(cut);
      out.push_back(std::move(head));
      limit = kMaxFramePayload;
    }
    out.push_back(std::move(b));
  }
  if (errors::LogEnabled(Severity::Debug)) {
    std::string lengths;
    for (const buf::Buffer& b : out) lengths += fmt::format(" {}", b.Len());
    errors::LogDebug(ctx, "ReshapeMultiBuffer", lengths);
  }
  return out;
}

}  // namespace ze::proxy
