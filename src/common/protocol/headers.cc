/*
 * Request-header helpers and protocol setup: mapping a header's command to its transfer type and
 * destination network, storing and fetching a header in a Context, choosing an AEAD cipher by
 * whether the CPU has AES and carry-less multiply instructions, and deriving an ID's command key.
 */
#include "common/protocol/headers.h"

#include <openssl/evp.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "common/protocol/id.h"

namespace ze::protocol {

// UDP alone is packet transfer; every other command is a stream.
TransferType RequestHeader::TransferType() const {
  return command == RequestCommand::UDP ? TransferType::Packet : TransferType::Stream;
}

net::Destination RequestHeader::Destination() const {
  return {address, port, command == RequestCommand::UDP ? net::Network::UDP : net::Network::TCP};
}

namespace {

// When this key is absent, RequestHeaderFromContext returns nullptr.
constexpr ContextKey<std::shared_ptr<const RequestHeader>> kRequestHeaderKey{"protocol.request_header"};

// On x86 this reads CPUID leaf 1 for AES and PCLMUL; on Linux aarch64 it reads hwcaps for AES and
// PMULL. Every other platform reports false, which makes AUTO choose ChaCha20-Poly1305.
bool DetectAESGCM() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

// Read once while the process starts, never on the data path.
const bool kHasAESGCM = DetectAESGCM();

}  // namespace

Context ContextWithRequestHeader(const Context& ctx, std::shared_ptr<const RequestHeader> header) {
  return ctx.With(kRequestHeaderKey, std::move(header));
}

std::shared_ptr<const RequestHeader> RequestHeaderFromContext(const Context& ctx) {
  const auto* h = ctx.Get(kRequestHeaderKey);
  return h ? *h : nullptr;
}

bool HasAESGCMHardwareSupport() { return kHasAESGCM; }

pb::SecurityType GetSecurityType(const pb::SecurityConfig* config) {
  // A null config or AUTO picks the cipher by hardware support; any other type is returned as set.
  if (config == nullptr || config->type() == pb::AUTO) {
    return kHasAESGCM ? pb::AES128_GCM : pb::CHACHA20_POLY1305;
  }
  return config->type();
}

// cmd_key_ is the MD5 of the UUID's bytes followed by the salt's characters without the final NUL.
// Any digest failure stops the process through Fatal.
ID::ID(const uuid::UUID& u) : uuid_(u) {
  static constexpr char kSalt[] = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, u.Bytes().data(), u.Bytes().size()) == 1 &&
            EVP_DigestUpdate(ctx, kSalt, sizeof(kSalt) - 1) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 16) Fatal("protocol: MD5 is not available");
  std::memcpy(cmd_key_.data(), digest, 16);
}

}  // namespace ze::protocol
