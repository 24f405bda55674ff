// Command 13 on real folder trees: the selection becomes ToBackup.txt and
// notToBackup.txt in the account folder.
#include <algorithm>
#include <sstream>

#include "tests/selection/selection_fixture.h"

namespace nimbal {
namespace {

using FileSelection = SelectionProcessTest;

// Cuts a CRLF list into entries that tests can sort. "a\r\nb\r\n" gives two elements, since
// getline returns nothing after the last newline, and empty text gives none. A blank line inside
// the text stays as an empty element. One closing "\r" is dropped per line, so a stray second one
// would still make a comparison fail.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Seven items come out of the selection. The two whose path, size and time match a server record
// go to notToBackup.txt, the other five to ToBackup.txt. Three of those five miss their record in
// one respect each: b.txt's is one second later, changed.txt's has size 49 against 50, and c.txt's
// has its path in capitals. A.txt and the folder Data\sub have no record.
TEST_F(FileSelection, SplitsTheSelectionAgainstTheServerList) {
  MakeFile("Data/a.txt", 10);
  // Same size and time as a.txt, a name that differs only in case: another
  // file, which the server's record of a.txt must not pass as backed up.
  MakeFile("Data/A.txt", 10);
  MakeFile("Data/sub/b.txt", 20);
  MakeFile("Data/sub/deep/c.txt", 30);
  MakeFile("Other/single.txt", 40);
  MakeFile("Other/changed.txt", 50);
  // Creating sub/deep changed the folder's own time, so it is set after the last item is made in
  // it. The folder is expected below as an entry of size 0 with this time.
  SetTime(drive_c_ / "Data/sub", 1205139907);
  WriteAccount("DLLInput.txt", Lines({"C:\\Data", "1",               // a folder, walked
                                      "C:\\Other\\single.txt", "0",  // one file
                                      "C:\\Other\\changed.txt", "0", "C:\\Data\\sub",
                                      "0",                         // a folder chosen as a file
                                      "C:\\Other\\gone.txt", "0",  // missing: skipped
                                      "C:\\Other", "2",            // unknown kind: skipped
                                      "C:\\Other\\odd.txt"}));     // unpaired: ignored
  // The file exists, so its absence from both lists comes from the missing kind line and not from
  // a missing file.
  MakeFile("Other/odd.txt", 1);
  // Records carry a version field that the comparison drops; a drive letter
  // compares in either case, the rest of a path as it is.
  WriteAccount("Backupfile.txt", Lines({"c:\\Data\\a.txt/3/10/03-10-2008 09:05:07|",
                                        "C:\\DATA\\SUB\\DEEP\\C.TXT/1/30/03-10-2008 09:05:07|",
                                        "C:\\Other\\single.txt/1/40/03-10-2008 09:05:07|",
                                        "C:\\Other\\changed.txt/1/49/03-10-2008 09:05:07|",
                                        "C:\\Data\\sub\\b.txt/1/20/03-10-2008 09:05:08|"}));
  Run(13);

  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  EXPECT_EQ(Account("notToBackup.txt"),
            Lines({Entry("C:\\Data\\a.txt", 10), Entry("C:\\Other\\single.txt", 40)}));
  // The text is compared as a whole, so order matters: the walked folder's files come first, then
  // the single file, then the folder that was chosen as a file.
  EXPECT_EQ(Account("ToBackup.txt"),
            Lines({Entry("C:\\Data\\A.txt", 10), Entry("C:\\Data\\sub\\b.txt", 20),
                   Entry("C:\\Data\\sub\\deep\\c.txt", 30), Entry("C:\\Other\\changed.txt", 50),
                   Entry("C:\\Data\\sub", 0)}));
  EXPECT_EQ(Registry("Excluded"), "0");
  EXPECT_EQ(Registry("MappedDriveError"), "0");

  std::string trace = Trace();
  // The 7 is the two unchanged entries plus the five to send; the two skipped paths and the
  // unpaired one are not in it.
  for (const char* line :
       {"List of files to be deleted :\r\n \r\n", "  C:\\Data \r\n",
        "clientOutputList count = 7 \r\n", "Parse complete \r\n", "CMap comparision \r\n",
        "  Finished \r\n", "Check Archive \r\n", "Finished function \r\n"}) {
    EXPECT_TRUE(Has(trace, line)) << line;
  }
}

// A folder selected with a folder and a file inside it: each file once, so
// one backup makes one version of it.
TEST_F(FileSelection, AFileSelectedTwiceIsListedOnce) {
  MakeFile("Data/a.txt", 1);
  MakeFile("Data/sub/b.txt", 2);
  // b.txt is reached by three walks, a.txt by two walks and a direct choice. That choice spells
  // the drive "c:", so duplicates must be recognised with the drive letter in either case. The
  // spelling met first is the one listed.
  WriteAccount("DLLInput.txt", Lines({"C:\\Data", "1", "C:\\Data\\sub", "1", "c:\\Data\\a.txt",
                                      "0", "C:\\Data", "1"}));
  WriteAccount("Backupfile.txt", "");
  Run(13);
  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  std::vector<std::string> sent = SplitLines(Account("ToBackup.txt"));
  // The order in which a walk meets the files is not what is checked here, hence the sort.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{Entry("C:\\Data\\a.txt", 1),
                                            Entry("C:\\Data\\sub\\b.txt", 2)}));
}

