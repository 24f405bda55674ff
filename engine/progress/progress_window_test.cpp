// The progress windows on a real X display (a private Xvfb), driven with
// xdotool as a user would, and looked at from their own thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolTip>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/logging/trace.h"
#include "engine/progress/job_progress.h"
#include "engine/progress/progress_windows.h"
#include "engine/progress/testing/virtual_display.h"
#include "engine/progress/ui_thread.h"
#include "engine/protocol/protocol_client.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/transfer_engine.h"
#include "engine/transfer/transfer_records.h"
#include "engine/transport/testing/fake_connection.h"

namespace nimbal {
namespace {

namespace fs = std::filesystem;
using testing::VirtualDisplay;

// Runs a program to its end; its exit status.
int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for a condition the windows' thread reaches on its own timers;
// generous, since a loaded machine may be slow, and never a pass by itself.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The top-level window with the given object name, on the windows' thread.
QWidget* Window(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == name) return w;
  }
  return nullptr;
}

template <typename T>
T Ask(const std::function<T()>& question) {
  T answer{};
  UiThread::Get().RunAndWait([&] { answer = question(); });
  return answer;
}

// Centre of a control of a window in screen coordinates.
std::pair<int, int> ScreenCentre(const char* window, const char* control) {
  return Ask<std::pair<int, int>>([&] {
    QWidget* w = Window(window)->findChild<QWidget*>(control);
    const QPoint p = w->mapToGlobal(w->rect().center());
    return std::make_pair(p.x(), p.y());
  });
}

