/*
 * Implements ML-DSA key generation, hedged and deterministic signing, and verification over
 * Z_q[X]/(X^256+1) with q = kQ. Vectors are fixed arrays sized for the largest parameter set, and
 * only the first k or l rows are used. Products are taken in the NTT domain and brought back by
 * InverseNtt before any rounding. KeyGen expands a seed into A, s1 and s2, then splits t into t1
 * (public) and t0 (secret). SignInternal retries masks y until z, the low bits and the hints all
 * pass their bounds. VerifyInternal rebuilds w1 from z, t1 and the hints and compares the
 * recomputed challenge seed; the public entry points add only the context prefix.
 */
#include "common/crypto/ml_dsa.h"

#include <openssl/crypto.h>

#include <cstring>

#include "common/crypto/random.h"
#include "common/crypto/shake.h"

namespace ze::crypto::mldsa {

namespace {

// Power2Round drops the low kD bits of t into t0. Since q < 2^23, t1 keeps 10 bits, which is why
// the public key packs t1 in 10-bit fields.
constexpr int kD = 13;
// Row counts of the largest parameter set; smaller sets leave the extra rows unused.
constexpr int kMaxK = 8;
constexpr int kMaxL = 7;

// Coefficients are kept in [0, q); remainders are by the constant q,
// which compilers turn into multiplications.
using Poly = std::array<std::int32_t, 256>;
using VecK = std::array<Poly, kMaxK>;
using VecL = std::array<Poly, kMaxL>;
using Bytes = std::span<const std::uint8_t>;

// Both inputs stay below 2q, so their product fits in 64 bits before the remainder.
constexpr std::int32_t MulMod(std::uint64_t a, std::uint64_t b) { return static_cast<std::int32_t>(a * b % kQ); }
// For x in [0, 2q).
constexpr std::int32_t Fold(std::int32_t x) {
  // Example: x = q + 5 gives r = 5. For x = 5, r is negative, so its sign mask adds q back and the
  // result is 5.
  const std::int32_t r = x - kQ;
  return r + (kQ & (r >> 31));
}
// For v in (-q, q).
constexpr std::int32_t FromSigned(std::int32_t v) { return v + (kQ & (v >> 31)); }
// r mod+- q, for r in [0, q).
constexpr std::int32_t Centered(std::int32_t r) { return r - (kQ & (((kQ - 1) / 2 - r) >> 31)); }
constexpr std::int32_t Abs(std::int32_t v) { return v < 0 ? -v : v; }

constexpr std::int32_t PowMod(std::int64_t base, std::uint32_t e) {
  std::int64_t r = 1;
  for (; e != 0; e >>= 1, base = base * base % kQ) {
    if (e & 1) r = r * base % kQ;
  }
  return static_cast<std::int32_t>(r);
}

constexpr std::uint32_t BitRev8(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

// 1753 is the primitive 512th root of unity modulo q the standard fixes.
constexpr auto kZetas = [] {
  std::array<std::int32_t, 256> z{};
  // Entry i is 1753^BitRev8(i), in the order the butterfly layers use the twiddles. Entry 0 is
  // never read, because Ntt pre-increments m and InverseNtt stops at index 1.
  for (std::uint32_t i = 0; i < 256; ++i) z[i] = PowMod(1753, BitRev8(i));
  return z;
}();

// In-place forward transform in eight layers, len 128 down to 1. Each butterfly turns (a, b) into
// (a + zb, a - zb), and every result is folded back into [0, q).
void Ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < 256; start += 2 * len) {
      const std::int32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = MulMod(z, w[j + len]);
        w[j + len] = Fold(w[j] + kQ - t);
        w[j] = Fold(w[j] + t);
      }
    }
  }
}

// Undoes Ntt by running the layers in reverse with negated twiddles, then scales by 256^-1. Inputs
// must already lie in [0, q).
void InverseNtt(Poly& w) {
  int m = 256;
  for (int len = 1; len < 256; len *= 2) {
    for (int start = 0; start < 256; start += 2 * len) {
      const std::int32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = w[j];
        w[j] = Fold(t + w[j + len]);
        w[j + len] = MulMod(z, t + kQ - w[j + len]);
      }
    }
  }
  for (auto& c : w) c = MulMod(c, 8347681);  // 256^-1 mod q
}

