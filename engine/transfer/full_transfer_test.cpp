// The full transfer byte for byte against an in-memory connection: the
// header, the blocks with their records and the end marker; the open and
// read failures; the pacing, idle and cancel checks between blocks.
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/transfer/block_compression.h"
#include "engine/transfer/block_pipeline.h"
#include "engine/transfer/checksums.h"
#include "engine/transfer/files_ahead.h"
#include "engine/transfer/testing/scripted_progress.h"
#include "engine/transfer/transfer_engine.h"
#include "engine/transport/testing/fake_connection.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

namespace tt = nimbal::transport::testing;
using nimbal::testing::ScriptedProgress;
using nimbal::testing::TempDir;
using protocol::CProtocolClient;
using tt::FakeConnection;

// googletest takes ownership of the environment and runs its set-up before the first test and its
// tear-down after the last. Registering it from an initializer at namespace scope puts that ahead
// of the test run; the pointer itself is not read again.
[[maybe_unused]] auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new tt::TraceSandbox);

std::string TraceText() { return tt::TraceSandbox::TraceText(); }

// The generator is seeded by the caller and mt19937 gives the same sequence on each platform, so a
// failing case can be repeated exactly. Each byte is the low 8 bits of one draw, which leaves
// compression next to nothing to gain.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Whole sentences of 39 characters are appended until the length is reached, then the tail is cut:
// for 100 bytes, three sentences make 117 and the last 17 go. Two results of different size share
// their beginning, so it is the length that tells them apart.
std::string TextBytes(size_t n) {
  std::string s;
  while (s.size() < n) s += "a block of plain text compresses well. ";
  s.resize(n);
  return s;
}

// What a full transfer wrote, taken apart.
struct FullTransferWire {
  // Stays false until the parse reaches an acceptable stop; `why` is filled in on each path that
  // gives up. A true value does not mean that the transfer finished, which is what `ended` says.
  bool well_formed = false;
  std::string why;
  FileHeaderRecord header;
  // False in a well-formed result means that the header went out alone, as for a file that could
  // not be opened.
  bool has_full_data = false;
  struct Block {
    std::string data;
    BlockRecord record;
  };
  std::vector<Block> blocks;
  bool ended = false;       // the end marker 0 came
  bool read_error = false;  // -3 came in place of a length
  size_t rest = 0;          // bytes after the end
};