TEST_F(FileSelection, AnEmptyServerListSendsEverything) {
  MakeFile("Data/a.txt", 1);
  MakeFile("Data/b.txt", 2);
  WriteAccount("DLLInput.txt", Lines({"C:\\Data\\a.txt", "0", "C:\\Data\\b.txt", "0"}));
  // Each of these texts has to mean that the server holds nothing: both files are sent, and the
  // comparison step, which would write "CMap comparision" to the trace, is not reached.
  for (const std::string server : {"0\r\n", "", "//0\r\n"}) {
    WriteAccount("Backupfile.txt", server);
    // Refilled on each pass, so that the run must empty the list itself and cannot inherit an
    // empty one from the pass before.
    WriteAccount("notToBackup.txt", "stale\r\n");
    Run(13);
    EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
    EXPECT_EQ(Account("ToBackup.txt"),
              Lines({Entry("C:\\Data\\a.txt", 1), Entry("C:\\Data\\b.txt", 2)}));
    EXPECT_EQ(Account("notToBackup.txt"), "");
    EXPECT_FALSE(Has(Trace(), "CMap comparision"));
  }
}

// The separator that closes the selected folder is not doubled before its
// files' names: a path with an empty component is refused by the restore, so
// such files, a whole drive's among them, could never come back.
TEST_F(FileSelection, AFolderSelectedWithATrailingSeparatorGivesItsFilesOneSeparator) {
  MakeFile("Data/a.txt", 1);
  // A plain join with a separator would turn "C:\Data\" and "a.txt" into "C:\Data\\a.txt". No
  // server list is written in this test, and the file is still sent.
  WriteAccount("DLLInput.txt", Lines({"C:\\Data\\", "1"}));
  Run(13);
  EXPECT_EQ(Account("ToBackup.txt"), Lines({Entry("C:\\Data\\a.txt", 1)}));
}

// A selection that yields no item answers 0 and leaves both lists as they were. A caller therefore
// has to look at the answer first: after a 0 the lists belong to an earlier run.
TEST_F(FileSelection, ASelectionWithoutFilesLeavesTheOldListsInPlace) {
  // The file exists so that reading on past the empty line would show: it would give an entry and
  // the answer 1.
  MakeFile("Data/a.txt", 1);
  WriteAccount("ToBackup.txt", "old send list\r\n");
  WriteAccount("notToBackup.txt", "old unchanged list\r\n");
  // The empty line ends the selection: the pair after it is never seen.
  WriteAccount("DLLInput.txt", "C:\\Missing\r\n1\r\n\r\nC:\\Data\\a.txt\r\n0\r\n");
  Run(13);
  EXPECT_EQ(Account("DLLOutput.txt"), "0\r\n");
  EXPECT_EQ(Account("ToBackup.txt"), "old send list\r\n");
  EXPECT_EQ(Account("notToBackup.txt"), "old unchanged list\r\n");

  // A missing input file ends like a selection without files, and the trace records the reason.
  std::filesystem::remove(program_ / "NimbalEann/DLLInput.txt");
  Run(13);
  EXPECT_EQ(Account("DLLOutput.txt"), "0\r\n");
  EXPECT_TRUE(Has(Trace(), "Not able to open the file\r\n \r\n"));
  EXPECT_TRUE(Has(Trace(), "There are no BackupSet data selected \r\n"));
  EXPECT_EQ(Account("ToBackup.txt"), "old send list\r\n");
}

// The presence of DLLCancelProcess.txt is the request; its text is empty, and it is in place
// before the program starts. The run then writes neither list: the old ToBackup.txt survives, and
// notToBackup.txt, which did not exist, is not created.
TEST_F(FileSelection, ACancelRequestKeepsTheOldLists) {
  MakeFile("Data/a.txt", 1);
  WriteAccount("DLLInput.txt", Lines({"C:\\Data", "1"}));
  WriteAccount("ToBackup.txt", "old\r\n");
  WriteAccount("DLLCancelProcess.txt", "");
  Run(13);
  EXPECT_EQ(Account("DLLOutput.txt"), "0\r\n");
  EXPECT_EQ(Account("ToBackup.txt"), "old\r\n");
  EXPECT_FALSE(AccountHas("notToBackup.txt"));
}