// Coefficient-wise product added into acc; both operands must already be in the NTT domain.
void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 256; ++i) acc[i] = Fold(acc[i] + MulMod(a[i], b[i]));
}

void PointwiseMul(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < 256; ++i) out[i] = MulMod(a[i], b[i]);
}

// Largest absolute value among the centred coefficients; for example, q - 1 counts as 1.
std::int32_t InfNorm(const Poly& f) {
  std::int32_t n = 0;
  for (std::int32_t c : f) n = std::max(n, Abs(Centered(c)));
  return n;
}

// bits-bit fields, least significant bit first; value(i) gives the field.
template <class F>
void PackWith(int bits, std::uint8_t* out, F value) {
  // The 64-bit accumulator holds at most 7 leftover bits plus one field of up to 20 bits. Since
  // 256 * bits is a multiple of 8, the output ends on a byte boundary at 32 * bits bytes.
  std::uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < 256; ++i) {
    acc |= static_cast<std::uint64_t>(value(i)) << have;
    for (have += bits; have >= 8; have -= 8, acc >>= 8) *out++ = static_cast<std::uint8_t>(acc);
  }
}

template <class F>
void UnpackWith(const std::uint8_t* in, int bits, F take) {
  std::uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < 256; ++i) {
    for (; have < bits; have += 8) acc |= static_cast<std::uint64_t>(*in++) << have;
    take(i, static_cast<std::int32_t>(acc & ((1u << bits) - 1)));
    acc >>= bits;
    have -= bits;
  }
}

// BitPack(w, a, b) writes b - w; the inverse reads b - field.
void PackOffset(const Poly& f, int bits, std::int32_t b, std::uint8_t* out) {
  // After centring, coefficients must lie in [b - 2^bits + 1, b]. For eta = 2, s in [-2, 2] packs
  // as 2 - s in [0, 4]. t0 in (-2^12, 2^12] packs as 2^12 - t0 in [0, 2^13).
  PackWith(bits, out, [&](int i) { return static_cast<std::uint32_t>(b - Centered(f[i])); });
}
void UnpackOffset(const std::uint8_t* in, int bits, std::int32_t b, Poly& f) {
  UnpackWith(in, bits, [&](int i, std::int32_t v) { f[i] = FromSigned(b - v); });
}

// Decompose for r in [0, q), with gamma2 a constant so that the divisions
// become multiplications.
template <std::int32_t kGamma2>
std::pair<std::int32_t, std::int32_t> DecomposeBy(std::int32_t r) {
  // r0 is r mod+- 2*gamma2, in (-gamma2, gamma2]. The top case folds q - 1 into r1 = 0. With
  // gamma2 = (q-1)/32, r = q - 1 gives r0 = 0 and r - r0 = q - 1, so the result is (0, -1).
  std::int32_t r0 = r % (2 * kGamma2);
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  if (r - r0 == kQ - 1) return {0, r0 - 1};
  return {(r - r0) / (2 * kGamma2), r0};
}

std::pair<std::int32_t, std::int32_t> DecomposeImpl(std::int32_t r, std::int32_t gamma2) {
  // Only the two gamma2 values of the parameter sets are expected; any other value takes the
  // (q-1)/32 branch.
  return gamma2 == (kQ - 1) / 88 ? DecomposeBy<(kQ - 1) / 88>(r) : DecomposeBy<(kQ - 1) / 32>(r);
}

std::int32_t HighBits(std::int32_t r, std::int32_t gamma2) { return DecomposeImpl(r, gamma2).first; }

std::int32_t UseHintImpl(bool h, std::int32_t r, std::int32_t gamma2) {
  // m is the number of possible r1 values, 44 or 16. A hint moves r1 one step toward the side r0
  // lies on, wrapping modulo m; for example, r1 = 0 with r0 <= 0 gives m - 1.
  const std::int32_t m = (kQ - 1) / (2 * gamma2);
  auto [r1, r0] = DecomposeImpl(r, gamma2);
  if (!h) return r1;
  return r0 > 0 ? (r1 + 1) % m : (r1 - 1 + m) % m;
}

