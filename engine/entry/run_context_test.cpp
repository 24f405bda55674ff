/*
 * Checks the run context against real files: the tests write the text files a command finds in
 * temporary folders, call a reader or writer, and compare the fields, lists or files that come
 * out. The fixture points the program folder at a temporary one through the environment, so
 * UserName.txt, UserName.ini and the account folder are looked up there. DLLInput.txt is
 * positional, one field to a line, so expected values depend on the order of the lines written.
 */
#include "engine/entry/run_context.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using nimbal::testing::TempDir;

// gtest builds a new fixture object for each test, so no file carries over from one test to the
// next. The environment belongs to the whole process, which is why SetUp sets it again each time.
class RunContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NIMBAL_PROGRAM_DIR", program_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    program_.Write("UserName.txt", "ann");
  }
  TempDir program_;
  TempDir exchange_;
  TempDir runtime_;
};

// Ends the last line with CR LF too, so an empty entry still takes up its position in a positional
// file.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

TEST_F(RunContextTest, ReadsEveryFieldInModeZeroAndUnshiftsTheSecrets) {
  exchange_.Write("DLLInput.txt",
                  Lines({"backup.example", "8443", ShiftText("ann"), ShiftText("pa ss\xff"),
                         ShiftText("DEF"), "123456789", "1", "2", "proxy", "3128", "pu", "pp"}));
  DllInputRecord r;
  std::string folder = exchange_.path();
  ReadDllInput(&r, kDllInputPlain, folder);
  EXPECT_STREQ(r.szServer, "backup.example");
  EXPECT_STREQ(r.szPort, "8443");
  EXPECT_STREQ(r.szUserName, "ann");
  // The byte 0xff is stored as 0x02, so this also covers wrap-around on the way through the file.
  EXPECT_STREQ(r.szPassword, "pa ss\xff");
  EXPECT_STREQ(r.szEncKey, "DEF");
  EXPECT_STREQ(r.szMachineRandom, "123456789");
  EXPECT_EQ(r.nUseProxy, 1);
  EXPECT_EQ(r.nProxyType, 2);
  EXPECT_STREQ(r.szProxyHost, "proxy");
  EXPECT_STREQ(r.szProxyPort, "3128");
  EXPECT_STREQ(r.szProxyUser, "pu");
  EXPECT_STREQ(r.szProxyPassword, "pp");
  std::string account(r.szAccountFolder);
  // The suffix is 12 characters: two backslashes, the 7 of "NimbalE" and the 3 of "ann" from
  // UserName.txt.
  EXPECT_EQ(account.substr(account.size() - 12), "\\NimbalEann\\");
  EXPECT_TRUE(program_.Exists("NimbalEann"));
  // The folder is an in-out argument; plain mode has to leave it alone, while kDllInputExtraLine
  // replaces it.
  EXPECT_EQ(folder, exchange_.path());
}

TEST_F(RunContextTest, ModesOneAndTwoReadTheirExtraLines) {
  // The backup-set mode takes three numbers straight after the sixth line, which moves the six
  // proxy lines from 7-12 down to 10-15.
  exchange_.Write("DLLInput.txt", Lines({"s", "1", ShiftText("u"), ShiftText("p"), ShiftText("NOENC"),
                                         "9", "5", "6", "7", "0", "0", "", "", "", "",
                                         "C:\\Docs\\a.txt"}));
  DllInputRecord r1;
  std::string folder = exchange_.path();
  ReadDllInput(&r1, kDllInputBackupSet, folder);
  EXPECT_EQ(r1.nExtra1, 5);
  EXPECT_EQ(r1.nExtra2, 6);
  EXPECT_EQ(r1.nExtra3, 7);
  exchange_.Write("DLLInput.txt", Lines({"s", "1", ShiftText("u"), ShiftText("p"), ShiftText("NOENC"),
                                         "9", "0", "0", "", "", "", "", "C:\\Docs\\a.txt"}));
  DllInputRecord r2;
  ReadDllInput(&r2, kDllInputExtraLine, folder);
  EXPECT_EQ(folder, "C:\\Docs\\a.txt");
}

