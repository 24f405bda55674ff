// Whole files sent to the reference server and restored from it bit for bit.
#include <string>
#include <vector>

#include "engine/transport/testing/trace_sandbox.h"
#include "tests/transfer/transfer_fixture.h"

namespace nimbal::testing {
namespace {

// Registered before main runs; GoogleTest owns the environment and tears it down after the last
// test.
[[maybe_unused]] auto* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new transport::testing::TraceSandbox);

// The sizes sit around the block limit of 30720: nothing, one byte, exactly one block, and one
// byte more, which needs a second block. big.bin takes 103 blocks, the last one partly filled. The
// two photos differ just in the case of their extension and expect different storage, so the
// host's file system must keep both names apart.
TEST_F(TransferTest, FilesOfEverySizeAndTypeComeBackBitForBit) {
  struct Case {
    std::string name;
    size_t size;
    bool stored_uncompressed;
  } cases[] = {
      {"empty.txt", 0, false},         {"one.txt", 1, false},
      {"block.txt", 30720, false},     {"block1.txt", 30721, false},
      {"big.bin", 3 * 1048576 + 1, false}, {"photo.jpg", 70000, true},
      {"photo.JPG", 70000, false},
  };
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A seed of its own gives each file different contents, so files restored in the wrong order
    // would not compare equal.
    contents.push_back(MixedBytes(cases[i].size, static_cast<uint32_t>(i + 1)));
    paths.push_back(WriteFile(cases[i].name, contents.back()));
  }
  {
    auto s = Connect();
    ASSERT_EQ(s->login_result, 402);
    std::string statuses = BeginBackup(s.get(), paths);
    // A record of 64 zero bytes means the server holds no version of that path.
    ASSERT_EQ(statuses, std::string(64 * paths.size(), '\0'));  // nothing held yet
    for (const std::string& path : paths) {
      EXPECT_EQ(s->engine.SendFullFile(path, account_folder(), 0, nullptr), 0) << path;
    }
    EndSession(s.get());
  }
  std::vector<std::pair<std::string, int32_t>> wanted;
  for (const std::string& p : paths) wanted.push_back({p, 1});
  std::vector<RestoredFile> back = Restore(wanted);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(back[i].error, "");
    EXPECT_TRUE(back[i].held);
    EXPECT_EQ(back[i].stored_uncompressed, cases[i].stored_uncompressed);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of megabytes of
    // contents.
    EXPECT_TRUE(back[i].bytes == contents[i]) << "restored " << back[i].bytes.size()
                                              << " bytes of " << contents[i].size();
  }
}

TEST_F(TransferTest, UnreadableFilesAreSkippedAndTheFilesAfterThemStored) {
  const std::string after = MixedBytes(100000, 9);
  // With drive C as the host's root, the second path is /proc/self/mem. On Linux it can be opened,
  // but a read at offset 0 fails, whereas gone.txt already fails to open.
  std::vector<std::string> paths = {WriteFile("gone.txt", "x"), "C:\\proc\\self\\mem",
                                    WriteFile("after.txt", after)};
  std::remove((data_ / "gone.txt").c_str());
  {
    auto s = Connect();
    ASSERT_EQ(s->login_result, 402);
    (void)BeginBackup(s.get(), paths);
    EXPECT_EQ(s->engine.SendFullFile(paths[0], account_folder(), 0, nullptr), -5);
    EXPECT_EQ(s->engine.SendFullFile(paths[1], account_folder(), 0, nullptr), -5);
    // Storing this file shows that the two failures left the session in step with the server.
    EXPECT_EQ(s->engine.SendFullFile(paths[2], account_folder(), 0, nullptr), 0);
    EndSession(s.get());
  }
  std::vector<RestoredFile> back = Restore({{paths[0], 1}, {paths[1], 1}, {paths[2], 1}});
  EXPECT_FALSE(back[0].held);
  EXPECT_FALSE(back[1].held);
  EXPECT_TRUE(back[2].held);
  EXPECT_TRUE(back[2].bytes == after);
}

}  // namespace
}  // namespace nimbal::testing
