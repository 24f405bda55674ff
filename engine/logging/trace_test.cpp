#include "engine/logging/trace.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/logging/folders.h"
#include "gtest/gtest.h"
#include "platform/ipc.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using nimbal::testing::TempDir;

// Every test has its own program folder and lets go of the trace file an
// earlier test of the same process opened, so its lines land in its folder.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NIMBAL_PROGRAM_DIR", program_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    program_.Write("UserName.txt", "ann");
    ReopenTraceFile();
  }
  std::string TraceText() { return program_.Read("NimbalEann/ITraceFile.txt"); }
  TempDir program_;
  TempDir runtime_;
};

TEST(TraceLine, TimePrefixTwoBlanksAndMessageCutToTheLineBuffer) {
  struct tm t = {};
  t.tm_hour = 9;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(BuildTraceLine(t, 45, "Return from Connect = 5 "), "09:03:07.045  Return from Connect = 5 ");
  std::string line = BuildTraceLine(t, 0, std::string(10000, 'm'));
  EXPECT_EQ(line.size(), 4095u);
}

TEST(TraceTexts, TimesSizesAndDurations) {
  EXPECT_EQ(FormatSizeText(512), "512.00 B");
  EXPECT_EQ(FormatSizeText(1023), "1023.00 B");
  EXPECT_EQ(FormatSizeText(1536), "1.50 KB");
  EXPECT_EQ(FormatSizeText(1048576), "1.00 MB");
  EXPECT_EQ(FormatSizeText(1073741824), "1.00 GB");
  EXPECT_EQ(FormatSizeText(int64_t{5} << 40), "5120.00 GB");
  EXPECT_EQ(FormatDurationText(3661), "01:01:01");
  EXPECT_EQ(FormatDurationText(90000), "01:00:00");
  EXPECT_EQ(FormatDurationText(0), "00:00:00");

  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTimeText(1215248587), "07-05-2008 09:03:07");
  EXPECT_TRUE(std::regex_match(FormatNowText(), std::regex(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(
      std::regex_match(FormatNowFileText(), std::regex(R"(\d\d-\d\d-\d{4} \d\d-\d\d-\d\d)")));
}

TEST_F(TraceTest, FirstLineCreatesTheAccountFolderAndTheFile) {
  Trace("Return from Connect = %d ", 5);
  std::string text = TraceText();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  Return from Connect = 5  \r\n)")))
      << text;
}

// Held lines reach the file together, whole and in order, when the outer
// hold ends or is flushed, and when the process exits with lines still held.
TEST_F(TraceTest, HeldLinesAreWrittenTogetherInOrderAndNotLostAtExit) {
  const std::regex three(R"((\d\d:\d\d:\d\d\.\d{3}  held [123]  \r\n){3})");
  {
    TraceHold outer;
    Trace("held %d ", 1);
    {
      TraceHold inner;
      Trace("held %d ", 2);
    }
    Trace("held %d ", 3);
    EXPECT_FALSE(program_.Exists("NimbalEann/ITraceFile.txt"));
  }
  std::string text = TraceText();
  EXPECT_TRUE(std::regex_match(text, three)) << text;
  EXPECT_LT(text.find("held 1"), text.find("held 2"));
  EXPECT_LT(text.find("held 2"), text.find("held 3"));

  {
    TraceHold hold;
    Trace("flushed");
    TraceHold::Flush();
    EXPECT_NE(TraceText().find("flushed"), std::string::npos);
  }

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static TraceHold* never_ended = new TraceHold();
    (void)never_ended;
    Trace("held at exit");
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(TraceText().find("held at exit"), std::string::npos);
}

TEST_F(TraceTest, TwoProcessesTracingAtOnceKeepEveryLineWhole) {
  constexpr int kLines = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) Trace("process %d line %d %s", p, i, std::string(200, 'a' + p).c_str());
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::istringstream in(TraceText());
  std::string line;
  int count[2] = {0, 0};
  std::regex whole(R"(\d\d:\d\d:\d\d\.\d{3}  process (\d) line \d+ (a{200}|b{200}) \r)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    ++count[m[1].str()[0] - '0'];
  }
  EXPECT_EQ(count[0], kLines);
  EXPECT_EQ(count[1], kLines);
}

TEST_F(TraceTest, ViewerReceivesTheLineWithItsProcessId) {
  platform::DebugChannelViewer viewer;
  ASSERT_TRUE(viewer.Open());
  pid_t child = fork();
  if (child == 0) {
    Trace("Entered API_COMPARE_SYNC");
    _exit(0);
  }
  uint32_t pid = 0;
  std::string line;
  ASSERT_TRUE(viewer.Receive(10000, &pid, &line));
  waitpid(child, nullptr, 0);
  EXPECT_EQ(pid, static_cast<uint32_t>(child));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  Entered API_COMPARE_SYNC\n)")))
      << line;
}

