/*
 * Exercises the mutex and the debug channel across real process boundaries by forking children
 * that report through their exit codes. Children leave with _exit, so neither destructors nor the
 * parent's test teardown run in them. The timing tests compare elapsed time with generous limits
 * to tell a bounded or skipped wait from a full one.
 */
#include "platform/ipc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::platform {
namespace {

using nimbal::testing::TempDir;

// Each test gets its own runtime folder, so its named objects are its own.
class IpcTest : public ::testing::Test {
 protected:
  // The runtime folder is looked up from the environment on each use, and forked children inherit
  // the variable, so parent and child meet in the same folder.
  void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  TempDir runtime_;
};

TEST_F(IpcTest, NamedMutexExcludesAnotherProcessUntilReleased) {
  NamedMutex mine("CENTRALIZED_LOG_MUTEX");
  ASSERT_TRUE(mine.Lock(1000));
  pid_t child = fork();
  if (child == 0) {
    // A new object opens the file itself and so competes for the lock; the descriptor inherited
    // through fork would share the parent's lock.
    NamedMutex theirs("CENTRALIZED_LOG_MUTEX");
    bool got_while_held = theirs.TryLock();
    _exit(got_while_held ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  mine.Unlock();
  child = fork();
  if (child == 0) {
    NamedMutex theirs("CENTRALIZED_LOG_MUTEX");
    _exit(theirs.Lock(1000) ? 0 : 1);
  }
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(IpcTest, NamedMutexOfADeadProcessIsFree) {
  pid_t child = fork();
  if (child == 0) {
    NamedMutex m("ZuvEverNIMBAL");
    if (!m.TryLock()) _exit(1);
    _exit(0);  // dies holding it
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  NamedMutex m("ZuvEverNIMBAL");
  EXPECT_TRUE(m.TryLock());
}

TEST_F(IpcTest, WithoutAViewerNothingIsSent) {
  EXPECT_FALSE(SendDebugLine("12:00:00.000  nobody\n", 5));
}

TEST_F(IpcTest, ViewerReceivesRecordsOfOtherProcesses) {
  DebugChannelViewer viewer;
  ASSERT_TRUE(viewer.Open());
  pid_t child = fork();
  if (child == 0) {
    // The second send can finish only after the parent's first Receive has freed the buffer, so
    // this also covers the handing back of the token.
    bool ok = SendDebugLine("first line\n", 2000) && SendDebugLine(std::string(2000, 'x'), 2000);
    _exit(ok ? 0 : 1);
  }
  uint32_t pid = 0;
  std::string line;
  ASSERT_TRUE(viewer.Receive(5000, &pid, &line));
  EXPECT_EQ(pid, static_cast<uint32_t>(child));
  EXPECT_EQ(line, "first line\n");
  ASSERT_TRUE(viewer.Receive(5000, &pid, &line));
  EXPECT_EQ(line.size(), kDebugLineMax);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(IpcTest, AViewerThatStopsTakingLinesDoesNotHoldTheWriter) {
  DebugChannelViewer viewer;
  ASSERT_TRUE(viewer.Open());
  // The free-buffer token lets this line through although nobody receives it. The next send finds
  // the token gone and gives up after 20 ms.
  EXPECT_TRUE(SendDebugLine("taken into the free buffer\n", 50));
  // The viewer never receives: the next line is given up after the bound.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendDebugLine("dropped\n", 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(IpcTest, ObjectsLeftByADeadViewerAreIgnored) {
  pid_t child = fork();
  if (child == 0) {
    // Neither the heap object nor _exit runs the destructor, so the semaphores and the shared
    // memory stay behind.
    DebugChannelViewer* leaked = new DebugChannelViewer();
    _exit(leaked->Open() ? 0 : 1);  // dies without removing its objects
  }
  int status = 0;
  // Reaping the child is needed for the test: an unreaped process still answers signal 0 and would
  // count as alive.
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // A wait on the dead viewer would last the full 10 s bound.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(SendDebugLine("x\n", 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Opening replaces the leftover objects, and the destructor then removes them from the system.
  DebugChannelViewer cleanup;
  ASSERT_TRUE(cleanup.Open());
}

}  // namespace
}  // namespace nimbal::platform