// A[r][s] from SHAKE-128(rho || s || r), rejecting 23-bit values >= q.
std::vector<Poly> ExpandA(const Params& p, const std::uint8_t* rho) {
  // Stored row-major with entry (r, s) at r * l + s, and sampled directly in the NTT domain.
  std::vector<Poly> a(static_cast<std::size_t>(p.k * p.l));
  for (int r = 0; r < p.k; ++r) {
    for (int s = 0; s < p.l; ++s) {
      Shake128 xof({rho, 32});
      const std::uint8_t idx[2] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r)};
      xof.Absorb(idx);
      Poly& f = a[r * p.l + s];
      std::uint8_t b[Shake128::kRate];
      for (int j = 0; j < 256;) {
        xof.Read(b);
        // Bytes left at the end of a block that cannot form a full 3-byte sample are dropped, and
        // the next block is read.
        for (std::size_t i = 0; i + 3 <= sizeof(b) && j < 256; i += 3) {
          const std::int32_t z = b[i] | (b[i + 1] << 8) | ((b[i + 2] & 0x7F) << 16);
          if (z < kQ) f[j++] = z;
        }
      }
    }
  }
  return a;
}

// Coefficients in [-eta, eta] from the half-bytes of SHAKE-256(rho' || n).
void RejBounded(const Params& p, const std::uint8_t* rho, std::uint16_t n, Poly& f) {
  Shake256 h({rho, 64});
  const std::uint8_t idx[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  h.Absorb(idx);
  std::uint8_t b[Shake256::kRate];
  auto take = [&](int& j, std::int32_t half) {
    // For eta = 2, a nibble below 15 maps to 2 - nibble mod 5 (7 gives 0, 13 gives -1), and 15 is
    // rejected. For eta = 4, nibbles 0 to 8 map to 4 down to -4, and 9 to 15 are rejected.
    if (p.eta == 2 && half < 15) {
      f[j++] = FromSigned(2 - half % 5);
    } else if (p.eta == 4 && half < 9) {
      f[j++] = FromSigned(4 - half);
    }
  };
  for (int j = 0; j < 256;) {
    h.Read(b);
    for (std::size_t i = 0; i < sizeof(b) && j < 256; ++i) {
      take(j, b[i] & 15);
      if (j < 256) take(j, b[i] >> 4);
    }
  }
  OPENSSL_cleanse(b, sizeof(b));
}

// The challenge: tau coefficients of +-1 placed by a shuffle.
void SampleInBall(const Params& p, Bytes seed, Poly& c) {
  Shake256 h(seed);
  std::uint8_t s[8];
  h.Read(s);
  std::uint64_t signs = 0;
  // The first eight output bytes, read little-endian, give one sign bit per nonzero coefficient,
  // lowest bit first.
  for (int i = 7; i >= 0; --i) signs = (signs << 8) | s[i];
  c.fill(0);
  for (int i = 256 - p.tau; i < 256; ++i) {
    std::uint8_t j;
    do {
      // Rejection makes j uniform in [0, i]. Moving c[j] to c[i] before writing c[j] keeps exactly
      // tau nonzero entries, with -1 stored as q - 1.
      h.Read({&j, 1});
    } while (j > i);
    c[i] = c[j];
    c[j] = (signs & 1) ? kQ - 1 : 1;
    signs >>= 1;
  }
}

// w1's coefficients run to (q-1)/(2*gamma2) - 1: 43 or 15.
int W1Bits(const Params& p) { return p.gamma2 == (kQ - 1) / 88 ? 6 : 4; }

void W1Encode(const Params& p, const VecK& w1, std::uint8_t* out) {
  const int bits = W1Bits(p);
  for (int i = 0; i < p.k; ++i) {
    PackWith(bits, out + 32 * bits * i, [&](int j) { return static_cast<std::uint32_t>(w1[i][j]); });
  }
}

std::array<std::uint8_t, 64> Hash64(std::initializer_list<Bytes> parts) {
  Shake256 h;
  for (Bytes part : parts) h.Absorb(part);
  std::array<std::uint8_t, 64> out;
  h.Read(out);
  return out;
}

// The secret key, unpacked, with s1, s2 and t0 in the NTT domain.
struct SecretKey {
  // These three point into the caller's secret-key bytes, which must outlive this object.
  const std::uint8_t* rho;
  const std::uint8_t* key;
  const std::uint8_t* tr;
  VecL s1;
  VecK s2;
  VecK t0;

  ~SecretKey() {
    OPENSSL_cleanse(s1.data(), sizeof(s1));
    OPENSSL_cleanse(s2.data(), sizeof(s2));
  }
};

// The layout is rho (32), key (32), tr (64), then l rows of s1 and k rows of s2 at 32 * EtaBits
// bytes each, then k rows of t0 at 32 * 13 bytes. This matches SecretKeySize, which SignWith
// checks beforehand.
void DecodeSecretKey(const Params& p, Bytes sk, SecretKey& out) {
  out.rho = sk.data();
  out.key = sk.data() + 32;
  out.tr = sk.data() + 64;
  const std::uint8_t* at = sk.data() + 128;
  const int eb = p.EtaBits();
  for (int i = 0; i < p.l; ++i, at += 32 * eb) UnpackOffset(at, eb, p.eta, out.s1[i]);
  for (int i = 0; i < p.k; ++i, at += 32 * eb) UnpackOffset(at, eb, p.eta, out.s2[i]);
  for (int i = 0; i < p.k; ++i, at += 32 * kD) UnpackOffset(at, kD, 1 << (kD - 1), out.t0[i]);
  for (int i = 0; i < p.l; ++i) Ntt(out.s1[i]);
  for (int i = 0; i < p.k; ++i) Ntt(out.s2[i]);
  for (int i = 0; i < p.k; ++i) Ntt(out.t0[i]);
}

std::vector<std::uint8_t> SignInternal(const Params& p, Bytes sk_bytes, Bytes prefix, Bytes message,
                                       std::span<const std::uint8_t, 32> rnd) {
  SecretKey sk;
  DecodeSecretKey(p, sk_bytes, sk);
  const std::vector<Poly> a = ExpandA(p, sk.rho);
  // mu binds tr, the context prefix and the message. rho2 also mixes in the key seed and rnd, so
  // the same rnd repeats the same masks.
  const auto mu = Hash64({{sk.tr, 64}, prefix, message});
  auto rho2 = Hash64({{sk.key, 32}, rnd, mu});

  const int zbits = p.ZBits();
  std::vector<std::uint8_t> sig(p.SignatureSize());
  std::vector<std::uint8_t> w1_bytes(static_cast<std::size_t>(32 * W1Bits(p) * p.k));
  // Each attempt uses l fresh mask indices, so no attempt reuses a y. The loop exits only through
  // a candidate that passes every bound.
  for (int kappa = 0;; kappa += p.l) {
    // y from ExpandMask, its product with A, and w1 = HighBits(w).
    VecL y, y_hat;
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(32 * zbits));
    for (int r = 0; r < p.l; ++r) {
      Shake256 h(rho2);
      const std::uint16_t n = static_cast<std::uint16_t>(kappa + r);
      const std::uint8_t idx[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
      h.Absorb(idx);
      h.Read(stream);
      // Each coefficient is gamma1 minus a ZBits-bit field, so y lies in (-gamma1, gamma1].
      UnpackOffset(stream.data(), zbits, p.gamma1, y[r]);
      y_hat[r] = y[r];
      Ntt(y_hat[r]);
    }
    VecK w, w1;
    for (int i = 0; i < p.k; ++i) {
      w[i].fill(0);
      for (int j = 0; j < p.l; ++j) MulAcc(w[i], a[i * p.l + j], y_hat[j]);
      InverseNtt(w[i]);
      for (int j = 0; j < 256; ++j) w1[i][j] = HighBits(w[i][j], p.gamma2);
    }
    W1Encode(p, w1, w1_bytes.data());
    Shake256 ch;
    ch.Absorb(mu);
    ch.Absorb(w1_bytes);
    // The challenge seed is written straight into the front of the signature, and a retry
    // overwrites it.
    const std::span<std::uint8_t> c_tilde(sig.data(), p.ChallengeSize());
    ch.Read(c_tilde);
    Poly c;
    SampleInBall(p, c_tilde, c);
    Ntt(c);

    // z = y + c*s1, and the low bits of w - c*s2 must stay clear of the bounds.
    VecL z;
    bool reject = false;
    for (int i = 0; i < p.l && !reject; ++i) {
      PointwiseMul(z[i], c, sk.s1[i]);
      InverseNtt(z[i]);
      for (int j = 0; j < 256; ++j) z[i][j] = Fold(z[i][j] + y[i][j]);
      reject = InfNorm(z[i]) >= p.gamma1 - p.Beta();
    }
    VecK r;  // w - c*s2
    for (int i = 0; i < p.k && !reject; ++i) {
      PointwiseMul(r[i], c, sk.s2[i]);
      InverseNtt(r[i]);
      for (int j = 0; j < 256; ++j) {
        r[i][j] = Fold(w[i][j] + kQ - r[i][j]);
        // The low bits of w - c*s2 must stay within gamma2 - beta. Only then do its high bits
        // equal w1, which the verifier recomputes.
        if (Abs(DecomposeImpl(r[i][j], p.gamma2).second) >= p.gamma2 - p.Beta()) reject = true;
      }
    }
    if (reject) continue;

    // Hints for w - c*s2 + c*t0 against -c*t0.
    std::vector<std::uint8_t> hint_idx;
    std::array<std::uint8_t, kMaxK> hint_end{};
    for (int i = 0; i < p.k && !reject; ++i) {
      Poly ct0;
      PointwiseMul(ct0, c, sk.t0[i]);
      InverseNtt(ct0);
      // c*t0 must stay below gamma2 for the hints to recover w1; otherwise the attempt restarts.
      if (InfNorm(ct0) >= p.gamma2) reject = true;
      for (int j = 0; j < 256 && !reject; ++j) {
        const std::int32_t v = Fold(r[i][j] + ct0[j]);
        if (HighBits(r[i][j], p.gamma2) != HighBits(v, p.gamma2)) {
          // MakeHint(-ct0, w - cs2 + ct0) compares HighBits(v + (-ct0)) with HighBits(v).
          hint_idx.push_back(static_cast<std::uint8_t>(j));
        }
      }
      if (hint_idx.size() > static_cast<std::size_t>(p.omega)) reject = true;
      // hint_end records the running total after each row; these are the cumulative counts the
      // verifier reads.
      hint_end[i] = static_cast<std::uint8_t>(hint_idx.size());
    }
    if (reject) continue;

    std::uint8_t* at = sig.data() + p.ChallengeSize();
    for (int i = 0; i < p.l; ++i, at += 32 * zbits) PackOffset(z[i], zbits, p.gamma1, at);
    // Hint bytes past the used ones stay zero from sig's initialisation, because retries never
    // write that area. The verifier requires those zeros.
    std::memcpy(at, hint_idx.data(), hint_idx.size());
    for (int i = 0; i < p.k; ++i) at[p.omega + i] = hint_end[i];
    OPENSSL_cleanse(y.data(), sizeof(y));
    OPENSSL_cleanse(rho2.data(), rho2.size());
    return sig;
  }
}

bool VerifyInternal(const Params& p, Bytes pk, Bytes prefix, Bytes message, Bytes sig) {
  if (pk.size() != p.PublicKeySize() || sig.size() != p.SignatureSize()) return false;
  // The hints: strictly increasing positions per row, counts that never go
  // back or past omega, and zeros after the last one.
  VecK h{};
  // The last omega + k bytes: omega hint positions, then k cumulative row ends.
  const std::uint8_t* hints = sig.data() + sig.size() - (p.omega + p.k);
  int index = 0;
  for (int i = 0; i < p.k; ++i) {
    const int end = hints[p.omega + i];
    if (end < index || end > p.omega) return false;
    for (int first = index; index < end; ++index) {
      if (index > first && hints[index - 1] >= hints[index]) return false;
      h[i][hints[index]] = 1;
    }
  }
  for (; index < p.omega; ++index) {
    if (hints[index] != 0) return false;
  }

  const int zbits = p.ZBits();
  VecL z;
  const std::uint8_t* at = sig.data() + p.ChallengeSize();
  for (int i = 0; i < p.l; ++i, at += 32 * zbits) {
    UnpackOffset(at, zbits, p.gamma1, z[i]);
    // The same bound the signer enforced; a larger z is refused before any arithmetic.
    if (InfNorm(z[i]) >= p.gamma1 - p.Beta()) return false;
    Ntt(z[i]);
  }

  const std::vector<Poly> a = ExpandA(p, pk.data());
  const auto tr = Hash64({pk});
  const auto mu = Hash64({tr, prefix, message});
  const Bytes c_tilde = sig.first(p.ChallengeSize());
  Poly c;
  SampleInBall(p, c_tilde, c);
  Ntt(c);

  VecK w1;
  for (int i = 0; i < p.k; ++i) {
    Poly t1;
    // t1 sits after the 32-byte rho in 10-bit fields; shifting by kD restores t1 * 2^13.
    UnpackWith(pk.data() + 32 + 320 * i, 10, [&](int j, std::int32_t v) { t1[j] = v << kD; });
    Ntt(t1);
    Poly w;
    PointwiseMul(w, c, t1);
    // Negates c*t1: q - x lies in (0, q], and Fold maps q back to 0. So w starts as -c*t1*2^13
    // before A*z is added.
    for (auto& x : w) x = Fold(kQ - x);
    for (int j = 0; j < p.l; ++j) MulAcc(w, a[i * p.l + j], z[j]);
    InverseNtt(w);
    for (int j = 0; j < 256; ++j) w1[i][j] = UseHintImpl(h[i][j] != 0, w[j], p.gamma2);
  }
  std::vector<std::uint8_t> w1_bytes(static_cast<std::size_t>(32 * W1Bits(p) * p.k));
  W1Encode(p, w1, w1_bytes.data());
  Shake256 ch;
  ch.Absorb(mu);
  ch.Absorb(w1_bytes);
  std::array<std::uint8_t, 64> expect;
  // lambda/4 is at most 64 for the defined sets, so the challenge fits the 64-byte buffer.
  ch.Read(std::span(expect).first(p.ChallengeSize()));
  return std::memcmp(expect.data(), c_tilde.data(), c_tilde.size()) == 0;
}

std::optional<std::vector<std::uint8_t>> SignWith(const Params& p, Bytes sk, Bytes message, Bytes context,
                                                  std::span<const std::uint8_t, 32> rnd) {
  if (context.size() > 255 || sk.size() != p.SecretKeySize()) return std::nullopt;
  // M' = 0 || |ctx| || ctx || M: the leading zero marks pure signing.
  std::vector<std::uint8_t> prefix{0, static_cast<std::uint8_t>(context.size())};
  prefix.insert(prefix.end(), context.begin(), context.end());
  return SignInternal(p, sk, prefix, message, rnd);
}

}  // namespace