// Walks the output once from the front: 4 bytes of 400 and 56 of header make 60, the 500 brings it
// to 64, then each block is a length, that many bytes and a 48-byte record, until a 0. One block
// of n sent bytes thus makes 64 + 4 + n + 48 + 4 = n + 120 bytes. Output that stops cleanly
// between two blocks is still well formed, so a test of a completed transfer must also check
// `ended`.
FullTransferWire Parse(const std::string& out) {
  FullTransferWire w;
  size_t at = 0;
  // The subtraction is unsigned, so it relies on `at` never passing the end of the output. That
  // holds because each advance follows a successful check for at least as many bytes.
  auto need = [&](size_t n) { return out.size() - at >= n; };
  if (!need(60) || coding::DecodeInt32(out.data()) != 400) {
    w.why = "no 400 and header";
    return w;
  }
  (void)FileHeaderRecord::DecodeFrom(out.data() + 4, 56, &w.header);
  at = 60;
  if (!need(4)) {
    w.well_formed = true;  // header alone (file not opened)
    return w;
  }
  if (coding::DecodeInt32(out.data() + at) != 500) {
    w.why = "no 500";
    return w;
  }
  w.has_full_data = true;
  at += 4;
  // Leaving the loop through this condition means that the output ran out where a length was due.
  // A cancelled transfer looks like that: its blocks are kept and `ended` stays false.
  while (need(4)) {
    int32_t n = coding::DecodeInt32(out.data() + at);
    at += 4;
    if (n == 0) {
      w.ended = true;
      break;
    }
    // Has to come before the test for negative lengths, which would otherwise report the read
    // error as a cut block.
    if (n == -3) {
      w.read_error = true;
      break;
    }
    // The sign is tested before the cast: -1 as a size_t plus 48 would wrap round to 47 and could
    // pass as a length that fits. Data and record are checked together because the two substeps
    // below advance without checking again.
    if (n < 0 || !need(static_cast<size_t>(n) + 48)) {
      w.why = "block cut";
      return w;
    }
    FullTransferWire::Block b;
    b.data = out.substr(at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    (void)BlockRecord::DecodeFrom(out.data() + at, 48, &b.record);
    at += 48;
    w.blocks.push_back(b);
  }
  // Counted from just after the 0 or the -3, so a test that expects 0 here proves that nothing
  // follows the closing value. When the loop ran out of lengths instead, this is the 0 to 3 bytes
  // left over.
  w.rest = out.size() - at;
  w.well_formed = true;
  return w;
}

// The file bytes a block carries, from its sent bytes.
std::string Unpack(const FullTransferWire::Block& b, bool compressed,
                   CBlockCipher* keyed = nullptr) {
  // Without a key from the caller, a default-constructed cipher is used. It matches the fixture's
  // `cipher_`, which is default-constructed too; blocks from an engine with a private key need a
  // cipher given the same key.
  CBlockCipher plain_cipher;
  CBlockCipher& cipher = keyed != nullptr ? *keyed : plain_cipher;
  CipherBuffer plain;
  size_t plain_length = 0;
  cipher.DecryptBlockAES(b.data.data(), b.data.size(), &plain, &plain_length);
  if (!compressed) return std::string(reinterpret_cast<const char*>(plain.get()), plain_length);
  // The buffer takes its size from the record that travelled with the block, so a wrong
  // `raw_length` shows up as a failed or different result.
  std::string raw(static_cast<size_t>(b.record.description.raw_length), '\0');
  // A failure comes back as a readable text instead of stopping the test, and the caller's
  // comparison with the expected bytes then fails and shows it.
  if (UncompressBlock(plain.get(), plain_length, raw.data(), raw.size()) != kCompressionOk) {
    return "<does not uncompress>";
  }
  return raw;
}

// googletest builds a new fixture for each test, so folders, connection, block counter and pacing
// state start afresh. The order of the members matters: the client points to the connection and
// the engine to the client and the cipher, so each must be declared after what it uses and is
// destroyed before it.
class FullTransferTest : public ::testing::Test {
 protected:
  // Runs SendFullFile of a file of the data folder.
  int32_t Send(const std::string& name, TransferProgress* progress = nullptr,
               int32_t scheduled = 0) {
    // The account folder is passed with its trailing slash. Files a test writes through `account_`
    // lie in that folder, where the engine finds them during the transfer.
    return engine_.SendFullFile(data_ / name, account_.path() + "/", scheduled, progress);
  }
  TempDir data_;
  TempDir account_;
  FakeConnection conn_;
  CProtocolClient client_{&conn_};
  CBlockCipher cipher_;
  CTransferEngine engine_{&client_, &cipher_};
  std::vector<int32_t> sleeps_;
  void CountSleeps() {
    // Replaces real sleeping by a list of the requested times, so a test can count pauses without
    // waiting for them. The lambda holds the fixture's `this`, which outlives the engine's use of
    // it.
    engine_.SetSleepFunction([this](int32_t ms) { sleeps_.push_back(ms); });
  }
};

// One byte past a block gives blocks of 30720 and 1, so both a full and a short block are checked,
// and the position of the second must be 30720.
TEST_F(FullTransferTest, BlocksCarryTheirBytesChecksumsAndPositionsThenTheEndMarker) {
  const std::string bytes = TextBytes(30720) + "Z" ;
  data_.Write("a.txt", bytes);
  ASSERT_EQ(platform::SetFileTimes(data_ / "a.txt", 0,
                                   platform::FileTimeFromUnix(1205147446, 0)),
            0);  // 2008-03-10 11:10:46 UTC
  ScriptedProgress progress;
  ASSERT_EQ(Send("a.txt", &progress), 0);
  FullTransferWire w = Parse(conn_.output);
  ASSERT_TRUE(w.well_formed) << w.why;
  EXPECT_EQ(w.header.file_size, 30721);
  EXPECT_FALSE(w.header.no_compression);
  // The write time was set above and can be compared as text. The creation time is when the test
  // ran, so only its length is checked: 10 characters of date, a space and 8 of time make 19.
  EXPECT_EQ(w.header.modification_time, FormatTimeText(1205147446));
  EXPECT_EQ(w.header.creation_time.size(), 19u);
  ASSERT_EQ(w.blocks.size(), 2u);
  EXPECT_TRUE(w.ended);
  EXPECT_EQ(w.rest, 0u);
  for (size_t i = 0; i < 2; ++i) {
    // substr stops at the end of the string, so the second round yields the single "Z" without a
    // special case.
    const std::string raw = bytes.substr(i * 30720, 30720);
    const BlockDescription& d = w.blocks[i].record.description;
    EXPECT_EQ(w.blocks[i].record.file_offset, static_cast<int64_t>(i * 30720));
    EXPECT_EQ(d.raw_length, static_cast<int32_t>(raw.size()));
    EXPECT_EQ(d.sent_length, static_cast<int32_t>(w.blocks[i].data.size()));
    EXPECT_EQ(d.weak_checksum, ComputeWeakChecksum(raw.data(), raw.size()).weak);
    EXPECT_EQ(d.byte_sum, ComputeWeakChecksum(raw.data(), raw.size()).byte_sum);
    EXPECT_EQ(d.md5, ComputeMd5(raw.data(), raw.size()));
    EXPECT_EQ(d.sent_weak_checksum,
              ComputeWeakChecksum(w.blocks[i].data.data(), w.blocks[i].data.size()).weak);
    EXPECT_EQ(Unpack(w.blocks[i], true), raw);
    // The engine's own list is what a resume would start from, so it has to hold the same records
    // as those sent.
    EXPECT_EQ(engine_.block_records()[i], w.blocks[i].record);
  }
  EXPECT_LT(w.blocks[0].data.size(), 30720u / 4);  // text compresses
  // Progress counts bytes of the file, not the compressed bytes on the wire.
  EXPECT_EQ(progress.updates, (std::vector<int64_t>{30720, 1}));
  EXPECT_NE(TraceText().find("(FullBackup) Success = " + data_ / "a.txt"), std::string::npos);
}

TEST_F(FullTransferTest, BlocksPreparedAheadOnThreadsGoOutAsTheSendingThreadWouldSendThem) {
  // Twenty blocks of text and twenty of random bytes, then 999 bytes more, make 41 blocks. That is
  // well above the four blocks up to which a file is prepared without workers, so the setting of 3
  // takes effect.
  std::string bytes = TextBytes(20 * 30720) + RandomBytes(20 * 30720 + 999, 11);
  data_.Write("big.bin", bytes);
  // A private key, derived cheaply for the test, on every worker's copy.
  CBlockCipher keyed(platform::crypto::AesCipher::Create(1000));
  keyed.SetKey("a private key", CBlockCipher::kKeyBits);
  // A separate cipher for reading, with the same iteration count and key as the sender's. Both
  // must agree, or the blocks do not decrypt to the file's bytes.
  CBlockCipher reader(platform::crypto::AesCipher::Create(1000));
  reader.SetKey("a private key", CBlockCipher::kKeyBits);
  CTransferEngine engine(&client_, &keyed);
  std::vector<FullTransferWire> wires;
  // 0 leaves all preparation to the sending thread and 3 uses workers. The same engine sends both,
  // so the output is cleared before each round to keep the two transfers apart.
  for (int threads : {0, 3}) {
    conn_.output.clear();
    engine.SetPrepareThreads(threads);
    ASSERT_EQ(engine.SendFullFile(data_ / "big.bin", account_.path() + "/", 0, nullptr), 0);
    wires.push_back(Parse(conn_.output));
    ASSERT_TRUE(wires.back().ended);
    ASSERT_EQ(wires.back().rest, 0u);
  }
  ASSERT_EQ(wires[0].blocks.size(), 41u);
  ASSERT_EQ(wires[1].blocks.size(), 41u);
  std::string back;
  for (size_t i = 0; i < 41; ++i) {
    BlockRecord a = wires[0].blocks[i].record, b = wires[1].blocks[i].record;
    // Encryption draws a new nonce per block: only the sent bytes' checksum differs.
    a.description.sent_weak_checksum = b.description.sent_weak_checksum = 0;
    EXPECT_EQ(a, b) << i;
    const std::string plain = Unpack(wires[1].blocks[i], true, &reader);
    EXPECT_EQ(plain, Unpack(wires[0].blocks[i], true, &reader)) << i;
    back += plain;
  }
  // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both, 1,229,799
  // bytes each, on a failure.
  EXPECT_TRUE(back == bytes);
}

// The engine keeps its prepare threads from one file to the next: files of
// all sizes around the threshold, one after another and with a change of
// the thread count between them, each arrive whole and in order.
TEST_F(FullTransferTest, KeptPrepareThreadsServeFileAfterFile) {
  const size_t block = 30720;
  const std::vector<std::string> files = {
      TextBytes(4 * block + 1),        // the smallest file sent with threads
      RandomBytes(4 * block, 3),       // sent by the sending thread alone
      TextBytes(9 * block),            // ends on a block boundary
      RandomBytes(17 * block + 5, 4),  // more blocks than slots
      std::string(),                   // empty
      TextBytes(5 * block - 1),
  };
  for (size_t i = 0; i < files.size(); ++i) data_.Write("f" + std::to_string(i), files[i]);
  for (int threads : {2, 3}) {
    engine_.SetPrepareThreads(threads);
    // The second round also puts the largest-index file directly before the first one, and shows
    // that the workers still serve after a complete pass.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < files.size(); ++i) {
        conn_.output.clear();
        ASSERT_EQ(Send("f" + std::to_string(i)), 0) << threads << " " << i;
        FullTransferWire w = Parse(conn_.output);
        ASSERT_TRUE(w.ended) << threads << " " << i;
        ASSERT_EQ(w.rest, 0u);
        // Division rounded up: 0 bytes give 0 blocks, 9 full blocks give 9 with no empty tenth,
        // and 4 blocks plus one byte give 5.
        ASSERT_EQ(w.blocks.size(), (files[i].size() + block - 1) / block) << i;
        std::string back;
        for (size_t b = 0; b < w.blocks.size(); ++b) {
          EXPECT_EQ(w.blocks[b].record.file_offset, static_cast<int64_t>(b * block));
          back += Unpack(w.blocks[b], true);
        }
        EXPECT_TRUE(back == files[i]) << threads << " " << i;
      }
    }
  }
}

