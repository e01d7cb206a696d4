// SHA-3 and SHAKE on our own Keccak, against NIST's short examples and
// values Python's hashlib printed for the message bytes i % 251, with
// messages around each rate and both sides of the sponge taken in uneven
// pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/hash.h"
#include "common/crypto/shake.h"

namespace ze {
namespace {

using crypto::AsBytes;

// Lowercase hex, high nibble first, two characters per byte, in the form the expected strings are
// written.
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Message bytes run 0, 1, ..., 250 and then start again at 0, so any message is rebuilt from its
// length alone.
std::vector<std::uint8_t> Message(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i % 251);
  return m;
}

// Feeds `data` in pieces of 1, 2, 3, ... bytes.
template <class Sponge>
void AbsorbUnevenly(Sponge& s, std::span<const std::uint8_t> data) {
  // Each piece is one byte longer than the last, and the final piece is cut to what remains. For
  // 10 bytes the pieces are 1, 2, 3 and 4.
  for (std::size_t at = 0, piece = 1; at < data.size(); at += piece, ++piece) {
    s.Absorb(data.subspan(at, std::min(piece, data.size() - at)));
  }
}

template <class Shake>
std::vector<std::uint8_t> SqueezeUnevenly(Shake& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The first read is empty, since piece starts at 0. After that the sizes follow piece * 3 % 97 +
  // 1: 1, 4, 13, 40, 24, 73, and so on, all below 98. Some reads therefore stop inside a block
  // while others run across a block's end.
  for (std::size_t at = 0, piece = 0; at < n; at += piece, piece = piece * 3 % 97 + 1) {
    s.Read(std::span(out).subspan(at, std::min(piece, n - at)));
  }
  return out;
}

TEST(Keccak, NistExamples) {
  EXPECT_EQ(Hex(crypto::Sha3_256::Hash(AsBytes("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(Hex(crypto::Sha3_512::Hash(AsBytes("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  std::array<std::uint8_t, 64> out;
  // An empty span absorbs nothing, so this reads the SHAKE256 stream of the empty message, as the
  // default-constructed Shake128 below does for SHAKE128.
  crypto::Shake256 s256(std::span<const std::uint8_t>{});
  s256.Read(out);
  EXPECT_EQ(Hex(out),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
  crypto::Shake128 s128;  // nothing absorbed: the stream of the empty string
  s128.Read(std::span(out).first(32));
  EXPECT_EQ(Hex(std::span(out).first(32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

TEST(Keccak, MatchesHashlibAroundEachRate) {
  // SHA3-256 and SHA3-512 digests, and SHA-256 of 500 bytes of each SHAKE,
  // all cut to 16 bytes. The lengths straddle the rates 72, 136 and 168.
  struct Case {
    std::size_t len;
    const char* sha3_256;
    const char* sha3_512;
    const char* shake128;
    const char* shake256;
  } const cases[] = {
      {0, "a7ffc6f8bf1ed76651c14756a061d662", "a69f73cca23a9ac5c8b567dc185a756e", "1f7f891288abb8a727fcc8f297c48cdf",
       "f3cbc49da87a6d718d7972d34c96996c"},
      {3, "1186d49a4ad620618f760f29da2c593b", "123119ad1d6e168e0f20a3af1fb2e29c", "6c1a75d574a667b5efc1eece5ac24f77",
       "133c636c8f292d082a22b21d3c2bc43c"},
      {71, "881ad9ffbd7f090efa51cbdfe93da23a", "3ccc850d53a1287af7b4560b2ef0d43e", "d93061f9b3c18a0737c441c20a32b8ea",
       "9f05bb03c2c86cd31ab147ee7d5d0e5c"},
      {72, "fe58866b2893c6c40ee832ce40fb6eb4", "5d63f2bbe971a983ac6847480106e4e1", "5c59107cd71b002e8e8aae34d08a956b",
       "88cf9aefcf50eab6ce27011bb55b30d4"},
      {73, "797061b3aad8e724740c79dc697ef3de", "921d9b7b2b0f3066a1646dbb058c979c", "9f8caacf76b1440dc759a401c482b8a8",
       "ee51ca53372e4f6285a4ed6f503a2377"},
      {135, "fded8fd9d6551c601eeb3b7c6bc5e5cf", "d942df0df09ac042cd3b641144c98d8f", "a67b938ee74a6075f8b7deaad7f365df",
       "dff163577435e0d9704e530549248a2e"},
      {136, "cf3ccff92480a29160c2d38317c430e1", "ad8edff4f1b7aa1c63bbe49728ab9b16", "2ce08857c9116d2785381726fb1165d1",
       "7c65b9c5edeecd613a071e79485c1fa0"},
      {137, "ce9d7dc90913ee5d92745019479a5352", "3f827e5d7ddbd54ea1dba28cae0154eb", "84c54e1ba3ef305fb00906bfa2d5050a",
       "15bfe5e1030fc2daa61063fdf775b446"},
      {167, "cac5458d48e6163cc843d5f18e263e3c", "77aeb7615194d38076e9cd4c4f7361d7", "b5c4cca0319f9eea80474f57dc6e387b",
       "c0a517ab1568507e10eb1ab72fcc79c1"},
      {168, "369a33badfa618d58d16aaddeaff98d6", "9567f47a24e5c3b934777516554d4875", "5ebf65e367c2c3dbdc4d4d9393a36369",
       "abb331e1000167fd9788e4a555cf14fb"},
      {169, "6d9ef22b871f8518d91fe5fd48baf514", "90334a76f71e06e0be572822109e7595", "b192340c813870ee001904f2750e7980",
       "6d66b0180c44b9881342da6b0057e870"},
      {500, "495689a003b0b1a4ec4572335ed2d965", "f7aca9a50e9bd1207509d43bf9f9dfc9", "3e189bd1c04ae4a6e8a90daca9fd9c39",
       "5e0f106ea5d294169f722630a19515b3"},
  };
  // Keeps the first 16 bytes of a digest, as 32 hex characters, the form the table stores.
  auto cut = [](auto digest) { return Hex(std::span<const std::uint8_t>(digest).first(16)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const auto m = Message(c.len);
    EXPECT_EQ(cut(crypto::Sha3_256::Hash(m)), c.sha3_256);
    EXPECT_EQ(cut(crypto::Sha3_512::Hash(m)), c.sha3_512);
    // The same SHA3-512 digest, fed in growing pieces through Absorb and finished with Final, must
    // match the one-shot Hash.
    crypto::Sha3_512 pieces;
    AbsorbUnevenly(pieces, m);
    EXPECT_EQ(cut(pieces.Final()), c.sha3_512);

    // Absorbing at construction and reading all 500 bytes in one call gives the reference stream.
    // Its SHA-256 is checked against the table, and the stream is kept for the byte-by-byte
    // comparison at the end.
    crypto::Shake128 s128(m);
    std::vector<std::uint8_t> whole(500);
    s128.Read(whole);
    EXPECT_EQ(cut(crypto::Sha256(whole)), c.shake128);
    // SHAKE256 is tested with both sides uneven: pieces in, pieces out.
    crypto::Shake256 s256;
    AbsorbUnevenly(s256, m);
    EXPECT_EQ(cut(crypto::Sha256(SqueezeUnevenly(s256, 500))), c.shake256);
    // A fresh SHAKE128, fed and read in pieces, must give the same 500 bytes as the single read,
    // byte for byte. That is stricter than comparing the cut digests.
    crypto::Shake128 again;
    AbsorbUnevenly(again, m);
    EXPECT_EQ(SqueezeUnevenly(again, 500), whole);
  }
}

}  // namespace
}  // namespace ze
