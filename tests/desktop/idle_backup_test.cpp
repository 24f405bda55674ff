// A scheduled backup set to run only on an idle machine, with the real idle
// monitor watching a virtual display: the job waits while the monitor says
// the machine is in use and finishes once the monitor records it idle.
#include "platform/profile.h"
#include "tests/backup/backup_fixture.h"
#include "tests/testing/virtual_display.h"

namespace nimbal::testing {
namespace {

class IdleBackup : public BackupProcessTest {};

TEST_F(IdleBackup, ScheduledBackupWaitsWhileTheMachineIsInUseAndFinishesOnceIdle) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  MakeFile("Data/a.txt", "first");
  MakeFile("Data/b.bin", Noise(40000, 5));
  BuildLists({"C:\\Data", "1"});
  WriteAccount("scheduleData.txt", "1\r\n");
  program_.Write("ServiceRunning.txt", "");
  WriteAccount("NimbalE.ini", "[Orvane]\r\nBackupIdle=1\r\n");

  TempDir output;
  std::map<std::string, std::string> env = Env();
  env["DISPLAY"] = display.name();
  BackgroundProcess monitor({Program("OvProfBackupIdle")}, output / "monitor.txt", env);
  auto stored = [&] {
    return platform::GetProfileText(program_ / "UserName.ini", "Registry", "BackupIdleState", "",
                                    100);
  };
  // The user is at the machine: the monitor records "in use".
  ASSERT_TRUE(WaitUntil([&] { return stored() == "1"; }));
  ASSERT_EQ(display.Xdotool({"mousemove", "300", "300"}).exit_code, 0);
  ASSERT_TRUE(WaitUntil([&] { return stored() == "0"; }));

  // The user leaves; the job waits until the monitor has seen a minute
  // without input.
  ProcessResult r = Backup();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(output.Read("monitor.txt"), "Idle state false\nIdle state true\n");
  EXPECT_TRUE(Traced("System is not idle, so backup is paused"));
  EXPECT_EQ(Output(), "0\r\n");
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 2/2] \r\n")) << log;
  EXPECT_TRUE(Stored("C:\\Data\\b.bin", 1) == Noise(40000, 5));
}

}  // namespace
}  // namespace nimbal::testing