TEST(PrepareWorkersTest, EachTaskRunsOnTheWorkersAskedForAndWaitCoversThemAll) {
  PrepareWorkers workers(3);
  ASSERT_EQ(workers.size(), 3);
  // Tasks of changing widths, many times over: a worker that missed a task
  // or ran one twice, or a Wait that returned early, shows in the counts.
  std::vector<int> runs(3, 0);
  // Widths go 1, 2, 3 in turn, so after 300 tasks the three counts are 300, 200 and 100. Comparing
  // after each task points to the first one that went wrong.
  std::vector<int> expected(3, 0);
  for (int task = 0; task < 300; ++task) {
    const int count = 1 + task % 3;
    // Atomic because up to three workers raise it at once. The entries of `runs` need no lock:
    // each index belongs to one worker during a task, and the test reads them only after Wait.
    // Wait also has to return before this variable goes out of scope, since the task refers to it.
    std::atomic<int> started{0};
    workers.Run(count, [&](int i) {
      ++started;
      ++runs[static_cast<size_t>(i)];
    });
    workers.Wait();
    ASSERT_EQ(started.load(), count) << task;
    for (int i = 0; i < count; ++i) ++expected[static_cast<size_t>(i)];
    ASSERT_EQ(runs, expected) << task;
  }
}

