// Whole backups of a real folder tree, with the lists built by commands 2
// and 13, judged by what the server holds of every file.
#include <map>

#include "tests/backup/backup_fixture.h"

namespace nimbal::testing {
namespace {

// Backs up a generated folder tree through the real command sequence and compares the result with
// an in-memory copy of every file. MakeTree and Put write each file to the test drive and record
// the same bytes in files_, which then serves as the expected state. Each test rebuilds the lists
// before each backup, checks output, log and figures, and ends its content checks in
// ExpectServerHoldsTree. A change made to the tree between runs must reach both the disk and
// files_, or the comparison no longer describes what was backed up.
class FullBackup : public BackupProcessTest {
 protected:
  // A tree of mixed files: empty ones, text, files over one block, one of
  // exactly one block, and files of already compressed types.
  void MakeTree() {
    for (int i = 0; i < 5; ++i) Put("Data/empty/e" + std::to_string(i) + ".txt", "");
    for (int i = 0; i < 120; ++i) {
      // The product is reduced before 1 is added, so no file here is empty: i = 0 gives 1 byte, i
      // = 92 gives 8925, and i = 93 wraps to 22.
      Put("Data/text/t" + std::to_string(i) + ".txt", Text(1 + i * 97 % 9000, "w" + std::to_string(i)));
    }
    for (int i = 0; i < 4; ++i) {
      // Sizes fall just past a multiple of 30720, so the last block is partial: i = 0 gives 30721
      // bytes, one over a block, and i = 3 gives 123112.
      Put("Data/big/b" + std::to_string(i) + ".bin", Noise(30720 * (i + 1) + 77 * i + 1, 100 + i));
    }
    Put("Data/big/exact.bin", Noise(30720, 7));
    Put("Data/big/text.log", Text(200000, "long log line"));
    for (int i = 0; i < 6; ++i) Put("Data/packed/p" + std::to_string(i) + ".zip", Noise(40000 + i, 50 + i));
    Put("Data/packed/photo.jpg", Noise(65000, 60));
    Put("Data/packed/PHOTO2.JPG", Text(50000, "upper case extension compresses"));
    Put("Data/a/b/c/d/deep.txt", "deep inside");
  }
  void Put(const std::string& relative, const std::string& bytes) {
    MakeFile(relative, bytes);
    // Keyed by the Windows path because the lists, the log and the server queries use that form. A
    // second Put for the same path replaces the expected bytes.
    files_[WindowsPath(relative)] = bytes;
  }
  static std::string WindowsPath(const std::string& relative) {
    std::string path = "C:\\" + relative;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  // Every file of the tree is held by the server in its latest version.
  void ExpectServerHoldsTree(const std::map<std::string, int>& versions) {
    std::vector<std::pair<std::string, int>> items;
    for (const auto& [path, bytes] : files_) {
      auto v = versions.find(path);
      // A path missing from the map is expected at version 1, so an empty map means that no file
      // has been stored twice.
      items.emplace_back(path, v == versions.end() ? 1 : v->second);
    }
    std::vector<std::optional<std::string>> stored = StoredFiles(items);
    // Results are matched to items by index below, so a differing count has to stop the helper
    // first.
    ASSERT_EQ(stored.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      ASSERT_TRUE(stored[i]) << items[i].first << " version " << items[i].second;
      // Comparing inside EXPECT_TRUE keeps large binary contents out of the failure message; only
      // the path is printed.
      EXPECT_TRUE(*stored[i] == files_[items[i].first]) << items[i].first;
    }
    // And as a user gets them back: the restore command writes every byte.
    std::map<std::string, std::string> restored = RestoreFiles(items);
    for (const auto& [path, bytes] : files_) {
      EXPECT_TRUE(restored[path] == bytes) << "restored " << path;
    }
  }

  std::map<std::string, std::string> files_;
};

TEST_F(FullBackup, AFirstBackupStoresEveryFileBitForBit) {
  MakeTree();
  BuildLists({"C:\\Data", "1"});
  Backup();
  EXPECT_EQ(Output(), "0\r\n");
  const std::string log = SessionLog();
  const std::string total = std::to_string(files_.size());
  EXPECT_TRUE(Has(log, "\r\n--------------------  BackupSet Number : 1 --------------------\r\n"))
      << log;
  EXPECT_TRUE(Has(log, "Backup Set name (User Name) : ann \r\n"));
  EXPECT_TRUE(Has(log, "Backup Operation            : Interactive \r\n"));
  EXPECT_TRUE(Has(log, "Version No      : 1.0.0.9 \r\n"));
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : " + total + "/" + total + "] \r\n"))
      << log;
  EXPECT_TRUE(Has(log, "                     [Files found to be same : 0] \r\n"));
  EXPECT_TRUE(Has(log, "\r\nBACKUP START TIME : "));
  EXPECT_TRUE(Has(log, "BACKUP END TIME   : "));
  // One line per file, 140 for this tree, so a file logged twice or left out changes the count.
  EXPECT_EQ(Count(log, "]  [Full Backup]Backed up file  C:\\Data\\"), files_.size());
  EXPECT_TRUE(Has(log, "]  [Full Backup]Backed up file  C:\\Data\\big\\exact.bin, 30.00 KB \r\n"));
  EXPECT_TRUE(Has(log, "]  [Full Backup]Backed up file  C:\\Data\\empty\\e0.txt, 0.00 B \r\n"));
  EXPECT_FALSE(Has(log, "NOT SUCCESS"));
  EXPECT_TRUE(Traced("Backup figures: " + total + " files sent whole"));
  const std::string figures = exchange_.Read("BackupFigures.txt");
  EXPECT_TRUE(Has(figures, "FilesWhole=" + total + "\r\n")) << figures;
  EXPECT_TRUE(Has(figures, "FilesDelta=0\r\n")) << figures;
  EXPECT_TRUE(Traced("Return value to client: 0"));
  EXPECT_EQ(Registry("Bandwidth"), "100");
  ExpectServerHoldsTree({});
}

TEST_F(FullBackup, ASecondBackupSendsDeltasForChangedFilesAndNothingForTheOthers) {
  MakeTree();
  BuildLists({"C:\\Data", "1"});
  Backup();
  ASSERT_EQ(Output(), "0\r\n");

  // Changed in the middle, grown, shrunk; one added, one deleted. The times
  // move on so that the selection sees the change whatever the clock did.
  std::string& grown = files_["C:\\Data\\big\\b2.bin"];
  // This edits the expected copy in place through the reference. Offset 40000 lies in the second
  // block, and the append takes the file from 92315 to 97315 bytes.
  grown.replace(40000, 5, "EDIT!");
  grown += Noise(5000, 9);
  Put("Data/big/b2.bin", grown);
  std::string shrunk = files_["C:\\Data\\big\\text.log"].substr(0, 150000);
  Put("Data/big/text.log", shrunk);
  Put("Data/text/t3.txt", files_["C:\\Data\\text\\t3.txt"] + "one more line\n");
  Put("Data/new/added.txt", "a file that was not there before");
  std::filesystem::remove(drive_c_ / "Data/text/t4.txt");
  // Without this the final check would still ask the server for the deleted file as part of the
  // current tree.
  files_.erase("C:\\Data\\text\\t4.txt");
  for (const char* changed : {"Data/big/b2.bin", "Data/big/text.log", "Data/text/t3.txt"}) {
    struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (drive_c_ / changed).c_str(), later, 0), 0);
  }

