// OvProfBackupIdle started as the user's session starts it, on a virtual
// display moved with xdotool.
#include <signal.h>

#include "gtest/gtest.h"
#include "platform/profile.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"
#include "tests/testing/virtual_display.h"

namespace nimbal {
namespace {

using nimbal::testing::BackgroundProcess;
using nimbal::testing::Program;
using nimbal::testing::RunProcess;
using nimbal::testing::TempDir;
using nimbal::testing::VirtualDisplay;
using nimbal::testing::WaitUntil;

class IdleProcess : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env(const std::string& display) {
    return {{"NIMBAL_PROGRAM_DIR", program_.path()},
            {"XDG_RUNTIME_DIR", runtime_.path()},
            {"DISPLAY", display}};
  }
  std::string Stored(const std::string& key = "BackupIdleState") {
    return platform::GetProfileText(program_ / "UserName.ini", "Registry", key, "", 100);
  }
  TempDir program_;
  TempDir runtime_;
  TempDir output_;
};

TEST_F(IdleProcess, WithoutADisplayItFailsToStart) {
  testing::ProcessResult r = RunProcess({Program("OvProfBackupIdle")}, Env(""));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Fatal Error: MFC initialization failed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(program_.Exists("UserName.ini"));
}

TEST_F(IdleProcess, RecordsIdleAtStartAndInUseOnInputOnceForEachUser) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  program_.Write("UserName.ini", "[Registry]\r\nBandwidth=40\r\n");
  auto monitor = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{Program("OvProfBackupIdle")}, output_ / "out1.txt",
      Env(display.name()));
  // Nothing touched during the start-up probe: idle, and no console line.
  ASSERT_TRUE(WaitUntil([&] { return Stored() == "1"; }));
  EXPECT_EQ(output_.Read("out1.txt"), "");

  ASSERT_EQ(display.Xdotool({"mousemove", "400", "500"}).exit_code, 0);
  ASSERT_TRUE(WaitUntil([&] { return output_.Read("out1.txt") == "Idle state false\n"; }))
      << output_.Read("out1.txt");
  EXPECT_EQ(Stored(), "0");
  EXPECT_EQ(Stored("Bandwidth"), "40");  // the engine's keys stay

  // A second instance of the same user ends at once; the first runs on.
  testing::ProcessResult second = RunProcess({Program("OvProfBackupIdle")}, Env(display.name()));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "Mutex already exist");
  EXPECT_EQ(kill(monitor->pid(), 0), 0);

  // A monitor killed outright leaves nothing that keeps the next one out.
  monitor->Signal(SIGKILL);
  EXPECT_EQ(monitor->Wait(), -1000 - SIGKILL);
  ASSERT_TRUE(platform::WriteProfileText(program_ / "UserName.ini", "Registry", "BackupIdleState",
                                         "stale"));
  monitor = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{Program("OvProfBackupIdle")}, output_ / "out2.txt",
      Env(display.name()));
  ASSERT_TRUE(WaitUntil([&] { return Stored() == "1"; })) << Stored();
  ASSERT_EQ(display.Xdotool({"mousemove", "10", "10"}).exit_code, 0);
  ASSERT_TRUE(WaitUntil([&] { return output_.Read("out2.txt") == "Idle state false\n"; }));
  EXPECT_EQ(Stored(), "0");
}

}  // namespace
}  // namespace nimbal