void Click(const std::pair<int, int>& at) {
  ASSERT_EQ(RunProgram({"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second),
                        "click", "1"}),
            0);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProgressWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb could not be started";
    char name[] = "/tmp/progress_window_XXXXXX";
    root_ = mkdtemp(name);
    exchange_ = root_ + "/exchange";
    program_ = root_ + "/program";
    fs::create_directories(exchange_);
    fs::create_directories(program_);
    // The trace (where the toolkit's own warnings go) and the pictures are
    // looked for in the program's folder.
    setenv("NIMBAL_PROGRAM_DIR", program_.c_str(), 1);
    setenv("DISPLAY", display_.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    // The toolkit must not have complained about the thread it runs on.
    for (const auto& entry : fs::recursive_directory_iterator(program_)) {
      if (entry.path().filename() != "ITraceFile.txt") continue;
      const std::string trace = ReadAll(entry.path());
      EXPECT_EQ(trace.find("thread"), std::string::npos) << trace;
    }
    fs::remove_all(root_);
  }

  void UsePictures() {
    const char* bin = std::getenv("NIMBAL_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::copy(fs::path(bin) / "images", fs::path(program_) / "images");
  }

  // The window's title as the X server has it.
  bool XWindowTitled(const std::string& title) {
    return RunProgram({"xdotool", "search", "--name", "^" + title + "$"}) == 0;
  }

  VirtualDisplay display_;
  std::string root_, exchange_, program_;
};

TEST_F(ProgressWindowTest, JobWindowShowsTheJobAndKeepsAScreenshot) {
  UsePictures();
  std::unique_ptr<TransferProgress> progress =
      MakeJobProgress(exchange_, TransferProgress::kBackup);
  progress->StartJob(1000);
  progress->StartFile(1000);
  progress->SetFilePath("C:\\Users\\ann\\Documents\\report.odt");
  progress->SetBackupType(false);
  progress->SetBandwidth(80);
  ASSERT_EQ(progress->UpdateProgress(450), 1);

  ASSERT_TRUE(Eventually([&] { return XWindowTitled("Nimbal  E - Backing up...45%"); }));
  ASSERT_TRUE(Eventually([&] {
    return Ask<bool>([] {
      QWidget* w = Window("jobProgress");
      return w->findChild<QLabel*>("jobPercent")->text() == "45%" &&
             w->findChild<QProgressBar*>("jobBar")->value() == 450000;
    });
  }));
  const std::vector<QString> texts = Ask<std::vector<QString>>([] {
    QWidget* w = Window("jobProgress");
    return std::vector<QString>{
        w->findChild<QPlainTextEdit*>("path")->toPlainText(),
        w->findChild<QLabel*>("backupType")->text(),
        w->findChild<QLabel*>("bytesLine")->text(),
        w->findChild<QLabel*>("bandwidthValue")->text(),
        w->findChild<QLabel*>("details")->text(),
        w->findChild<QLabel*>("fileSize")->text(),
    };
  });
  EXPECT_EQ(texts[0], "C:\\Users\\ann\\Documents\\report.odt");
  EXPECT_EQ(texts[1], "Backup Type: Incremental");
  EXPECT_EQ(texts[2], "Backed up 450 byte  out of 1000 byte");
  EXPECT_EQ(texts[3], "80%");
  EXPECT_EQ(texts[4], "Backup Details:");
  EXPECT_EQ(texts[5], "1000 byte");
  // The animation plays from the pictures beside the program.
  EXPECT_TRUE(Ask<bool>(
      [] { return !Window("jobProgress")->findChild<QLabel*>("animation")->pixmap().isNull(); }));

  const char* bin = std::getenv("NIMBAL_BIN_DIR");
  const fs::path artefacts = fs::path(bin != nullptr ? bin : ".") / ".." / "test-artefacts";
  fs::create_directories(artefacts);
  const std::string shot = (artefacts / "job_progress_window.png").string();
  EXPECT_TRUE(
      Ask<bool>([&] { return Window("jobProgress")->grab().save(QString::fromStdString(shot)); }));

  progress->CloseWindow();
  EXPECT_FALSE(XWindowTitled("Nimbal  E - Backing up...45%"));
  // The model goes on answering after its window is gone.
  EXPECT_EQ(progress->JobDone(), 450);
}

TEST_F(ProgressWindowTest, PauseResumesAndCancelEscapeAndCloseOnlyPause) {
  std::unique_ptr<TransferProgress> progress =
      MakeJobProgress(exchange_, TransferProgress::kRestore);
  progress->StartJob(100);
  ASSERT_TRUE(Eventually([&] { return XWindowTitled("Nimbal  E - Restoring...0%"); }));
  EXPECT_EQ(Ask<QString>([] {
              return Window("jobProgress")->findChild<QPushButton*>("pause")->accessibleName();
            }),
            "Pause");

  Click(ScreenCentre("jobProgress", "pause"));
  ASSERT_TRUE(Eventually([&] { return progress->IsPaused(); }));
  ASSERT_TRUE(Eventually([&] {
    return Ask<QString>([] {
             return Window("jobProgress")->findChild<QPushButton*>("pause")->accessibleName();
           }) == "Resume";
  }));
  Click(ScreenCentre("jobProgress", "pause"));
  ASSERT_TRUE(Eventually([&] { return !progress->IsPaused(); }));

  Click(ScreenCentre("jobProgress", "cancel"));
  ASSERT_TRUE(Eventually([&] { return progress->IsPaused(); }));
  EXPECT_TRUE(Ask<bool>([] { return Window("jobProgress")->isVisible(); }));
  EXPECT_FALSE(progress->IsCancelRequested());  // only cancel.txt cancels
  Click(ScreenCentre("jobProgress", "pause"));
  ASSERT_TRUE(Eventually([&] { return !progress->IsPaused(); }));

  ASSERT_EQ(RunProgram({"xdotool", "search", "--name", "^Nimbal  E - Restoring", "windowfocus",
                        "--sync", "key", "Escape"}),
            0);
  ASSERT_TRUE(Eventually([&] { return progress->IsPaused(); }));
  EXPECT_TRUE(Ask<bool>([] { return Window("jobProgress")->isVisible(); }));
  Click(ScreenCentre("jobProgress", "pause"));
  ASSERT_TRUE(Eventually([&] { return !progress->IsPaused(); }));

  // The window's close button asks the window to close: it pauses instead.
  EXPECT_FALSE(Ask<bool>([] { return Window("jobProgress")->close(); }));
  EXPECT_TRUE(progress->IsPaused());
  EXPECT_TRUE(Ask<bool>([] { return Window("jobProgress")->isVisible(); }));

  std::ofstream(exchange_ + "/cancel.txt") << "";
  EXPECT_TRUE(progress->IsCancelRequested());
}

TEST_F(ProgressWindowTest, HiddenSliderChangesTheBandwidthOnce) {
  std::unique_ptr<TransferProgress> progress =
      MakeJobProgress(exchange_, TransferProgress::kBackup);
  progress->SetBandwidth(100);
  ASSERT_TRUE(Eventually([&] { return XWindowTitled("Nimbal  E - Backing up...0%"); }));
  EXPECT_FALSE(Ask<bool>(
      [] { return Window("jobProgress")->findChild<QSlider*>("bandwidthSlider")->isVisible(); }));
  UiThread::Get().RunAndWait(
      [] { Window("jobProgress")->findChild<QSlider*>("bandwidthSlider")->setValue(40); });
  int32_t percent = 0;
  EXPECT_TRUE(progress->GetBandwidth(&percent));
  EXPECT_EQ(percent, 40);
  EXPECT_FALSE(progress->GetBandwidth(&percent));
  ASSERT_TRUE(Eventually([&] {
    return Ask<QString>([] {
             return Window("jobProgress")->findChild<QLabel*>("bandwidthValue")->text();
           }) == "40%";
  }));
}

TEST_F(ProgressWindowTest, LongPathExplainsItselfWhenTheMouseMovesOverTheWindow) {
  std::unique_ptr<TransferProgress> progress =
      MakeJobProgress(exchange_, TransferProgress::kBackup);
  ASSERT_TRUE(Eventually([&] { return XWindowTitled("Nimbal  E - Backing up...0%"); }));
  // A point of the window itself, outside its controls.
  const auto corner = Ask<std::pair<int, int>>([] {
    const QPoint p = Window("jobProgress")->mapToGlobal(QPoint(3, 3));
    return std::make_pair(p.x(), p.y());
  });
  const auto tip = [] {
    return Ask<QString>(
        [] { return Window("jobProgress")->findChild<QWidget*>("path")->toolTip(); });
  };

  progress->SetFilePath(std::string(120, 'a'));
  ASSERT_TRUE(Eventually([&] {
    return Ask<int>([] {
             return static_cast<int>(
                 Window("jobProgress")->findChild<QPlainTextEdit*>("path")->toPlainText().size());
           }) == 120;
  }));
  ASSERT_EQ(RunProgram({"xdotool", "mousemove", std::to_string(corner.first),
                        std::to_string(corner.second)}),
            0);
  for (int i = 0; i < 5; ++i) UiThread::Get().RunAndWait([] { QApplication::processEvents(); });
  EXPECT_TRUE(tip().isEmpty());

  progress->SetFilePath(std::string(121, 'b'));
  ASSERT_TRUE(Eventually([&] {
    return Ask<int>([] {
             return static_cast<int>(
                 Window("jobProgress")->findChild<QPlainTextEdit*>("path")->toPlainText().size());
           }) == 121;
  }));
  ASSERT_TRUE(Eventually([&] {
    RunProgram(
        {"xdotool", "mousemove", std::to_string(corner.first + 1), std::to_string(corner.second)});
    RunProgram(
        {"xdotool", "mousemove", std::to_string(corner.first), std::to_string(corner.second)});
    return tip().startsWith("If you are not able to view the complete file path");
  }));
}

TEST_F(ProgressWindowTest, PrepareWindowFollowsPercentsAndIgnoresCancel) {
  UsePictures();
  std::unique_ptr<PreparationProgress> prepare = MakePreparationProgress(exchange_);
  prepare->SetPrepareProgress(30);
  ASSERT_TRUE(Eventually([&] { return XWindowTitled("Nimbal  E"); }));
  ASSERT_TRUE(Eventually([&] {
    return Ask<bool>([] {
      QWidget* w = Window("prepareProgress");
      return w->findChild<QLabel*>("preparePercent")->text() == "30%" &&
             w->findChild<QProgressBar*>("prepareBar")->value() == 30;
    });
  }));

  Click(ScreenCentre("prepareProgress", "cancel"));
  ASSERT_EQ(RunProgram({"xdotool", "search", "--name", "^Nimbal  E$", "windowfocus", "--sync",
                        "key", "Escape"}),
            0);
  EXPECT_FALSE(Ask<bool>([] { return Window("prepareProgress")->close(); }));
  for (int i = 0; i < 5; ++i) UiThread::Get().RunAndWait([] { QApplication::processEvents(); });
  EXPECT_TRUE(Ask<bool>([] { return Window("prepareProgress")->isVisible(); }));
  EXPECT_FALSE(prepare->IsCancelRequested());
  std::ofstream(exchange_ + "/cancel.txt") << "";
  EXPECT_TRUE(prepare->IsCancelRequested());

  prepare->SetPrepareProgress(90);
  ASSERT_TRUE(Eventually([&] {
    return Ask<QString>([] {
             return Window("prepareProgress")->findChild<QLabel*>("preparePercent")->text();
           }) == "90%";
  }));
  const char* bin = std::getenv("NIMBAL_BIN_DIR");
  const fs::path artefacts = fs::path(bin != nullptr ? bin : ".") / ".." / "test-artefacts";
  fs::create_directories(artefacts);
  const std::string shot = (artefacts / "prepare_window.png").string();
  EXPECT_TRUE(Ask<bool>(
      [&] { return Window("prepareProgress")->grab().save(QString::fromStdString(shot)); }));

  // The backup's order: the prepare window closes, then the job window opens
  // (the windows' thread ends and starts again in between).
  prepare->CloseWindow();
  EXPECT_FALSE(XWindowTitled("Nimbal  E"));
  std::unique_ptr<TransferProgress> job = MakeJobProgress(exchange_, TransferProgress::kBackup);
  ASSERT_TRUE(Eventually([&] { return XWindowTitled("Nimbal  E - Backing up...0%"); }));
}

// A hidden slider cannot be reached from outside the process: it has no
// window of its own, takes neither the mouse nor the keyboard focus, and the
// toolkit leaves hidden controls out of the tree it offers to accessibility
// tools. So it is moved here, on the window's thread as the user's drag
// would, while a real transfer engine sends a file and paces by it.
TEST_F(ProgressWindowTest, MovingTheHiddenSliderRepacesARunningTransfer) {
  ReopenTraceFile();
  std::unique_ptr<TransferProgress> progress =
      MakeJobProgress(exchange_, TransferProgress::kBackup);
  progress->SetBandwidth(100);
  ASSERT_TRUE(Eventually([&] { return XWindowTitled("Nimbal  E - Backing up...0%"); }));
  // Half of a job of 20 blocks done over a measurable time gives the
  // estimate of the time left that the pause is made from.
  progress->StartJob(20 * kTransferBlockSize);
  progress->StartFile(10 * kTransferBlockSize);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(progress->UpdateProgress(10 * kTransferBlockSize), 1);
  progress->FinishFile(10 * kTransferBlockSize);
  ASSERT_GT(progress->GetRemaining(), 0);

  EXPECT_FALSE(Ask<bool>(
      [] { return Window("jobProgress")->findChild<QSlider*>("bandwidthSlider")->isVisible(); }));
  UiThread::Get().RunAndWait(
      [] { Window("jobProgress")->findChild<QSlider*>("bandwidthSlider")->setValue(50); });

  const std::string file = root_ + "/three-blocks.bin";
  std::ofstream(file, std::ios::binary) << std::string(3 * kTransferBlockSize, 'x');
  transport::testing::FakeConnection connection;
  protocol::CProtocolClient client(&connection);
  CBlockCipher cipher;
  CTransferEngine engine(&client, &cipher);
  std::vector<int32_t> sleeps;
  engine.SetSleepFunction([&](int32_t ms) { sleeps.push_back(ms); });
  ASSERT_EQ(engine.SendFullFile(file, program_ + "/", 0, progress.get()), 0);

  // The engine read the move before its first block and paces each block.
  EXPECT_EQ(engine.bandwidth_percent(), 50);
  EXPECT_GT(engine.pause_count(), 0);
  const std::string trace = ReadAll(program_ + "/NimbalE/ITraceFile.txt");
  EXPECT_NE(trace.find("nBandwidthBlockCountApply = " + std::to_string(engine.pause_count())),
            std::string::npos)
      << trace;
  EXPECT_EQ(sleeps.size(), static_cast<size_t>(3 * engine.pause_count()));
  ASSERT_TRUE(Eventually([&] {
    return Ask<QString>([] {
             return Window("jobProgress")->findChild<QLabel*>("bandwidthValue")->text();
           }) == "50%";
  }));
}

// No display, and a display that does not answer: the model alone, and the
// same answers as with a window.
TEST(ProgressHeadlessTest, WithoutAUsableDisplayTheModelRunsAlone) {
  char name[] = "/tmp/progress_headless_XXXXXX";
  const std::string folder = mkdtemp(name);
  setenv("NIMBAL_PROGRAM_DIR", folder.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  for (const char* display : {"", ":9876"}) {
    if (*display == '\0') {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display, 1);
    }
    fs::remove(folder + "/MainProgress.txt");
    std::unique_ptr<TransferProgress> progress = MakeJobProgress(folder, TransferProgress::kBackup);
    std::unique_ptr<PreparationProgress> prepare = MakePreparationProgress(folder);
    prepare->SetPrepareProgress(50);
    prepare->CloseWindow();
    progress->StartJob(10);
    progress->StartFile(10);
    // One of any three updates writes the progress file.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(progress->UpdateProgress(1), 1);
    EXPECT_EQ(progress->JobDone(), 3);
    EXPECT_FALSE(progress->IsPaused());
    EXPECT_TRUE(fs::exists(folder + "/MainProgress.txt")) << display;
    progress->CloseWindow();
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace nimbal
