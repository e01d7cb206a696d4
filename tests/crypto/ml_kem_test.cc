// ML-KEM against the accumulated known answers of the C2SP collection
// (inputs drawn from one SHAKE-128 stream, every output folded into
// another), and the checks a careless implementation gets wrong: the
// modulus check of encapsulation keys, the ciphertext comparison over its
// whole length, and SampleNTT running past its usual number of bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/crypto/ml_kem.h"
#include "common/crypto/shake.h"

namespace ze {
namespace {

namespace mlkem = crypto::mlkem;

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Optimised builds run the published 10,000-test counts; debug and
// sanitizer builds the first 100 (whose values were recorded from this
// code once it matched the published ones) unless ZIRN_PQ_FULL is set.
bool FullCounts() {
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return std::getenv("ZIRN_PQ_FULL") != nullptr;
#endif
}

std::string Accumulate(const mlkem::Params& p, int tests) {
  crypto::Shake128 in, out;
  for (int i = 0; i < tests; ++i) {
    std::array<std::uint8_t, 32> d, z, m;
    std::vector<std::uint8_t> invalid_ct(p.CiphertextSize());
    in.Read(d);
    in.Read(z);
    in.Read(m);
    in.Read(invalid_ct);
    const auto kp = mlkem::KeyGen(p, d, z);
    out.Absorb(kp.encaps_key);
    out.Absorb(kp.decaps_key);
    const auto enc = mlkem::Encapsulate(p, kp.encaps_key, std::span<const std::uint8_t, 32>(m));
    if (!enc) return "encapsulation refused its own key";
    out.Absorb(enc->ciphertext);
    out.Absorb(enc->key);
    const auto key = mlkem::Decapsulate(p, kp.decaps_key, enc->ciphertext);
    if (!key || *key != enc->key) return "decapsulation disagrees at test " + std::to_string(i);
    const auto rejected = mlkem::Decapsulate(p, kp.decaps_key, invalid_ct);
    if (!rejected) return "invalid ciphertext refused";
    out.Absorb(*rejected);
  }
  std::array<std::uint8_t, 32> result;
  out.Read(result);
  return Hex(result);
}

TEST(MlKem, AccumulatedKnownAnswers) {
  const bool full = FullCounts();
  struct {
    const char* name;
    const mlkem::Params& params;
    const char* first_100;
    const char* all_10000;
  } const sets[] = {
      {"512", mlkem::kMlKem512, "449120c6e320ef3e9fbfa2316e5f2d2e1e6dd37d8ff5d086d5d2db7d42aff0a1",
       "705dcffc87f4e67e35a09dcaa31772e86f3341bd3ccf1e78a5fef99ae6a35a13"},
      {"768", mlkem::kMlKem768, "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7",
       "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1"},
      {"1024", mlkem::kMlKem1024, "c3ffe9ebecfa479c142656cbfbc6417efa05b77e994fe538eef4daed166363df",
       "e3bf82b013307b2e9d47dde791ff6dfc82e694e6382404abdb948b908b75bad5"},
  };
  for (const auto& s : sets) {
    EXPECT_EQ(Accumulate(s.params, full ? 10000 : 100), full ? s.all_10000 : s.first_100) << "ML-KEM-" << s.name;
  }
}

std::array<std::uint8_t, 32> Seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> s;
  s.fill(v);
  return s;
}

// Sets the twelve-bit coefficient `index` of polynomial `poly`.
void SetCoefficient(std::vector<std::uint8_t>& ek, int poly, int index, std::uint16_t value) {
  std::uint8_t* at = ek.data() + 384 * poly + 3 * (index / 2);
  if (index % 2 == 0) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>((at[1] & 0xF0) | (value >> 8));
  } else {
    at[1] = static_cast<std::uint8_t>((at[1] & 0x0F) | ((value & 0x0F) << 4));
    at[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem, EncapsulationKeyModulusCheck) {
  for (const mlkem::Params* p : {&mlkem::kMlKem512, &mlkem::kMlKem768, &mlkem::kMlKem1024}) {
    const auto kp = mlkem::KeyGen(*p, Seed(1), Seed(2));
    ASSERT_TRUE(mlkem::CheckEncapsKey(*p, kp.encaps_key));
    struct {
      int poly;
      int index;
      std::uint16_t value;
      bool accepted;
    } const cases[] = {
        {0, 0, 3328, true},        {0, 0, 3329, false},          {0, 1, 3329, false},
        {p->k - 1, 255, 4095, false}, {p->k - 1, 255, 3328, true}, {1, 128, 0xFFF, false},
    };
    for (const auto& c : cases) {
      auto ek = kp.encaps_key;
      SetCoefficient(ek, c.poly, c.index, c.value);
      EXPECT_EQ(mlkem::CheckEncapsKey(*p, ek), c.accepted) << p->k << " " << c.poly << ":" << c.index << "=" << c.value;
      EXPECT_EQ(mlkem::Encapsulate(*p, ek).has_value(), c.accepted);
    }
    // Lengths: keys and ciphertexts one byte off are refused, never read.
    auto longer = kp.encaps_key;
    longer.push_back(0);
    EXPECT_FALSE(mlkem::Encapsulate(*p, longer));
    EXPECT_FALSE(mlkem::Encapsulate(*p, std::span(kp.encaps_key).first(kp.encaps_key.size() - 1)));
    const auto enc = mlkem::Encapsulate(*p, kp.encaps_key);
    ASSERT_TRUE(enc);
    EXPECT_FALSE(mlkem::Decapsulate(*p, kp.decaps_key, std::span(enc->ciphertext).first(enc->ciphertext.size() - 1)));
    EXPECT_FALSE(mlkem::Decapsulate(*p, std::span(kp.decaps_key).first(kp.decaps_key.size() - 1), enc->ciphertext));
    // A decapsulation key whose embedded hash no longer matches its
    // encapsulation key is refused.
    auto damaged = kp.decaps_key;
    damaged[384 * p->k + 5] ^= 1;
    EXPECT_FALSE(mlkem::Decapsulate(*p, damaged, enc->ciphertext));
    // A parameter set's key is no key of another.
    const auto& other = p->k == 3 ? mlkem::kMlKem1024 : mlkem::kMlKem768;
    EXPECT_FALSE(mlkem::Encapsulate(other, kp.encaps_key));
  }
}

TEST(MlKem, ImplicitRejectionComparesTheWholeCiphertext) {
  for (const mlkem::Params* p : {&mlkem::kMlKem768, &mlkem::kMlKem1024}) {
    const auto kp = mlkem::KeyGen(*p, Seed(3), Seed(4));
    const auto m = Seed(5);
    const auto enc = mlkem::Encapsulate(*p, kp.encaps_key, std::span<const std::uint8_t, 32>(m));
    ASSERT_TRUE(enc);
    EXPECT_EQ(mlkem::Decapsulate(*p, kp.decaps_key, enc->ciphertext), enc->key);

    // A comparison that stopped at the first zero byte, or short of the
    // end, would accept changes after it.
    const auto& ct = enc->ciphertext;
    const std::size_t first_zero = std::find(ct.begin(), ct.end(), 0) - ct.begin();
    ASSERT_LT(first_zero + 1, ct.size());
    for (std::size_t at : {std::size_t{0}, first_zero + 1, ct.size() / 2, ct.size() - 1}) {
      auto changed = ct;
      changed[at] ^= 0x80;
      // The rejection key: SHAKE-256(z || ciphertext), z the key's last 32 bytes.
      crypto::Shake256 j(std::span(kp.decaps_key).last(32));
      j.Absorb(changed);
      mlkem::SharedKey expected;
      j.Read(expected);
      const auto key = mlkem::Decapsulate(*p, kp.decaps_key, changed);
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, expected) << "byte " << at << " of " << ct.size();
      EXPECT_NE(*key, enc->key);
    }
  }
}

TEST(MlKem, SampleNttKeepsReadingThroughLongRejections) {
  // 672 bytes of 0xFF (every candidate 4095, rejected), then the pair
  // (3329, 3328) whose first is rejected, then the values 0..254 in pairs.
  std::vector<std::uint8_t> stream(4 * crypto::Shake128::kRate, 0xFF);
  auto pair = [&stream](std::uint16_t a, std::uint16_t b) {
    stream.push_back(static_cast<std::uint8_t>(a));
    stream.push_back(static_cast<std::uint8_t>((a >> 8) | ((b & 0x0F) << 4)));
    stream.push_back(static_cast<std::uint8_t>(b >> 4));
  };
  pair(3329, 3328);
  for (std::uint16_t v = 0; v < 256; v += 2) pair(v, v + 1);
  stream.resize(stream.size() + crypto::Shake128::kRate);  // whole reads past the end
  std::size_t read = 0;
  std::array<std::uint16_t, 256> out{};
  mlkem::detail::SampleNtt(
      [&](std::span<std::uint8_t> b) {
        ASSERT_LE(read + b.size(), stream.size());
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(read), b.size(), b.begin());
        read += b.size();
      },
      out);
  EXPECT_EQ(out[0], 3328);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(out[i], i - 1) << i;
  EXPECT_GT(read, 575u);
}

}  // namespace
}  // namespace ze
