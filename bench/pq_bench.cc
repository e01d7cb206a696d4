// Post-quantum primitives beside what OpenSSL 3.0 offers nearby, in the
// same run: ML-KEM key generation, encapsulation and decapsulation against
// an X25519 key generation plus agreement; ML-DSA-65 against Ed25519; a
// whole hybrid X25519MLKEM768 exchange against a plain X25519 one; and our
// Keccak against OpenSSL's SHA3-256.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "common/crypto/hybrid_share.h"
#include "common/crypto/ml_dsa.h"
#include "common/crypto/ml_kem.h"
#include "common/crypto/shake.h"

namespace {

namespace crypto = ze::crypto;
namespace mlkem = crypto::mlkem;
namespace mldsa = crypto::mldsa;
using crypto::hybrid::PKeyPtr;

// Arg 512 and 768 choose their parameter sets; any other value, 1024 included, chooses
// ML-KEM-1024.
const mlkem::Params& Kem(const benchmark::State& state) {
  return state.range(0) == 512 ? mlkem::kMlKem512 : state.range(0) == 768 ? mlkem::kMlKem768 : mlkem::kMlKem1024;
}

void BM_MlKemKeyGen(benchmark::State& state) {
  const auto& p = Kem(state);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::GenerateKey(p));
}
BENCHMARK(BM_MlKemKeyGen)->Arg(512)->Arg(768)->Arg(1024);

void BM_MlKemEncaps(benchmark::State& state) {
  const auto& p = Kem(state);
  // The key pair is made once outside the loop, so only encapsulation is timed.
  const auto kp = mlkem::GenerateKey(p);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::Encapsulate(p, kp.encaps_key));
}
BENCHMARK(BM_MlKemEncaps)->Arg(512)->Arg(768)->Arg(1024);

void BM_MlKemDecaps(benchmark::State& state) {
  const auto& p = Kem(state);
  const auto kp = mlkem::GenerateKey(p);
  const auto enc = mlkem::Encapsulate(p, kp.encaps_key);
  // The ciphertext is fixed before the loop, so each iteration decapsulates the same input.
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::Decapsulate(p, kp.decaps_key, enc->ciphertext));
}
BENCHMARK(BM_MlKemDecaps)->Arg(512)->Arg(768)->Arg(1024);

// Uses the default library context and no property query; PKeyPtr takes ownership of the returned
// key.
PKeyPtr Keygen(const char* type) { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type)); }

// What one side of a plain X25519 exchange costs: a key and an agreement.
void BM_OpenSslX25519KeygenDerive(benchmark::State& state) {
  // The peer key is made once; each iteration times a fresh key plus one agreement, one side's
  // share of an exchange.
  const PKeyPtr peer = Keygen("X25519");
  for (auto _ : state) {
    PKeyPtr own = Keygen("X25519");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own.get(), nullptr);
    std::uint8_t secret[32];
    std::size_t n = sizeof(secret);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer.get());
    EVP_PKEY_derive(ctx, secret, &n);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_OpenSslX25519KeygenDerive);

// Both sides of a whole exchange: the client's share, the server's answer,
// the client's secret.
void BM_HybridExchange(benchmark::State& state) {
  // The layout is looked up by the benchmark argument and dereferenced directly, so every argument
  // must name a known layout.
  const auto& layout = *crypto::hybrid::FindLayout(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    // Each iteration runs all three steps: the client share, the server's response to it, and the
    // client finishing with the server's share.
    auto client = crypto::hybrid::ClientKey::Generate(layout);
    auto server = crypto::hybrid::Respond(layout, client->share());
    benchmark::DoNotOptimize(client->Finish(server->share));
  }
}
BENCHMARK(BM_HybridExchange)->Arg(4588)->Arg(4587)->Arg(4589);

