/*
 * Tests the profile functions both on literal INI text and on files in a temporary folder. The
 * file tests write through the public functions and check the result by reading it back, or by
 * comparing the exact bytes. The last test forks several writers on one file to show that the lock
 * keeps their read and replace cycles apart.
 */
#include "platform/profile.h"

#include <sys/wait.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::platform {
namespace {

using nimbal::testing::TempDir;

TEST(Profile, LookupIsCaseInsensitiveOnNamesAndKeepsValues) {
  const std::string ini = "[Other]\r\nKey=no\r\n[registry]\r\n  sessionlogpath = C:\\a b\\c.log \r\n"
                          "Quoted=\"x y\"\r\n";
  bool found = false;
  EXPECT_EQ(LookupProfileValue(ini, "Registry", "SessionLogPath", &found), "C:\\a b\\c.log");
  EXPECT_TRUE(found);
  EXPECT_EQ(LookupProfileValue(ini, "REGISTRY", "quoted", &found), "x y");
  // "Key" exists only under [Other], so a match here would mean that the section was ignored.
  EXPECT_EQ(LookupProfileValue(ini, "Registry", "Key", &found), "");
  EXPECT_FALSE(found);
}

TEST(Profile, ReadsDefaultsAndCutsToTheBuffer) {
  TempDir dir;
  std::string path = dir / "UserName.ini";
  EXPECT_EQ(GetProfileText(path, "Registry", "Bandwidth", "dflt", 100), "dflt");
  ASSERT_TRUE(WriteProfileText(path, "Registry", "Bandwidth", "75"));
  EXPECT_EQ(GetProfileText(path, "Registry", "Bandwidth", "", 100), "75");
  ASSERT_TRUE(WriteProfileText(path, "Registry", "Long", std::string(300, 'x')));
  // A buffer of 100 leaves room for 99 characters, one being kept for the terminator.
  EXPECT_EQ(GetProfileText(path, "Registry", "Long", "", 100).size(), 99u);
}

TEST(Profile, WritesReplaceAddAndDeleteWithoutTouchingOtherEntries) {
  TempDir dir;
  std::string path = dir / "s.ini";
  dir.Write("s.ini", "; comment\r\n[Registry]\r\nA=1\r\nB=2\r\n[Orvane]\r\nBackupIdle=1\r\n");
  // The replaced line takes the caller's spelling of the key, hence "a=10" below, while the header
  // "[Registry]" stays as it was.
  ASSERT_TRUE(WriteProfileText(path, "registry", "a", "10"));
  ASSERT_TRUE(WriteProfileText(path, "Registry", "C", "3"));
  ASSERT_TRUE(WriteProfileText(path, "New", "K", "v"));
  ASSERT_TRUE(DeleteProfileKey(path, "Registry", "B"));
  EXPECT_EQ(dir.Read("s.ini"),
            "; comment\r\n[Registry]\r\na=10\r\nC=3\r\n[Orvane]\r\nBackupIdle=1\r\n[New]\r\nK=v\r\n");
}

TEST(Profile, ADeletedKeyIsGoneFromEveryCopyOfItsSection) {
  std::string twice = "[Registry]\r\nUNCCount=2\r\n[Other]\r\nUNCCount=5\r\n[registry]\r\nUNCCount=3\r\n";
  std::string removed = SetProfileValue(twice, "Registry", "UNCCount", nullptr);
  // Starts as true so that the check below proves the lookup resets it.
  bool found = true;
  EXPECT_EQ(LookupProfileValue(removed, "Registry", "UNCCount", &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(LookupProfileValue(removed, "Other", "UNCCount", &found), "5");
}

TEST(Profile, ConcurrentWritersInSeveralProcessesLoseNoValue) {
  TempDir dir;
  std::string path = dir / "UserName.ini";
  constexpr int kProcesses = 4;
  constexpr int kWrites = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kWrites; ++i) {
        // Each process writes keys of its own, 4 * 25 = 100 in all, so a missing one means that
        // another writer replaced the file from an outdated read.
        ok &= WriteProfileText(path, "Registry", "P" + std::to_string(p) + "K" + std::to_string(i),
                               std::to_string(i));
      }
      // Leaves the child at once, without running the parent's exit handlers or the rest of the
      // tests a second time.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(GetProfileText(path, "Registry", "P" + std::to_string(p) + "K" + std::to_string(i),
                               "missing", 100),
                std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace nimbal::platform