TEST_F(RunContextTest, OverlongLinesAreCutAtTheFieldCapacity) {
  std::string long_server(500, 's');
  std::string long_user(600, 'u');
  exchange_.Write("DLLInput.txt", Lines({long_server, "1", ShiftText(long_user), "", "", std::string(80, '7')}));
  DllInputRecord r;
  std::memset(r.szPort + 5, 'Z', 10);  // must be cleared by the reader's NUL
  std::string folder = exchange_.path();
  ReadDllInput(&r, kDllInputPlain, folder);
  EXPECT_EQ(std::string(r.szServer), std::string(19, 's'));
  // Shifting changes each byte on its own, so cutting before or after it gives the same 264
  // characters.
  EXPECT_EQ(std::string(r.szUserName), std::string(264, 'u'));
  EXPECT_EQ(std::string(r.szMachineRandom), std::string(20, '7'));
  EXPECT_STREQ(r.szPassword, "");
}

TEST_F(RunContextTest, AnAbsurdlyLargeInputFileIsReadOnlyAsFarAsItsFieldsGo) {
  exchange_.Write("DLLInput.txt", std::string(20 << 20, 'x'));  // 20 MiB on line 1
  DllInputRecord r;
  std::string folder = exchange_.path();
  ReadDllInput(&r, kDllInputPlain, folder);
  EXPECT_EQ(std::string(r.szServer), std::string(19, 'x'));
  EXPECT_STREQ(r.szPort, "");
  program_.Write("UserName.txt", "ann\r\n" + std::string(10 << 20, 'y'));
  EXPECT_EQ(ReadUserNameFile(), "ann");
}

TEST_F(RunContextTest, MissingInputFilesBehaveAsTheCallersExpect) {
  DllInputRecord r;
  CopyToField(r.szServer, "kept");
  std::string folder = exchange_.path();
  ReadDllInput(&r, kDllInputPlain, folder);  // no DLLInput.txt: record unchanged
  EXPECT_STREQ(r.szServer, "kept");
  unlink((program_ / "UserName.txt").c_str());
  // DLLInput.txt is missing as before, so the throw comes from the deleted UserName.txt alone.
  EXPECT_THROW(ReadDllInput(&r, kDllInputPlain, folder), RunContextError);
  EXPECT_EQ(ReadUserNameFile(), "");
  // The login names the account itself: it reads its input without one.
  exchange_.Write("DLLInput.txt", Lines({"srv", "5001", ShiftText("bob")}));
  DllInputRecord fresh;
  // Three lines are enough, and the fields after them stay empty. With kOptional the missing
  // UserName.txt leaves the account folder empty instead of throwing.
  ReadDllInput(&fresh, kDllInputPlain, folder, UserNameFile::kOptional);
  EXPECT_STREQ(fresh.szUserName, "bob");
  EXPECT_STREQ(fresh.szAccountFolder, "");
}

TEST_F(RunContextTest, ShiftWrapsModulo256) {
  // Unshifting takes 3 from each byte: 0x01 becomes 0xfe and 0x03 becomes 0x00. The expected text
  // needs its length 4, or it would end at that zero byte.
  EXPECT_EQ(UnshiftText(std::string("\x01\x02\x03\x04", 4)), std::string("\xfe\xff\x00\x01", 4));
  // 0xfd shifts to 0x00, so the shifted text begins with a zero byte and survives only if handled
  // by length.
  EXPECT_EQ(UnshiftText(ShiftText("\xfd\xfe\xff")), "\xfd\xfe\xff");
}

TEST_F(RunContextTest, ResultFileHoldsTheTextOrTheCode) {
  std::string path = exchange_ / "DLLOutput.txt";
  WriteResultFile(path, "", -416);
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "-416\r\n");
  // A non-empty text wins over the code, and the file is replaced, so neither 402 nor the earlier
  // -416 appears.
  WriteResultFile(path, "Done", 402);
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "Done\r\n");
  WriteResultFile(exchange_ / "missing/DLLOutput.txt", "", 1);  // swallowed
}

