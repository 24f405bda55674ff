// Command 1 as its caller runs it, on a private X display: the job window
// shows the backup while it sends, and a display that does not exist does
// not stop a backup.
#include <regex>
#include <thread>

#include "engine/progress/testing/virtual_display.h"
#include "engine/transfer/transfer_records.h"
#include "engine/transport/testing/fault_relay.h"
#include "tests/backup/backup_fixture.h"
#include "tests/progress/window_helpers.h"

namespace nimbal::testing {
namespace {

namespace fs = std::filesystem;
namespace tt = nimbal::transport::testing;

class BackupWindow : public BackupProcessTest {
 protected:
  void SetUp() override {
    BackupProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PrepareWindowProgram(program_.path());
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
  AwaitWindow("^Nimbal  E - Backing up", &id, &title);
  EXPECT_TRUE(std::regex_match(title, std::regex("Nimbal  E - Backing up\\.\\.\\.[0-9]{1,3}%")))
      << "title: '" << title << "'";
  std::string prepare_id, prepare_title;
  EXPECT_FALSE(FindWindow("^Nimbal  E$", &prepare_id, &prepare_title))
      << "the prepare window is still open beside the job window";
  if (!id.empty()) {
    EXPECT_TRUE(SaveWindowPicture(id, "backup_window.png"));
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
  // The prepare window showed each step of the preparation as it was
  // reached: logged in, quota and used space read, the unchanged list sent
  // and the set number back, the list to send and the files' statuses.
  std::vector<int> shown;
  static const std::regex step("Preparing for Backup\\.\\.\\. window shows ([0-9]+)%");
  const std::string trace = Trace();
  for (std::sregex_iterator it(trace.begin(), trace.end(), step), end; it != end; ++it) {
    shown.push_back(std::stoi((*it)[1]));
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 10, 20, 30, 60, 70, 80, 100}));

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

// The six fields of a MainProgress.txt line, or none when it is not one.
std::vector<std::string> ProgressFields(const std::string& line) {
  static const std::regex shape(
      "<([^<>]*)><([^<>]*)><([0-9]+)><([0-9]{2,}:[0-9]{2}:[0-9]{2})><([0-9]+ Kb/sec)><([0-9]+)>");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return {};
  return {m[1], m[2], m[3], m[4], m[5], m[6]};
}

// Without a display, with one named that does not exist, and with one: the
// same backup gives the same result, the same stored files and the same
// progress lines (their times and rates aside). Each run backs up a folder
// of its own, so that each sends the same new files.
TEST_F(BackupWindow, SameResultsWithoutDisplayWithADeadOneAndWithAWindow) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  const std::string a = Noise(5 * kTransferBlockSize + 17, 11), b = Text(100, "b");
  struct Outcome {
    std::string output;
    std::vector<std::vector<std::string>> progress;
  };
  int run_number = 0;
  auto run = [&](const char* display_name) {
    if (display_name == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display_name, 1);
    }
    const std::string folder = "Run" + std::to_string(++run_number);
    MakeFile(folder + "/a.bin", a);
    MakeFile(folder + "/b%d.txt", b);
    BuildLists({"C:\\" + folder, "1"});
    std::filesystem::remove(exchange_ / "MainProgress.txt");
    Backup();
    Outcome o;
    o.output = Output();
    const std::string text = exchange_.Read("MainProgress.txt");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 2;
      std::vector<std::string> fields = ProgressFields(line);
      EXPECT_EQ(fields.size(), 6u) << line;
      if (fields.size() != 6) continue;
      EXPECT_EQ(fields[1], fields[0]);  // a backup passes the same path twice
      const std::string own = "C:\\" + folder + "\\";
      EXPECT_EQ(fields[0].rfind(own, 0), 0u) << fields[0];
      o.progress.push_back({fields[0].substr(own.size()), fields[2], fields[5]});
    }
    const auto stored = StoredFiles({{"C:\\" + folder + "\\a.bin", 1},
                                     {"C:\\" + folder + "\\b%d.txt", 1}});
    EXPECT_TRUE(stored.size() == 2 && stored[0] == a && stored[1] == b) << folder;
    return o;
  };

  const Outcome headless = run(nullptr);
  EXPECT_EQ(headless.output, "0\r\n");
  ASSERT_FALSE(headless.progress.empty());
  for (const char* name : {":9876", display.name().c_str()}) {
    const Outcome other = run(name);
    EXPECT_EQ(other.output, headless.output) << name;
    EXPECT_EQ(other.progress, headless.progress) << name;
  }
}


