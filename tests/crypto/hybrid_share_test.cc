// The hybrid key-exchange groups: both sides agree, every half sits where
// its group puts it in the shares and in the secret, and a malformed share
// from the peer fails the exchange.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "common/crypto/hybrid_share.h"

namespace ze {
namespace {

namespace hybrid = crypto::hybrid;
namespace mlkem = crypto::mlkem;

// Copies the key's encoded public value out of the buffer OpenSSL allocates, then frees that
// buffer. For the groups whose ML-KEM half comes second, the checks below expect this encoding to
// begin with 0x04.
std::vector<std::uint8_t> EcPublic(EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &raw);
  std::vector<std::uint8_t> out(raw, raw + n);
  OPENSSL_free(raw);
  return out;
}

TEST(HybridShare, RoundTripAndLayouts) {
  // Expected byte lengths for each group code, each written as the sum of its two halves in the
  // order they sit. kem_first tells whether the ML-KEM half comes before the curve half; the first
  // group's client share, for example, is 1184 bytes of ML-KEM key then 32 bytes of curve value,
  // 1216 in all.
  struct {
    std::uint16_t code;
    std::size_t client_share;
    std::size_t server_share;
    std::size_t secret;
    bool kem_first;
  } const groups[] = {
      {4588, 1184 + 32, 1088 + 32, 64, true},
      {4587, 65 + 1184, 65 + 1088, 32 + 32, false},
      {4589, 97 + 1568, 97 + 1568, 32 + 48, false},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.code);
    const hybrid::Layout* layout = hybrid::FindLayout(g.code);
    ASSERT_NE(layout, nullptr);
    auto client = hybrid::ClientKey::Generate(*layout);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->share().size(), g.client_share);
    auto server = hybrid::Respond(*layout, client->share());
    ASSERT_TRUE(server);
    ASSERT_EQ(server->share.size(), g.server_share);
    ASSERT_EQ(server->secret.size(), g.secret);
    // Each side derives the secret from the other's share, and the two results must be equal.
    EXPECT_EQ(client->Finish(server->share), server->secret);

    // Where the halves sit: the curve's public value and the ML-KEM key or
    // ciphertext at their ends of the share, the ML-KEM key at its end of
    // the secret.
    const auto ec_pub = EcPublic(client->ec_key());
    const auto share = client->share();
    const std::size_t kem_len = layout->kem->EncapsKeySize();
    // The ciphertext is at the front of the server share when ML-KEM comes first, and at its end
    // otherwise. 1088 is the ciphertext length of the table's one kem_first group.
    const auto ct = g.kem_first ? std::span(server->share).first(1088)
                                : std::span(server->share).last(layout->kem->CiphertextSize());
    // Decapsulating with the client's own ML-KEM key gives the KEM half of the secret on its own,
    // so its place in the combined secret can be checked.
    const auto kem_key = mlkem::Decapsulate(*layout->kem, client->decaps_key(), ct);
    ASSERT_TRUE(kem_key);
    // With ML-KEM first, the client share is the ML-KEM key followed by 32 bytes of curve value,
    // and the KEM key opens the secret. Otherwise the curve point, in its 0x04 form, leads both
    // shares, and the KEM key closes the secret.
    if (g.kem_first) {
      EXPECT_TRUE(std::ranges::equal(share.last(32), ec_pub));
      EXPECT_TRUE(mlkem::CheckEncapsKey(*layout->kem, share.first(kem_len)));
      EXPECT_TRUE(std::ranges::equal(std::span(server->secret).first(32), *kem_key));
    } else {
      EXPECT_EQ(share[0], 0x04);
      EXPECT_TRUE(std::ranges::equal(share.first(ec_pub.size()), ec_pub));
      EXPECT_TRUE(mlkem::CheckEncapsKey(*layout->kem, share.last(kem_len)));
      EXPECT_EQ(server->share[0], 0x04);
      EXPECT_TRUE(std::ranges::equal(std::span(server->secret).last(32), *kem_key));
    }
    // Splitting the server share and joining the halves again must give back the same bytes, so
    // both functions agree on the offsets.
    const auto parts = hybrid::SplitServerShare(*layout, server->share);
    ASSERT_TRUE(parts);
    EXPECT_EQ(hybrid::Join(*layout, parts->kem, parts->ec), server->share);
  }
  EXPECT_EQ(hybrid::FindLayout(0x001d), nullptr);  // plain X25519

  // A given X25519 key becomes the share's curve half.
  const auto& x25519 = *hybrid::FindLayout(4588);
  // A key made outside is handed to Generate, which must use it as the curve half. Its public
  // value is read before ownership moves into Generate.
  hybrid::PKeyPtr own(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  const auto own_pub = EcPublic(own.get());
  auto client = hybrid::ClientKey::Generate(x25519, std::move(own));
  ASSERT_TRUE(client);
  EXPECT_TRUE(std::ranges::equal(client->share().last(32), own_pub));
  auto server = hybrid::Respond(x25519, client->share());
  ASSERT_TRUE(server);
  EXPECT_EQ(client->Finish(server->share), server->secret);
}