TEST_F(FullTransferTest, FilesReadAheadGoOutAsFilesReadInTheirTurn) {
  // A private key, derived cheaply for the test: the reading thread's copy
  // of the cipher must carry it.
  CBlockCipher keyed(platform::crypto::AesCipher::Create(1000));
  keyed.SetKey("a private key", CBlockCipher::kKeyBits);
  CBlockCipher reader(platform::crypto::AesCipher::Create(1000));
  reader.SetKey("a private key", CBlockCipher::kKeyBits);
  CTransferEngine engine(&client_, &keyed);
  ::mkdir((data_ / "folder").c_str(), 0700);
  struct Case {
    std::string name;
    std::string bytes;  // empty for the folder and the missing file
    int32_t result;
  } cases[] = {
      {"two.txt", TextBytes(30720 + 5), 0},
      {"empty.txt", "", 0},
      {"photo.jpg", RandomBytes(40000, 3), 0},           // sent uncompressed
      {"large.bin", RandomBytes(6 * 30720 + 1, 4), 0},   // too large to read ahead
      {"folder", "", kTransferFileNotRead},
      {"missing.txt", "", kTransferFileNotRead},
      {"four.bin", RandomBytes(4 * 30720, 5), 0},        // exactly the limit
      {"last.txt", TextBytes(100), 0},
  };
  // Written an hour ago: a file written in the current second is not read
  // ahead.
  const platform::FileTime an_hour_ago = platform::FileTimeFromUnix(std::time(nullptr) - 3600, 0);
  for (const Case& c : cases) {
    if (c.name == "folder" || c.name == "missing.txt") continue;
    data_.Write(c.name, c.bytes);
    ASSERT_EQ(platform::SetFileTimes(data_ / c.name, 0, an_hour_ago), 0);
  }
  for (const Case& c : cases) engine.ExpectFullFile(data_ / c.name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn_.output.clear();
    ASSERT_EQ(engine.SendFullFile(data_ / c.name, account_.path() + "/", 0, nullptr), c.result);
    FullTransferWire w = Parse(conn_.output);
    ASSERT_TRUE(w.well_formed) << w.why;
    if (c.result != 0) {
      EXPECT_EQ(w.header.file_size, FileHeaderRecord::kNotOpened);
      EXPECT_FALSE(w.has_full_data);
      continue;
    }
    EXPECT_EQ(w.header.file_size, static_cast<int64_t>(c.bytes.size()));
    ASSERT_TRUE(w.ended);
    EXPECT_EQ(w.rest, 0u);
    std::string back;
    for (const auto& b : w.blocks) back += Unpack(b, !w.header.no_compression, &reader);
    EXPECT_TRUE(back == c.bytes);
    ASSERT_EQ(engine.block_records().size(), w.blocks.size());
    for (size_t i = 0; i < w.blocks.size(); ++i) {
      EXPECT_EQ(engine.block_records()[i], w.blocks[i].record);
    }
  }

  // Every small file that could be opened came from the reading thread.
  EXPECT_EQ(engine.files_read_ahead(), 5);

  // Out of the named order: reading ahead stops, and every file still goes
  // out whole, including the one read ahead and never taken.
  engine.ForgetExpectedFiles();
  data_.Write("two.txt", TextBytes(200));  // changed since it was last sent
  engine.ExpectFullFile(data_ / "last.txt");
  engine.ExpectFullFile(data_ / "two.txt");
  for (const char* name : {"two.txt", "last.txt", "two.txt"}) {
    SCOPED_TRACE(name);
    conn_.output.clear();
    ASSERT_EQ(engine.SendFullFile(data_ / name, account_.path() + "/", 0, nullptr), 0);
    FullTransferWire w = Parse(conn_.output);
    ASSERT_TRUE(w.ended);
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_EQ(Unpack(w.blocks[0], true, &reader),
              std::string(name) == "two.txt" ? TextBytes(200) : TextBytes(100));
  }
  EXPECT_EQ(engine.files_read_ahead(), 5);
}

