// The post-quantum decoders that meet a peer's bytes: ML-KEM encapsulation
// keys and ciphertexts, alone and inside the hybrid TLS key shares, and
// ML-DSA public keys and signatures. The first byte picks the parameter
// set or group; the rest is the encoding. Keys on our side come from fixed
// seeds (the corpus seeds are valid encodings made from the same ones).
#include <array>
#include <vector>

#include "common/crypto/hybrid_share.h"
#include "common/crypto/ml_dsa.h"
#include "common/crypto/ml_kem.h"
#include "fuzz.h"

namespace {

using namespace ze::crypto;

constexpr std::array<const mlkem::Params*, 3> kKems = {&mlkem::kMlKem512, &mlkem::kMlKem768, &mlkem::kMlKem1024};
constexpr std::array<const mldsa::Params*, 3> kDsas = {&mldsa::kMlDsa44, &mldsa::kMlDsa65, &mldsa::kMlDsa87};
constexpr std::array<std::uint16_t, 3> kGroups = {4587, 4588, 4589};

std::array<std::uint8_t, 32> Seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> s;
  s.fill(v);
  return s;
}

const mlkem::KeyPair& KemKey(std::size_t i) {
  static const auto keys = [] {
    std::array<mlkem::KeyPair, 3> k;
    for (std::size_t j = 0; j < 3; ++j) k[j] = mlkem::KeyGen(*kKems[j], Seed(1), Seed(2));
    return k;
  }();
  return keys[i];
}

struct DsaFixture {
  mldsa::KeyPair key;
  std::vector<std::uint8_t> signature;
};

const DsaFixture& DsaKey(std::size_t i) {
  static const auto fixtures = [] {
    std::array<DsaFixture, 3> f;
    for (std::size_t j = 0; j < 3; ++j) {
      f[j].key = mldsa::KeyGen(*kDsas[j], Seed(3));
      f[j].signature = *mldsa::SignDeterministic(*kDsas[j], f[j].key.secret_key, {});
    }
    return f;
  }();
  return fixtures[i];
}

// A received client share: what a server does with it.
ZE_FUZZ_TARGET(mlkem_encaps_key) {
  if (data.empty()) return;
  const std::size_t pick = data[0] % 3;
  const auto rest = data.subspan(1);
  const auto m = Seed(4);
  (void)mlkem::Encapsulate(*kKems[pick], rest, std::span<const std::uint8_t, 32>(m));
  const auto* layout = hybrid::FindLayout(kGroups[pick]);
  if (auto parts = hybrid::SplitClientShare(*layout, rest)) {
    (void)mlkem::Encapsulate(*layout->kem, parts->kem, std::span<const std::uint8_t, 32>(m));
  }
}

// A received ciphertext or server share: what a client does with it.
ZE_FUZZ_TARGET(mlkem_ciphertext) {
  if (data.empty()) return;
  const std::size_t pick = data[0] % 3;
  const auto rest = data.subspan(1);
  (void)mlkem::Decapsulate(*kKems[pick], KemKey(pick).decaps_key, rest);
  static const auto clients = [] {
    std::vector<hybrid::ClientKey> c;
    for (std::uint16_t g : kGroups) c.push_back(*hybrid::ClientKey::Generate(*hybrid::FindLayout(g)));
    return c;
  }();
  (void)clients[pick].Finish(rest);
}

ZE_FUZZ_TARGET(mldsa_public_key) {
  if (data.empty()) return;
  const std::size_t pick = data[0] % 3;
  (void)mldsa::Verify(*kDsas[pick], data.subspan(1), {}, DsaKey(pick).signature);
}

ZE_FUZZ_TARGET(mldsa_signature) {
  if (data.empty()) return;
  const std::size_t pick = data[0] % 3;
  (void)mldsa::Verify(*kDsas[pick], DsaKey(pick).key.public_key, {}, data.subspan(1));
}

}  // namespace
