// ML-DSA against the accumulated known answers of the C2SP collection
// (key generation from a seed and deterministic signing), its field
// helpers against the collection's line-by-line digest, the context
// string, and signatures damaged where the decoder must notice.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto/hash.h"
#include "common/crypto/ml_dsa.h"
#include "common/crypto/shake.h"

namespace ze {
namespace {

namespace mldsa = crypto::mldsa;
using crypto::AsBytes;

// Lowercase hex, high nibble first, for comparison with the recorded digests.
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// As in the ML-KEM tests: the long counts in optimised builds or with
// ZIRN_PQ_FULL set.
bool FullCounts() {
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return std::getenv("ZIRN_PQ_FULL") != nullptr;
#endif
}

// Seeds are read from one SHAKE-128 stream that absorbs nothing. Every public key and signature is
// absorbed in order into a second stream, whose first 32 bytes are the result, so one wrong byte
// anywhere changes it. On failure a message is returned in place of hex, which can never equal an
// expected value and shows up in the test output.
std::string Accumulate(const mldsa::Params& p, int iterations) {
  crypto::Shake128 in, out;
  for (int i = 0; i < iterations; ++i) {
    std::array<std::uint8_t, 32> seed;
    in.Read(seed);
    const auto kp = mldsa::KeyGen(p, seed);
    out.Absorb(kp.public_key);
    // Deterministic signing of an empty message with no context, so every output depends on the
    // seed alone.
    const auto sig = mldsa::SignDeterministic(p, kp.secret_key, {});
    if (!sig) return "signing failed";
    out.Absorb(*sig);
    if (!mldsa::Verify(p, kp.public_key, {}, *sig)) return "verification failed at " + std::to_string(i);
  }
  std::array<std::uint8_t, 32> result;
  out.Read(result);
  return Hex(result);
}

TEST(MlDsa, AccumulatedKnownAnswers) {
  EXPECT_EQ(Accumulate(mldsa::kMlDsa44, 100), "d51148e1f9f4fa1a723a6cf42e25f2a99eb5c1b378b3d2dbbd561b1203beeae4");
  EXPECT_EQ(Accumulate(mldsa::kMlDsa65, 100), "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
  EXPECT_EQ(Accumulate(mldsa::kMlDsa87, 100), "8c3ad714777622b8f21ce31bb35f71394f23bc0fcf3c78ace5d608990f3b061b");
  // The 10,000-iteration answer is checked for ML-DSA-65 only, and only when FullCounts allows.
  if (FullCounts()) {
    EXPECT_EQ(Accumulate(mldsa::kMlDsa65, 10000), "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
  }
}

// The twelve lines the collection writes for r: r mod+- q and its size,
// Power2Round, then HighBits, UseHint(1, r), LowBits and its size for
// gamma2 = (q-1)/88 and (q-1)/32.
void FieldLines(std::int32_t r, std::vector<std::int64_t>& lines) {
  // Maps r into the centred range. With q = 8380417, r = 6010000 is above (q-1)/2 = 4190208, so it
  // becomes 6010000 - q = -2370417, the first expected line.
  const std::int32_t centred = r > (mldsa::kQ - 1) / 2 ? r - mldsa::kQ : r;
  const auto [r1, r0] = mldsa::detail::Power2Round(r);
  // The low part of Power2Round may be negative and is written in [0, q). For 6010000, r1 = 734
  // and r0 = 6010000 - 734·8192 = -2928, written as q - 2928 = 8377489.
  lines = {centred, std::abs(centred), r1, (r0 + mldsa::kQ) % mldsa::kQ};
  for (std::int32_t gamma2 : {(mldsa::kQ - 1) / 88, (mldsa::kQ - 1) / 32}) {
    // With gamma2 = 95232, 6010000 = 32·190464 - 84848: high is 32, low is -84848, and the hint
    // moves the negative low part down to 31. With gamma2 = 261888, 6010000 = 11·523776 + 248464,
    // and the hint moves up to 12.
    const auto [high, low] = mldsa::detail::Decompose(r, gamma2);
    lines.insert(lines.end(), {high, mldsa::detail::UseHint(true, r, gamma2), low, std::abs(low)});
  }
}

TEST(MlDsa, FieldHelpers) {
  std::vector<std::int64_t> lines;
  FieldLines(6010000, lines);
  EXPECT_EQ(lines, (std::vector<std::int64_t>{-2370417, 2370417, 734, 8377489, 32, 31, -84848, 84848, 11, 12, 248464,
                                              248464}));
  // The sweep over every r in [0, q) runs only with FullCounts.
  if (!FullCounts()) return;
  crypto::Shake128 digest;
  char text[16];
  for (std::int32_t r = 0; r < mldsa::kQ; ++r) {
    FieldLines(r, lines);
    for (std::int64_t v : lines) {
      // One byte of text is held back so the newline always fits after the digits. Each value is
      // absorbed as decimal text followed by '\n'.
      char* end = std::to_chars(text, text + sizeof(text) - 1, v).ptr;
      *end++ = '\n';
      digest.Absorb({reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(end - text)});
    }
  }
  std::array<std::uint8_t, 32> result;
  digest.Read(result);
  EXPECT_EQ(Hex(result), "f930663417278156ab05d940294a77210a809c924d8ab63ec72f4526247602c7");
}

// A 32-byte seed made of one repeated byte, so each test gets a fixed key of its own from a small
// number.
std::array<std::uint8_t, 32> Seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> s;
  s.fill(v);
  return s;
}

TEST(MlDsa, ContextStringsAndHedging) {
  const auto& p = mldsa::kMlDsa65;
  const auto kp = mldsa::KeyGen(p, Seed(9));
  ASSERT_EQ(kp.public_key.size(), 1952u);
  ASSERT_EQ(kp.secret_key.size(), 4032u);
  const auto msg = AsBytes("temporary certificate");
  // 255 bytes is the longest context accepted. One more byte is refused by both signing functions
  // and by Verify.
  const std::string ctx255(255, 'c');

  const auto sig = mldsa::SignDeterministic(p, kp.secret_key, msg, AsBytes("abc"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 3309u);
  // Signing again with the same key, message and context must return the identical signature.
  EXPECT_EQ(mldsa::SignDeterministic(p, kp.secret_key, msg, AsBytes("abc")), sig);
  EXPECT_TRUE(mldsa::Verify(p, kp.public_key, msg, *sig, AsBytes("abc")));
  // The context is bound: a different, empty or longer one fails, as does
  // another message.
  EXPECT_FALSE(mldsa::Verify(p, kp.public_key, msg, *sig, AsBytes("abd")));
  EXPECT_FALSE(mldsa::Verify(p, kp.public_key, msg, *sig));
  EXPECT_FALSE(mldsa::Verify(p, kp.public_key, msg, *sig, AsBytes("abcd")));
  EXPECT_FALSE(mldsa::Verify(p, kp.public_key, AsBytes("temporary certificatE"), *sig, AsBytes("abc")));

  const auto longest = mldsa::SignDeterministic(p, kp.secret_key, msg, AsBytes(ctx255));
  ASSERT_TRUE(longest);
  EXPECT_TRUE(mldsa::Verify(p, kp.public_key, msg, *longest, AsBytes(ctx255)));
  EXPECT_FALSE(mldsa::SignDeterministic(p, kp.secret_key, msg, AsBytes(ctx255 + "c")));
  EXPECT_FALSE(mldsa::Sign(p, kp.secret_key, msg, AsBytes(ctx255 + "c")));
  EXPECT_FALSE(mldsa::Verify(p, kp.public_key, msg, *longest, AsBytes(ctx255 + "c")));

  // Hedged signatures differ every time and verify all the same.
  const auto h1 = mldsa::Sign(p, kp.secret_key, msg);
  const auto h2 = mldsa::Sign(p, kp.secret_key, msg);
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(*h1, *h2);
  // A hedged signature also differs from the deterministic one for the same inputs.
  EXPECT_NE(*h1, *mldsa::SignDeterministic(p, kp.secret_key, msg));
  EXPECT_TRUE(mldsa::Verify(p, kp.public_key, msg, *h1));
  EXPECT_TRUE(mldsa::Verify(p, kp.public_key, msg, *h2));

  // Another key, and keys or signatures of the wrong length.
  EXPECT_FALSE(mldsa::Verify(p, mldsa::KeyGen(p, Seed(10)).public_key, msg, *h1));
  // A public key one byte short, a signature one byte long and a secret key one byte short are
  // each refused.
  EXPECT_FALSE(mldsa::Verify(p, std::span(kp.public_key).first(1951), msg, *h1));
  auto longer = *h1;
  longer.push_back(0);
  EXPECT_FALSE(mldsa::Verify(p, kp.public_key, msg, longer));
  EXPECT_FALSE(mldsa::SignDeterministic(p, std::span(kp.secret_key).first(4031), msg));
}

TEST(MlDsa, DamagedSignaturesAreRefused) {
  const auto& p = mldsa::kMlDsa65;
  const auto kp = mldsa::KeyGen(p, Seed(11));
  const auto msg = AsBytes("m");
  const auto good = *mldsa::SignDeterministic(p, kp.secret_key, msg);
  ASSERT_TRUE(mldsa::Verify(p, kp.public_key, msg, good));
  // The signature ends with omega bytes of hint positions, then k running hint counts, one per
  // row. hints is the offset of the first position byte.
  const std::size_t hints = good.size() - (p.omega + p.k);  // positions, then the running counts per row
  // The last running count is the total number of hints. Keeping it below omega leaves the last
  // position slot unused, which the stray-byte case relies on.
  const int total = good[good.size() - 1];
  ASSERT_GE(total, 2);
  ASSERT_LT(total, p.omega);
  int row = 0;  // a row with two hints, to put them out of order
  while (good[hints + p.omega + row] - (row == 0 ? 0 : good[hints + p.omega + row - 1]) < 2) ++row;
  // A row's hint count is its running count minus the previous row's, so the loop above stops at
  // the first row with at least two hints. Their positions are adjacent and strictly increasing,
  // and they start at the previous row's running count, or at 0 for row 0.
  const std::size_t pair_at = hints + (row == 0 ? 0 : good[hints + p.omega + row - 1]);

  struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  } const cases[] = {
      {"challenge", [](auto& s) { s[0] ^= 1; }},
      {"z", [](auto& s) { s[100] ^= 0x10; }},
      {"a count past omega", [&](auto& s) { s[hints + p.omega + p.k - 1] = static_cast<std::uint8_t>(p.omega + 1); }},
      {"a count going back",
       [&](auto& s) {
         // Sets the second-to-last count above the last one, so the running counts go down.
         s[hints + p.omega + p.k - 2] = static_cast<std::uint8_t>(total);
         s[hints + p.omega + p.k - 1] = static_cast<std::uint8_t>(total - 1);
       }},
      {"positions out of order", [&](auto& s) { std::swap(s[pair_at], s[pair_at + 1]); }},
      {"a position repeated", [&](auto& s) { s[pair_at + 1] = s[pair_at]; }},
      {"a stray byte after the last hint", [&](auto& s) { s[hints + p.omega - 1] = 1; }},
  };
  // Each damage is applied to a fresh copy of the good signature, so the cases never add up.
  for (const auto& c : cases) {
    auto sig = good;
    c.damage(sig);
    EXPECT_FALSE(mldsa::Verify(p, kp.public_key, msg, sig)) << c.what;
  }
}

}  // namespace
}  // namespace ze
