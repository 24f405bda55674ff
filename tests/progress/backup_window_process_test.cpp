// Command 1 as its caller runs it, on a private X display: the job window
// shows the backup while it sends, and a display that does not exist does
// not stop a backup.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <regex>
#include <thread>

#include "engine/progress/testing/virtual_display.h"
#include "engine/transport/testing/fault_relay.h"
#include "tests/backup/backup_fixture.h"

namespace nimbal::testing {
namespace {

namespace fs = std::filesystem;
namespace tt = nimbal::transport::testing;

class BackupWindow : public BackupProcessTest {
 protected:
  void SetUp() override {
    BackupProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::copy(fs::path(BinDir()) / "images", program_ / "images");
    unsetenv("WAYLAND_DISPLAY");
  }

  static bool FindWindow(const std::string& title_pattern, std::string* id, std::string* title) {
    ProcessResult found =
        RunProcess({"/usr/bin/env", "xdotool", "search", "--name", title_pattern});
    if (found.exit_code != 0) return false;
    *id = found.out.substr(0, found.out.find('\n'));
    ProcessResult name = RunProcess({"/usr/bin/env", "xdotool", "getwindowname", *id});
    if (name.exit_code != 0) return false;
    *title = name.out.substr(0, name.out.find('\n'));
    return true;
  }
};

TEST_F(BackupWindow, WindowShowsTheRunningBackupWithItsPercent) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);
  for (int i = 0; i < 3; ++i) MakeFile("Data/f" + std::to_string(i) + ".bin", Noise(1 << 20, i));
  BuildLists({"C:\\Data", "1"});

  // The client's bytes are held in the middle of the second file while the
  // window is looked at.
  tt::FaultRelay relay("127.0.0.1", static_cast<uint16_t>(std::stoi(port_)));
  relay.CutNextConnection({tt::FaultRelay::kToServer, 3 << 19, tt::FaultRelay::kStall});
  connect_port_ = std::to_string(relay.port());
  std::thread backup([&] { Backup(); });

  std::string id, title;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!FindWindow("^Nimbal  E - Backing up", &id, &title) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::regex_match(title, std::regex("Nimbal  E - Backing up\\.\\.\\.[0-9]{1,3}%")))
      << "title: '" << title << "'";
  std::string prepare_id, prepare_title;
  EXPECT_FALSE(FindWindow("^Nimbal  E$", &prepare_id, &prepare_title))
      << "the prepare window is still open beside the job window";
  if (!id.empty()) {
    static char program[] = "backup_window_process_test";
    static char option[] = "-platform";
    static char xcb[] = "xcb";
    static char* argv[] = {program, option, xcb, nullptr};
    static int argc = 3;
    QGuiApplication app(argc, argv);
    const QPixmap shot = app.primaryScreen()->grabWindow(std::stoull(id));
    const fs::path artefacts = fs::path(BinDir()) / ".." / "test-artefacts";
    fs::create_directories(artefacts);
    EXPECT_TRUE(shot.save(QString::fromStdString((artefacts / "backup_window.png").string())));
  }
  relay.Release();
  backup.join();
  EXPECT_EQ(Output(), "0\r\n");
  for (int i = 0; i < 3; ++i) {
    const auto stored = Stored("C:\\Data\\f" + std::to_string(i) + ".bin", 1);
    EXPECT_TRUE(stored && *stored == Noise(1 << 20, i)) << i;
  }
  std::string gone_id, gone_title;
  EXPECT_FALSE(FindWindow("^Nimbal  E", &gone_id, &gone_title)) << "a window outlived the backup";

  // A display named but not there: the same backup, without windows.
  connect_port_ = port_;
  setenv("DISPLAY", ":9876", 1);
  MakeFile("Data/f0.bin", Noise(1 << 20, 99));
  BuildLists({"C:\\Data", "1"});
  Backup();
  EXPECT_EQ(Output(), "0\r\n");
  const auto changed = Stored("C:\\Data\\f0.bin", 2);
  EXPECT_TRUE(changed && *changed == Noise(1 << 20, 99));
}

}  // namespace
}  // namespace nimbal::testing
