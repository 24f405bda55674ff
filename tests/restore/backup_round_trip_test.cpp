// Files backed up by the real command 1 over several generations (the later
// ones as deltas) come back by command 3 in every version, bit for bit.
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/backup/backup_fixture.h"

namespace nimbal::testing {
namespace {

class BackupRoundTrip : public BackupProcessTest {
 protected:
  // Writes a file and moves its time on, so the selection sees the change
  // whatever the clock did.
  void Generation(const std::string& relative, const std::string& bytes, int64_t seconds) {
    MakeFile(relative, bytes);
    struct timespec when[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (drive_c_ / relative).c_str(), when, 0), 0);
  }
};

TEST_F(BackupRoundTrip, EveryVersionOfADeltaChainComesBackWhole) {
  std::vector<std::string> big = {Noise(5 * 30720 + 123, 1)};
  big.push_back(big[0].substr(0, 30720) + Noise(4000, 2) + big[0].substr(2 * 30720));
  big.push_back(big[1].substr(0, 3 * 30720) + Text(70000, "third generation"));
  std::vector<std::string> text = {Text(90000, "first"), Text(90000, "first") + "more\n",
                                   Text(1000, "shrunk")};
  for (size_t g = 0; g < 3; ++g) {
    Generation("Data/big.bin", big[g], 1500000000 + 1000 * static_cast<int64_t>(g));
    Generation("Data/notes.txt", text[g], 1500000000 + 1000 * static_cast<int64_t>(g));
    if (g == 0) MakeFile("Data/empty.txt", "");
    BuildLists({"C:\\Data", "1"});
    Backup();
    ASSERT_EQ(Output(), "0\r\n") << SessionLog();
  }
  for (int v = 1; v <= 3; ++v) {
    std::map<std::string, std::string> restored =
        RestoreFiles({{"C:\\Data\\big.bin", v}, {"C:\\Data\\notes.txt", v}});
    EXPECT_TRUE(restored["C:\\Data\\big.bin"] == big[v - 1]) << "version " << v;
    EXPECT_TRUE(restored["C:\\Data\\notes.txt"] == text[v - 1]) << "version " << v;
  }
  std::map<std::string, std::string> empty = RestoreFiles({{"C:\\Data\\empty.txt", 1}});
  EXPECT_TRUE(std::filesystem::exists(drive_d_ / "restore/C/Data/empty.txt"));
  EXPECT_EQ(empty["C:\\Data\\empty.txt"], "");
}

}  // namespace
}  // namespace nimbal::testing
