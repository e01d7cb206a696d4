#include "common/protocol/bittorrent/sniff.h"

#include <algorithm>
#include <string_view>

namespace ze::protocol::bittorrent {
namespace {

constexpr std::string_view kProtocolName = "BitTorrent protocol";

Error NotBittorrent() { return errors::New("not bittorrent header"); }

// Our choice of timestamp test. The field holds the low 32 bits of the
// sender's microsecond clock, and common uTP implementations read a
// monotonic clock that counts from their own start or from boot, not from
// 1970: the value says nothing about our clock, and a window around our
// time would refuse real peers. So the test only refuses zero, which a
// live clock practically never shows and zero-filled datagrams always do.
bool PlausibleTimestamp(std::uint32_t micros) { return micros != 0; }

}  // namespace

Result<std::shared_ptr<SniffHeader>> SniffBittorrent(std::span<const std::uint8_t> b) {
  if (b.size() < 20) return Fail(NoClue());
  if (b[0] != kProtocolName.size() ||
      !std::equal(kProtocolName.begin(), kProtocolName.end(), b.begin() + 1,
                  [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; })) {
    return Fail(NotBittorrent());
  }
  return std::make_shared<SniffHeader>();
}

Result<std::shared_ptr<SniffHeader>> SniffUTP(std::span<const std::uint8_t> b) {
  if (b.size() < 20) return Fail(NoClue());
  std::uint8_t version = b[0] & 0x0f;
  std::uint8_t type = b[0] >> 4;
  if (version != 1 || type > 4) return Fail(NotBittorrent());

  std::size_t pos = 1;
  std::uint8_t extension = b[pos++];
  if (extension > 1) return Fail(NotBittorrent());
  while (extension != 0) {
    // The next extension's type and this extension's length.
    if (b.size() - pos < 2) return Fail(NoClue());
    extension = b[pos];
    std::size_t len = b[pos + 1];
    pos += 2;
    if (extension > 1) return Fail(NotBittorrent());
    if (b.size() - pos < len) return Fail(NoClue());
    pos += len;
  }

  // Connection ID, then the timestamp.
  if (b.size() - pos < 2 + 4) return Fail(NoClue());
  pos += 2;
  std::uint32_t timestamp = static_cast<std::uint32_t>(b[pos]) << 24 | static_cast<std::uint32_t>(b[pos + 1]) << 16 |
                            static_cast<std::uint32_t>(b[pos + 2]) << 8 | b[pos + 3];
  if (!PlausibleTimestamp(timestamp)) return Fail(NotBittorrent());
  return std::make_shared<SniffHeader>();
}

}  // namespace ze::protocol::bittorrent
