/*
 * Implements ML-KEM key generation, encapsulation and decapsulation over Z_3329[X]/(X^256+1). The
 * K-PKE layer does the lattice arithmetic in the NTT domain, with matrices expanded from rho by
 * SHAKE-128 and noise drawn from SHAKE-256. KeyGen wraps its keys into a decapsulation key laid
 * out as dk_pke || ek || H(ek) || z. Encapsulate derives both the shared key and the encryption
 * coins from the message and H(ek). Decapsulate decrypts, re-encrypts with the same coins, and
 * picks either the derived key or a rejection key from z and the ciphertext without branching on
 * which.
 */
#include "common/crypto/ml_kem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "common/crypto/random.h"
#include "common/crypto/shake.h"

namespace ze::crypto::mlkem {

namespace {

constexpr std::uint32_t kQ = 3329;
// Largest k the fixed arrays hold; vectors and matrices use only their first p.k rows.
constexpr int kMaxK = 4;

// Coefficients are kept reduced, in [0, q). Every reduction is a remainder
// by the constant q, which compilers turn into a multiplication: no
// data-dependent timing.
using Poly = std::array<std::uint16_t, 256>;
using PolyVec = std::array<Poly, kMaxK>;

constexpr std::uint16_t Reduce(std::uint32_t x) { return static_cast<std::uint16_t>(x % kQ); }
constexpr std::uint16_t Mul(std::uint32_t a, std::uint32_t b) { return Reduce(a * b); }
// For x < 2q: subtracts q unless that goes negative, by mask.
constexpr std::uint16_t Fold(std::uint32_t x) {
  const std::uint32_t r = x - kQ;
  // The shift is 1 exactly when x < q, and the mask then adds q back. For example, x = 3000 stays
  // 3000 and x = 3400 becomes 71.
  return static_cast<std::uint16_t>(r + (kQ & (0u - (r >> 31))));
}

constexpr std::uint32_t PowMod(std::uint32_t base, std::uint32_t e) {
  std::uint32_t r = 1;
  for (; e != 0; --e) r = r * base % kQ;
  return r;
}

constexpr std::uint32_t BitRev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// 17 is the primitive 256th root of unity modulo q the standard fixes.
constexpr auto kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  // Twiddles for the 128 degree-one factors X^2 - 17^(2*BitRev7(i)+1) that MulAcc multiplies in.
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();

// Seven layers, len 128 down to 2, leaving 128 coefficient pairs. Each pair is a polynomial modulo
// X^2 minus the matching kGammas entry.
void Ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < 256; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Fold(f[j] + kQ - t);
        f[j] = Fold(f[j] + t);
      }
    }
  }
}

// Runs the layers in reverse twiddle order, multiplying each difference b - a by zeta. The final
// scaling removes the factor 128 that the seven layers introduce.
void InverseNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < 256; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = Fold(t + f[j + len]);
        f[j + len] = Mul(zeta, f[j + len] + kQ - t);
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += a * b in the NTT domain: 128 products of degree-one polynomials.
void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    // (a0 + a1 X)(b0 + b1 X) modulo X^2 - gamma gives a constant term a0 b0 + a1 b1 gamma. The raw
    // sums stay under 3328 + 2 * 3328^2, well within 32 bits, before a single Reduce.
    acc[2 * i] = Reduce(acc[2 * i] + a0 * b0 + Mul(a1 * b1 % kQ, kGammas[i]));
    acc[2 * i + 1] = Reduce(acc[2 * i + 1] + a0 * b1 + a1 * b0);
  }
}

void Add(Poly& a, const Poly& b) {
  for (int i = 0; i < 256; ++i) a[i] = Fold(a[i] + b[i]);
}

// d-bit fields, least significant bit first.
void Encode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint16_t x : f) {
    acc |= std::uint32_t{x} << bits;
    // The 32-bit accumulator holds at most 7 leftover bits plus a 12-bit field.
    for (bits += d; bits >= 8; bits -= 8, acc >>= 8) *out++ = static_cast<std::uint8_t>(acc);
  }
}

