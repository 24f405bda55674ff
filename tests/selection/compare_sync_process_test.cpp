// Command 10: which items of the server's list are gone from the local disks.
#include "tests/selection/selection_fixture.h"

namespace nimbal {
namespace {

using CompareSync = SelectionProcessTest;

// Eleven records go in. The three whose paths exist are left out, and the other eight come back in
// the order of the server's list. The path is the part before the "/", so
// "C:\Data\deleted.txt/1/1/..." is looked up and reported as "C:\Data\deleted.txt".
TEST_F(CompareSync, ListsEveryItemThatIsNotThereByItsOwnName) {
  MakeFile("Data/a.txt", 1);
  MakeFile("Data/b.doc", 1);
  MakeFile("Data/abc", 1);
  MakeFile("Data/st*r.txt", 1);
  MakeFile("Data/sub/c.txt", 1);
  WriteAccount("Backupfile.txt",
               Lines({"C:\\Data\\a.txt/1/1/03-10-2008 09:05:07|",
                      "C:\\Data\\deleted.txt/1/1/03-10-2008 09:05:07|",
                      "C:\\Data\\sub/1/0/03-10-2008 09:05:07|",    // a folder: present
                      "C:\\Data\\sub\\/1/0/03-10-2008 09:05:07|",  // trailing "\": missing
                      "C:\\/1/0/03-10-2008 09:05:07|",             // drive root: missing
                      "C:\\Data\\*.doc/1/0/x|",      // "*" is part of a name: no such file
                      "C:\\Data\\a?c/1/0/x|",        // deleted, though "abc" exists
                      "C:\\Data\\st*r.txt/1/0/x|",   // a name with "*" that exists
                      "Q:\\Data\\a.txt/1/1/x|",                    // unmapped drive
                      "c:\\DATA\\A.TXT/1/1/x|",                    // case matters on this host
                      "no separator"}));
  Run(10);
  // The answer is a flag, not a count: eight items are missing here and it is still 1.
  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  // The closing empty string stands for "no separator": a record without "/" yields an empty path,
  // which is reported as missing and takes a line of its own.
  EXPECT_EQ(Account("ToSync.txt"),
            Lines({"C:\\Data\\deleted.txt", "C:\\Data\\sub\\", "C:\\", "C:\\Data\\*.doc",
                   "C:\\Data\\a?c", "Q:\\Data\\a.txt", "c:\\DATA\\A.TXT", ""}));
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "Entered API_COMPARE_SYNC \r\n"));
  EXPECT_TRUE(Has(trace, "API_COMPARE_SYNC - Started checking file exists \r\n"));
  EXPECT_TRUE(Has(trace, "API_COMPARE_SYNC - Finished checking SYNC - 1 \r\n"));
}

TEST_F(CompareSync, AnswersZeroWithAnEmptyListWhenEverythingExists) {
  MakeFile("Data/a.txt", 1);
  // Leftover text shows that the list is rewritten even when it has nothing to hold.
  WriteAccount("ToSync.txt", "stale\r\n");
  WriteAccount("Backupfile.txt", Lines({"C:\\Data\\a.txt/1/1/x|", "C:\\Data/1/0/x|"}));
  Run(10);
  EXPECT_EQ(Account("DLLOutput.txt"), "0\r\n");
  EXPECT_TRUE(AccountHas("ToSync.txt"));
  EXPECT_EQ(Account("ToSync.txt"), "");
  EXPECT_TRUE(Has(Trace(), "API_COMPARE_SYNC - Finished checking SYNC - 0 \r\n"));

  // A server list that is absent altogether gives the same result as one whose items all exist.
  std::filesystem::remove(program_ / "NimbalEann/Backupfile.txt");
  Run(10);
  EXPECT_EQ(Account("DLLOutput.txt"), "0\r\n");
  EXPECT_EQ(Account("ToSync.txt"), "");
}

// "0" holds no "/", so it goes the way of any record without a separator: its path is empty and
// counts as missing, hence the answer 1 and one blank line.
TEST_F(CompareSync, TheEmptyServerListRecordCountsAsOneMissingItem) {
  WriteAccount("Backupfile.txt", "0\r\n");
  Run(10);
  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  EXPECT_EQ(Account("ToSync.txt"), "\r\n");
}

}  // namespace
}  // namespace nimbal