// Six files are selected and two are sent. The number after "|" switches a folder rule on or off:
// "Temp|1" leaves out inside.doc, while "Cache|0" lets x.doc through. The last rule file holds a
// bare path, and "c:\skip" applies to "C:\Skip" although the case differs.
TEST_F(FileSelection, ExclusionRulesLeaveItemsOutAndSaySo) {
  MakeFile("Data/keep.doc", 1);
  MakeFile("Data/scratch.tmp", 2);
  MakeFile("Data/Temp/inside.doc", 3);
  MakeFile("Data/private.doc", 4);
  MakeFile("Data/Cache/x.doc", 5);
  MakeFile("Skip/y.doc", 6);
  WriteAccount("atbkupExcludeFolder.txt", Lines({"Temp|1", "Cache|0"}));
  WriteAccount("atbkupExcludeFile.txt", Lines({"*.tmp|1"}));
  WriteAccount("atbkupExcludeFilePath.txt", Lines({"C:\\Data\\private.doc|1"}));
  WriteAccount("atbkupExcludelist.txt", Lines({"c:\\skip"}));
  WriteAccount("DLLInput.txt", Lines({"C:\\Data", "1", "C:\\Skip", "1"}));
  Run(13);
  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  std::vector<std::string> sent = SplitLines(Account("ToBackup.txt"));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{Entry("C:\\Data\\Cache\\x.doc", 5),
                                            Entry("C:\\Data\\keep.doc", 1)}));
  // A flag and not a count: four files were left out and the value is 1.
  EXPECT_EQ(Registry("Excluded"), "1");
}

TEST_F(FileSelection, AWalkFollowsLinksButEntersEveryFolderOnce) {
  MakeFile("Data/a.txt", 1);
  MakeFile("Elsewhere/e.txt", 2);
  // This link leads back to a folder already entered, so it adds nothing; otherwise a.txt would
  // appear again under C:\Data\loop. The next link leads out of the selection, and its file is
  // listed under the path through the link, not as C:\Elsewhere\e.txt.
  std::filesystem::create_directory_symlink(drive_c_ / "Data", drive_c_ / "Data/loop");
  std::filesystem::create_directory_symlink(drive_c_ / "Elsewhere", drive_c_ / "Data/ext");
  WriteAccount("DLLInput.txt", Lines({"C:\\Data", "1"}));
  Run(13);
  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  EXPECT_EQ(Account("ToBackup.txt"),
            Lines({Entry("C:\\Data\\a.txt", 1), Entry("C:\\Data\\ext\\e.txt", 2)}));
}

TEST_F(FileSelection, AFileLastWrittenBefore1980CarriesItsCreationTime) {
  // The access and write times go back to 1979, while the creation time stays the moment the test
  // made the file, so the two cannot be confused.
  MakeFile("Data/old.txt", 7, 283996800);  // 1979-01-01
  struct statx sx;
  ASSERT_EQ(statx(AT_FDCWD, (drive_c_ / "Data/old.txt").c_str(), 0, STATX_BTIME, &sx), 0);
  // Not every file system records a creation time. Where statx has none to give, the bit is absent
  // from stx_mask, stx_btime must not be used, and the write time is expected instead.
  time_t created = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : 283996800;
  WriteAccount("DLLInput.txt", Lines({"C:\\Data", "1"}));
  Run(13);
  EXPECT_EQ(Account("ToBackup.txt"), Lines({Entry("C:\\Data\\old.txt", 7, created)}));
}

