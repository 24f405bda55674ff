/*
 * Checks the weak checksum, the byte sum and MD5 bit for bit, first against values written out by
 * hand and then against slower forms of the same computation. The vector loop is compared with a
 * byte-by-byte sum, the rolled checksums with a fresh computation at each window position, and the
 * batched MD5 with one digest at a time. The input is fixed or comes from seeded generators, so a
 * failure repeats with the same bytes.
 */
#include "engine/transfer/checksums.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace nimbal {
namespace {

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same on every
// platform; the cast keeps the low 8 bits of each draw.
std::vector<unsigned char> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> b(n);
  for (auto& x : b) x = static_cast<unsigned char>(gen());
  return b;
}

std::string Hex(const Md5Digest& d) {
  std::string s;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

TEST(WeakChecksumTest, KnownValues) {
  struct Case {
    std::vector<unsigned char> bytes;
    uint32_t weak;
    uint32_t byte_sum;
  };
  // Every case is shorter than 16 bytes, so only the byte-by-byte tail of ComputeWeakChecksum runs
  // here; the vector loop is left to the next test.
  const Case cases[] = {
      {{}, 0, 0},
      // 0x80 counts as -128: s1 = s2 = 0xFF80.
      {{0x80}, 0xFF80FF80u, 128},
      {{0xFF}, 0xFFFFFFFFu, 255},
      // s1 = 15, s2 = 1 + 3 + 6 + 10 + 15 = 35.
      {{1, 2, 3, 4, 5}, 0x0023000Fu, 15},
      {{1, 2, 3, 4}, 0x0014000Au, 10},
      // s1 = -1 + 1 = 0, s2 = -1 + 0 = -1 -> 0xFFFF in the high half.
      {{0xFF, 0x01}, 0xFFFF0000u, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const WeakChecksum sum = ComputeWeakChecksum(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(sum.weak, c.weak);
    EXPECT_EQ(sum.byte_sum, c.byte_sum);
  }
}

// The definition written out byte by byte, against the unrolled loop.
TEST(WeakChecksumTest, MatchesBytewiseDefinitionForAllLengths) {
  auto data = RandomBytes(70000, 1);
  // A run of the extreme bytes, so that the sums wrap.
  std::fill(data.begin() + 40000, data.begin() + 60000, 0x80);
  std::fill(data.begin() + 60000, data.end(), 0xFF);
  std::vector<size_t> lengths;
  // 0 to 300 covers each remainder modulo 16 with 0 to 18 vector chunks in front of it.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // These leave tails of 15, 0, 1 and 0 bytes. Only the last two reach the extreme bytes: 20000
  // times -128 takes s2 past -2^32, so it has to wrap.
  for (size_t n : {30719u, 30720u, 65537u, 70000u}) lengths.push_back(n);
  for (size_t n : lengths) {
    uint32_t s1 = 0, s2 = 0, byte_sum = 0;
    for (size_t i = 0; i < n; ++i) {
      s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[i])));
      s2 += s1;
      byte_sum += data[i];
    }
    const WeakChecksum sum = ComputeWeakChecksum(data.data(), n);
    ASSERT_EQ(sum.weak, (s1 & 0xFFFF) | (s2 << 16)) << n;
    ASSERT_EQ(sum.byte_sum, byte_sum) << n;
  }
}

TEST(WeakChecksumTest, RollingEqualsComputingAtEveryPosition) {
  const auto data = RandomBytes(40000, 2);
  for (size_t window : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 700u, 4096u, 30720u}) {
    SCOPED_TRACE(window);
    // Large windows are checked over fewer positions to keep the test quick.
    const size_t end = std::min(data.size(), window + (window > 1000 ? 3000 : 20000));
    // Two rolled forms start from this window: RollWeakChecksum cuts both halves to 16 bits at
    // each step, while RollingChecksum lets them run in 32 bits. They must agree because the sums
    // are only compared modulo 2^16.
    const WeakChecksum first = ComputeWeakChecksum(data.data(), window);
    uint32_t weak = first.weak;
    uint32_t byte_sum = first.byte_sum;
    RollingChecksum rolling;
    rolling.Update(data.data(), window);
    ASSERT_EQ(rolling.Value(), first);
    for (size_t pos = 1; pos + window <= end; ++pos) {
      // With a window of 4 at pos 1, data[0] leaves and data[4] enters.
      const unsigned char out = data[pos - 1];
      const unsigned char in = data[pos + window - 1];
      weak = RollWeakChecksum(weak, out, in, static_cast<uint32_t>(window));
      byte_sum = RollByteSum(byte_sum, out, in);
      rolling.Rotate(out, in);
      const WeakChecksum expected = ComputeWeakChecksum(data.data() + pos, window);
      ASSERT_EQ(weak, expected.weak) << "position " << pos;
      ASSERT_EQ(byte_sum, expected.byte_sum) << "position " << pos;
      ASSERT_EQ(rolling.Value(), expected) << "position " << pos;
    }
  }
}

