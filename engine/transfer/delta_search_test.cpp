// The delta search over real files against a table made from an earlier
// version: the records rebuild the new version exactly, the literal data
// stays close to what changed, and the search's rules (regions under
// 2048 bytes, the first record of equal sums, "dmp", NeedFullBackup, a file
// shorter than announced) hold.
#include "engine/transfer/delta_search.h"

#include <random>
#include <string>
#include <vector>

#include "engine/transfer/checksums.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using nimbal::testing::TempDir;
constexpr size_t B = kTransferBlockSize;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The server's records of a stored version, block ids from 1.
void FillTable(const std::string& old, ChecksumTable* table) {
  for (size_t at = 0, id = 1; at < old.size(); at += B, ++id) {
    const size_t n = std::min(B, old.size() - at);
    ChecksumRecord r;
    r.block_id = static_cast<int32_t>(id);
    r.raw_length = static_cast<int32_t>(n);
    const WeakChecksum sum = ComputeWeakChecksum(old.data() + at, n);
    r.weak_checksum = sum.weak;
    r.byte_sum = sum.byte_sum;
    r.md5 = ComputeMd5(old.data() + at, n);
    table->Insert(r);
  }
}

struct Op {
  DeltaStep step;
  int32_t block_id;  // -1 literal
  int64_t offset;
  int32_t raw_length;
  std::string bytes;
};

class CollectingSink : public DeltaSink {
 public:
  std::vector<Op> ops;
  int aligned_checks = 0;
  int32_t BeforeAlignedBlock() override {
    ++aligned_checks;
    return 0;
  }
  int32_t Match(DeltaStep step, int32_t id, int64_t offset, int32_t raw_length, int32_t) override {
    ops.push_back({step, id, offset, raw_length, ""});
    return 0;
  }
  int32_t Literal(DeltaStep step, int64_t offset, const unsigned char* bytes, size_t n) override {
    ops.push_back({step, -1, offset, static_cast<int32_t>(n),
                   std::string(reinterpret_cast<const char*>(bytes), n)});
    return 0;
  }
  // The file the server rebuilds from its old copy; "" and *error when the
  // records do not fit (wrong offset, unknown block).
  std::string Rebuild(const std::string& old, std::string* error) const {
    std::string out;
    for (const Op& op : ops) {
      if (op.offset != static_cast<int64_t>(out.size())) {
        *error = "record at " + std::to_string(op.offset) + ", expected " +
                 std::to_string(out.size());
        return "";
      }
      if (op.block_id == -1) {
        out += op.bytes;
        continue;
      }
      const size_t at = static_cast<size_t>(op.block_id - 1) * B;
      if (op.block_id < 1 || at >= old.size()) {
        *error = "unknown block";
        return "";
      }
      out += old.substr(at, B);
    }
    return out;
  }
  int64_t Literal() const {
    int64_t n = 0;
    for (const Op& op : ops) {
      if (op.block_id == -1) n += op.raw_length;
    }
    return n;
  }
};

// Runs the search over `now` against a table of `old`.
CollectingSink Search(const std::string& old, const std::string& now, DeltaOptions options = {},
                      int64_t announced = -1) {
  TempDir dir;
  dir.Write("f", now);
  platform::File f = platform::File::Open(dir / "f", platform::Access::kRead,
                                          platform::Share::kReadWrite,
                                          platform::Disposition::kOpenExisting);
  ChecksumTable table;
  FillTable(old, &table);
  CollectingSink sink;
  EXPECT_EQ(RunDeltaSearch(&f, announced >= 0 ? announced : static_cast<int64_t>(now.size()),
                           &table, options, &sink),
            0);
  return sink;
}