TEST_F(RunContextTest, RegistryValuesLiveInUserNameIni) {
  EXPECT_EQ(ReadRegistryValue("Bandwidth"), "");
  ASSERT_TRUE(WriteRegistryValue("Bandwidth", "40"));
  // Written as "Bandwidth" and read as "bandwidth": key names are matched without regard to case.
  EXPECT_EQ(ReadRegistryValue("bandwidth"), "40");
  EXPECT_NE(program_.Read("UserName.ini").find("[Registry]"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((program_ / "UserName.ini").c_str(), &st), 0);
  // 077 masks the group and other bits, so only the owner may have access.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(RunContextTest, ScheduledJobNeedsBothTheScheduleAndTheService) {
  EXPECT_EQ(IsScheduledJobActive("ann", 0), 0);
  program_.Write("NimbalEann/scheduleData.txt", "1\r\n");
  // The schedule is there but ServiceRunning.txt is not, so the job does not count as active.
  EXPECT_EQ(IsScheduledJobActive("ann", 0), 0);
  program_.Write("ServiceRunning.txt", "");
  // "2" is a scheduled database job, "3" another scheduled kind.
  for (const auto& [mark, active] : std::vector<std::pair<std::string, int>>{
           {"1", 1}, {"2", 1}, {"3", 1}, {"0", 0}, {"4", 0}, {"", 0}, {"12", 0}}) {
    // The whole first line is compared: "12" begins with a valid mark and still gives 0.
    program_.Write("NimbalEann/scheduleData.txt", mark + "\r\n");
    EXPECT_EQ(IsScheduledJobActive("ann", 0), active) << mark;
  }
  // The file still holds "12" from the last case, which gives 0 above, so the 1 here comes from
  // the second argument.
  EXPECT_EQ(IsScheduledJobActive("ann", 1), 1);
  // A file larger than the scheduler writes is not read, whatever it starts
  // with; one of exactly the limit is.
  const std::string padding(kMaxScheduleDataBytes - 3, 'x');
  // "1\r\n" is 3 bytes, so with the padding the file is exactly kMaxScheduleDataBytes long; the
  // next write is one byte over.
  program_.Write("NimbalEann/scheduleData.txt", "1\r\n" + padding);
  EXPECT_EQ(IsScheduledJobActive("ann", 0), 1);
  program_.Write("NimbalEann/scheduleData.txt", "1\r\n" + padding + "x");
  EXPECT_EQ(IsScheduledJobActive("ann", 0), 0);
  EXPECT_EQ(ReadScheduleDataMark(GetAccountFolder("ann")), std::nullopt);
}

TEST_F(RunContextTest, BackupListsEndAtTheFirstEmptyLineAndSplitSizes) {
  exchange_.Write("ToBackup.txt",
                  "C:\\a\\b.doc/1024/x\r\nC:\\a\\c.doc\r\nC:\\big.iso/6000000000/t\r\n\r\nC:\\after/1/\r\n");
  exchange_.Write("notToBackup.txt", "C:\\u1/1/t\r\nC:\\u2/2/t\r\n");
  BackupLists lists = ReadBackupLists(exchange_.path(), "ann");
  // An entry without a slash, such as C:\a\c.doc, keeps its place as an empty path of size 0, so
  // paths and sizes share their indexes.
  EXPECT_EQ(lists.send_list, (std::vector<std::string>{"C:\\a\\b.doc", "", "C:\\big.iso"}));
  // 6000000000 does not fit in 32 bits, so sizes and their total need int64_t.
  EXPECT_EQ(lists.send_sizes, (std::vector<int64_t>{1024, 0, 6000000000}));
  EXPECT_EQ(lists.total_size, 6000001024);
  // Each path is followed by a zero byte, the empty one too: 11 + 1 + 11 = 23 bytes.
  EXPECT_EQ(lists.send_paths, std::string("C:\\a\\b.doc\0\0C:\\big.iso\0", 23));
  EXPECT_EQ(lists.unchanged_count, 2);
  // Unchanged entries keep their whole line, size and all, unlike the send list: two times 9
  // characters and a zero byte.
  EXPECT_EQ(lists.unchanged, std::string("C:\\u1/1/t\0C:\\u2/2/t\0", 20));
}

TEST_F(RunContextTest, AZeroByteEndsItsLineSoTheListsStayInStepWithTheirEntries) {
  exchange_.Write("ToBackup.txt", std::string("C:\\big.iso\0\0x/5/t\r\nC:\\a.doc/7/t\r\n", 33));
  exchange_.Write("notToBackup.txt", std::string("C:\\u1\0/1/t\r\nC:\\u2/2/t\r\n", 23));
  BackupLists lists = ReadBackupLists(exchange_.path(), "ann");
  EXPECT_EQ(lists.send_list, (std::vector<std::string>{"", "C:\\a.doc"}));
  EXPECT_EQ(lists.send_paths, std::string("\0C:\\a.doc\0", 10));
  EXPECT_EQ(lists.unchanged_count, 2);
  EXPECT_EQ(lists.unchanged, std::string("C:\\u1\0C:\\u2/2/t\0", 16));
}

// Only BackupIdle "1" holds a set back, and then only a recorded state of "1" lets it run; a
// missing state counts as not idle. Other values, such as "yes", do not hold it.
TEST_F(RunContextTest, IdleQuestionHoldsOnlyABackupSetToRunWhileIdle) {
  TempDir account;
  const std::string folder = account.path() + "/";
  struct Case {
    const char* backup_idle;  // nullptr: no NimbalE.ini
    const char* idle_state;   // nullptr: no value recorded
    bool expected;
  } cases[] = {
      {nullptr, "0", true}, {"0", "0", true},   {"1", "0", false},
      {"1", "1", true},     {"1", nullptr, false}, {"yes", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backup_idle ? c.backup_idle : "-") + "/" +
                 (c.idle_state ? c.idle_state : "-"));
    // Both files go before each case, or a value from the case before would stand in for one meant
    // to be missing.
    std::remove((account.path() + "/NimbalE.ini").c_str());
    std::remove((program_.path() + "/UserName.ini").c_str());
    if (c.backup_idle) {
      account.Write("NimbalE.ini", std::string("[Orvane]\r\nBackupIdle=") + c.backup_idle + "\r\n");
    }
    if (c.idle_state) {
      ASSERT_TRUE(WriteRegistryValue("BackupIdleState", c.idle_state));
    }
    EXPECT_EQ(IsIdleOk(folder), c.expected);
  }
}

TEST_F(RunContextTest, AnUnreadableUnchangedListStopsBothLists) {
  exchange_.Write("ToBackup.txt", "C:\\a\\b.doc/1024/x\r\n");
  // A folder in the place of the file: it exists but cannot be read.
  ASSERT_EQ(mkdir((exchange_ / "notToBackup.txt").c_str(), 0700), 0);
  BackupLists lists = ReadBackupLists(exchange_.path(), "ann");
  EXPECT_TRUE(lists.read_failed);
  EXPECT_EQ(lists.unchanged_count, 0);
  // ToBackup.txt is readable here, yet its entry must not be returned while the other list is
  // unknown.
  EXPECT_TRUE(lists.send_list.empty());
  EXPECT_EQ(lists.total_size, 0);

  // Missing lists are empty lists, not failures.
  rmdir((exchange_ / "notToBackup.txt").c_str());
  lists = ReadBackupLists(exchange_.path(), "ann");
  EXPECT_FALSE(lists.read_failed);
  EXPECT_EQ(lists.send_list, std::vector<std::string>{"C:\\a\\b.doc"});
}

}  // namespace
}  // namespace nimbal