TEST(WeakChecksumTest, RollInAndOutStepByStep) {
  const std::vector<unsigned char> data = {0x80, 0x7F, 0x00, 0xFF, 0x41, 0xC3};
  RollingChecksum sum;
  EXPECT_EQ(sum.Digest(), 0u);
  for (size_t i = 0; i < data.size(); ++i) {
    sum.RollIn(data[i]);
    ASSERT_EQ(sum.Value(), ComputeWeakChecksum(data.data(), i + 1)) << i;
  }
  // Bytes leave in the order they entered. RollOut needs the count from before the removal, since
  // the front byte is in s2 that many times: for 1, 2, 3, s2 is 10, and taking out 3 * 1 leaves 7,
  // which is 2 + 5.
  for (size_t i = 0; i < data.size(); ++i) {
    sum.RollOut(data[i]);
    ASSERT_EQ(sum.Value(), ComputeWeakChecksum(data.data() + i + 1, data.size() - i - 1)) << i;
  }
  EXPECT_EQ(sum.count, 0u);
}

TEST(Md5Test, MatchesReferenceDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(Hex(ComputeMd5(text.data(), text.size())), hex) << text;
  }
}

// Buffers digested side by side give each the digest it has alone, whatever
// the mix of lengths: around the padding's edges (55, 56, 63, 64 bytes), a
// transfer block and a block just past it, lanes that end long before the
// others, and batches of more than one set of lanes.
TEST(Md5Test, BatchGivesEveryBufferItsOwnDigest) {
  const std::vector<size_t> lengths = {0,   1,   3,    55,    56,    57,    63, 64,  65,
                                       119, 120, 128,  1000,  30720, 30721, 2,  640, 30719,
                                       30720, 30720, 30720, 30720, 30720, 30720};
  std::vector<std::vector<unsigned char>> buffers;
  for (size_t i = 0; i < lengths.size(); ++i) {
    // A seed per index gives buffers of equal length different bytes, so digests written to the
    // wrong lane's place would show.
    buffers.push_back(RandomBytes(lengths[i], static_cast<uint32_t>(100 + i)));
  }
  // With AVX2, 1 and 2 stay below the lanes' threshold, 7 leaves one lane idle, 8 fills a set, 9
  // spills one buffer into a second set and 24 fills three.
  for (size_t count : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{9}, lengths.size()}) {
    for (size_t first = 0; first + count <= lengths.size(); first += std::max<size_t>(count, 5)) {
      SCOPED_TRACE(std::to_string(count) + " from " + std::to_string(first));
      std::vector<const unsigned char*> data;
      for (size_t i = first; i < first + count; ++i) data.push_back(buffers[i].data());
      // False keeps to the AVX2 form where AVX-512 exists; elsewhere both passes take the same
      // path.
      for (bool widest : {true, false}) {
        std::vector<Md5Digest> out(count);
        // `data` already begins at buffer `first`, whereas `lengths` covers all buffers and needs
        // the offset.
        ComputeMd5Batch(data.data(), lengths.data() + first, count, out.data(), widest);
        for (size_t i = 0; i < count; ++i) {
          EXPECT_EQ(Hex(out[i]), Hex(ComputeMd5(data[i], lengths[first + i])))
              << lengths[first + i] << (widest ? " widest" : "");
        }
      }
    }
  }
  // Both entries point at the same bytes and differ only in length, so each digest must follow its
  // own length. Two buffers take the one-by-one path.
  const unsigned char abc[] = {'a', 'b', 'c'};
  const unsigned char* known[] = {abc, abc};
  const size_t known_lengths[] = {0, 3};
  Md5Digest out[2];
  ComputeMd5Batch(known, known_lengths, 2, out);
  EXPECT_EQ(Hex(out[0]), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(out[1]), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace nimbal
