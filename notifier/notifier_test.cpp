/*
 * Checks where the update popup lands, which installer a machine name selects, and that
 * OpenInstaller hands the right address to the browser. The opening tests start no real browser:
 * the fixture puts its own xdg-open first on PATH, and that script records its arguments in a file
 * which the test reads back. The download server comes from a registry file below a temporary
 * XDG_CONFIG_HOME, so each test writes the setting it needs.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "notifier/form_desktop.h"
#include "notifier/installer.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::notifier {
namespace {

using nimbal::testing::TempDir;

TEST(NotifierPopup, SitsInsideTheWorkAreasBottomRightCornerWhereverItStarts) {
  const QSize popup(kPopupWidth, kPopupHeight);
  struct Case {
    QRect work_area;
    QPoint corner;
  };
  // The expected corner is the area's far edge less the popup's 365 by 140 pixels and a margin of
  // 8. For the third area the right edge is 100 + 1000 = 1100 and the bottom 50 + 900 = 950,
  // giving (727, 802).
  const Case cases[] = {
      {QRect(0, 0, 1280, 1024), QPoint(1280 - 365 - 8, 1024 - 140 - 8)},
      {QRect(0, 0, 1280, 984), QPoint(907, 984 - 148)},          // panel at the bottom
      {QRect(100, 50, 1000, 900), QPoint(1100 - 373, 950 - 148)},  // panels left and top
      {QRect(1920, 0, 1280, 1024), QPoint(3200 - 373, 1024 - 148)},  // right-hand screen
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PopupPosition(c.work_area, popup), c.corner);
    QRect placed(PopupPosition(c.work_area, popup), popup);
    EXPECT_TRUE(c.work_area.contains(placed));
  }
}

TEST(NotifierInstaller, SixtyFourBitMachinesGetTheSixtyFourBitInstaller) {
  for (const char* m : {"x86_64", "aarch64", "ppc64le", "riscv64", "s390x", "loongarch64"})
    EXPECT_STREQ(InstallerPathFor(m), kInstaller64Path) << m;
  for (const char* m : {"i686", "i386", "armv7l", "mips", ""})
    EXPECT_STREQ(InstallerPathFor(m), kInstaller32Path) << m;
  EXPECT_FALSE(MachineName().empty());
}

class OpeningInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", (dir_ / "bin:" + old_path_).c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    // The script creates opened.done only after the arguments are written, so a reader that waits
    // for the marker sees the complete line.
    dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir_ / "opened") +
                                   "'\ntouch '" + (dir_ / "opened.done") + "'\n");
    ASSERT_EQ(chmod((dir_ / "bin/xdg-open").c_str(), 0755), 0);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  // Polls because OpenInstaller does not wait for the browser. It gives up after 1000 waits of 20
  // ms, about 20 seconds, and then reads the record anyway.
  std::string Opened() {
    for (int i = 0; i < 1000 && !dir_.Exists("opened.done"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return dir_.Read("opened");
  }
  TempDir dir_;
  std::string old_path_;
};

TEST_F(OpeningInstaller, OpensTheAddressForTheMachineOnTheConfiguredHost) {
  dir_.Write("nimbal/registry.ini",
             "[HKEY_CURRENT_USER\\Software\\Quellsoft\\NimbalE\\Application]\r\n"
             "\"DownloadServer\"=\"dl.example.org\"\r\n");
  ASSERT_TRUE(OpenInstaller([] { return std::string("i686"); }));
  EXPECT_EQ(Opened(), "https://dl.example.org/downloads/NimbalSetup.exe\n");
  // The script appends, and an old marker would end the next wait at once, so both files must go
  // before the second opening.
  std::filesystem::remove(dir_ / "opened.done");
  std::filesystem::remove(dir_ / "opened");
  ASSERT_TRUE(OpenInstaller([] { return std::string("x86_64"); }));
  EXPECT_EQ(Opened(), "https://dl.example.org/downloads/Nimbal-Ex64Setup.exe\n");
}

TEST_F(OpeningInstaller, OpensNothingWithoutAnHttpsHost) {
  for (const char* setting : {"", "http://dl.example.org", "dl.example.org/x?y"}) {
    dir_.Write("nimbal/registry.ini",
               std::string("[HKEY_CURRENT_USER\\Software\\Quellsoft\\NimbalE\\Application]\r\n"
                           "\"DownloadServer\"=\"") +
                   setting + "\"\r\n");
    EXPECT_FALSE(OpenInstaller()) << setting;
  }
  EXPECT_FALSE(dir_.Exists("opened"));
}

}  // namespace
}  // namespace nimbal::notifier
