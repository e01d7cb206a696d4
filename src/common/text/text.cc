/*
 * Provides ASCII-only case mapping and trimming, plus two byte-level routines for outside text:
 * UTF-8 repair and URL-safe Base64 decoding. Lower and Upper change only A–Z and a–z, so every
 * other byte, UTF-8 sequences included, passes through unchanged.
 */
#include "common/text/text.h"

#include <cstdint>

namespace ze::text {
namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      min = 0x10000;
    }
    bool ok = n > 0;
    // Keeps the payload bits of the lead byte: 5 for a two-byte form, 4 for three, 3 for four.
    std::uint32_t cp = n > 0 ? (c & (0x3F >> n)) : 0;
    for (std::size_t k = 1; ok && k <= n; ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    // On any fault only the lead byte is replaced, and the scan resumes at the next byte. C0 80
    // gives cp 0, below 0x80; the stray 80 then has n 0, so the output is two U+FFFD.
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // A valid sequence is copied byte for byte, not re-encoded.
    out.append(s.substr(i, n + 1));
    i += n + 1;
  }
  return out;
}

namespace {
int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

// Each character adds six bits to acc, and a byte leaves whenever eight are waiting. "QR" gives 16
// and 17, so acc is 1041, the byte 65 is emitted, and 4 bits holding 1 remain.
Base64Result DecodeBase64URL(std::string_view s, bool strict) {
  Base64Result r;
  r.bytes.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = Base64URLValue(c);
    if (v < 0) return r;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      r.bytes.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // One leftover character holds six bits, too few for a byte: five characters decode three bytes
  // and then fail here.
  if (s.size() % 4 == 1) return r;
  // With "QR" the leftover 1 fails strict mode; "QQ" leaves 0 and passes.
  if (strict && (acc & ((1u << bits) - 1)) != 0) return r;
  r.ok = true;
  return r;
}

}  // namespace ze::text
