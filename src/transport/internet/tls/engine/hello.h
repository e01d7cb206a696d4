// ClientHello templates and the builder that lays one out. A template is
// data: an ordered list of extension specs, the lists those extensions
// carry, GREASE slots and the padding rule; the builder fills in what
// changes per connection (random, session ID, GREASE values, key shares,
// server name, ALPN) so that each browser family is a table, not code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace ze::internet::tls::engine {

// Stands for this hello's GREASE value of the list it appears in
// (RFC 8701): cipher suites, groups, versions, key shares, extensions.
inline constexpr std::uint16_t kGrease = 0x0a0a;

namespace group {
inline constexpr std::uint16_t kP256 = 23, kP384 = 24, kP521 = 25, kX25519 = 29;
inline constexpr std::uint16_t kSecP256r1MlKem768 = 4587, kX25519MlKem768 = 4588, kSecP384r1MlKem1024 = 4589;
}  // namespace group

namespace ext {
inline constexpr std::uint16_t kServerName = 0, kStatusRequest = 5, kSupportedGroups = 10, kEcPointFormats = 11,
                               kSignatureAlgorithms = 13, kAlpn = 16, kSct = 18, kPadding = 21,
                               kExtendedMasterSecret = 23, kCompressCertificate = 27, kRecordSizeLimit = 28,
                               kDelegatedCredentials = 34, kSessionTicket = 35, kPreSharedKey = 41,
                               kEarlyData = 42, kSupportedVersions = 43, kCookie = 44, kPskModes = 45,
                               kKeyShare = 51, kApplicationSettingsOld = 17513, kApplicationSettings = 17613,
                               kEchOuter = 0xfe0d, kRenegotiationInfo = 0xff01;
}  // namespace ext

enum class ExtKind : std::uint8_t {
  kGrease,  // empty the first time in a hello, one zero byte the second
  kServerName,
  kExtendedMasterSecret,
  kRenegotiationInfo,
  kSupportedGroups,
  kEcPointFormats,
  kSessionTicket,
  kAlpn,
  kStatusRequest,
  kSignatureAlgorithms,
  kSct,
  kKeyShare,
  kPskModes,
  kSupportedVersions,
  kCompressCertificate,
  kApplicationSettings,  // `code` says which code point
  kEchGrease,            // an outer ECH extension with random contents
  kRecordSizeLimit,
  kDelegatedCredentials,
  kPadding,  // fills the hello up to the template's rule; must come last
  kRaw,      // `code` and `data` as given
};

struct ExtensionSpec {
  ExtKind kind;
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data{};
};

struct HelloTemplate {
  std::string_view name;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> groups;
  // The groups that carry a key share, in order (kGrease: a one-byte share).
  std::vector<std::uint16_t> key_shares;
  std::vector<std::uint16_t> signature_algorithms;
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cert_compression;
  std::vector<std::uint16_t> delegated_credentials;
  std::uint16_t record_size_limit = 0;
  // The protocols application settings are offered for (of the ALPN list).
  std::vector<std::string> alps_protocols;
  std::vector<ExtensionSpec> extensions;
  // Chrome's order: every extension but GREASE and padding shuffled per
  // connection.
  bool shuffle = false;
  // Pads a hello whose length falls in (255, 512) up to 512 bytes, the
  // workaround browsers carry for servers that hang on such lengths.
  bool pad_to_512 = false;
};

// The Chrome-like template (the current stable line's hello).
const HelloTemplate& ChromeTemplate();
// The template of a fingerprint name, or nullptr when this engine has none
// for it yet.
const HelloTemplate* FindTemplate(std::string_view lower_name);

struct KeyShareEntry {
  std::uint16_t group;
  std::vector<std::uint8_t> share;
};

// What stays fixed for one connection across a HelloRetryRequest.
struct HelloState {
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> session_id{};
  // Per list: cipher, group, extension 1, extension 2, version.
  std::array<std::uint16_t, 5> grease{};
  // The extension order chosen for this connection (indices into the template's extension list).
  std::vector<std::size_t> order;
  std::vector<std::uint8_t> ech_grease;  // the fake outer ECH payload, drawn once
};

struct HelloInput {
  const HelloTemplate* tmpl = nullptr;
  std::string server_name;  // empty or an IP address: no server_name
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> groups;  // replaces the template's when not empty
  std::vector<KeyShareEntry> shares;
  std::vector<std::uint8_t> cookie;  // from a HelloRetryRequest
  bool retry = false;                // the second hello: no GREASE key share
};

// Draws the random parts of a new connection's hello.
HelloState NewHelloState(const HelloTemplate& tmpl);

struct BuiltHello {
  std::string message;  // the handshake message, header included
  std::size_t session_id_offset = 0;
  std::vector<std::uint16_t> cipher_suites;  // as offered, GREASE resolved
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> signature_algorithms;
};

BuiltHello BuildClientHello(const HelloInput& in, const HelloState& state);

}  // namespace ze::internet::tls::engine
