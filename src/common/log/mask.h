// Hiding client addresses in log lines.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/log/log.h"

namespace ze::log {

// How many leading bits of an address stay readable.
struct MaskWidths {
  int ipv4 = 32;
  int ipv6 = 128;
  bool operator==(const MaskWidths&) const = default;
};

// "full", "half", "quarter", or "A" / "A+B" (each part optionally starting
// with "/"): IPv4 width A and IPv6 width B, a missing part being 0.
Result<MaskWidths> ParseMask(std::string_view param);

// Rewrites every IPv4 and then every IPv6 address in `text`.
std::string MaskAddresses(std::string_view text, MaskWidths widths);

// A message whose text is the masked text of `inner`; masking happens when
// the writer asks for the text, like forming it does.
MessagePtr NewMaskedMessage(MessagePtr inner, MaskWidths widths);

}  // namespace ze::log