// Pause holds a delta: once the job has stopped for the pause, no block of
// it reaches the server (counted by the relay between client and server)
// until Resume, after which the backup ends with the new version stored.
TEST_F(BackupWindow, PauseHoldsTheBlocksOfADeltaAndResumeSendsThem) {
  const std::string first = Noise(4 << 20, 1), second = Noise(4 << 20, 3);
  MakeFile("B/changed.bin", first);
  unsetenv("DISPLAY");
  BuildLists({"C:\\B", "1"});
  Backup();
  ASSERT_EQ(Output(), "0\r\n");

  // A new file sent whole first (whole files do not wait for a pause), then
  // the changed one as a delta.
  MakeFile("A/new.bin", Noise(4 << 20, 2));
  MakeFile("B/changed.bin", second);
  BuildLists({"C:\\A", "1", "C:\\B", "1"});
  const std::string to_backup = exchange_.Read("ToBackup.txt");
  ASSERT_LT(to_backup.find("new.bin"), to_backup.find("changed.bin")) << to_backup;

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);
  // The client is held in the middle of the whole file while Pause is pressed.
  tt::FaultRelay relay("127.0.0.1", static_cast<uint16_t>(std::stoi(port_)));
  relay.CutNextConnection({tt::FaultRelay::kToServer, 2 << 20, tt::FaultRelay::kStall});
  connect_port_ = std::to_string(relay.port());
  std::thread backup([&] { Backup(); });

  std::string id, title;
  AwaitWindow("^Nimbal  E - Backing up", &id, &title);
  ASSERT_FALSE(id.empty()) << "no job window";
  // Space on the Pause/Resume button, which has the keyboard.
  EXPECT_TRUE(PressKey(id, "space"));
  const auto traced = [&](const std::string& text) {
    for (int i = 0; i < 1200 && !Traced(text); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Traced(text);
  };
  EXPECT_TRUE(traced("Job paused by the user"));
  relay.Release();
  // The whole file goes on; the delta stops before its first block.
  EXPECT_TRUE(traced("The job waits until the user resumes it"));
  const int64_t at_pause = relay.forwarded(tt::FaultRelay::kToServer);
  // Room for an engine that ignored the pause to send its blocks.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t while_paused = relay.forwarded(tt::FaultRelay::kToServer);
  // At most the delta's file header was still on its way.
  EXPECT_LT(while_paused - at_pause, kTransferBlockSize);
  EXPECT_FALSE(HasOutput()) << "the paused backup ended";
  std::string still_id, still_title;
  EXPECT_TRUE(FindWindow("^Nimbal  E - Backing up", &still_id, &still_title));

  EXPECT_TRUE(PressKey(id, "space"));
  backup.join();
  EXPECT_EQ(Output(), "0\r\n");
  EXPECT_TRUE(Traced("Job resumed by the user"));
  // The delta's literal blocks of the changed file went after Resume.
  EXPECT_GT(relay.forwarded(tt::FaultRelay::kToServer) - while_paused, int64_t{3} << 20);
  const auto stored = Stored("C:\\B\\changed.bin", 2);
  EXPECT_TRUE(stored && *stored == second);
  const auto whole = Stored("C:\\A\\new.bin", 1);
  EXPECT_TRUE(whole && *whole == Noise(4 << 20, 2));
}

// The X server goes away while the job window is open: the backup goes on
// without its window and ends as it would have with one.
TEST_F(BackupWindow, ADisplayThatGoesAwayDoesNotEndTheBackup) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);
  for (int i = 0; i < 2; ++i) MakeFile("Data/f" + std::to_string(i) + ".bin", Noise(2 << 20, i));
  BuildLists({"C:\\Data", "1"});

  tt::FaultRelay relay("127.0.0.1", static_cast<uint16_t>(std::stoi(port_)));
  relay.CutNextConnection({tt::FaultRelay::kToServer, 1 << 20, tt::FaultRelay::kStall});
  connect_port_ = std::to_string(relay.port());
  ProcessResult result;
  std::thread backup([&] { result = Backup(); });
  std::string id, title;
  AwaitWindow("^Nimbal  E - Backing up", &id, &title);
  ASSERT_FALSE(id.empty()) << "no job window";
  display.Kill();
  for (int i = 0; i < 1200 && !Traced("The display went away"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  relay.Release();
  backup.join();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(Traced("The display went away"));
  EXPECT_EQ(Output(), "0\r\n");
  for (int i = 0; i < 2; ++i) {
    const auto stored = Stored("C:\\Data\\f" + std::to_string(i) + ".bin", 1);
    EXPECT_TRUE(stored && *stored == Noise(2 << 20, i)) << i;
  }
}

// The windows are a module loaded beside the program: a program whose
// module is missing or damaged backs up as it would without a display, and
// its trace says why no window was shown.
TEST_F(BackupWindow, WithoutItsWindowModuleTheBackupRunsWithoutWindows) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);
  struct Case {
    const char* module;  // what lies beside the program under the module's name
    const char* traced;
  };
  const Case cases[] = {
      {nullptr, "The window module libnimbal_progress_windows.so is not installed"},
      {"not a library", "The window module "},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traced);
    TempDir lone;
    const std::filesystem::path program = std::filesystem::path(lone.path()) / "NimbalEClient";
    std::filesystem::copy_file(Program("NimbalEClient"), program);
    if (c.module != nullptr) lone.Write("libnimbal_progress_windows.so", c.module);
    const std::string folder = "Lone" + std::to_string(++run);
    MakeFile(folder + "/a.bin", Noise(3 * kTransferBlockSize + 5, run));
    BuildLists({"C:\\" + folder, "1"});
    const std::filesystem::path account = std::filesystem::path(program_.path()) / "NimbalEann";
    std::filesystem::resize_file(account / "ITraceFile.txt", 0);
    WriteInput();
    std::filesystem::remove(exchange_ / "DLLOutput.txt");
    const ProcessResult r =
        RunProcess({program.string(), "1<" + exchange_.path() + ">"}, Env(), server_dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Output(), "0\r\n");
    const auto stored = Stored("C:\\" + folder + "\\a.bin", 1);
    EXPECT_TRUE(stored && *stored == Noise(3 * kTransferBlockSize + 5, run));
    const std::string trace = Trace();
    EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    EXPECT_NE(trace.find("the progress is not shown in a window"), std::string::npos) << trace;
  }
}

}  // namespace
}  // namespace nimbal::testing