void Decode(const std::uint8_t* in, int d, Poly& f) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto& x : f) {
    for (; bits < d; bits += 8) acc |= std::uint32_t{*in++} << bits;
    x = static_cast<std::uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

void Compress(Poly& f, int d) {
  // Rounds 2^d x / q to the nearest integer, modulo 2^d. For d = 1, x = 1665 gives (3330 + 1664) /
  // 3329 = 1, and x = 0 gives 0.
  for (auto& x : f) x = static_cast<std::uint16_t>((((std::uint32_t{x} << d) + kQ / 2) / kQ) & ((1u << d) - 1));
}

void Decompress(Poly& f, int d) {
  // Rounds q x / 2^d. For d = 1, x = 1 gives (3329 + 1) >> 1 = 1665, the value a message bit 1
  // becomes.
  for (auto& x : f) x = static_cast<std::uint16_t>((std::uint32_t{x} * kQ + (1u << (d - 1))) >> d);
}

// Twelve-bit fields reduced modulo q (only a secret key may hold larger
// ones; public keys are checked beforehand).
void Decode12(const std::uint8_t* in, Poly& f) {
  Decode(in, 12, f);
  for (auto& x : f) x = Reduce(x);
}

void SampleNttFromXof(Shake128& xof, Poly& out) {
  detail::SampleNtt([&xof](std::span<std::uint8_t> b) { xof.Read(b); }, out);
}

// Matrix entry (i, j) from rho || j || i; the transpose swaps the bytes.
void ExpandMatrix(const Params& p, const std::uint8_t* rho, bool transpose, std::array<PolyVec, kMaxK>& a) {
  for (int i = 0; i < p.k; ++i) {
    for (int j = 0; j < p.k; ++j) {
      Shake128 xof;
      xof.Absorb({rho, 32});
      // With transpose, the index bytes are i then j, so a[i][j] holds what the plain expansion
      // puts at a[j][i].
      const std::uint8_t idx[2] = {static_cast<std::uint8_t>(transpose ? i : j),
                                   static_cast<std::uint8_t>(transpose ? j : i)};
      xof.Absorb(idx);
      SampleNttFromXof(xof, a[i][j]);
    }
  }
}

// SamplePolyCBD over PRF(seed, n) = SHAKE-256(seed || n).
void SampleCbd(const std::uint8_t* seed, std::uint8_t n, int eta, Poly& f) {
  std::uint8_t buf[64 * 3];
  Shake256 prf({seed, 32});
  prf.Absorb({&n, 1});
  // 64 * eta bytes supply 2 * eta bits per coefficient; buf is sized for eta up to 3.
  prf.Read({buf, static_cast<std::size_t>(64 * eta)});
  auto bit = [&buf](int i) { return (buf[i / 8] >> (i % 8)) & 1u; };
  for (int i = 0; i < 256; ++i) {
    std::uint32_t x = 0, y = 0;
    for (int j = 0; j < eta; ++j) {
      x += bit(2 * i * eta + j);
      y += bit(2 * i * eta + eta + j);
    }
    // x - y lies in [-eta, eta] and is stored modulo q; for example, -1 is stored as 3328.
    f[i] = Reduce(x + kQ - y);
  }
  OPENSSL_cleanse(buf, sizeof(buf));
}

// K-PKE.KeyGen: writes the public key (t-hat || rho) and the secret s-hat.
void PkeKeyGen(const Params& p, Seed d, std::uint8_t* ek, std::uint8_t* dk) {
  Sha3_512 g;
  g.Absorb(d);
  const std::uint8_t k = static_cast<std::uint8_t>(p.k);
  g.Absorb({&k, 1});
  auto rho_sigma = g.Final();
  const std::uint8_t* rho = rho_sigma.data();
  const std::uint8_t* sigma = rho_sigma.data() + 32;

  std::array<PolyVec, kMaxK> a;
  ExpandMatrix(p, rho, false, a);
  PolyVec s, e;
  std::uint8_t n = 0;
  // The noise nonces run from 0 to 2k - 1 across s and e, one per row.
  for (int i = 0; i < p.k; ++i) SampleCbd(sigma, n++, p.eta1, s[i]);
  for (int i = 0; i < p.k; ++i) SampleCbd(sigma, n++, p.eta1, e[i]);
  for (int i = 0; i < p.k; ++i) {
    Ntt(s[i]);
    Ntt(e[i]);
  }
  for (int i = 0; i < p.k; ++i) {
    Poly t = e[i];
    for (int j = 0; j < p.k; ++j) MulAcc(t, a[i][j], s[j]);
    // t-hat stays in the NTT domain inside the public key. Both t-hat and s-hat are written as
    // 384-byte rows of 256 twelve-bit fields.
    Encode(t, 12, ek + 384 * i);
    Encode(s[i], 12, dk + 384 * i);
  }
  std::memcpy(ek + 384 * p.k, rho, 32);
  OPENSSL_cleanse(s.data(), sizeof(s));
  OPENSSL_cleanse(e.data(), sizeof(e));
  OPENSSL_cleanse(rho_sigma.data(), rho_sigma.size());
}

void PkeEncrypt(const Params& p, const std::uint8_t* ek, const std::uint8_t* m, const std::uint8_t* r,
                std::uint8_t* ct) {
  PolyVec t;
  for (int i = 0; i < p.k; ++i) Decode12(ek + 384 * i, t[i]);
  std::array<PolyVec, kMaxK> at;
  // Encryption uses the transpose of the matrix that key generation built.
  ExpandMatrix(p, ek + 384 * p.k, true, at);

  PolyVec y, e1;
  Poly e2;
  std::uint8_t n = 0;
  for (int i = 0; i < p.k; ++i) SampleCbd(r, n++, p.eta1, y[i]);
  for (int i = 0; i < p.k; ++i) SampleCbd(r, n++, p.eta2, e1[i]);
  // e2 takes the next nonce, 2k, after y and e1.
  SampleCbd(r, n, p.eta2, e2);
  for (int i = 0; i < p.k; ++i) Ntt(y[i]);

  for (int i = 0; i < p.k; ++i) {
    Poly u{};
    for (int j = 0; j < p.k; ++j) MulAcc(u, at[i][j], y[j]);
    InverseNtt(u);
    Add(u, e1[i]);
    Compress(u, p.du);
    Encode(u, p.du, ct + 32 * p.du * i);
  }
  Poly v{};
  for (int j = 0; j < p.k; ++j) MulAcc(v, t[j], y[j]);
  InverseNtt(v);
  Add(v, e2);
  Poly mu;
  Decode(m, 1, mu);
  Decompress(mu, 1);
  Add(v, mu);
  Compress(v, p.dv);
  Encode(v, p.dv, ct + 32 * p.du * p.k);
  OPENSSL_cleanse(y.data(), sizeof(y));
  OPENSSL_cleanse(e1.data(), sizeof(e1));
  OPENSSL_cleanse(e2.data(), sizeof(e2));
  OPENSSL_cleanse(mu.data(), sizeof(mu));
}

void PkeDecrypt(const Params& p, const std::uint8_t* dk, const std::uint8_t* ct, std::uint8_t* m) {
  Poly w{};
  for (int i = 0; i < p.k; ++i) {
    Poly u, s;
    Decode(ct + 32 * p.du * i, p.du, u);
    Decompress(u, p.du);
    Ntt(u);
    Decode12(dk + 384 * i, s);
    MulAcc(w, s, u);
    OPENSSL_cleanse(s.data(), sizeof(s));
  }
  InverseNtt(w);
  Poly v;
  Decode(ct + 32 * p.du * p.k, p.dv, v);
  Decompress(v, p.dv);
  // v - s^T u leaves the message encoding plus small noise. One-bit compression maps coefficients
  // near q/2 to 1 and those near 0 or q to 0.
  for (int i = 0; i < 256; ++i) w[i] = Reduce(v[i] + kQ - w[i]);
  Compress(w, 1);
  Encode(w, 1, m);
  OPENSSL_cleanse(w.data(), sizeof(w));
}

// (K, r) = G(m || H(ek)).
std::array<std::uint8_t, 64> DeriveKeyAndCoins(const std::uint8_t* m, const std::uint8_t* ek_hash) {
  Sha3_512 g;
  g.Absorb({m, 32});
  g.Absorb({ek_hash, 32});
  return g.Final();
}

}  // namespace