void BM_OpenSslX25519Exchange(benchmark::State& state) {
  for (auto _ : state) {
    PKeyPtr client = Keygen("X25519");
    PKeyPtr server = Keygen("X25519");
    // Two agreements per iteration, server with the client's key and client with the server's, so
    // both sides of the exchange are counted.
    for (auto [own, peer] : {std::pair{server.get(), client.get()}, std::pair{client.get(), server.get()}}) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
      std::uint8_t secret[32];
      std::size_t n = sizeof(secret);
      EVP_PKEY_derive_init(ctx);
      EVP_PKEY_derive_set_peer(ctx, peer);
      EVP_PKEY_derive(ctx, secret, &n);
      EVP_PKEY_CTX_free(ctx);
      benchmark::DoNotOptimize(secret);
    }
  }
}
BENCHMARK(BM_OpenSslX25519Exchange);

// A fixed 32-byte seed with every byte 7, so key generation is repeatable between runs.
std::array<std::uint8_t, 32> Seed() {
  std::array<std::uint8_t, 32> s;
  s.fill(7);
  return s;
}

void BM_MlDsa65KeyGen(benchmark::State& state) {
  const auto seed = Seed();
  // KeyGen from the same seed each time gives the same key and the same work per iteration.
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::KeyGen(mldsa::kMlDsa65, seed));
}
BENCHMARK(BM_MlDsa65KeyGen);

// Signing time depends on the message through the rejection loop:
// messages vary so that the mean is measured, not one lucky case.
void BM_MlDsa65Sign(benchmark::State& state) {
  const auto kp = mldsa::KeyGen(mldsa::kMlDsa65, Seed());
  // The 8-byte counter is the message, so each iteration signs something different.
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    benchmark::DoNotOptimize(mldsa::Sign(
        mldsa::kMlDsa65, kp.secret_key, {reinterpret_cast<const std::uint8_t*>(&counter), sizeof(counter)}));
  }
}
BENCHMARK(BM_MlDsa65Sign);

void BM_MlDsa65Verify(benchmark::State& state) {
  const auto kp = mldsa::KeyGen(mldsa::kMlDsa65, Seed());
  const std::uint8_t msg[32] = {};
  // The signature is made once, deterministically; every iteration verifies the same message and
  // signature.
  const auto sig = *mldsa::SignDeterministic(mldsa::kMlDsa65, kp.secret_key, msg);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::Verify(mldsa::kMlDsa65, kp.public_key, msg, sig));
}
BENCHMARK(BM_MlDsa65Verify);

void BM_OpenSslEd25519Sign(benchmark::State& state) {
  const PKeyPtr key = Keygen("ED25519");
  const std::uint8_t msg[32] = {};
  for (auto _ : state) {
    // A new digest context is created and initialized each iteration, so setup cost is part of the
    // timing; no digest is named because Ed25519 signs in one shot.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::uint8_t sig[64];
    std::size_t n = sizeof(sig);
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx, sig, &n, msg, sizeof(msg));
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_OpenSslEd25519Sign);

void BM_OpenSslEd25519Verify(benchmark::State& state) {
  const PKeyPtr key = Keygen("ED25519");
  const std::uint8_t msg[32] = {};
  // The signature is made once before the loop, so only context setup and verification are timed.
  std::uint8_t sig[64];
  std::size_t n = sizeof(sig);
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(sctx, sig, &n, msg, sizeof(msg));
  EVP_MD_CTX_free(sctx);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get());
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig, n, msg, sizeof(msg)));
    EVP_MD_CTX_free(ctx);
  }
}
BENCHMARK(BM_OpenSslEd25519Verify);

void BM_Sha3_256(benchmark::State& state) {
  // Input is filled with 0x5A in sizes of 1 KiB and 64 KiB; 1000 iterations at 1024 bytes report
  // 1,024,000 bytes.
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Sha3_256::Hash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha3_256)->Arg(1024)->Arg(64 * 1024);

void BM_OpenSslSha3_256(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    std::uint8_t out[32];
    unsigned n = 0;
    // One-shot EVP_Digest creates and frees its own context each call.
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSha3_256)->Arg(1024)->Arg(64 * 1024);

}  // namespace