KeyPair KeyGen(const Params& p, Seed seed) {
  Shake256 h(seed);
  // Absorbing k and l after the seed makes each parameter set derive different keys from the same
  // seed.
  const std::uint8_t kl[2] = {static_cast<std::uint8_t>(p.k), static_cast<std::uint8_t>(p.l)};
  h.Absorb(kl);
  std::array<std::uint8_t, 128> expanded;
  // The 128 bytes split into rho (32), rho' (64, at offset 32) and key (32, at offset 96).
  h.Read(expanded);
  const std::uint8_t* rho = expanded.data();
  const std::uint8_t* rho_prime = expanded.data() + 32;
  const std::uint8_t* key = expanded.data() + 96;

  const std::vector<Poly> a = ExpandA(p, rho);
  VecL s1, s1_hat;
  VecK s2;
  for (int i = 0; i < p.l; ++i) {
    RejBounded(p, rho_prime, static_cast<std::uint16_t>(i), s1[i]);
    s1_hat[i] = s1[i];
    Ntt(s1_hat[i]);
  }
  // s2 continues the nonce sequence after s1's l indices, so no two rows share a stream.
  for (int i = 0; i < p.k; ++i) RejBounded(p, rho_prime, static_cast<std::uint16_t>(p.l + i), s2[i]);

  KeyPair kp;
  kp.public_key.resize(p.PublicKeySize());
  kp.secret_key.resize(p.SecretKeySize());
  std::memcpy(kp.public_key.data(), rho, 32);
  VecK t0;
  for (int i = 0; i < p.k; ++i) {
    Poly t{};
    for (int j = 0; j < p.l; ++j) MulAcc(t, a[i * p.l + j], s1_hat[j]);
    InverseNtt(t);
    Poly t1;
    for (int j = 0; j < 256; ++j) {
      // t = A*s1 + s2 in the normal domain. Power2Round splits each coefficient into t1 for the
      // public key and t0 for the secret key.
      auto [hi, lo] = detail::Power2Round(Fold(t[j] + s2[i][j]));
      t1[j] = hi;
      t0[i][j] = FromSigned(lo);
    }
    PackWith(10, kp.public_key.data() + 32 + 320 * i, [&](int j) { return static_cast<std::uint32_t>(t1[j]); });
  }

  std::uint8_t* at = kp.secret_key.data();
  std::memcpy(at, rho, 32);
  std::memcpy(at + 32, key, 32);
  // tr hashes the finished public key, so it must follow the packing of every t1 row.
  const auto tr = Hash64({kp.public_key});
  std::memcpy(at + 64, tr.data(), 64);
  at += 128;
  const int eb = p.EtaBits();
  for (int i = 0; i < p.l; ++i, at += 32 * eb) PackOffset(s1[i], eb, p.eta, at);
  for (int i = 0; i < p.k; ++i, at += 32 * eb) PackOffset(s2[i], eb, p.eta, at);
  for (int i = 0; i < p.k; ++i, at += 32 * kD) PackOffset(t0[i], kD, 1 << (kD - 1), at);

  OPENSSL_cleanse(expanded.data(), expanded.size());
  OPENSSL_cleanse(s1.data(), sizeof(s1));
  OPENSSL_cleanse(s1_hat.data(), sizeof(s1_hat));
  OPENSSL_cleanse(s2.data(), sizeof(s2));
  return kp;
}