namespace detail {

// Each 3-byte group yields two 12-bit candidates. Values of q or more are rejected, and the second
// candidate is kept only while room remains.
void SampleNtt(const std::function<void(std::span<std::uint8_t>)>& read, std::span<std::uint16_t, 256> out) {
  // Whole blocks of the XOF at a time; the stream, not a fixed budget,
  // decides when enough samples were accepted.
  std::uint8_t b[Shake128::kRate];
  std::size_t j = 0;
  while (j < 256) {
    read(b);
    for (std::size_t i = 0; i + 3 <= sizeof(b) && j < 256; i += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(b[i] | ((b[i + 1] & 0x0F) << 8));
      const std::uint16_t d2 = static_cast<std::uint16_t>((b[i + 1] >> 4) | (b[i + 2] << 4));
      if (d1 < kQ) out[j++] = d1;
      if (d2 < kQ && j < 256) out[j++] = d2;
    }
  }
}

}  // namespace detail

// Refuses any t-hat field that decodes to q or more, which Decode12 would otherwise silently
// reduce.
bool CheckEncapsKey(const Params& p, std::span<const std::uint8_t> ek) {
  if (ek.size() != p.EncapsKeySize()) return false;
  for (int i = 0; i < p.k; ++i) {
    Poly t;
    Decode(ek.data() + 384 * i, 12, t);
    for (std::uint16_t x : t) {
      if (x >= kQ) return false;
    }
  }
  return true;
}

