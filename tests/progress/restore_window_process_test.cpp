// Command 3 as its caller runs it, with and without a display: the job
// window shows the restore while it runs, and the result files are the same
// whether a window could be shown or not.
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/progress/testing/virtual_display.h"
#include "engine/transport/testing/fault_relay.h"
#include "tests/progress/window_helpers.h"
#include "tests/restore/restore_fixture.h"

namespace nimbal::testing {
namespace {

namespace fs = std::filesystem;
namespace tt = nimbal::transport::testing;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The six fields of a MainProgress.txt line, or none when it is not one.
std::vector<std::string> ProgressFields(const std::string& line) {
  static const std::regex shape(
      "<([^<>]*)><([^<>]*)><([0-9]+)><([0-9]{2,}:[0-9]{2}:[0-9]{2})><([0-9]+ Kb/sec)><([0-9]+)>");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return {};
  return {m[1], m[2], m[3], m[4], m[5], m[6]};
}

class RestoreWindow : public RestoreProcessTest {
 protected:
  void SetUp() override {
    RestoreProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PrepareWindowProgram(program_.path());
  }
};

// The restore's window title.
constexpr char kRestoreWindow[] = "^Nimbal  E - Restoring";

TEST_F(RestoreWindow, WindowShowsTheRunningRestoreWithItsPercent) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);

  auto cipher = DefaultKeyCipher();
  const std::string content = Pattern(4u << 20, 7);
  Seed({{Win(files_ / "huge.bin"), content}}, *cipher);
  TempDir dest;
  WriteList({{Win(files_ / "huge.bin"), 1}}, {{Win(files_ / "huge.bin"), content.size()}});
  WriteDestination(1, Win(dest.path()));

  // The server's bytes are held in the middle of the file while the window
  // is looked at.
  tt::FaultRelay relay("127.0.0.1", static_cast<uint16_t>(port_));
  const int64_t held_at = 1 << 20;
  relay.CutNextConnection({tt::FaultRelay::kToClient, held_at, tt::FaultRelay::kStall});
  std::thread restore([&] { RunRestore("DEF", relay.port()); });

  std::string id, title;
  AwaitWindow(kRestoreWindow, &id, &title);
  EXPECT_TRUE(std::regex_match(title, std::regex("Nimbal  E - Restoring\\.\\.\\.[0-9]{1,3}%")))
      << "title: '" << title << "'";

  // Kept for people to look at: the window of a real restore.
  if (!id.empty()) {
    EXPECT_TRUE(SaveWindowPicture(id, "restore_window.png"));
  }

