/*
 * Checks the block compression calls by round trips, size bounds and deliberate failures. The
 * inputs come from two deterministic generators, one giving repetitive text and one giving seeded
 * noise, and a shared helper packs them through CompressBlock. The packed bytes then go either to
 * zlib's own uncompress, which stands for the receiving side, or to UncompressBlock. The input
 * sizes are chosen around the 12288-byte sampling threshold and the 65535-byte stored block limit,
 * so changing those constants in the implementation means choosing the sizes here again.
 */
#include "engine/transfer/block_compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace nimbal {
namespace {

using Bytes = std::vector<unsigned char>;

// Steps through a 71-character phrase seven places at a time and shifts by one more place every 13
// bytes. The output repeats exactly every 923 bytes (13 * 71), so a longer result is full of
// matches and compresses well.
Bytes Text(size_t n) {
  static const std::string words =
      "the quick brown fox jumps over the lazy dog while backups run at night ";
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(words[(i * 7 + i / 13) % words.size()]);
  return b;
}

// A fixed seed gives the same bytes on every run, so a failure can be reproduced; different seeds
// keep the inputs of different cases apart.
Bytes Random(size_t n, uint32_t seed = 5) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(gen());
  return b;
}

// `length` goes in as the capacity and comes back as the stream length, to which the buffer is
// then cut. The checks are EXPECT because gtest's ASSERT macros can't be used in a function that
// returns a value.
Bytes Compress(const Bytes& plain) {
  Bytes out(CompressionCapacity(plain.size()));
  size_t length = out.size();
  EXPECT_EQ(CompressBlock(plain.data(), plain.size(), out.data(), &length), kCompressionOk);
  EXPECT_LE(length, out.size());
  out.resize(length);
  return out;
}

TEST(CompressionCapacityTest, AddsATenthOfAPercentAndFiftyTruncated) {
  EXPECT_EQ(CompressionCapacity(30720), 30800u);  // 30720 + 30.72 + 50
  EXPECT_EQ(CompressionCapacity(0), 50u);
  EXPECT_EQ(CompressionCapacity(999), 1049u);  // 1049.999
  EXPECT_EQ(CompressionCapacity(1000), 1051u);
  EXPECT_EQ(CompressionCapacity(64u << 20), 67108864u + 67108u + 50u);  // .864 dropped
}

