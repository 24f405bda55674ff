// Backups the scheduling service starts: the idle wait, the progress file it
// reads after every file, and its stop request.
#include "tests/backup/backup_fixture.h"

namespace nimbal::testing {
namespace {

class Scheduled : public BackupProcessTest {
 protected:
  void MakeJob() {
    MakeFile("Data/a.txt", "first");
    MakeFile("Data/b.bin", Noise(40000, 3));
    BuildLists({"C:\\Data", "1"});
    // Set after the lists: the selection of a scheduled run adds its own
    // automatic pass.
    WriteAccount("scheduleData.txt", "1\r\n");
    program_.Write("ServiceRunning.txt", "");
  }
};

TEST_F(Scheduled, WaitsForAnIdleMachineAndWritesItsProgressAfterEveryFile) {
  MakeJob();
  WriteAccount("NimbalE.ini", "[Orvane]\r\nBackupIdle=1\r\n");
  SetRegistry("BackupIdleState", "0");
  std::atomic<bool> stop{false};
  std::thread idle_monitor([&] {
    // The user leaves the machine once the job has said it waits.
    while (!stop && !Traced("System is not idle, so backup is paused")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string ini = program_.Read("UserName.ini");
    size_t at = ini.find("BackupIdleState=0");
    if (at != std::string::npos) ini[at + 16] = '1';
    program_.Write("UserName.ini.new", ini);
    std::filesystem::rename(program_ / "UserName.ini.new", program_ / "UserName.ini");
  });
  Backup();
  stop = true;
  idle_monitor.join();
  EXPECT_EQ(Output(), "0\r\n");
  ASSERT_FALSE(SessionLogNames().empty());
  EXPECT_EQ(SessionLogNames().back().rfind("Scheduled ", 0), 0u);
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Backup Operation            : Scheduled \r\n")) << log;
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 2/2] \r\n")) << log;
  const std::string info = Account("scheduleInfo.txt");
  EXPECT_EQ(info.rfind("1;2;", 0), 0u) << info;
  EXPECT_TRUE(Has(info, ";100;")) << info;
  EXPECT_EQ(info.back(), '\n');
  EXPECT_TRUE(Stored("C:\\Data\\b.bin", 1) == Noise(40000, 3));
}

TEST_F(Scheduled, TheSchedulersStopRequestCancelsTheJob) {
  MakeJob();
  WriteAccount("schedulerStatus.txt", "5\r\n");
  Backup();
  EXPECT_EQ(Output(), "-414\r\n");
  EXPECT_EQ(Account("schedulerStatus.txt")[0], '3');
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Backup Cancelled     [Backed up Files : 0/2] \r\n")) << log;
  EXPECT_FALSE(Has(log, "Files found to be same")) << log;
  EXPECT_FALSE(Stored("C:\\Data\\a.txt", 1));
}

// A scheduled run that the service starts reads the files of a mapped drive
// through the drive's network share; they keep their drive-letter names on
// the server.
TEST_F(Scheduled, FilesOfAMappedDriveAreReadThroughItsShare) {
  TempDir share;
  shares_ = "//files/docs=" + share.path();
  share.Write("Reports/q1.xls", "abc");
  const std::string big = Noise(100000, 5);
  share.Write("Reports/big.bin", big);
  program_.Write("UserName.ini", "[Registry]\r\nUNCCount=1\r\nUNC1=Z:;\\\\files\\docs;0;;;\r\n");
  WriteAccount("scheduleData.txt", "1\r\n");
  program_.Write("ServiceRunning.txt", "");
  // Z: is no drive of this machine: its files can only be read through
  // the share.
  BuildLists({"Z:\\Reports", "1"});
  ASSERT_TRUE(Has(exchange_.Read("ToBackup.txt"), "Z:\\Reports\\big.bin"));
  Backup();
  EXPECT_EQ(Output(), "0\r\n") << Trace();
  EXPECT_TRUE(Traced("UNCFileTempSec = \\\\files\\docs\\Reports\\q1.xls"));
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 2/2] \r\n")) << log;
  EXPECT_TRUE(Stored("Z:\\Reports\\q1.xls", 1) == std::string("abc"));
  EXPECT_TRUE(Stored("Z:\\Reports\\big.bin", 1) == big);
  // The scheduler's progress file follows the files read through a share.
  const std::string info = Account("scheduleInfo.txt");
  EXPECT_EQ(info.rfind("1;2;", 0), 0u) << info;
}

}  // namespace
}  // namespace nimbal::testing
