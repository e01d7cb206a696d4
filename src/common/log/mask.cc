/*
 * Turns a mask setting into IPv4 and IPv6 widths and rewrites the addresses that regular
 * expressions find in log text. An IPv4 match keeps width/8 leading parts and stars the rest. An
 * IPv6 match has every bit past the width cleared and gets "/width" appended. A masked message
 * wraps another message and masks its text only when String is called.
 */
#include "common/log/mask.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <boost/asio/ip/address_v6.hpp>
#include <re2/re2.h>

namespace ze::log {
namespace {

Result<int> ParseWidth(std::string_view s) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars accepts a leading '-', so negative widths get through and are refused by the range
  // checks in ParseMask.
  if (ec == std::errc::result_out_of_range) {
    return Fail(Error::Plain("parsing \"" + std::string(s) + "\": value out of range"));
  }
  // Trailing characters make the whole part invalid: "24x" fails.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Fail(Error::Plain("parsing \"" + std::string(s) + "\": invalid syntax"));
  }
  return n;
}

std::string_view TrimSlash(std::string_view s) {
  if (s.starts_with('/')) s.remove_prefix(1);
  return s;
}

const RE2& IPv4Pattern() {
  static const RE2 re(R"((\d{1,3}\.){3}\d{1,3})");
  return re;
}

const RE2& IPv6Pattern() {
  // The pattern is loose. Matches that do not parse as IPv6 are put back unchanged by MaskIPv6.
  static const RE2 re(R"((?:[\da-fA-F]{0,4}:[\da-fA-F]{0,4}){2,7})");
  return re;
}

// Replaces each match of `re` in `text` with what `fn` makes of it.
template <class Fn>
std::string ReplaceAll(std::string_view text, const RE2& re, Fn fn) {
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    // The match points into text, so pointer subtraction gives its offset.
    std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (match.empty()) {
      // Neither pattern matches empty text; stepping on keeps this finite
      // regardless.
      if (start < text.size()) out += text[start];
      pos = start + 1;
      continue;
    }
    out += fn(std::string_view(match.data(), match.size()));
    // Scanning resumes after the match, so replaced text is never scanned again.
    pos = start + match.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string MaskIPv4(std::string_view addr, int width) {
  if (width == 0) return "[Masked IPv4]";
  std::size_t keep = static_cast<std::size_t>(width / 8);
  std::string out;
  std::size_t part = 0;
  std::size_t begin = 0;
  while (true) {
    std::size_t dot = addr.find('.', begin);
    // When there is no further dot, the piece runs to the end of the address.
    std::string_view piece = addr.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
    if (part > 0) out += '.';
    if (part < keep) {
      out.append(piece);
    } else {
      out += '*';
    }
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
    ++part;
  }
  return out;
}

std::string MaskIPv6(std::string_view addr, int width) {
  if (width == 0) return "Masked IPv6";
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address_v6(std::string(addr), ec);
  if (ec) return std::string(addr);
  auto bytes = ip.to_bytes();
  // Bits count from the most significant bit of byte 0. Width 36 clears bit 36 and onwards, which
  // starts with byte 4 under mask ~0x08.
  for (int bit = width; bit < 128; ++bit) {
    bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  }
  // The address is written in boost's compressed form: "2001:db8:1::5" at width 32 becomes
  // "2001:db8::/32".
  return boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(width);
}

class MaskedMessage final : public Message {
 public:
  MaskedMessage(MessagePtr inner, MaskWidths widths) : inner_(std::move(inner)), widths_(widths) {}
  // Masking happens when String is called, which the writer does on its task, so the logging
  // caller never pays for it.
  std::string String() const override { return MaskAddresses(inner_->String(), widths_); }

 private:
  MessagePtr inner_;
  MaskWidths widths_;
};

}  // namespace

Result<MaskWidths> ParseMask(std::string_view param) {
  if (param == "full") return MaskWidths{0, 0};
  if (param == "half") return MaskWidths{16, 32};
  if (param == "quarter") return MaskWidths{8, 16};

  MaskWidths w{0, 0};
  std::string_view v4 = param;
  std::string_view v6;
  bool has_v6 = false;
  // Only the first '+' splits. Any later '+' stays in the IPv6 part and fails to parse there.
  if (auto plus = param.find('+'); plus != std::string_view::npos) {
    v4 = param.substr(0, plus);
    v6 = param.substr(plus + 1);
    has_v6 = true;
  }
  auto a = ParseWidth(TrimSlash(v4));
  if (!a) return Fail(std::move(a.error()));
  w.ipv4 = *a;
  if (has_v6) {
    auto b = ParseWidth(TrimSlash(v6));
    if (!b) return Fail(std::move(b.error()));
    w.ipv6 = *b;
  }
  // Example: "20" fails this check, while "24" passes and keeps three parts.
  if (w.ipv4 < 0 || w.ipv4 > 32 || w.ipv4 % 8 != 0) {
    return Fail(Error::Plain("Log Mask: ipv4 mask must be divisible by 8 and between 0-32"));
  }
  // Wider than an address would make the bit masking run off its bytes.
  if (w.ipv6 < 0 || w.ipv6 > 128) {
    return Fail(Error::Plain("Log Mask: ipv6 mask must be between 0-128"));
  }
  return w;
}

std::string MaskAddresses(std::string_view text, MaskWidths widths) {
  std::string out(text);
  // A width of 32 (or 128) hides nothing, so that pass is skipped. IPv4 addresses are masked
  // before IPv6 addresses.
  if (widths.ipv4 != 32) {
    out = ReplaceAll(out, IPv4Pattern(), [&](std::string_view m) { return MaskIPv4(m, widths.ipv4); });
  }
  if (widths.ipv6 != 128) {
    out = ReplaceAll(out, IPv6Pattern(), [&](std::string_view m) { return MaskIPv6(m, widths.ipv6); });
  }
  return out;
}

MessagePtr NewMaskedMessage(MessagePtr inner, MaskWidths widths) {
  return std::make_unique<MaskedMessage>(std::move(inner), widths);
}

}  // namespace ze::log