  relay.Release();
  restore.join();
  EXPECT_EQ(Output(), "402\r\n");
  const std::string restored = dest / ("C" + files_.path() + "/huge.bin");
  std::ifstream in(restored, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
  std::string any_id, any_title;
  EXPECT_FALSE(FindWindow(kRestoreWindow, &any_id, &any_title)) << "the window outlived the restore";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}


TEST_F(RestoreWindow, EscapePausesTheRestoreSpaceResumesItAndCancelEndsAPausedOne) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);
  auto cipher = DefaultKeyCipher();
  const std::string content = Pattern(4u << 20, 8);
  Seed({{Win(files_ / "huge.bin"), content}}, *cipher);

  for (const bool cancel : {false, true}) {
    files_.Write("huge.bin", "the user's own file");
    WriteList({{Win(files_ / "huge.bin"), 1}}, {{Win(files_ / "huge.bin"), content.size()}});
    WriteDestination(3);
    fs::remove(exchange_ / "cancel.txt");
    tt::FaultRelay relay("127.0.0.1", static_cast<uint16_t>(port_));
    relay.CutNextConnection({tt::FaultRelay::kToClient, 1 << 20, tt::FaultRelay::kStall});
    std::thread restore([&] { RunRestore("DEF", relay.port()); });

    std::string id, title;
    AwaitWindow(kRestoreWindow, &id, &title);
    EXPECT_FALSE(id.empty());
    // Escape pauses (the window stays); the server's bytes then flow again,
    // but the restore waits between blocks.
    const size_t pauses = Count(Account("ITraceFile.txt"), "Job paused by the user");
    EXPECT_TRUE(PressKey(id, "Escape"));
    for (int i = 0; i < 600 && Count(Account("ITraceFile.txt"), "Job paused by the user") == pauses;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    relay.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(exchange_.Exists("DLLOutput.txt")) << "the paused restore went on";
    std::string still_id, still_title;
    EXPECT_TRUE(FindWindow(kRestoreWindow, &still_id, &still_title));

    if (cancel) {
      exchange_.Write("cancel.txt", "");
    } else {
      EXPECT_TRUE(PressKey(id, "space"));  // the Pause/Resume button has the keyboard
    }
    // A restore that stays paused is ended by the caller's cancel file.
    for (int i = 0; i < 600 && !exchange_.Exists("DLLOutput.txt"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!exchange_.Exists("DLLOutput.txt")) exchange_.Write("cancel.txt", "");
    restore.join();
    if (cancel) {
      EXPECT_EQ(Output(), "-414\r\n");
      EXPECT_EQ(files_.Read("huge.bin"), "the user's own file");
    } else {
      EXPECT_EQ(Output(), "402\r\n");
      EXPECT_TRUE(files_.Read("huge.bin") == content);
    }
  }
}

// Without a display, with a display that does not exist, and with one: the
// same restore gives the same result, the same files and the same progress
// lines (their times and rates aside).
TEST_F(RestoreWindow, SameResultsWithoutDisplayWithADeadOneAndWithAWindow) {
  auto cipher = DefaultKeyCipher();
  const std::string a = Pattern(5 * kBlock + 17, 11);
  const std::string b = Pattern(100, 12);
  Seed({{Win(files_ / "a.bin"), a}, {Win(files_ / "b%d.txt"), b}}, *cipher);
  const std::map<std::string, size_t> sizes = {{Win(files_ / "a.bin"), a.size()},
                                               {Win(files_ / "b%d.txt"), b.size()}};
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());

  struct Outcome {
    std::string output;
    std::string a, b;
    std::vector<std::vector<std::string>> progress;
  };
  auto run = [&](const char* display_name) {
    if (display_name == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display_name, 1);
    }
    TempDir dest;
    fs::remove(exchange_ / "MainProgress.txt");
    WriteList({{Win(files_ / "a.bin"), 1}, {Win(files_ / "b%d.txt"), 1}}, sizes);
    WriteDestination(1, Win(dest.path()));
    RunRestore();
    Outcome o;
    o.output = Output();
    const std::string base = dest / ("C" + files_.path());
    std::ifstream fa(base + "/a.bin", std::ios::binary), fb(base + "/b%d.txt", std::ios::binary);
    o.a.assign(std::istreambuf_iterator<char>(fa), {});
    o.b.assign(std::istreambuf_iterator<char>(fb), {});
    for (const std::string& line : Lines(exchange_.Read("MainProgress.txt"))) {
      std::vector<std::string> fields = ProgressFields(line);
      EXPECT_EQ(fields.size(), 6u) << line;
      if (fields.size() != 6) continue;
      // The destination is a new folder per run.
      EXPECT_EQ(
          fields[1],
          Win(base) + (fields[0].find("a.bin") != std::string::npos ? "\\a.bin" : "\\b%d.txt"));
      o.progress.push_back({fields[0], fields[2], fields[5]});
    }
    return o;
  };

  const Outcome headless = run(nullptr);
  EXPECT_EQ(headless.output, "402\r\n");
  EXPECT_TRUE(headless.a == a);
  EXPECT_TRUE(headless.b == b);
  ASSERT_FALSE(headless.progress.empty());
  EXPECT_EQ(headless.progress[0][0], Win(files_ / "a.bin"));

  for (const char* name : {":9876", display.name().c_str()}) {
    const Outcome other = run(name);
    EXPECT_EQ(other.output, headless.output) << name;
    EXPECT_TRUE(other.a == headless.a) << name;
    EXPECT_TRUE(other.b == headless.b) << name;
    EXPECT_EQ(other.progress, headless.progress) << name;
  }
}

}  // namespace
}  // namespace nimbal::testing
