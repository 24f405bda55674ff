/*
 * Runs small shell scripts through StartProgram and its wrappers and checks arguments, folder,
 * errors and exit codes. The fixture puts a temporary bin folder in front of PATH, so the scripts
 * are found by name. A detached program cannot be waited for, so the scripts create a ".done" file
 * as their last step and WaitForFile polls for it.
 */
#include "platform/shell.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::platform {
namespace {

using nimbal::testing::TempDir;

// Waits for a file that a started program writes; its content, or "" after
// a generous limit.
std::string WaitForFile(const TempDir& dir, const std::string& name) {
  // At most 1000 rounds of 20 ms, about 20 seconds. The marker is polled rather than the file
  // itself, which already exists while the script is still adding lines.
  for (int i = 0; i < 1000; ++i) {
    if (dir.Exists(name + ".done")) return dir.Read(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::string();
}

// A stand-in program on PATH that records its arguments, one per line, and
// the folder it ran in.
void WriteRecorder(const TempDir& dir, const std::string& name) {
  dir.Write("bin/" + name,
            "#!/bin/sh\n"
            "out=\"" + dir.path() + "/" + name + ".args\"\n"
            "pwd > \"$out\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n"
            "touch \"$out.done\"\n");
  // Write creates the file without execute permission, and the PATH search would pass over it.
  ASSERT_EQ(chmod((dir / ("bin/" + name)).c_str(), 0755), 0);
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    // The / binds tighter than the +, so this gives the temporary folder's "bin:" followed by the
    // old PATH.
    ASSERT_EQ(setenv("PATH", (dir_ / "bin:" + old_path_).c_str(), 1), 0);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  TempDir dir_;
  std::string old_path_;
};

TEST_F(Shell, StartsWithAnArgumentListInTheGivenFolderAndLeavesNoChild) {
  WriteRecorder(dir_, "recorder");
  // Writing "keep" is just a way to create the folder, whose name has a blank and quotes.
  dir_.Write("work dir/'x'/keep", "");
  std::string folder = dir_ / "work dir/'x'";
  // A shell would split, expand or drop some of these arguments. The empty one must arrive too, as
  // a blank line in the record.
  ASSERT_EQ(StartDetached({"recorder", "a b", "$(touch pwned)", "", "-x"}, folder), 0);
  EXPECT_EQ(WaitForFile(dir_, "recorder.args"), folder + "\na b\n$(touch pwned)\n\n-x\n");
  EXPECT_FALSE(dir_.Exists("work dir/'x'/pwned"));
  // The program ran as a grandchild: nothing is left for this process to reap.
  errno = 0;
  // Asks about any child at all; ECHILD means there is none, not even one still running.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Shell, ReportsWhatKeptTheProgramFromStarting) {
  dir_.Write("bin/not-executable", "#!/bin/sh\n");
  EXPECT_EQ(StartDetached({"missing-program"}), ENOENT);
  // By name, the file is skipped in the search and counts as not found. By its path, in the next
  // check, it gets as far as execv, which refuses it.
  EXPECT_EQ(StartDetached({"not-executable"}), ENOENT);
  EXPECT_EQ(StartDetached({dir_ / "bin/not-executable"}), EACCES);
  WriteRecorder(dir_, "recorder");
  // Here the program is found; the ENOENT comes from the grandchild's chdir through the report
  // pipe.
  EXPECT_EQ(StartDetached({"recorder"}, dir_ / "no such folder"), ENOENT);
  EXPECT_EQ(StartDetached({}), EINVAL);
}

TEST_F(Shell, OpensWithXdgOpenAndRefusesOptionLikeTargets) {
  WriteRecorder(dir_, "xdg-open");
  EXPECT_EQ(OpenWithDesktop("--help").error, EINVAL);
  EXPECT_EQ(OpenWithDesktop("").error, EINVAL);
  ASSERT_EQ(OpenWithDesktop("https://example.org/a b").error, 0);
  std::string args = WaitForFile(dir_, "xdg-open.args");
  // The first recorded line is the folder, so it is cut off before comparing.
  EXPECT_EQ(args.substr(args.find('\n') + 1), "https://example.org/a b\n");
}

TEST_F(Shell, AWatchedProgramReportsItsEndAndOneStillRunningIsLeftAlone) {
  dir_.Write("bin/fails", "#!/bin/sh\nexit 4\n");
  dir_.Write("bin/waits",
             "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\ntouch \"$1.done\"\n");
  ASSERT_EQ(chmod((dir_ / "bin/fails").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir_ / "bin/waits").c_str(), 0755), 0);

  // The minute is only an upper limit; the call returns soon after the script ends.
  StartResult failed = StartProgram({"fails"}, "", 60000);
  EXPECT_TRUE(failed.exited);
  EXPECT_EQ(failed.exit_code, 4);
  EXPECT_TRUE(failed.failed());

  // The script loops until "go" exists, so it is sure to outlast the 200 ms watch. Writing "go"
  // below lets it finish.
  StartResult running = StartProgram({"waits", dir_ / "go"}, "", 200);
  EXPECT_EQ(running.error, 0);
  EXPECT_FALSE(running.exited);
  EXPECT_FALSE(running.failed());
  dir_.Write("go", "");
  WaitForFile(dir_, "go");  // the program has ended before its folder goes

  StartResult missing = StartProgram({"missing-program"}, "", 1000);
  EXPECT_TRUE(missing.failed());
}

}  // namespace
}  // namespace nimbal::platform