std::optional<std::vector<std::uint8_t>> Sign(const Params& p, Bytes sk, Bytes message, Bytes context) {
  std::array<std::uint8_t, 32> rnd;
  // Fresh randomness for the hedged form; it enters only the mask seed, not mu.
  RandomBytes(rnd);
  return SignWith(p, sk, message, context, rnd);
}

std::optional<std::vector<std::uint8_t>> SignDeterministic(const Params& p, Bytes sk, Bytes message, Bytes context) {
  static constexpr std::array<std::uint8_t, 32> kZeros{};
  return SignWith(p, sk, message, context, kZeros);
}

bool Verify(const Params& p, Bytes pk, Bytes message, Bytes sig, Bytes context) {
  if (context.size() > 255) return false;
  std::vector<std::uint8_t> prefix{0, static_cast<std::uint8_t>(context.size())};
  prefix.insert(prefix.end(), context.begin(), context.end());
  return VerifyInternal(p, pk, prefix, message, sig);
}

namespace detail {

// r0 is r mod+- 2^13, in (-2^12, 2^12]. For example, r = 4097 gives r0 = -4095 and r1 = (4097 +
// 4095) >> 13 = 1.
std::pair<std::int32_t, std::int32_t> Power2Round(std::int32_t r) {
  std::int32_t r0 = r & ((1 << kD) - 1);
  if (r0 > (1 << (kD - 1))) r0 -= 1 << kD;
  return {(r - r0) >> kD, r0};
}

std::pair<std::int32_t, std::int32_t> Decompose(std::int32_t r, std::int32_t gamma2) {
  return DecomposeImpl(r, gamma2);
}

std::int32_t UseHint(bool hint, std::int32_t r, std::int32_t gamma2) { return UseHintImpl(hint, r, gamma2); }

}  // namespace detail

}  // namespace ze::crypto::mldsa