// Whatever compressor the build uses, zlib's own uncompress must read every
// block it writes: that is all the server has.
TEST(CompressBlockTest, ZlibUncompressRestoresEveryBlock) {
  struct Case {
    const char* name;
    Bytes plain;
  };
  // 10240 bytes each of text, noise and zeros. The 4096-byte sample sees only text, so the
  // compressor also has to carry the noise behind it.
  Bytes mixed = Text(10240);
  const Bytes noise = Random(10240);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  mixed.resize(30720, 0);
  Bytes noise_then_text = noise;
  const Bytes text = Text(20480);
  noise_then_text.insert(noise_then_text.end(), text.begin(), text.end());
  const Case cases[] = {
      {"empty", {}},           {"one byte", {0x42}},       {"text block", Text(30720)},
      {"zeros", Bytes(30720)}, {"random", Random(30720)},  {"mixed", mixed},
      {"short tail", Text(1234)}, {"large", Text(1 << 20)},
      // Stored whole: several stored blocks, and text behind a noisy start.
      {"large random", Random(200000)}, {"noise then text", noise_then_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = Compress(c.plain);
    ASSERT_GE(packed.size(), 2u);
    // zlib header: deflate with a 32K window, checked by FCHECK.
    EXPECT_EQ(packed[0], 0x78);
    EXPECT_EQ(((packed[0] << 8) | packed[1]) % 31, 0);
    // One byte more than needed: a stream that yields too much shows up as a wrong length, and the
    // empty case still has a non-null destination.
    Bytes restored(c.plain.size() + 1);
    uLongf restored_length = static_cast<uLongf>(restored.size());
    ASSERT_EQ(uncompress(restored.data(), &restored_length, packed.data(), packed.size()), Z_OK);
    ASSERT_EQ(restored_length, c.plain.size());
    restored.resize(restored_length);
    EXPECT_EQ(restored, c.plain);
  }
}

TEST(CompressBlockTest, CompressesAtLeastAsWellAsZlibDefault) {
  const Bytes plain = Text(30720);
  const Bytes packed = Compress(plain);
  Bytes zlib_out(CompressionCapacity(plain.size()));
  size_t zlib_length = zlib_out.size();
  ASSERT_EQ(CompressBlockWithZlib(plain.data(), plain.size(), zlib_out.data(), &zlib_length),
            kCompressionOk);
  EXPECT_LT(packed.size(), plain.size() / 4);
  // Both sides compress at level 1; the twentieth is slack for a different compressor choosing
  // slightly different matches.
  EXPECT_LE(packed.size(), zlib_length + zlib_length / 20);
}

TEST(CompressBlockTest, IncompressibleBlockFitsItsBuffer) {
  // 1 and 100 bytes are below the sampling threshold and reach the compressor, while the larger
  // two are stored. For 200000 bytes the stored stream takes 200026 of the 200250 bytes of
  // capacity.
  for (size_t n : {1u, 100u, 30720u, 200000u}) {
    SCOPED_TRACE(n);
    const Bytes plain = Random(n, static_cast<uint32_t>(n));
    for (auto compress : {&CompressBlock, &CompressBlockWithZlib}) {
      Bytes out(CompressionCapacity(n));
      size_t length = out.size();
      ASSERT_EQ(compress(plain.data(), n, out.data(), &length), kCompressionOk);
      EXPECT_GT(length, n);
      EXPECT_LE(length, out.size());
    }
  }
}

// A block that does not compress is not searched for matches: it leaves as
// stored blocks, its length plus the stream's framing, and zlib reads it.
TEST(CompressBlockTest, IncompressibleBlocksAreStored) {
  // 12288 is the smallest size that is sampled; 65535 just fills one stored block and 65536 needs
  // a second.
  for (size_t n : {12288u, 30720u, 65535u, 65536u, 200000u}) {
    SCOPED_TRACE(n);
    const Bytes plain = Random(n, static_cast<uint32_t>(n) + 1);
    EXPECT_TRUE(LooksIncompressible(plain.data(), n));
    EXPECT_EQ(Compress(plain).size(), StoredStreamLength(n));
  }
  // Framing is 2 header bytes, 5 per stored block and 4 of Adler-32: 11 for one block, 16 for two.
  EXPECT_EQ(StoredStreamLength(30720), 30720u + 11u);
  EXPECT_EQ(StoredStreamLength(65536), 65536u + 16u);
  // Small blocks are compressed outright, compressible ones as before.
  const Bytes small = Random(12287);
  // One byte under the threshold, so the answer is false before the bytes are looked at, noise or
  // not.
  EXPECT_FALSE(LooksIncompressible(small.data(), small.size()));
  const Bytes text = Text(30720);
  EXPECT_FALSE(LooksIncompressible(text.data(), text.size()));
  EXPECT_LT(Compress(text).size(), text.size() / 4);
  // Random bytes that repeat, or that use few of the byte values, still
  // compress: the one by matches, the other by its code alone.
  Bytes repeated;
  // The 4096-byte sample holds four copies of this piece, so about 3072 bytes count as repeated,
  // far above the limit of 128.
  const Bytes piece = Random(1024, 9);
  while (repeated.size() < 30720) repeated.insert(repeated.end(), piece.begin(), piece.end());
  Bytes few_values = Random(30720, 11);
  // Only 64 values remain, at most 6 bits a byte, so the entropy test alone rules out storing.
  for (auto& b : few_values) b &= 0x3F;
  for (const Bytes& plain : {repeated, few_values}) {
    EXPECT_FALSE(LooksIncompressible(plain.data(), plain.size()));
    EXPECT_LT(Compress(plain).size(), plain.size() * 31 / 32);
  }

  for (const Bytes& plain : {Bytes{}, Random(70000)}) {
    Bytes out(StoredStreamLength(plain.size()));
    // One byte short of the exact size. StoreBlock compares sizes before writing anything, so it
    // must fail and leave `length` alone; the empty input still needs 11 bytes, for one stored
    // block of length zero.
    size_t length = out.size() - 1;
    ASSERT_EQ(StoreBlock(plain.data(), plain.size(), out.data(), &length), kCompressionFailed);
    EXPECT_EQ(length, out.size() - 1);
    length = out.size();
    ASSERT_EQ(StoreBlock(plain.data(), plain.size(), out.data(), &length), kCompressionOk);
    Bytes restored(plain.size() + 1);
    size_t produced = 0;
    ASSERT_EQ(UncompressBlock(out.data(), length, restored.data(), restored.size(), &produced),
              kCompressionOk);
    restored.resize(produced);
    EXPECT_EQ(restored, plain);
  }
}

TEST(CompressBlockTest, TooSmallDestinationFailsAndKeepsLength) {
  // Too short to be sampled, so this exercises the compressor's own failure path rather than
  // StoreBlock's size check.
  const Bytes plain = Random(1000);
  Bytes out(500);
  size_t length = out.size();
  EXPECT_EQ(CompressBlock(plain.data(), plain.size(), out.data(), &length), kCompressionFailed);
  EXPECT_EQ(length, 500u);
  EXPECT_EQ(CompressBlockWithZlib(plain.data(), plain.size(), out.data(), &length),
            kCompressionFailed);
  EXPECT_EQ(length, 500u);
}

TEST(UncompressBlockTest, ReportsProducedLength) {
  const Bytes plain = Text(5000);
  const Bytes packed = Compress(plain);
  Bytes out(8000);
  size_t produced = 0;
  ASSERT_EQ(UncompressBlock(packed.data(), packed.size(), out.data(), out.size(), &produced),
            kCompressionOk);
  ASSERT_EQ(produced, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
}

TEST(UncompressBlockTest, EmptyBlockRoundTrips) {
  const Bytes packed = Compress({});
  // The marker byte shows that nothing is written when the expected length is zero.
  unsigned char out[1] = {0x55};
  EXPECT_EQ(UncompressBlock(packed.data(), packed.size(), out, 0), kCompressionOk);
  EXPECT_EQ(out[0], 0x55);
}

TEST(UncompressBlockTest, BadStreamsAndWrongLengthsFail) {
  const Bytes plain = Text(5000);
  const Bytes packed = Compress(plain);
  Bytes out(plain.size() + 100);
  // A marker value: `produced` is assigned only on success, so it must survive the failing calls
  // below.
  size_t produced = 12345;

  Bytes corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  corrupt[corrupt.size() - 1] ^= 0xFF;  // the Adler-32 at least
  EXPECT_EQ(UncompressBlock(corrupt.data(), corrupt.size(), out.data(), out.size(), &produced),
            kCompressionFailed);
  // Drops the 4-byte checksum and the last byte of the deflate data.
  const Bytes cut(packed.begin(), packed.end() - 5);
  EXPECT_EQ(UncompressBlock(cut.data(), cut.size(), out.data(), out.size(), &produced),
            kCompressionFailed);
  const Bytes garbage = Random(100);
  EXPECT_EQ(UncompressBlock(garbage.data(), garbage.size(), out.data(), out.size(), &produced),
            kCompressionFailed);
  EXPECT_EQ(UncompressBlock(packed.data(), packed.size(), out.data(), 4999, &produced),
            kCompressionFailed);
  EXPECT_EQ(produced, 12345u) << "nothing reported on failure";

  // A restored block must yield exactly its recorded length.
  EXPECT_EQ(UncompressBlock(packed.data(), packed.size(), out.data(), plain.size()),
            kCompressionOk);
  EXPECT_EQ(UncompressBlock(packed.data(), packed.size(), out.data(), plain.size() - 1),
            kCompressionFailed);
  // Here the stream decodes without error into 5000 bytes; only the comparison with the expected
  // 5001 makes the call fail.
  EXPECT_EQ(UncompressBlock(packed.data(), packed.size(), out.data(), plain.size() + 1),
            kCompressionFailed);
  EXPECT_EQ(UncompressBlock(cut.data(), cut.size(), out.data(), plain.size()),
            kCompressionFailed);
}

}  // namespace
}  // namespace nimbal