// Named as the backup's loop names them, a window ahead of the one sent,
// over more files than the reading thread holds at once: each is taken from
// it in its turn (neither thread waits for the other for ever when fewer
// files than a batch remain), and each goes out with its own bytes.
TEST_F(FullTransferTest, FilesNamedAWindowAheadAreAllReadAheadInTheirTurn) {
  CTransferEngine engine(&client_, &cipher_);
  constexpr int kFiles = 3 * static_cast<int>(kAheadFiles) + 5;
  constexpr int kWindow = 20;
  auto name = [](int i) { return "f" + std::to_string(i) + ".txt"; };
  // Written an hour ago: a file written in the current second is not read
  // ahead (see the next test).
  const platform::FileTime an_hour_ago = platform::FileTimeFromUnix(std::time(nullptr) - 3600, 0);
  for (int i = 0; i < kFiles; ++i) {
    data_.Write(name(i), TextBytes(static_cast<size_t>(100 + i)));
    ASSERT_EQ(platform::SetFileTimes(data_ / name(i), 0, an_hour_ago), 0);
  }
  int named = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    while (named < kFiles && named <= i + kWindow) engine.ExpectFullFile(data_ / name(named++));
    conn_.output.clear();
    ASSERT_EQ(engine.SendFullFile(data_ / name(i), account_.path() + "/", 0, nullptr), 0);
    FullTransferWire w = Parse(conn_.output);
    ASSERT_TRUE(w.ended);
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_EQ(Unpack(w.blocks[0], true, &cipher_), TextBytes(static_cast<size_t>(100 + i)));
  }
  EXPECT_EQ(engine.files_read_ahead(), kFiles);
}