KeyPair KeyGen(const Params& p, Seed d, Seed z) {
  KeyPair kp;
  kp.encaps_key.resize(p.EncapsKeySize());
  kp.decaps_key.resize(p.DecapsKeySize());
  PkeKeyGen(p, d, kp.encaps_key.data(), kp.decaps_key.data());
  // dk = dk_pke || ek || H(ek) || z
  std::uint8_t* rest = kp.decaps_key.data() + 384 * p.k;
  // ek is stored inside dk so Decapsulate can re-encrypt without the public key.
  std::memcpy(rest, kp.encaps_key.data(), kp.encaps_key.size());
  const auto h = Sha3_256::Hash(kp.encaps_key);
  std::memcpy(rest + kp.encaps_key.size(), h.data(), 32);
  std::memcpy(rest + kp.encaps_key.size() + 32, z.data(), 32);
  return kp;
}

KeyPair GenerateKey(const Params& p) {
  std::array<std::uint8_t, 64> seeds;
  RandomBytes(seeds);
  // The first 32 random bytes are d and the last 32 are z.
  KeyPair kp = KeyGen(p, std::span(seeds).first<32>(), std::span(seeds).last<32>());
  OPENSSL_cleanse(seeds.data(), seeds.size());
  return kp;
}

std::optional<Encapsulation> Encapsulate(const Params& p, std::span<const std::uint8_t> ek, std::optional<Seed> m) {
  if (!CheckEncapsKey(p, ek)) return std::nullopt;
  std::array<std::uint8_t, 32> msg;
  if (m) {
    std::memcpy(msg.data(), m->data(), 32);
  } else {
    RandomBytes(msg);
  }
  const auto h = Sha3_256::Hash(ek);
  auto kr = DeriveKeyAndCoins(msg.data(), h.data());
  Encapsulation out;
  out.ciphertext.resize(p.CiphertextSize());
  // The first 32 bytes of G's output are the shared key; the last 32 are the coins for encryption.
  PkeEncrypt(p, ek.data(), msg.data(), kr.data() + 32, out.ciphertext.data());
  std::memcpy(out.key.data(), kr.data(), 32);
  OPENSSL_cleanse(msg.data(), msg.size());
  OPENSSL_cleanse(kr.data(), kr.size());
  return out;
}

std::optional<SharedKey> Decapsulate(const Params& p, std::span<const std::uint8_t> dk,
                                     std::span<const std::uint8_t> ct) {
  if (dk.size() != p.DecapsKeySize() || ct.size() != p.CiphertextSize()) return std::nullopt;
  const std::uint8_t* dk_pke = dk.data();
  // ek sits right after dk_pke and is followed by H(ek) and then z.
  const std::span<const std::uint8_t> ek = dk.subspan(384 * p.k, p.EncapsKeySize());
  const std::uint8_t* h = ek.data() + ek.size();
  const std::uint8_t* z = h + 32;
  // A key whose parts disagree was damaged or forged: refused, not used.
  if (std::memcmp(Sha3_256::Hash(ek).data(), h, 32) != 0) return std::nullopt;

  std::array<std::uint8_t, 32> m;
  PkeDecrypt(p, dk_pke, ct.data(), m.data());
  auto kr = DeriveKeyAndCoins(m.data(), h);
  std::vector<std::uint8_t> again(ct.size());
  // Re-encryption with the same coins reproduces ct exactly only if decryption recovered the
  // sender's m.
  PkeEncrypt(p, ek.data(), m.data(), kr.data() + 32, again.data());

  SharedKey rejection;
  // The rejection key depends on the secret z and on ct, so a wrong ciphertext gets a repeatable
  // key that cannot be predicted.
  Shake256 j({z, 32});
  j.Absorb(ct);
  j.Read(rejection);

  // Compare over the whole length and select without branching on the
  // outcome: which key comes out must not show in the timing.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < ct.size(); ++i) diff |= static_cast<std::uint8_t>(ct[i] ^ again[i]);
  // On a match diff is 0, and 0 - 1 = 0xFFFFFFFF shifted right by 8 and truncated gives 0xFF. Any
  // diff from 1 to 255 gives 0.
  std::uint8_t keep = static_cast<std::uint8_t>((static_cast<std::uint32_t>(diff) - 1) >> 8);  // 0xFF if equal
  // The empty asm hides keep's value from the optimizer, so the masked select below cannot be
  // turned into a branch.
  __asm__("" : "+r"(keep));
  SharedKey key;
  for (int i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>((kr[i] & keep) | (rejection[i] & static_cast<std::uint8_t>(~keep)));
  }
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(kr.data(), kr.size());
  OPENSSL_cleanse(rejection.data(), rejection.size());
  return key;
}

}  // namespace ze::crypto::mlkem