TEST_F(TraceTest, AViewerSlowedByABusyMachineGetsEveryLine) {
  // The viewer takes each line some milliseconds late, as it does when the
  // processor is busy with the engine itself.
  constexpr int kLines = 30;
  platform::DebugChannelViewer viewer;
  ASSERT_TRUE(viewer.Open());
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) Trace("line %d", i);
    Trace("last");
    _exit(0);
  }
  int received = 0;
  uint32_t pid = 0;
  std::string line;
  while (viewer.Receive(10000, &pid, &line) && line.find("  last\n") == std::string::npos) {
    ++received;
    usleep(10 * 1000);
  }
  waitpid(child, nullptr, 0);
  EXPECT_EQ(received, kLines);
}

TEST_F(TraceTest, AViewerThatTakesNoLinesHoldsTheTracingUpOnce) {
  // The viewer takes the first line into its buffer and no more: the next
  // line waits for it in vain, the lines after it are offered without a
  // wait. Waiting for each would take more than twice as long as the bound
  // here.
  constexpr int kLines = 20;
  platform::DebugChannelViewer viewer;
  ASSERT_TRUE(viewer.Open());
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) Trace("line %d", i);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(took, std::chrono::seconds(4)) << "the tracing waited for the viewer line by line";
  std::string text = TraceText();
  EXPECT_NE(text.find("line 19"), std::string::npos) << "every line still goes to the file";
}

TEST_F(TraceTest, AViewerStartedAfterALineFoundNoneGetsTheLaterLines) {
  // No viewer: the line goes to the file only, and the next looks are put off.
  Trace("before the viewer");
  platform::DebugChannelViewer viewer;
  ASSERT_TRUE(viewer.Open());
  // A child looks at its first line, whatever its parent found.
  pid_t child = fork();
  if (child == 0) {
    Trace("child line");
    _exit(0);
  }
  uint32_t pid = 0;
  std::string line;
  ASSERT_TRUE(viewer.Receive(10000, &pid, &line));
  waitpid(child, nullptr, 0);
  EXPECT_NE(line.find("child line"), std::string::npos) << line;
  // This process looks again once the pause is over (250 ms).
  usleep(400 * 1000);
  Trace("after the pause");
  ASSERT_TRUE(viewer.Receive(10000, &pid, &line));
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  EXPECT_NE(line.find("after the pause"), std::string::npos) << line;
  EXPECT_NE(TraceText().find("before the viewer"), std::string::npos);
}

TEST_F(TraceTest, MissingUserNameTracesIntoTheUnnamedAccountFolder) {
  unlink((program_ / "UserName.txt").c_str());
  Trace("no user");
  EXPECT_NE(program_.Read("NimbalE/ITraceFile.txt").find("no user"), std::string::npos);
}

// A command that replaces UserName.txt beside its work opens its trace first:
// the lines go to the named user's folder although the file is missing, and
// a file already opened stays the one in use.
TEST_F(TraceTest, TraceOpenedForAUserGoesToItsFolderWhileUserNameIsMissing) {
  unlink((program_ / "UserName.txt").c_str());
  OpenTraceFileOf("bob");
  Trace("while replaced");
  OpenTraceFileOf("carol");
  Trace("still bob");
  const std::string text = program_.Read("NimbalEbob/ITraceFile.txt");
  EXPECT_NE(text.find("while replaced"), std::string::npos);
  EXPECT_NE(text.find("still bob"), std::string::npos);
  EXPECT_FALSE(program_.Exists("NimbalE/ITraceFile.txt"));
  EXPECT_FALSE(program_.Exists("NimbalEcarol"));
}

TEST_F(TraceTest, AccountFoldersAndUserNameFile) {
  EXPECT_EQ(ReadUserNameFile(), "ann");
  std::string folder = GetAccountFolder("bob");
  EXPECT_EQ(folder.substr(folder.size() - 12), "\\NimbalEbob\\");
  EXPECT_TRUE(program_.Exists("NimbalEbob"));
  WriteUserNameFile("carol");
  EXPECT_EQ(program_.Read("UserName.txt"), "carol");
  EXPECT_EQ(ReadUserNameFile(), "carol");
}

// Another engine run may read UserName.txt at any moment: while the file is
// replaced, a reader finds the old name or the new one, never no file, and
// the new file holds the name alone, private to the user.
TEST_F(TraceTest, UserNameFileIsNeverMissingWhileItIsReplaced) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> missing{0};
  std::atomic<int> other{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string name = ReadUserNameFile();
      if (name.empty()) {
        ++missing;
      } else if (name != "ann" && name != "dave") {
        ++other;
      }
      ++reads;
    }
  });
  for (int i = 0; i < 50; ++i) WriteUserNameFile(i % 2 ? "ann" : "dave");
  while (reads.load() < 1000) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(program_.Read("UserName.txt"), "ann");
  struct stat st = {};
  ASSERT_EQ(stat((program_ / "UserName.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(program_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("UserName.txt."), std::string::npos)
        << entry.path();
  }
}

}  // namespace
}  // namespace nimbal