  BuildLists({"C:\\Data", "1"});
  Backup();
  EXPECT_EQ(Output(), "0\r\n");
  const std::string log = SessionLog();
  // The four are the three changed files and the added one. One addition and one deletion leave
  // the total at 140, so 136 are unchanged.
  const size_t unchanged = files_.size() - 4;
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 4/4] \r\n")) << log;
  EXPECT_TRUE(Has(log, "[Files found to be same : " + std::to_string(unchanged) + "] \r\n"));
  EXPECT_EQ(Count(log, "[Incremental Backup]Backed up file  "), 3u) << log;
  EXPECT_TRUE(Has(log, "[Incremental Backup]Backed up file  C:\\Data\\big\\b2.bin, Data transferred is "));
  EXPECT_EQ(Count(log, "[Full Backup]Backed up file  "), 1u);
  EXPECT_TRUE(Has(log, "[Full Backup]Backed up file  C:\\Data\\new\\added.txt, "));
  EXPECT_FALSE(Has(log, "t5.txt"));
  const std::string figures = exchange_.Read("BackupFigures.txt");
  // The only file sent whole is added.txt, whose text is 32 bytes long.
  EXPECT_TRUE(Has(figures, "FilesWhole=1\r\nBytesWhole=32\r\nFilesDelta=3\r\n")) << figures;
  // Only the changed files reach version 2; added.txt and the untouched files fall back to version
  // 1.
  ExpectServerHoldsTree({{"C:\\Data\\big\\b2.bin", 2},
                         {"C:\\Data\\big\\text.log", 2},
                         {"C:\\Data\\text\\t3.txt", 2}});

  // Nothing changed since: the job says so and sends nothing.
  BuildLists({"C:\\Data", "1"});
  Backup();
  EXPECT_EQ(Output(), "-418\r\n");
  EXPECT_TRUE(Has(SessionLog(), "All items in the backup set have already been backed up"));
}

}  // namespace
}  // namespace nimbal::testing