// A file written in the current second could be written again within it
// without a change of its whole-second time: it is read, ahead or not, only
// once that second is over, so that the time sent stands for the bytes sent.
// A time far in the future is no such file: no wait would settle it.
TEST_F(FullTransferTest, AFileWrittenThisSecondIsReadOnceTheSecondIsOver) {
  struct Case {
    const char* name;
    bool ahead;
    bool future;
  } cases[] = {{"now.txt", false, false}, {"ahead.txt", true, false}, {"later.txt", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTransferEngine engine(&client_, &cipher_);
    data_.Write(c.name, TextBytes(500));
    if (c.future) {
      const int64_t later = std::time(nullptr) + 3600;
      ASSERT_EQ(platform::SetFileTimes(data_ / c.name, 0, platform::FileTimeFromUnix(later, 0)), 0);
    }
    struct stat st = {};
    ASSERT_EQ(stat((data_ / c.name).c_str(), &st), 0);
    if (c.ahead) engine.ExpectFullFile(data_ / c.name);
    conn_.output.clear();
    ASSERT_EQ(engine.SendFullFile(data_ / c.name, account_.path() + "/", 0, nullptr), 0);
    if (c.future) {
      EXPECT_EQ(engine.files_read_ahead(), 1);
    } else {
      EXPECT_GT(std::time(nullptr), st.st_mtim.tv_sec);
      EXPECT_EQ(engine.files_read_ahead(), 0);
    }
    FullTransferWire w = Parse(conn_.output);
    ASSERT_TRUE(w.ended);
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_EQ(Unpack(w.blocks[0], true, &cipher_), TextBytes(500));
  }
}

// The extension is compared exactly and taken after the last dot: photo.jpg goes uncompressed,
// photo.JPG is compressed, and a.tar.gz counts as gz. A file of exactly 30720 bytes makes one
// block, an empty one none, and 40000 bytes make 30720 + 9280.
TEST_F(FullTransferTest, EmptyAndExactBlockFilesAndTheCompressionRule) {
  struct Case {
    std::string name;
    size_t size;
    bool no_compression;
    size_t blocks;
  } cases[] = {
      {"empty.txt", 0, false, 0},      {"one.bin", 1, false, 1},
      {"exact.bin", 30720, false, 1},  {"photo.jpg", 40000, true, 2},
      {"photo.JPG", 40000, false, 2},  {"a.tar.gz", 10, true, 1},
      {"noext", 10, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn_.output.clear();
    const std::string bytes = RandomBytes(c.size, 7);
    data_.Write(c.name, bytes);
    ASSERT_EQ(Send(c.name), 0);
    FullTransferWire w = Parse(conn_.output);
    ASSERT_TRUE(w.well_formed) << w.why;
    EXPECT_EQ(w.header.no_compression, c.no_compression);
    EXPECT_EQ(w.header.file_size, static_cast<int64_t>(c.size));
    ASSERT_EQ(w.blocks.size(), c.blocks);
    EXPECT_TRUE(w.ended);
    EXPECT_EQ(w.rest, 0u);
    std::string back;
    for (const auto& b : w.blocks) back += Unpack(b, !c.no_compression);
    EXPECT_EQ(back, bytes);
  }
}

// Read as a pattern, "a?.txt" would match ab.txt as well. The sizes, 1000 and 5 bytes, tell which
// of the two was sent.
TEST_F(FullTransferTest, TheFileIsLookedUpLiterallyNotAsAPattern) {
  data_.Write("ab.txt", std::string(1000, 'x'));
  data_.Write("a?.txt", "short");
  ASSERT_EQ(Send("a?.txt"), 0);
  FullTransferWire w = Parse(conn_.output);
  ASSERT_TRUE(w.well_formed);
  EXPECT_EQ(w.header.file_size, 5);
  ASSERT_EQ(w.blocks.size(), 1u);
  EXPECT_EQ(Unpack(w.blocks[0], true), "short");
}

TEST_F(FullTransferTest, FilesThatCannotBeOpenedOrReadAreAnnouncedAndGiveMinusFive) {
  data_.Write("Mail.pst", "mail");
  data_.Write("MAIL.PST", "mail");
  // Another program holds both stores open.
  platform::File held = platform::File::Open(data_ / "Mail.pst", platform::Access::kRead,
                                             platform::Share::kReadWrite,
                                             platform::Disposition::kOpenExisting);
  platform::File held2 = platform::File::Open(data_ / "MAIL.PST", platform::Access::kRead,
                                              platform::Share::kReadWrite,
                                              platform::Disposition::kOpenExisting);
  // The Mail.pst case depends on these handles: an exclusive open is refused only while another
  // one is held. They stay open to the end of the test.
  ASSERT_TRUE(held.is_open() && held2.is_open());
  ::mkdir((data_ / "folder").c_str(), 0700);
  struct Case {
    std::string path;
    int32_t result;
    bool header_only;
  } cases[] = {
      {data_ / "missing.txt", -5, true},
      {data_ / "Mail.pst", -5, true},
      {data_ / "folder", -5, true},
      {data_ / "MAIL.PST", 0, false},  // the exclusive open is for "pst" in that case only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    conn_.output.clear();
    EXPECT_EQ(engine_.SendFullFile(c.path, account_.path() + "/", 0, nullptr), c.result);
    FullTransferWire w = Parse(conn_.output);
    ASSERT_TRUE(w.well_formed);
    if (c.header_only) {
      // 4 bytes of 400 and 56 of header: the 500 must not follow when the file was not opened.
      EXPECT_EQ(conn_.output.size(), 60u);
      EXPECT_EQ(w.header, (FileHeaderRecord{"0", "0", -2, false}));
    }
  }
  EXPECT_NE(TraceText().find("[NOT SUCCESS]- (FullBackup)Error in Opening the File " +
                             data_ / "missing.txt"),
            std::string::npos);
  EXPECT_NE(TraceText().find("[NOT SUCCESS]- GetLastError = : 2 "), std::string::npos);

  // A file that opens but cannot be read: -3 in place of the first length.
  conn_.output.clear();
  // On Linux this file opens, but reading at offset 0 fails because nothing is mapped at address
  // 0. The header and the 500 have left by then, so the failure can only be told in place of a
  // block length.
  EXPECT_EQ(engine_.SendFullFile("/proc/self/mem", account_.path() + "/", 0, nullptr), -5);
  FullTransferWire w = Parse(conn_.output);
  EXPECT_TRUE(w.has_full_data);
  EXPECT_TRUE(w.read_error);
  EXPECT_EQ(w.rest, 0u);
}

TEST_F(FullTransferTest, AFailedSendNamesTheStepThatFailed) {
  const std::string bytes = RandomBytes(100, 3);
  data_.Write("f.bin", bytes);
  // A complete transfer first, to learn its length. The cut positions below are derived from it,
  // since the sent size of the block depends on compression and encryption.
  ASSERT_EQ(Send("f.bin"), 0);
  const size_t total = conn_.output.size();
  const size_t data_end = total - 4 - 48;  // before the record and the end marker
  struct Case {
    // Bytes the connection accepts before writing fails. The opening write is 64 bytes, so 10 cuts
    // it; 70 lets it through and cuts the block; `data_end + 10` falls inside the 48-byte record;
    // `total - 2` leaves half of the end marker.
    size_t limit;
    int32_t result;
    const char* trace;
  } cases[] = {
      {10, -604, "[NOT SUCCESS]- (FullBackup)Error in SendFileHeader func "},
      {70, -606, "[NOT SUCESS]-(FullBackup)Error in BlockTransfer "},
      // The record leaves in the block's write: a cut there fails the block.
      {data_end + 10, -606, "[NOT SUCESS]-(FullBackup)Error in BlockTransfer "},
      {total - 2, -608, "[NOT SUCCESS]- (FullBackup)Error in BlockEndTransfer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    FakeConnection conn;
    conn.write_limit = c.limit;
    CProtocolClient client(&conn);
    CTransferEngine engine(&client, &cipher_);
    EXPECT_EQ(engine.SendFullFile(data_ / "f.bin", account_.path() + "/", 0, nullptr), c.result);
    EXPECT_NE(TraceText().find(c.trace + data_ / "f.bin"), std::string::npos);
  }
}

TEST_F(FullTransferTest, ABlockThatCannotBeEncryptedIsNeverSent) {
  // Ten blocks, so that the round with two threads really uses the workers. In both rounds the
  // failed preparation must be noticed before the block's bytes are written.
  data_.Write("f.bin", RandomBytes(10 * 30720, 6));
  CBlockCipher broken(nullptr);  // the component could not be created
  for (int threads : {0, 2}) {
    conn_.output.clear();
    CTransferEngine engine(&client_, &broken);
    engine.SetPrepareThreads(threads);
    EXPECT_EQ(engine.SendFullFile(data_ / "f.bin", account_.path() + "/", 0, nullptr), -606);
    EXPECT_EQ(conn_.output.size(), 64u);  // 400, header, 500: no block
  }
}

// The slider is read at the top of each round and the percent is tested after the block is fetched
// but before it is written. A slider at 0 from the start therefore lets only the opening 64 bytes
// out, and the progress window is closed once.
TEST_F(FullTransferTest, BandwidthZeroEndsTheTransferBeforeAnyBlockIsSent) {
  data_.Write("f.bin", RandomBytes(100000, 1));
  ScriptedProgress progress;
  progress.slider = 0;
  progress.slider_moved = true;
  EXPECT_EQ(Send("f.bin", &progress), -414);
  EXPECT_EQ(conn_.output.size(), 64u);  // 400, header, 500
  EXPECT_EQ(progress.closed, 1);
  EXPECT_NE(TraceText().find("User selected Bandwidth is 0"), std::string::npos);
}

TEST_F(FullTransferTest, TheTenthBlockOfARunRecomputesThePauseAndEachLaterBlockWaitsItOut) {
  CountSleeps();
  // Twelve blocks: the first nine pass without a pause, the tenth computes it, and three blocks
  // wait. At 50 percent the remaining 60,000 ms become 120,000, and the extra 60,000 spread over
  // 100 blocks is 600 ms each, so 3 * 600 = 1800 sleeps of 1 ms.
  data_.Write("f.bin", RandomBytes(12 * 30720, 2));
  engine_.SetBandwidthPercent(50);
  ScriptedProgress progress;
  progress.slider = 50;
  progress.remaining_ms = 60000;
  progress.job_total = 100 * 30720;
  ASSERT_EQ(Send("f.bin", &progress), 0);
  EXPECT_EQ(engine_.pause_count(), 600);
  // Blocks 10, 11 and 12 each waited 600 steps of 1 ms.
  EXPECT_EQ(sleeps_, std::vector<int32_t>(1800, 1));
  EXPECT_NE(TraceText().find("nBandwidthBlockCountApply = 600"), std::string::npos);
  // The counter runs over the whole run: the 20th block does not recompute.
  sleeps_.clear();
  // The second file carries the count on from 12 to 24. A new computation with 1 ms remaining
  // would bring the pause down to 0, so the unchanged 600 shows that none took place.
  progress.remaining_ms = 1;
  ASSERT_EQ(Send("f.bin", &progress), 0);
  EXPECT_EQ(engine_.pause_count(), 600);
}

TEST(Pacing, PauseFromTheEstimateAndTheBlocksToGo) {
  struct Case {
    int32_t previous;  // percent the pause was last computed for
    int32_t percent;
    int64_t remaining_ms;
    int64_t blocks_left;
    int32_t pause;
  } cases[] = {
      {100, 50, 60000, 100, 600},
      {50, 25, 60000, 100, 900},             // a = 30,000, b = 120,000
      {100, 100, 60000, 100, 0},
      {100, 50, 0, 100, 0},                   // no estimate yet
      {100, 50, 60000, 0, 0},                 // nothing left to send
      {100, 50, 13LL * 3600 * 1000, 1000, 46800},  // past what 32 bits hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    // No client or cipher is needed, because computing the pause sends and encrypts nothing.
    CTransferEngine engine(nullptr, nullptr);
    ScriptedProgress progress;
    // The 100 extra bytes do not fill a block and must not count as one: 60,000 over 101 blocks
    // would give 594 instead of 600. With no blocks left they are all that remains, and the pause
    // must be 0 without a division by zero.
    progress.job_total = c.blocks_left * 30720 + 100;
    progress.remaining_ms = 60000;
    // The estimate reflects the percent in force when it was made, so the earlier setting is
    // applied first. For 50 to 25 percent, 60,000 ms is 30,000 at full speed and 120,000 at 25
    // percent; the difference of 90,000 over 100 blocks is 900.
    if (c.previous != 100) {
      engine.SetBandwidthPercent(c.previous);
      engine.ApplyBandwidth(&progress);
    }
    progress.remaining_ms = c.remaining_ms;
    engine.SetBandwidthPercent(c.percent);
    engine.ApplyBandwidth(&progress);
    EXPECT_EQ(engine.pause_count(), c.pause);
  }
}

// 0 is kept because it ends the transfer, while a negative value becomes 1, the slowest rate, and
// must not turn into a stop.
TEST(Pacing, BandwidthPercentIsClampedAndZeroKept) {
  CTransferEngine engine(nullptr, nullptr);
  for (auto [in, out] : std::vector<std::pair<int32_t, int32_t>>{
           {150, 100}, {-5, 1}, {0, 0}, {1, 1}, {50, 50}, {100, 100}}) {
    engine.SetBandwidthPercent(in);
    EXPECT_EQ(engine.bandwidth_percent(), out) << in;
  }
}

TEST(Pacing, ALongPauseEndsOnCancelOrASliderMove) {
  CTransferEngine engine(nullptr, nullptr);
  int sleeps = 0;
  engine.SetSleepFunction([&](int32_t) { ++sleeps; });
  ScriptedProgress progress;
  progress.job_total = 10 * 30720;
  progress.remaining_ms = 10'000'000;
  engine.SetBandwidthPercent(1);
  engine.ApplyBandwidth(&progress);
  // At 1 percent the 10,000,000 ms grow a hundredfold, and the extra 990,000,000 over 10 blocks is
  // 99,000,000 steps. The wait is thus long enough that ending after 1000 steps can only come from
  // the check inside it.
  ASSERT_GT(engine.pause_count(), 100000);

  progress.cancel = true;
  engine.WaitBandwidthPause(&progress);
  EXPECT_EQ(sleeps, 1000);

  progress.cancel = false;
  sleeps = 0;
  progress.slider = 100;
  progress.slider_moved = true;
  engine.WaitBandwidthPause(&progress);
  EXPECT_EQ(sleeps, 1000);
  // Moving the slider to 100 has the pause computed anew, and at full rate there is none.
  EXPECT_EQ(engine.pause_count(), 0);
}

// A first line of exactly 5 asks a scheduled run to stop. The engine replaces it with 3, leaves
// the other lines alone and waits 1000 ms in total. The stop is then remembered in the engine:
// with the file gone, even a call for an unscheduled run reports a cancel.
TEST(Pacing, SchedulerStopIsAnsweredWithThreeAndHoldsForTheRestOfTheRun) {
  TempDir account;
  const std::string folder = account.path() + "/";
  CTransferEngine engine(nullptr, nullptr);
  int sleeps = 0;
  engine.SetSleepFunction([&](int32_t ms) { sleeps += ms; });
  account.Write("schedulerStatus.txt", "5\r\nrest\r\n");
  EXPECT_EQ(engine.CheckCancel(folder, nullptr, 0), 0);  // an unscheduled run ignores it
  EXPECT_EQ(engine.CheckCancel(folder, nullptr, 1), 1);
  EXPECT_EQ(account.Read("schedulerStatus.txt"), "3\r\nrest\r\n");
  EXPECT_EQ(sleeps, 1000);
  std::remove((account / "schedulerStatus.txt").c_str());
  EXPECT_EQ(engine.CheckCancel(folder, nullptr, 0), 1);

  // A new engine, since the first one goes on answering 1. The line "55" begins with a 5 but is
  // not the stop request.
  CTransferEngine other(nullptr, nullptr);
  account.Write("schedulerStatus.txt", "55\r\n");
  EXPECT_EQ(other.CheckCancel(folder, nullptr, 1), 0);
  ScriptedProgress progress;
  progress.cancel = true;
  EXPECT_EQ(other.CheckCancel(folder, &progress, 0), 1);
  EXPECT_NE(TraceText().find("Canceled by user..."), std::string::npos);
}

TEST_F(FullTransferTest, AScheduledRunSendsNoBlockWhileTheMachineIsInUse) {
  account_.Write("NimbalE.ini", "[Orvane]\r\nBackupIdle=1\r\n");
  ASSERT_TRUE(WriteRegistryValue("BackupIdleState", "0"));
  data_.Write("f.bin", RandomBytes(50000, 4));
  int idle_waits = 0;
  size_t sent_while_busy = 0;
  // The transfer runs on this thread, so the sleep function is the only place from which the test
  // can act while the engine waits. It ignores sleeps other than the 20,000 ms idle wait, notes
  // how much was sent so far, and marks the machine idle on the third wait, which lets the
  // transfer go on.
  engine_.SetSleepFunction([&](int32_t ms) {
    if (ms != 20000) return;
    sent_while_busy = std::max(sent_while_busy, conn_.output.size());
    if (++idle_waits == 3) (void)WriteRegistryValue("BackupIdleState", "1");
  });
  ASSERT_EQ(Send("f.bin", nullptr, 1), 0);
  EXPECT_EQ(idle_waits, 3);
  EXPECT_EQ(sent_while_busy, 64u);  // 400, header and 500: no block yet
  EXPECT_EQ(Parse(conn_.output).blocks.size(), 2u);
  EXPECT_NE(TraceText().find("System is not idle, so state backup is paused"), std::string::npos);

  // A cancel while waiting ends the transfer.
  ASSERT_TRUE(WriteRegistryValue("BackupIdleState", "0"));
  conn_.output.clear();
  ScriptedProgress progress;
  progress.cancel = false;
  // The first sleep of the idle wait raises the cancel, so the wait itself has to notice it; the
  // state stays at 0 and would never end the wait.
  engine_.SetSleepFunction([&](int32_t) { progress.cancel = true; });
  EXPECT_EQ(Send("f.bin", &progress, 1), -414);
  EXPECT_EQ(conn_.output.size(), 64u);
  // The value is not part of the fixture, so it is set back to idle here.
  ASSERT_TRUE(WriteRegistryValue("BackupIdleState", "1"));
}

TEST_F(FullTransferTest, CancelBetweenBlocksStopsTheFile) {
  data_.Write("f.bin", RandomBytes(5 * 30720, 5));
  ScriptedProgress progress;
  // The cancel comes up once two blocks have been reported as progress, and the check at the top
  // of the next round sees it. Both blocks are therefore whole on the wire, and no end marker
  // follows.
  progress.cancel_after_bytes = 2 * 30720;
  EXPECT_EQ(Send("f.bin", &progress), -414);
  FullTransferWire w = Parse(conn_.output);
  EXPECT_EQ(w.blocks.size(), 2u);
  EXPECT_FALSE(w.ended);

  // The caller's cancel.txt in the exchange folder, through a display-less run.
  TempDir exchange;
  // An empty file is enough: its presence is the request.
  exchange.Write("cancel.txt", "");
  QuietProgress quiet(exchange.path());
  conn_.output.clear();
  EXPECT_EQ(Send("f.bin", &quiet), -414);
  // The check for a cancel comes after the opening write and before the first block, which leaves
  // 4 + 56 + 4 bytes.
  EXPECT_EQ(conn_.output.size(), 64u);
}

}  // namespace
}  // namespace nimbal