// The user's pass gives chosen.txt and loses other.txt to the exclusion rule. The automatic pass
// adds more.txt from the DesktopPath folder and the files ending in ".doc" from both drives.
// chosen.txt lies in that folder too but is not repeated.
TEST_F(FileSelection, AScheduledRunAddsTheAutomaticSelectionOfEveryDrive) {
  testing::TempDir drive_d;
  // The leading ";" is needed because Env() appends this text directly to the entry for drive C.
  extra_drives_ = ";D=" + drive_d.path();
  MakeFile("Users/ann/Desktop/chosen.txt", 1);
  MakeFile("Users/ann/Desktop/more.txt", 2);
  MakeFile("Misc/letter.doc", 3);
  MakeFile("Misc/LETTER.DOC", 4);  // endings compare exactly
  MakeFile("Misc/other.txt", 5);
  MakeFile("Misc/Temp/note.doc", 6);
  drive_d.Write("Work/plan.doc", "12345678");
  // MakeFile() writes to drive C only, so a file on D gets by hand the time that Entry() assumes
  // by default.
  SetTime(drive_d / "Work/plan.doc", 1205139907);
  WriteAccount("SimpleAutoPath.ini", "[AUTOFILEPATHS]\r\nDesktopPath=C:\\Users\\ann\\Desktop\r\n");
  WriteAccount("AutoFileSelection.txt", "0;0;0;0;1;0;0;0;0;0;0;0;0;0;0;\r\n.doc\r\n");
  WriteAccount("scheduleData.txt", "1\r\n");
  // The user's own pass excludes something; the automatic pass starts the
  // settings afresh and excludes nothing.
  WriteAccount("atbkupExcludeFile.txt", Lines({"other.txt|1"}));
  WriteAccount("DLLInput.txt",
               Lines({"C:\\Users\\ann\\Desktop\\chosen.txt", "0", "C:\\Misc\\other.txt", "0"}));
  Run(13);

  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  std::vector<std::string> sent = SplitLines(Account("ToBackup.txt"));
  // Ends the test on an empty list, where sent[0] and begin() + 1 would be undefined.
  ASSERT_FALSE(sent.empty());
  // The user's selection first, listed once; then the automatic pass.
  EXPECT_EQ(sent[0], Entry("C:\\Users\\ann\\Desktop\\chosen.txt", 1));
  std::vector<std::string> automatic(sent.begin() + 1, sent.end());
  std::sort(automatic.begin(), automatic.end());
  EXPECT_EQ(automatic,
            (std::vector<std::string>{
                Entry("C:\\Misc\\Temp\\note.doc", 6), Entry("C:\\Misc\\letter.doc", 3),
                Entry("C:\\Users\\ann\\Desktop\\more.txt", 2), Entry("D:\\Work\\plan.doc", 8)}));
  EXPECT_EQ(Registry("Excluded"), "0");
}

TEST_F(FileSelection, AnUnscheduledRunIgnoresTheAutomaticSelection) {
  MakeFile("Misc/letter.doc", 3);
  MakeFile("Data/a.txt", 1);
  WriteAccount("SimpleAutoPath.ini", "[AUTOFILEPATHS]\r\n");
  WriteAccount("AutoFileSelection.txt", "0;\r\n.doc\r\n");
  // The "0" alone keeps letter.doc out: the ending ".doc" is set up, and the file is there to be
  // found.
  WriteAccount("scheduleData.txt", "0\r\n");
  WriteAccount("DLLInput.txt", Lines({"C:\\Data\\a.txt", "0"}));
  Run(13);
  EXPECT_EQ(Account("ToBackup.txt"), Lines({Entry("C:\\Data\\a.txt", 1)}));
}

// Names that would break a line of the lists or be misread as a path do not stop the run: it
// answers 1, sends the other files and reports the five it left out in UnlistedItems.txt.
TEST_F(FileSelection, NamesTheListsCannotCarryAreLeftOutAndKept) {
  MakeFile("Data/a.txt", 1);
  MakeFile("Data/bad\nname.txt", 2);
  MakeFile("Data/cr\rname.txt", 3);
  MakeFile("Data/back\\slash.txt", 4);
  // The folder is reported once and not entered, so inner.txt appears in neither the send list nor
  // the report.
  MakeFile("Data/odd\nfolder/inner.txt", 5);
  MakeFile("Data/tab\tname.txt", 9);  // no restore writes it: not backed up either
  MakeFile("Data/z.txt", 6);
  MakeFile("Data/abc.txt", 7);
  WriteAccount("DLLInput.txt", Lines({"C:\\Data", "1",
                                      // a selected name is looked up literally
                                      "C:\\Other\\a?c.txt", "0"}));
  MakeFile("Other/abc.txt", 8);
  Run(13);

  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  std::vector<std::string> sent = SplitLines(Account("ToBackup.txt"));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{Entry("C:\\Data\\a.txt", 1),
                                            Entry("C:\\Data\\abc.txt", 7),
                                            Entry("C:\\Data\\z.txt", 6)}));
  std::vector<std::string> unlisted = SplitLines(Account("UnlistedItems.txt"));
  std::sort(unlisted.begin(), unlisted.end());
  // A line is a letter, a space and the path: here D for the folder, F for files with a line
  // break, c for the tab and f for the backslash. Control characters are spelled out, as in <LF>
  // or <09>, which keeps each item on one line. Capitals sort before small letters, hence this
  // order.
  EXPECT_EQ(unlisted, (std::vector<std::string>{"D C:\\Data\\odd<LF>folder",
                                                "F C:\\Data\\bad<LF>name.txt",
                                                "F C:\\Data\\cr<CR>name.txt",
                                                "c C:\\Data\\tab<09>name.txt",
                                                "f C:\\Data\\back\\slash.txt"}));
  EXPECT_TRUE(Has(Trace(), "Items not listed (names the lists cannot carry) = 5 \r\n"));

  // The next run that meets no such name leaves no report behind.
  std::filesystem::remove_all(drive_c_ / "Data");
  MakeFile("Data/a.txt", 1);
  Run(13);
  EXPECT_FALSE(AccountHas("UnlistedItems.txt"));
}