TEST(DeltaSearch, EditsRebuildExactlyWithLiteralDataNearTheChange) {
  const std::string old = RandomBytes(20 * B + 777, 1);
  std::string middle = old;
  middle[10 * B + 5000] ^= 0x55;
  std::string inserted = "!" + old;
  std::string appended = old + RandomBytes(5000, 2);
  std::string truncated = old.substr(0, 12 * B + 100);
  std::string removed = old.substr(0, 5 * B + 10) + old.substr(6 * B + 10);
  struct Case {
    const char* name;
    std::string now;
    int64_t max_literal;
  } cases[] = {
      // The last 777 bytes are shorter than any lookup: always literal.
      {"unchanged", old, 777},
      {"middle", middle, B + 777},
      {"insert at start", inserted, 1 + 777},
      {"append", appended, B + 777 + 5000},
      {"truncate", truncated, 100},
      {"remove a block's worth", removed, 2 * B + 777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink sink = Search(old, c.now);
    std::string error;
    EXPECT_TRUE(sink.Rebuild(old, &error) == c.now) << error;
    EXPECT_LE(sink.Literal(), c.max_literal);
  }
}

TEST(DeltaSearch, OneByteInsertedAtTheStartIsAOneByteLiteralThenMatches) {
  const std::string old = RandomBytes(3 * B, 3);
  CollectingSink sink = Search(old, "x" + old);
  ASSERT_GE(sink.ops.size(), 4u);
  EXPECT_EQ(sink.ops[0].step, DeltaStep::kShortLiteral);
  EXPECT_EQ(sink.ops[0].bytes, "x");
  EXPECT_EQ(sink.ops[1].step, DeltaStep::kRollingMatch);
  EXPECT_EQ(sink.ops[1].block_id, 1);
  EXPECT_EQ(sink.ops[1].offset, 1);
  EXPECT_EQ(sink.ops[1].raw_length, 0);
}

TEST(DeltaSearch, SmallFilesAndTheTail) {
  const std::string old = RandomBytes(B, 4);
  // An empty file is one empty literal.
  CollectingSink empty = Search(old, "");
  ASSERT_EQ(empty.ops.size(), 1u);
  EXPECT_EQ(empty.ops[0].step, DeltaStep::kTailLiteral);
  EXPECT_EQ(empty.ops[0].raw_length, 0);
  // A file of exactly one block is the tail, and matches.
  CollectingSink exact = Search(old, old);
  ASSERT_EQ(exact.ops.size(), 1u);
  EXPECT_EQ(exact.ops[0].step, DeltaStep::kTailMatch);
  EXPECT_EQ(exact.aligned_checks, 0);
  // A short region is never looked up, even when the server holds it.
  const std::string small = RandomBytes(1000, 5);
  CollectingSink tiny = Search(small, small);
  ASSERT_EQ(tiny.ops.size(), 1u);
  EXPECT_EQ(tiny.ops[0].step, DeltaStep::kTailLiteral);
}

TEST(DeltaSearch, AShortRegionBeforeASlidingMatchIsMatchedWhenHeld) {
  // The server holds a 5000-byte file's block and the 30720 bytes after it
  // as separate files' blocks; the new file is their concatenation shifted.
  const std::string a = RandomBytes(5000, 6);
  const std::string b = RandomBytes(B, 7);
  ChecksumTable table;
  FillTable(b, &table);
  ChecksumRecord ra;
  ra.block_id = 9;
  ra.raw_length = 5000;
  WeakChecksum sa = ComputeWeakChecksum(a.data(), a.size());
  ra.weak_checksum = sa.weak;
  ra.byte_sum = sa.byte_sum;
  ra.md5 = ComputeMd5(a.data(), a.size());
  table.Insert(ra);
  TempDir dir;
  const std::string now = a + b + RandomBytes(B, 8);
  dir.Write("f", now);
  platform::File f = platform::File::Open(dir / "f", platform::Access::kRead,
                                          platform::Share::kReadWrite,
                                          platform::Disposition::kOpenExisting);
  CollectingSink sink;
  ASSERT_EQ(RunDeltaSearch(&f, static_cast<int64_t>(now.size()), &table, {}, &sink), 0);
  ASSERT_GE(sink.ops.size(), 2u);
  EXPECT_EQ(sink.ops[0].step, DeltaStep::kShortMatch);
  EXPECT_EQ(sink.ops[0].block_id, 9);
  EXPECT_EQ(sink.ops[0].raw_length, 5000);
  EXPECT_EQ(sink.ops[1].step, DeltaStep::kRollingMatch);
  EXPECT_EQ(sink.ops[1].offset, 5000);
}

TEST(DeltaSearch, OnlyTheFirstRecordWithEqualSumsIsCompared) {
  const std::string old = RandomBytes(2 * B, 9);
  ChecksumTable table;
  FillTable(old, &table);
  // A record received earlier with the same weak checksum, length and byte
  // sum as block 1 but another MD5 hides block 1.
  ChecksumTable hiding;
  ChecksumRecord decoy;
  decoy.block_id = 77;
  decoy.raw_length = B;
  WeakChecksum s = ComputeWeakChecksum(old.data(), B);
  decoy.weak_checksum = s.weak;
  decoy.byte_sum = s.byte_sum;
  hiding.Insert(decoy);
  FillTable(old, &hiding);
  EXPECT_EQ(hiding.Find(s.weak, B, s.byte_sum)->block_id, 77);
  EXPECT_EQ(table.Find(s.weak, B, s.byte_sum)->block_id, 1);
  EXPECT_EQ(table.Find(s.weak, B - 1, s.byte_sum), nullptr);
  EXPECT_EQ(table.Find(s.weak, B, s.byte_sum + 1), nullptr);
}

TEST(DeltaSearch, DmpFilesAndNeedFullBackupSendWholeBlocks) {
  const std::string old = RandomBytes(4 * B, 10);
  std::string now = old;
  now[B + 10] ^= 1;
  DeltaOptions dmp;
  dmp.no_sliding = true;
  CollectingSink d = Search(old, now, dmp);
  std::string error;
  EXPECT_TRUE(d.Rebuild(old, &error) == now) << error;
  EXPECT_EQ(d.Literal(), static_cast<int64_t>(B));
  ASSERT_GE(d.ops.size(), 2u);
  EXPECT_EQ(d.ops[1].step, DeltaStep::kAlignedLiteral);

  DeltaOptions full;
  full.need_full = true;
  CollectingSink f = Search("", now, full);  // the server holds no blocks
  EXPECT_TRUE(f.Rebuild(old, &error) == now);
  EXPECT_EQ(f.Literal(), static_cast<int64_t>(now.size()));
}

TEST(DeltaSearch, AFileShorterThanAnnouncedEndsWhereItsBytesEnd) {
  const std::string old = RandomBytes(40 * B, 11);
  // The header said 200 blocks; the file now holds 2.5 million bytes, then
  // 10 bytes, then none: neither an endless run of empty records nor bytes
  // never read.
  for (size_t actual : {size_t{2500000}, size_t{10}, size_t{0}}) {
    SCOPED_TRACE(actual);
    std::string now = RandomBytes(actual, 12);
    CollectingSink sink = Search(old, now, {}, int64_t{200} * B);
    std::string error;
    std::string rebuilt = sink.Rebuild(old, &error);
    EXPECT_EQ(rebuilt.size(), now.size()) << error;
    EXPECT_TRUE(rebuilt == now) << error;
    EXPECT_LE(sink.ops.size(), actual / B * 2 + 2);
  }
}

}  // namespace
}  // namespace nimbal
