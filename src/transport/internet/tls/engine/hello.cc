/*
 * Builds a TLS ClientHello handshake message from a template, for example a Chrome-shaped one.
 * NewHelloState draws the values that stay fixed for one connection: the random, the session ID,
 * five GREASE values, the extension order and a fake outer ECH body. BuildClientHello then lays
 * out the message from the template, the HelloInput and that state, so a hello rebuilt for a retry
 * keeps the same random, GREASE values and order. WriteBody writes each extension's body and
 * records in BuiltHello the groups, cipher suites and signature algorithms actually offered.
 * Padding is sized last, from the final length.
 */
#include "transport/internet/tls/engine/hello.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/crypto/random.h"
#include "transport/internet/tls/engine/wire.h"

namespace ze::internet::tls::engine {

namespace {

// Indexes into HelloState::grease: one value each for the cipher list, the groups and key share,
// the two GREASE extensions and the version list.
enum GreaseSlot { kCipherSlot, kGroupSlot, kExt1Slot, kExt2Slot, kVersionSlot };

std::uint16_t GreaseValue(std::uint8_t index) {
  std::uint16_t nibble = index & 0x0f;
  // The low nibble of a random byte is repeated in both bytes. The index 0x13 gives nibble 3, so
  // 0x0a0a | 0x3000 | 0x30 = 0x3a3a.
  return static_cast<std::uint16_t>(0x0a0a | (nibble << 12) | (nibble << 4));
}

std::uint16_t Resolve(std::uint16_t v, const HelloState& st, GreaseSlot slot) {
  // Template entries equal to kGrease are replaced by this connection's value for the slot; all
  // other values pass through.
  return v == kGrease ? st.grease[slot] : v;
}

bool IsIPAddress(const std::string& name) {
  unsigned char buf[16];
  // The server_name extension is left out for IPv4 or IPv6 literals, matching what the connection
  // reports as ServerName.
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

HelloTemplate MakeChrome() {
  // Entries equal to kGrease are placeholders resolved per hello. The ALPS entry names its code in
  // the spec, which WriteBody prefers over the default.
  HelloTemplate t;
  t.name = "chrome";
  t.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  t.groups = {kGrease, group::kX25519MlKem768, group::kX25519, group::kP256, group::kP384};
  t.key_shares = {kGrease, group::kX25519MlKem768, group::kX25519};
  t.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  t.versions = {kGrease, 0x0304, 0x0303};
  t.cert_compression = {2};  // brotli
  t.alps_protocols = {"h2"};
  t.extensions = {
      {ExtKind::kGrease},
      {ExtKind::kServerName},
      {ExtKind::kExtendedMasterSecret},
      {ExtKind::kRenegotiationInfo},
      {ExtKind::kSupportedGroups},
      {ExtKind::kEcPointFormats},
      {ExtKind::kSessionTicket},
      {ExtKind::kAlpn},
      {ExtKind::kStatusRequest},
      {ExtKind::kSignatureAlgorithms},
      {ExtKind::kSct},
      {ExtKind::kKeyShare},
      {ExtKind::kPskModes},
      {ExtKind::kSupportedVersions},
      {ExtKind::kCompressCertificate},
      {ExtKind::kApplicationSettings, ext::kApplicationSettings},
      {ExtKind::kEchGrease},
      {ExtKind::kGrease},
      {ExtKind::kPadding},
  };
  // Shuffle permutes all entries except GREASE and padding. pad_to_512 turns on the padding
  // extension's sizing.
  t.shuffle = true;
  t.pad_to_512 = true;
  return t;
}

// One extension's body; false when it is left out of this hello.
bool WriteBody(const ExtensionSpec& spec, const HelloInput& in, const HelloState& st, BuiltHello& built,
               int& grease_seen, std::uint16_t& code, std::string& body) {
  const HelloTemplate& t = *in.tmpl;
  Writer w(body);
  switch (spec.kind) {
    case ExtKind::kGrease:
      // The first GREASE extension uses slot one and an empty body; the second uses slot two and a
      // single zero byte.
      code = st.grease[grease_seen == 0 ? kExt1Slot : kExt2Slot];
      if (grease_seen++ > 0) w.U8(0);
      return true;
    case ExtKind::kServerName: {
      // Without a name, or for an IP literal, the extension is left out entirely.
      if (in.server_name.empty() || IsIPAddress(in.server_name)) return false;
      code = ext::kServerName;
      auto list = w.Open(2);
      w.U8(0);
      auto name = w.Open(2);
      w.Bytes(in.server_name);
      w.Close(name, 2);
      w.Close(list, 2);
      return true;
    }
    case ExtKind::kExtendedMasterSecret:
      code = ext::kExtendedMasterSecret;
      return true;
    case ExtKind::kRenegotiationInfo:
      code = ext::kRenegotiationInfo;
      w.U8(0);
      return true;
    case ExtKind::kSupportedGroups: {
      code = ext::kSupportedGroups;
      auto list = w.Open(2);
      std::vector<std::uint16_t> groups = t.groups;
      // Groups from the settings replace the template's list. A leading GREASE entry of the
      // template is kept in front of them.
      if (!in.groups.empty()) {
        groups.clear();
        if (!t.groups.empty() && t.groups.front() == kGrease) groups.push_back(kGrease);
        groups.insert(groups.end(), in.groups.begin(), in.groups.end());
      }
      for (auto g : groups) {
        w.U16(Resolve(g, st, kGroupSlot));
        // built.groups gets only real groups, in offered order, with no GREASE value.
        if (g != kGrease) built.groups.push_back(g);
      }
      w.Close(list, 2);
      return true;
    }
    case ExtKind::kEcPointFormats:
      code = ext::kEcPointFormats;
      w.U8(1);
      w.U8(0);
      return true;
    case ExtKind::kSessionTicket:
      code = ext::kSessionTicket;
      return true;
    case ExtKind::kAlpn: {
      if (in.alpn.empty()) return false;
      code = ext::kAlpn;
      auto list = w.Open(2);
      for (const auto& p : in.alpn) {
        // Empty names and names over 255 bytes are dropped silently. If all are dropped, the
        // extension still goes out with an empty list.
        if (p.empty() || p.size() > 255) continue;
        w.U8(static_cast<std::uint8_t>(p.size()));
        w.Bytes(p);
      }
      w.Close(list, 2);
      return true;
    }
    case ExtKind::kStatusRequest:
      code = ext::kStatusRequest;
      w.U8(1);   // OCSP
      w.U16(0);  // no responder IDs
      w.U16(0);  // no request extensions
      return true;
    case ExtKind::kSignatureAlgorithms: {
      code = ext::kSignatureAlgorithms;
      auto list = w.Open(2);
      for (auto a : t.signature_algorithms) w.U16(a);
      w.Close(list, 2);
      built.signature_algorithms = t.signature_algorithms;
      return true;
    }
    case ExtKind::kSct:
      code = ext::kSct;
      return true;
    case ExtKind::kKeyShare: {
      code = ext::kKeyShare;
      auto list = w.Open(2);
      // A one-byte GREASE key share goes first, but only in the first hello: the retry hello
      // carries no GREASE share.
      if (!in.retry && !t.key_shares.empty() && t.key_shares.front() == kGrease) {
        w.U16(st.grease[kGroupSlot]);
        w.U16(1);
        w.U8(0);
      }
      for (const auto& s : in.shares) {
        w.U16(s.group);
        auto k = w.Open(2);
        w.Bytes(s.share);
        w.Close(k, 2);
      }
      w.Close(list, 2);
      return true;
    }
    case ExtKind::kPskModes:
      code = ext::kPskModes;
      w.U8(1);
      w.U8(1);  // psk_dhe_ke
      return true;
    case ExtKind::kSupportedVersions: {
      code = ext::kSupportedVersions;
      auto list = w.Open(1);
      // The versions list has a one-byte length prefix, unlike the two-byte lists elsewhere.
      for (auto v : t.versions) w.U16(Resolve(v, st, kVersionSlot));
      w.Close(list, 1);
      return true;
    }
    case ExtKind::kCompressCertificate: {
      if (t.cert_compression.empty()) return false;
      code = ext::kCompressCertificate;
      auto list = w.Open(1);
      for (auto a : t.cert_compression) w.U16(a);
      w.Close(list, 1);
      return true;
    }
    case ExtKind::kApplicationSettings: {
      std::vector<std::string> offered;
      // ALPS is offered only for template protocols that are also in this hello's ALPN list; with
      // none in common it is left out.
      for (const auto& p : t.alps_protocols) {
        if (std::find(in.alpn.begin(), in.alpn.end(), p) != in.alpn.end()) offered.push_back(p);
      }
      if (offered.empty()) return false;
      // A code set in the spec overrides the default extension code.
      code = spec.code != 0 ? spec.code : ext::kApplicationSettings;
      auto list = w.Open(2);
      for (const auto& p : offered) {
        w.U8(static_cast<std::uint8_t>(p.size()));
        w.Bytes(p);
      }
      w.Close(list, 2);
      return true;
    }
    case ExtKind::kEchGrease:
      code = ext::kEchOuter;
      // The body comes from the hello state, so a retry hello repeats it byte for byte.
      w.Bytes(st.ech_grease);
      return true;
    case ExtKind::kRecordSizeLimit:
      if (t.record_size_limit == 0) return false;
      code = ext::kRecordSizeLimit;
      w.U16(t.record_size_limit);
      return true;
    case ExtKind::kDelegatedCredentials: {
      if (t.delegated_credentials.empty()) return false;
      code = ext::kDelegatedCredentials;
      auto list = w.Open(2);
      for (auto a : t.delegated_credentials) w.U16(a);
      w.Close(list, 2);
      return true;
    }
    case ExtKind::kPadding:
      // Returning false here only skips the slot. BuildClientHello notes the padding spec and
      // appends the extension after everything else.
      return false;  // laid out last, once the length is known
    case ExtKind::kRaw:
      // Raw specs are written verbatim with their own code.
      code = spec.code;
      w.Bytes(spec.data);
      return true;
  }
  return false;
}

}  // namespace

const HelloTemplate& ChromeTemplate() {
  // Built once on first use and shared by every caller.
  static const HelloTemplate t = MakeChrome();
  return t;
}

const HelloTemplate* FindTemplate(std::string_view lower_name) {
  // Matches only the exact lowercase names. Any other name yields nullptr.
  if (lower_name == "chrome" || lower_name == "hellochrome_131") return &ChromeTemplate();
  return nullptr;
}

HelloState NewHelloState(const HelloTemplate& tmpl) {
  HelloState st;
  crypto::RandomBytes(st.random);
  crypto::RandomBytes(st.session_id);
  std::uint8_t g[5];
  crypto::RandomBytes(g);
  for (int i = 0; i < 5; ++i) st.grease[i] = GreaseValue(g[i]);
  // Keeps the two GREASE extension codes distinct. A repeat of 0x3a3a becomes 0x3a3a ^ 0x1010 =
  // 0x2a2a, still of the same two-nibble form.
  if (st.grease[kExt2Slot] == st.grease[kExt1Slot]) st.grease[kExt2Slot] ^= 0x1010;
  // Extensions keep the template's order unless it shuffles; GREASE and
  // padding stay where they are.
  st.order.resize(tmpl.extensions.size());
  for (std::size_t i = 0; i < st.order.size(); ++i) st.order[i] = i;
  // A Fisher–Yates pass over the indices of the movable extensions only.
  if (tmpl.shuffle) {
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < tmpl.extensions.size(); ++i) {
      auto k = tmpl.extensions[i].kind;
      if (k != ExtKind::kGrease && k != ExtKind::kPadding) movable.push_back(i);
    }
    std::vector<std::size_t> shuffled = movable;
    for (std::size_t i = shuffled.size(); i > 1; --i) {
      auto j = static_cast<std::size_t>(crypto::RandBetween(0, static_cast<std::int64_t>(i)));
      std::swap(shuffled[i - 1], shuffled[j]);
    }
    // Each movable position gets a shuffled movable index, so GREASE and padding stay at their
    // template positions.
    for (std::size_t i = 0; i < movable.size(); ++i) st.order[movable[i]] = shuffled[i];
  }
  // A fake outer ECH extension: HPKE suite X25519/HKDF-SHA256 with
  // AES-128-GCM, a random config ID, a random encapsulated key and a
  // payload the size a real inner hello would have.
  std::string ech;
  Writer w(ech);
  // Layout: the outer type byte, two suite identifiers, the one-byte random config ID, the 32-byte
  // encapsulated key and the payload, each of the last two with a two-byte length.
  w.U8(0);  // outer
  w.U16(1);
  w.U16(1);
  std::uint8_t config_id[1];
  crypto::RandomBytes(config_id);
  w.U8(config_id[0]);
  std::vector<std::uint8_t> enc(32);
  crypto::RandomBytes(enc);
  auto e = w.Open(2);
  w.Bytes(enc);
  w.Close(e, 2);
  // The payload is 144 bytes plus a random multiple of 32, filled with random bytes.
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(144 + 32 * crypto::RandBetween(0, 4)));
  crypto::RandomBytes(payload);
  auto p = w.Open(2);
  w.Bytes(payload);
  w.Close(p, 2);
  st.ech_grease.assign(ech.begin(), ech.end());
  return st;
}