TEST(HybridShare, MalformedPeerSharesFail) {
  for (std::uint16_t code : {4587, 4588, 4589}) {
    SCOPED_TRACE(code);
    const hybrid::Layout& layout = *hybrid::FindLayout(code);
    auto client = hybrid::ClientKey::Generate(layout);
    ASSERT_TRUE(client);
    const std::vector<std::uint8_t> share(client->share().begin(), client->share().end());
    // Offsets of the two halves in the client share. With kem_first, the ML-KEM key starts at 0
    // and the curve value follows it. Otherwise the curve value starts at 0 and the ML-KEM key
    // starts at ec_share_size.
    const auto kem_at = layout.kem_first ? 0 : layout.ec_share_size;
    const auto ec_at = layout.kem_first ? layout.kem->EncapsKeySize() : 0;

    auto shorter = share;
    shorter.pop_back();
    EXPECT_FALSE(hybrid::Respond(layout, shorter));
    // The first coefficient is the first byte plus the low 4 bits of the next, so 0xFF with 0x0F
    // makes 4095. That is above the modulus 3329, and the encapsulation-key check must refuse it.
    auto over_q = share;  // first ML-KEM coefficient 4095
    over_q[kem_at] = 0xFF;
    over_q[kem_at + 1] |= 0x0F;
    EXPECT_FALSE(hybrid::Respond(layout, over_q));
    if (layout.kem_first) {
      // An X25519 key of order eight gives an all-zero secret, refused.
      auto low_order = share;
      std::fill_n(low_order.begin() + static_cast<std::ptrdiff_t>(ec_at), 32, 0);
      EXPECT_FALSE(hybrid::Respond(layout, low_order));
    } else {
      auto compressed = share;
      // Replaces the point's leading 0x04 with a compressed-form prefix, which Respond must not
      // accept.
      compressed[ec_at] = 0x02;
      EXPECT_FALSE(hybrid::Respond(layout, compressed));
      auto off_curve = share;
      // Flips the lowest bit of the point's last byte, so the share no longer carries the client's
      // point; Respond must refuse it.
      off_curve[ec_at + layout.ec_share_size - 1] ^= 1;
      EXPECT_FALSE(hybrid::Respond(layout, off_curve));
    }

    // The unchanged share is answered, giving a server share to damage in the other direction.
    // Finish must refuse it one byte longer and one byte shorter.
    auto server = hybrid::Respond(layout, share);
    ASSERT_TRUE(server);
    auto longer = server->share;
    longer.push_back(0);
    EXPECT_FALSE(client->Finish(longer));
    EXPECT_FALSE(client->Finish(std::span(server->share).first(server->share.size() - 1)));
  }
}

}  // namespace
}  // namespace ze