// NIMBAL_DRIVES has no Y or Z here, so files on them are reached only through the share stored for
// the letter in UserName.ini. Z: leads to a share that shares_ maps to a temporary folder, Y: to
// one that shares_ does not name.
class MappedDriveSelection : public SelectionProcessTest {
 protected:
  void SetUp() override {
    // An override replaces the base step, so it has to be called by hand; without it no account
    // would be named.
    SelectionProcessTest::SetUp();
    shares_ = "//files/docs=" + share_.path();
    share_.Write("Reports/q1.xls", "abc");
    SetTime(share_ / "Reports/q1.xls", 1205139907);
    share_.Write("Reports/2008/q2.xls", "abcd");
    SetTime(share_ / "Reports/2008/q2.xls", 1205139907);
    WriteAccount("DLLInput.txt", Lines({"Z:\\Reports", "1"}));
    // Registry() reads this same file, so the run has to add its results beside the stored drives.
    program_.Write("UserName.ini",
                   "[Registry]\r\nUNCCount=2\r\nUNC1=Y:;\\\\files\\nowhere;0;;;\r\n"
                   "UNC2=Z:;\\\\files\\docs;1;an;n;secret-pw\r\n");
  }
  // A share is connected when two signs agree: scheduleData.txt in the account folder marks the
  // run as scheduled, and ServiceRunning.txt in the program folder, empty here, shows that the
  // service is running.
  void RunScheduled() {
    WriteAccount("scheduleData.txt", "1\r\n");
    program_.Write("ServiceRunning.txt", "");
    Run(13);
  }
  testing::TempDir share_;
};

// The files are read through \\files\docs\Reports but listed under Z:, as the user selected them.
// The comparison with the server goes by path, so an entry under the share's name would make a
// known file look new.
TEST_F(MappedDriveSelection, AScheduledJobReadsTheShareAndKeepsTheDriveLetter) {
  RunScheduled();
  EXPECT_EQ(Account("DLLOutput.txt"), "1\r\n");
  EXPECT_EQ(Account("ToBackup.txt"),
            Lines({Entry("Z:\\Reports\\q1.xls", 3), Entry("Z:\\Reports\\2008\\q2.xls", 4)}));
  EXPECT_EQ(Registry("MappedDriveError"), "0");
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace, " username = ann \r\n"));
  EXPECT_TRUE(Has(trace, "Mapped drive success: 0 \r\n"));
  EXPECT_TRUE(Has(trace, "Mapped drive path: \\\\files\\docs\\Reports \r\n"));
  EXPECT_TRUE(Has(trace, "unc szMachineName = \\\\files\\docs\\Reports \r\n"));
  EXPECT_TRUE(Has(trace, "Return value from WNetCancelConnection2 = 0 \r\n"));
  EXPECT_FALSE(Has(trace, "secret-pw"));
}

TEST_F(MappedDriveSelection, AFailedConnectionIsRecordedAndThePathReadAsItIs) {
  WriteAccount("DLLInput.txt", Lines({"Y:\\Reports", "1"}));
  RunScheduled();
  EXPECT_EQ(Account("DLLOutput.txt"), "0\r\n");
  // 67 is the system's number for a share name that cannot be found. The run goes on with
  // Y:\Reports itself, finds no file there, and so answers 0.
  EXPECT_EQ(Registry("MappedDriveError"), "67");
}

TEST_F(MappedDriveSelection, WithoutTheSchedulingServiceNoShareIsConnected) {
  WriteAccount("scheduleData.txt", "1\r\n");  // scheduled, but no service runs
  Run(13);
  EXPECT_EQ(Account("DLLOutput.txt"), "0\r\n");
  // Command 8 writes szRemotename to the trace when it tries a share, so its absence here stands
  // for no attempt.
  EXPECT_FALSE(Has(Trace(), "szRemotename"));
}

}  // namespace
}  // namespace nimbal