BuiltHello BuildClientHello(const HelloInput& in, const HelloState& st) {
  // Lays out the message in template order with this connection's state. The cookie from a retry
  // request comes after the template's extensions; padding comes last.
  BuiltHello built;
  const HelloTemplate& t = *in.tmpl;
  std::string& m = built.message;
  Writer w(m);
  w.U8(1);  // client_hello
  auto body = w.Open(3);
  w.U16(0x0303);
  w.Bytes(st.random);
  w.U8(32);
  // Offset of the 32 session ID bytes, so a hook can rewrite them in place later.
  built.session_id_offset = m.size();
  w.Bytes(st.session_id);
  auto suites = w.Open(2);
  for (auto s : t.cipher_suites) {
    w.U16(Resolve(s, st, kCipherSlot));
    // built.cipher_suites lists the real suites offered, with no GREASE value.
    if (s != kGrease) built.cipher_suites.push_back(s);
  }
  w.Close(suites, 2);
  w.U8(1);
  w.U8(0);  // null compression
  auto exts = w.Open(2);
  int grease_seen = 0;
  bool pad = false;
  for (std::size_t i = 0; i < st.order.size(); ++i) {
    const ExtensionSpec& spec = t.extensions[st.order[i]];
    if (spec.kind == ExtKind::kPadding) {
      pad = true;
      continue;
    }
    std::uint16_t code = 0;
    std::string data;
    if (!WriteBody(spec, in, st, built, grease_seen, code, data)) continue;
    w.U16(code);
    auto e = w.Open(2);
    w.Bytes(data);
    w.Close(e, 2);
  }
  // The cookie from a HelloRetryRequest is echoed as its own extension after all template
  // extensions.
  if (!in.cookie.empty()) {
    w.U16(ext::kCookie);
    auto e = w.Open(2);
    auto c = w.Open(2);
    w.Bytes(in.cookie);
    w.Close(c, 2);
    w.Close(e, 2);
  }
  if (pad && t.pad_to_512) {
    std::size_t len = m.size();
    // Padding applies only when the message so far, header included, is between 256 and 511 bytes.
    // From 448 bytes, n = 64; 4 go to the extension header and 60 zero bytes bring the message to
    // 512.
    if (len > 0xff && len < 0x200) {
      std::size_t n = 0x200 - len;
      // When fewer than 5 bytes are missing, a single zero byte is written anyway, so the message
      // ends a few bytes past 512.
      n = n >= 4 + 1 ? n - 4 : 1;
      w.U16(ext::kPadding);
      w.U16(static_cast<std::uint16_t>(n));
      m.append(n, '\0');
    }
  }
  // Closing fills in the extensions length and the 3-byte handshake body length, now that all
  // bytes are written.
  w.Close(exts, 2);
  w.Close(body, 3);
  return built;
}

}  // namespace ze::internet::tls::engine
