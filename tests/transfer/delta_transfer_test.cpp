// Changed files sent as deltas against the version the server holds, and
// restored from the server bit for bit.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/transfer/testing/scripted_progress.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "tests/transfer/transfer_fixture.h"

namespace nimbal::testing {
namespace {

// The call runs during static initialization, before main starts the tests, and the variable
// exists just to give it a place. GoogleTest takes ownership of the environment, so nothing here
// deletes it.
[[maybe_unused]] auto* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new transport::testing::TraceSandbox);

// The largest plain length the fixture's restore reader accepts for one block. Offsets below are
// written as multiples of it to show which block an edit falls in.
constexpr size_t B = 30720;

class DeltaTransferTest : public TransferTest {
 protected:
  // Sends every file whole in one backup.
  void BackUpWhole(const std::vector<std::string>& paths) {
    auto s = Connect();
    ASSERT_EQ(s->login_result, 402);
    (void)BeginBackup(s.get(), paths);
    for (const std::string& p : paths) {
      // An ASSERT in a helper returns from the helper alone, so callers wrap this in
      // ASSERT_NO_FATAL_FAILURE to stop the test as well.
      ASSERT_EQ(s->engine.SendFullFile(p, account_folder(), 0, nullptr), 0) << p;
    }
    // Waits for the server's close, so the version is stored before the next session asks for its
    // status.
    EndSession(s.get());
  }
};

TEST_F(DeltaTransferTest, EditedFilesGoAsSmallDeltasAndComeBackBitForBit) {
  const std::string old = MixedBytes(40 * B + 5000, 1);
  std::string middle = old;
  // XOR with a nonzero value is certain to change the byte. Just one byte of block 20 (counted
  // from 0) differs, hence the bound of one block B for middle.bin.
  middle[20 * B + 1234] ^= 0x5A;
  struct Case {
    std::string name;
    std::string now;
    // Upper bound on what SendIncrementalFile may return. append.bin allows 12000: the old
    // 5000-byte tail, no longer at the end of the file, plus 7000 new bytes. insert.bin allows 1,
    // so the old blocks have to be found again although all of them moved by one byte.
    int64_t max_literal;
  } cases[] = {
      {"unchanged.bin", old, 0},
      {"middle.bin", middle, B},
      {"insert.bin", "#" + old, 1},
      {"append.bin", old + MixedBytes(7000, 2), 5000 + 7000},
      {"truncate.bin", old.substr(0, 17 * B + 3000), 3000},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(WriteFile(c.name, old));
  ASSERT_NO_FATAL_FAILURE(BackUpWhole(paths));
  // The paths stay the same, so index i means the same file in cases, paths, statuses and the
  // restored results.
  for (const Case& c : cases) (void)WriteFile(c.name, c.now);

  {
    auto s = Connect();
    ASSERT_EQ(s->login_result, 402);
    std::string statuses = BeginBackup(s.get(), paths);
    ASSERT_EQ(statuses.size(), 64 * paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      ASSERT_EQ(statuses[64 * i], 1);  // the server holds a version
      int64_t backed_up = 0;
      QuietProgress progress;
      progress.StartJob(static_cast<int64_t>(cases[i].now.size()));
      progress.StartFile(static_cast<int64_t>(cases[i].now.size()));
      int32_t literal = s->engine.SendIncrementalFile(paths[i], statuses.data() + 64 * i,
                                                      &backed_up, account_folder(), &progress);
      EXPECT_GE(literal, 0);
      EXPECT_LE(literal, cases[i].max_literal);
      // Progress and backed_up count the whole new file, not just the literal bytes that were
      // sent.
      EXPECT_EQ(backed_up, static_cast<int64_t>(cases[i].now.size()));
      EXPECT_EQ(progress.JobDone(), static_cast<int64_t>(cases[i].now.size()));
    }
    EndSession(s.get());
  }
  std::vector<std::pair<std::string, int32_t>> wanted;
  // Version 1 is the whole backup and version 2 the delta, so this proves that the delta rebuilds
  // the new contents.
  for (const std::string& p : paths) wanted.push_back({p, 2});
  std::vector<RestoredFile> back = Restore(wanted);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(back[i].error, "");
    EXPECT_TRUE(back[i].bytes == cases[i].now)
        << back[i].bytes.size() << " bytes back of " << cases[i].now.size();
  }
}

TEST_F(DeltaTransferTest, AVersionWithoutBlocksIsAnsweredWithNeedFullBackup) {
  const std::string path = WriteFile("grown.txt", "");
  ASSERT_NO_FATAL_FAILURE(BackUpWhole({path}));
  const std::string now = MixedBytes(3 * B + 10, 3);
  (void)WriteFile("grown.txt", now);
  {
    auto s = Connect();
    ASSERT_EQ(s->login_result, 402);
    std::string statuses = BeginBackup(s.get(), {path});
    int64_t backed_up = 0;
    // An empty old version offers no block to match, so all 92170 bytes (3 * 30720 + 10) count as
    // literal.
    EXPECT_EQ(s->engine.SendIncrementalFile(path, statuses.data(), &backed_up, account_folder(),
                                            nullptr),
              static_cast<int32_t>(now.size()));
    EndSession(s.get());
  }
  EXPECT_TRUE(RestoreOne(path, 2).bytes == now);
}

TEST_F(DeltaTransferTest, AFileThatShrinksWhileReadIsSentAsFarAsItReaches) {
  const std::string old = MixedBytes(100 * B, 4);
  const std::string path = WriteFile("log.bin", old);
  ASSERT_NO_FATAL_FAILURE(BackUpWhole({path}));
  {
    auto s = Connect();
    ASSERT_EQ(s->login_result, 402);
    std::string statuses = BeginBackup(s.get(), {path});
    ScriptedProgress progress;
    bool cut = false;
    progress.on_update = [&](int64_t) {
      // Runs inside the send, on the first progress update, and cuts the file from 3072000 to
      // 1536100 bytes. The sizes expected below rely on that update coming before the read has
      // passed the cut.
      if (!cut) std::filesystem::resize_file(data_ / "log.bin", 50 * B + 100);
      cut = true;
    };
    int64_t backed_up = 0;
    EXPECT_GE(s->engine.SendIncrementalFile(path, statuses.data(), &backed_up, account_folder(),
                                            &progress),
              0);
    EXPECT_EQ(backed_up, static_cast<int64_t>(50 * B + 100));
    EndSession(s.get());
  }
  RestoredFile back = RestoreOne(path, 2);
  EXPECT_EQ(back.error, "");
  EXPECT_TRUE(back.bytes == old.substr(0, 50 * B + 100)) << back.bytes.size();
}

}  // namespace
}  // namespace nimbal::testing
