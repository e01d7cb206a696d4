// The chunk-stream framework and the primitives under it: what one side
// writes, the other reads back whole, in every combination of size field,
// padding and authenticator the protocols use; and what a hostile stream
// does to the reader.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/crypto/aead.h"
#include "common/crypto/chunk.h"
#include "common/crypto/hash.h"
#include "common/crypto/shake.h"
#include "support/run.h"

namespace ze {
namespace {

using crypto::AsBytes;

// Two lowercase digits per byte, high nibble first.
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST(Primitives, KnownAnswers) {
  {
    // SHAKE128 of empty input; the first 32 output bytes are checked.
    crypto::Shake128 s(std::span<const std::uint8_t>{});
    std::array<std::uint8_t, 32> out;
    s.Read(out);
    EXPECT_EQ(Hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  }
  // Seeds around the rate (168 bytes), and a stream read in uneven pieces
  // across several permutations: bytes 168..199 of the output of 0..199.
  struct {
    std::size_t seed_len;
    std::size_t skip;
    const char* hex;
  } const cases[] = {
      {167, 0, "1e552791cc4e93a0"},
      {168, 0, "f15277eb61c4908d"},
      {200, 368, "fee6ee2f71a7379d317fde494491ec873fa6be71b2cf3888ff169e5a98c7fa85"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> seed(c.seed_len);
    // The seed is the bytes 0, 1, 2 and so on up to its length.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    crypto::Shake128 s(seed);
    std::vector<std::uint8_t> skipped(c.skip);
    // Pieces grow as piece % 50 + 7, giving 1, 8, 15 up to 50, then 7, 14, and the last piece is
    // cut to what remains; skipping 368 bytes crosses the 168 and 336 boundaries in mid-piece.
    for (std::size_t at = 0, piece = 1; at < skipped.size(); at += piece, piece = piece % 50 + 7) {
      s.Read(std::span(skipped).subspan(at, std::min(piece, skipped.size() - at)));
    }
    // Reads half the hex length: 8 bytes for the first two cases, 32 for the third.
    std::vector<std::uint8_t> out(std::string_view(c.hex).size() / 2);
    s.Read(out);
    EXPECT_EQ(Hex(out), c.hex) << c.seed_len;
  }
  EXPECT_EQ(crypto::Crc32(AsBytes("123456789")), 0xCBF43926u);
  // Both CRC-64 tables start from 0 over the same input but give different values, so the table
  // choice matters.
  EXPECT_EQ(crypto::Crc64Update(0, crypto::Crc64Table::Ecma, AsBytes("123456789")), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(crypto::Crc64Update(0, crypto::Crc64Table::Iso, AsBytes("123456789")), 0xB90956C775A41001ull);
  // Folding two inputs equals one pass over both.
  EXPECT_EQ(crypto::Crc64Update(crypto::Crc64Update(0, crypto::Crc64Table::Ecma, AsBytes("1234")),
                                crypto::Crc64Table::Ecma, AsBytes("56789")),
            0x995DC9BBDF1939FAull);
  // Empty input leaves the FNV-1a offset basis unchanged.
  EXPECT_EQ(crypto::Fnv1a32(AsBytes("")), 0x811C9DC5u);
  EXPECT_EQ(crypto::Fnv1a32(AsBytes("foobar")), 0xBF9CF968u);
}

TEST(Primitives, AeadSealsOpensAndRefusesTampering) {
  for (auto kind : {crypto::AeadKind::Aes128Gcm, crypto::AeadKind::Aes256Gcm, crypto::AeadKind::ChaCha20Poly1305}) {
    // A key of the kind's own size, every byte 7; a key one byte longer must be refused.
    std::vector<std::uint8_t> key(crypto::Aead::KeySize(kind), 7);
    auto aead = crypto::Aead::New(kind, key);
    ASSERT_TRUE(aead);
    EXPECT_FALSE(crypto::Aead::New(kind, std::vector<std::uint8_t>(key.size() + 1)));
    // The first nonce byte is 1 and the rest are zero.
    std::array<std::uint8_t, 12> nonce{1};
    const std::string text = "attack at dawn";
    std::vector<std::uint8_t> sealed(text.size() + 16);
    aead->Seal(nonce, AsBytes("ad"), AsBytes(text), sealed);
    std::vector<std::uint8_t> plain(text.size());
    ASSERT_TRUE(aead->Open(nonce, AsBytes("ad"), sealed, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
    // Associated data that differs only in letter case must still fail.
    EXPECT_FALSE(aead->Open(nonce, AsBytes("AD"), sealed, plain));
    sealed[3] ^= 1;
    EXPECT_FALSE(aead->Open(nonce, AsBytes("ad"), sealed, plain));
    // 15 bytes are fewer than the tag, so Open must refuse.
    EXPECT_FALSE(aead->Open(nonce, {}, std::span<const std::uint8_t>(sealed.data(), 15), plain));
  }
}

// One framing configuration; each side gets its own instances, as two
// peers would.
struct Framing {
  const char* name;
  // Called once per side, so writer and reader never share authenticator state.
  std::function<std::shared_ptr<crypto::Authenticator>()> auth;
  // Given the payload's authenticator (for framings that seal the size
  // with it).
  std::function<std::shared_ptr<crypto::ChunkSizeCodec>(std::shared_ptr<crypto::Authenticator>)> size;
  // padding asks for padding lengths, taken from the size codec when it can supply them; packet
  // makes each write exactly one chunk.
  bool padding = false;
  bool packet = false;
};

// Both sides start from this IV, so their masks and counting nonces run in step.
const std::array<std::uint8_t, 16> kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Each call builds a new authenticator whose nonce counter restarts from kIv; the key's first byte
// is 9 and the rest are zero.
std::shared_ptr<crypto::Authenticator> Gcm() {
  std::array<std::uint8_t, 16> key{9};
  return std::make_shared<crypto::AeadAuthenticator>(*crypto::Aead::New(crypto::AeadKind::Aes128Gcm, key),
                                                     std::make_unique<crypto::CountingNonce16>(kIv));
}
// Nonces come from a counter that starts at zero; the key's first byte is 3.
std::shared_ptr<crypto::Authenticator> ChaChaIncreasing() {
  std::array<std::uint8_t, 32> key{3};
  return std::make_shared<crypto::AeadAuthenticator>(*crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, key),
                                                     std::make_unique<crypto::IncreasingNonce>());
}

// wire collects what the writer produces; reader builds a reader over a wire given later, so the
// test can append bytes first.
struct Sides {
  std::shared_ptr<crypto::ChunkWriter> writer;
  std::shared_ptr<buf::MultiBufferContainer> wire;
  std::function<std::shared_ptr<crypto::ChunkReader>(buf::MultiBuffer)> reader;
};

Sides Make(const Framing& f) {
  Sides s;
  s.wire = std::make_shared<buf::MultiBufferContainer>();
  // One side's set of authenticator, size codec, padding source and byte endpoint; calling it once
  // per side gives two sets in the same starting state.
  auto make = [&f](auto sink) {
    auto auth = f.auth();
    auto size = f.size(auth);
    std::shared_ptr<crypto::PaddingLengthGenerator> pad;
    // When the size codec also yields padding lengths, one object serves both, so writer and
    // reader draw mask and padding from one stream in the same order; otherwise a separate
    // ShakeChunkSize supplies padding.
    if (f.padding) pad = std::dynamic_pointer_cast<crypto::PaddingLengthGenerator>(size);
    if (f.padding && !pad) pad = std::make_shared<crypto::ShakeChunkSize>(kIv);
    return std::tuple(auth, size, pad, sink);
  };
  auto [wa, ws, wp, sink] = make(s.wire);
  s.writer = std::make_shared<crypto::ChunkWriter>(wa, ws, sink, f.packet, wp);
  s.reader = [make, packet = f.packet](buf::MultiBuffer wire) {
    auto in = std::make_shared<buf::MultiBufferContainer>();
    in->mb = std::move(wire);
    auto [ra, rs, rp, src] = make(std::make_shared<buf::BufferedReader>(in));
    return std::make_shared<crypto::ChunkReader>(ra, rs, src, packet, rp);
  };
  return s;
}

// SealedSizeOwnCounter seals sizes with a second Gcm on its own counter, while
// SealedSizeSharedNonces gives the size codec the payload's authenticator, so sizes and payloads
// take turns on one nonce sequence.
const Framing kFramings[] = {
    {"PlainNoOp", [] { return std::make_shared<crypto::NoOpAuthenticator>(); },
     [](auto) { return std::make_shared<crypto::PlainChunkSize>(); }},
    {"MaskedPaddedNoOp", [] { return std::make_shared<crypto::NoOpAuthenticator>(); },
     [](auto) { return std::make_shared<crypto::ShakeChunkSize>(kIv); }, true},
    {"MaskedGcm", Gcm, [](auto) { return std::make_shared<crypto::ShakeChunkSize>(kIv); }},
    {"MaskedPaddedGcm", Gcm, [](auto) { return std::make_shared<crypto::ShakeChunkSize>(kIv); }, true},
    {"SealedSizeOwnCounter", Gcm, [](auto) { return std::make_shared<crypto::AeadChunkSize>(Gcm()); }, true},
    {"SealedSizeSharedNonces", ChaChaIncreasing,
     [](auto auth) { return std::make_shared<crypto::AeadChunkSize>(auth); }},
    {"PacketsMaskedPaddedGcm", Gcm, [](auto) { return std::make_shared<crypto::ShakeChunkSize>(kIv); }, true, true},
};


class ChunkRoundTrip : public ::testing::TestWithParam<Framing> {};

TEST_P(ChunkRoundTrip, EveryByteComesBackAndTheEndChunkEndsTheStream) {
  boost::asio::io_context io;
  const Framing& f = GetParam();
  Sides s = Make(f);
  // Sizes around the chunk limit, one write of many buffers, one byte.
  std::vector<std::string> writes = {"x", std::string(100, 'a'), std::string(8192 * 3 + 17, 'b'), std::string(8100, 'c')};
  std::string all;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Each write's bytes are shifted by the running length mod 7, so lost, repeated or reordered
    // data shows up in the final comparison.
    for (auto& ch : writes[i]) ch = static_cast<char>(ch + static_cast<char>(all.size() % 7));
    all += writes[i];
    buf::MultiBuffer mb = buf::FromString(writes[i]);
    if (f.packet) {
      // Only the 24593-byte write exceeds MaxPayload in packet mode.
      if (writes[i].size() > static_cast<std::size_t>(s.writer->MaxPayload())) {
        // A datagram that cannot be one chunk is refused, not cut.
        auto st = testing::RunAsync(io, s.writer->WriteMultiBuffer(std::move(mb)));
        EXPECT_FALSE(st);
        EXPECT_NE(st.error().String().find("size too large"), std::string::npos);
        // The refused write is removed from the expected stream.
        all.resize(all.size() - writes[i].size());
        continue;
      }
      // The whole write goes into one buffer so it leaves as a single chunk.
      mb = buf::MultiBuffer{};
      buf::Buffer b = buf::Buffer::New();
      b.WriteString(writes[i]);
      mb.push_back(std::move(b));
    }
    ASSERT_TRUE(testing::RunAsync(io, s.writer->WriteMultiBuffer(std::move(mb))));
  }
  // The end chunk tells the reader to stop with EOF.
  ASSERT_TRUE(testing::RunAsync(io, s.writer->WriteEnd()));
  // Bytes after the end chunk are not the stream's.
  buf::MultiBuffer wire = std::move(s.wire->mb);
  // These bytes follow the end chunk, so the reader must never return them.
  buf::MergeBytes(wire, AsBytes("trailing"));
  auto reader = s.reader(std::move(wire));
  std::string got;
  std::size_t reads = 0;
  // Reads until an error, which must be EOF after the end chunk; empty reads are not counted.
  for (;;) {
    buf::ReadResult r = testing::RunAsync(io, reader->ReadMultiBuffer());
    got += r.mb.String();
    if (!r.mb.IsEmpty()) ++reads;
    if (r.err) {
      EXPECT_TRUE(errors::IsEOF(*r.err)) << r.err->String();
      break;
    }
  }
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
  if (f.packet) {
    // Three datagrams were accepted, and each one comes back as its own read.
    EXPECT_EQ(reads, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, ChunkRoundTrip, ::testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkStream, CountingNoncesEndTheStreamBeforeTheyRepeat) {
  crypto::CountingNonce16 nonces(kIv);
  std::array<std::uint8_t, 12> n{};
  // 65536 nonces are handed out, and the next request is refused before the sequence can repeat.
  for (std::uint32_t i = 0; i < 65536; ++i) ASSERT_TRUE(nonces.Next(n)) << i;
  // The 65536th call leaves the counter at 65535, seen as 0xFF in the first two bytes.
  EXPECT_EQ(n[0], 0xFF);
  EXPECT_EQ(n[1], 0xFF);
  auto st = nonces.Next(n);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().String().find("before its nonces repeat"), std::string::npos);

  crypto::IncreasingNonce inc;
  // The first nonce is all zeros; after 256 more the counter is 256, stored low byte first, so
  // n[0] is 0 and n[1] is 1.
  ASSERT_TRUE(inc.Next(n));
  EXPECT_EQ(n, (std::array<std::uint8_t, 12>{}));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(inc.Next(n));
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[1], 1);
}

// A hostile or broken stream ends in an error value, never in a crash or
// a wrong payload.
TEST(ChunkStream, BrokenStreamsFailCleanly) {
  boost::asio::io_context io;
  // Performs one stream-mode read over a two-byte plain size field.
  auto read_one = [&io](buf::MultiBuffer wire, std::shared_ptr<crypto::Authenticator> auth) {
    auto in = std::make_shared<buf::MultiBufferContainer>();
    in->mb = std::move(wire);
    crypto::ChunkReader r(auth, std::make_shared<crypto::PlainChunkSize>(), std::make_shared<buf::BufferedReader>(in),
                          false);
    return testing::RunAsync(io, r.ReadMultiBuffer());
  };
  // Writes one chunk with a new Gcm, whose first nonce matches the new Gcm that read_one receives.
  auto sealed = [&io](std::string payload) {
    auto sink = std::make_shared<buf::MultiBufferContainer>();
    crypto::ChunkWriter w(Gcm(), std::make_shared<crypto::PlainChunkSize>(), sink, false);
    EXPECT_TRUE(testing::RunAsync(io, w.WriteMultiBuffer(buf::FromString(payload))));
    return sink->mb.String();
  };
  const std::string good = sealed("payload");
  struct {
    const char* name;
    std::string wire;
    bool eof;
  } const cases[] = {
      {"empty stream", "", true},
      {"one size byte", good.substr(0, 1), false},
      {"cut payload", good.substr(0, good.size() - 1), false},
      {"flipped tag", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1), false},
      {"size below the tag", std::string("\x00\x05", 2) + "abcde", false},
  };
  for (const auto& c : cases) {
    auto r = read_one(buf::FromString(c.wire), Gcm());
    EXPECT_TRUE(r.mb.IsEmpty()) << c.name;
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(errors::IsEOF(*r.err) && !errors::IsUnexpectedEOF(*r.err), c.eof)
        << c.name << ": " << r.err->String();
  }
  // A chunk larger than a standard buffer is read and handed on in
  // standard buffers.
  std::string big(20000, 'z');
  // 20000 is 0x4E20, written high byte first as 0x4E then 0x20; the no-op authenticator passes the
  // payload through unchanged.
  std::string wire = {static_cast<char>(big.size() >> 8), static_cast<char>(big.size() & 0xFF)};
  auto r = read_one(buf::FromString(wire + big), std::make_shared<crypto::NoOpAuthenticator>());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.mb.String(), big);
  // The 20000-byte chunk comes back split into buffers no larger than buf::kSize.
  for (const auto& b : r.mb) EXPECT_LE(b.Len(), buf::kSize);
}

}  // namespace
}  // namespace ze
