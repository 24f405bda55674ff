/*
 * Runs the session log code against real files in a temporary program folder and checks the bytes
 * that end up on disk. The fixture sets up one account, "ann", and the tests write through
 * CSessionLogs or LogFile, then read the files back and compare them with exact text or with
 * patterns that leave the time open. Two tests fork, because sharing a log between engine runs can
 * only be shown with separate processes. Paths built by the engine use backslashes, so helpers
 * take the file name after the last one and look it up under the temporary folder.
 */
#include "engine/logging/session_logs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "engine/logging/folders.h"
#include "gtest/gtest.h"
#include "platform/profile.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using nimbal::testing::TempDir;

// Checks the form of a time and not its value, so results do not depend on when a line was
// written.
const char kNow[] = R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)";

class SessionLogsTest : public ::testing::Test {
 protected:
  // The environment must be set before any log is opened, since the log paths are built from the
  // program folder at that moment.
  void SetUp() override {
    setenv("NIMBAL_PROGRAM_DIR", program_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    program_.Write("UserName.txt", "ann");
    (void)GetAccountFolder("ann");
  }
  std::string Event() { return program_.Read("NimbalEann/NimbalELog/Backup_Restore_log.log"); }
  // Call it before CloseLogs(): afterwards session_log_path() is empty and no file name is left to
  // read.
  std::string SessionText(const CSessionLogs& logs) {
    std::string p = logs.session_log_path();
    std::string host = program_.path() + "/NimbalEann/Session/" + p.substr(p.rfind('\\') + 1);
    return program_.Read(host.substr(program_.path().size() + 1));
  }
  TempDir program_;
  TempDir runtime_;
};

// regex_match must cover the whole text, so an extra, missing or reordered line fails as surely as
// a wrong one. Literal brackets, dots and backslashes in a pattern need escaping.
void ExpectMatch(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "text: [" << text << "]\npattern: " << pattern;
}

TEST_F(SessionLogsTest, EveryLineFormOfTheEventAndSessionLogs) {
  CSessionLogs logs;
  logs.OpenConnectionLogs("ann");
  logs.OpenSessionLog("Backup ", "ann");
  // An empty text still makes a line: the format adds a space and the line end, giving " \r\n".
  logs.LogText("");
  logs.LogHeading("Backup Started");
  logs.LogFullBackedUp("C:\\Data\\a.doc", "[Full Backup]Backed up file ", "1.50 KB", true);
  logs.LogFullBackedUp("C:\\Data\\b.doc", "[Full Backup]Backed up file ", "", false);
  logs.LogIncrementalBackedUp("C:\\c.doc", "[Incremental Backup]Backed up file ", "2.00 KB", true);
  // Without a size, the incremental form ends right after the path, while the full form keeps a
  // space before the line end. The expected text below pins that difference.
  logs.LogIncrementalBackedUp("C:\\d.doc", "[Incremental Backup]Backed up file ", "", false);
  logs.LogFailure("C:\\Data\\a.doc", "Error : File Not Opened", "[Full Backup]");
  std::string n = kNow;
  std::string expected = " \r\n"
                         "\r\n--------------------  Backup Started --------------------\r\n\r\n"
                         "\\[ " + n + " \\]  \\[Full Backup\\]Backed up file  C:\\\\Data\\\\a\\.doc, 1\\.50 KB \r\n"
                         "\\[ " + n + " \\]  \\[Full Backup\\]Backed up file  C:\\\\Data\\\\b\\.doc \r\n"
                         "\\[ " + n + " \\]  \\[Incremental Backup\\]Backed up file  C:\\\\c\\.doc, Data transferred is 2\\.00 KB \r\n"
                         "\\[ " + n + " \\]  \\[Incremental Backup\\]Backed up file  C:\\\\d\\.doc\r\n"
                         "NOT SUCCESS:\\[ Error : File Not Opened \\]  \\[ " + n + " \\]  \\[Full Backup\\]  C:\\\\Data\\\\a\\.doc  \r\n";
  ExpectMatch(Event(), expected);
  ExpectMatch(SessionText(logs), expected);
  std::string name = logs.session_log_path().substr(logs.session_log_path().rfind('\\') + 1);
  ExpectMatch(name, R"(Backup \d\d-\d\d-\d{4} \d\d-\d\d-\d\d\.txt)");
  // Opening a session log writes its path to UserName.ini, and the user name in UserName.txt must
  // come through unchanged.
  EXPECT_EQ(ReadUserNameFile(), "ann");
  EXPECT_EQ(platform::GetProfileText(GetProgramFolder() + "UserName.ini", "Registry",
                                     "SessionLogPath", "", 4096),
            logs.session_log_path());
}

TEST_F(SessionLogsTest, LoginRestoreAndRestoredFileLines) {
  // Old content that must vanish: the restored files list is opened with always_new, which empties
  // an existing file.
  program_.Write("NimbalEann/RestoreFiles.txt", "old list\r\n");
  CSessionLogs logs;
  logs.OpenConnectionLogs("ann");
  logs.OpenSessionLog("Restore ", "ann");
  logs.OpenRestoreFilesLog("ann");
  logs.LogLoginOutcome("ann", "Login Successful");
  {
    // Lines of one batch reach each log together when it ends, in order.
    CSessionLogs::LineBatch batch(logs);
    // The reason "Disk full" goes to the session log only; the event log gets the same failure
    // without it, hence the two different patterns below.
    logs.LogRestored("Disk full", "C:\\x.txt", 3, false);
    logs.LogRestored("", "C:\\y.txt", 2, true);
    logs.LogRestoreFileLine("C:\\y.txt");
    // Read while the batch still lives: the lines are held in memory, so the files are empty.
    EXPECT_EQ(Event(), "");
    EXPECT_EQ(program_.Read("NimbalEann/RestoreFiles.txt"), "");
  }
  std::string n = kNow;
  ExpectMatch(program_.Read("NimbalEann/NimbalELog/Connection_log.log"),
              "\\[ " + n + " \\]  \\[ Login Successful \\]  User Name : ann\r\n");
  ExpectMatch(Event(), "NOT SUCCESS \\[ " + n + " \\]  VERSION  :  3    Restored :   C:\\\\x\\.txt   \r\n"
                       "\\[ " + n + " \\]  VERSION  :  2    Restored : C:\\\\y\\.txt  \r\n");
  ExpectMatch(SessionText(logs),
              "NOT SUCCESS \\[ " + n + " \\]  Reason :  Disk full   VERSION  :  3    Restored :   C:\\\\x\\.txt   \r\n"
              "\\[ " + n + " \\]  VERSION  :  2    Restored : C:\\\\y\\.txt  \r\n");
  EXPECT_EQ(program_.Read("NimbalEann/RestoreFiles.txt"), "C:\\y.txt \r\n");
}

TEST_F(SessionLogsTest, MissingWritersSkipTheirLinesAndTheCurrentSessionLogIsShared) {
  CSessionLogs none;
  // LogFailure does not look up the process's session log, so it stays silent here even if an
  // earlier test left one open.
  none.LogFailure("p", "r", "t");  // nothing open: nothing written, no failure
  none.LogRestoreFileLine("x");
  CSessionLogs opener;
  opener.OpenSessionLog("Backup ", "ann");
  CSessionLogs later;  // holds no session log yet: LogText finds the process's one
  later.LogText("from another object");
  EXPECT_EQ(SessionText(opener), "from another object \r\n");
}

TEST_F(SessionLogsTest, ALogAnotherRunHasJustCreatedIsSharedForWriting) {
  // Two runs started in the same second name the same session log; the
  // connection and event logs are shared by every run of the account.
  int ready[2];
  // One pipe for each direction: the child reports on "ready" that its first line is written, then
  // waits on "done" until the parent has written its own. This fixes the order of the three lines.
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  std::string folder = GetProgramFolder() + "NimbalEann\\Session";
  std::string path = folder + "\\Backup same-second.txt";
  pid_t child = fork();
  if (child == 0) {
    // LogFile is used directly with a fixed name, because OpenSessionLog would wait for another
    // second when the name is taken.
    LogFile holder(folder, path, false);  // creates it and keeps it open
    CSessionLogs logs;
    logs.OpenConnectionLogs("ann");
    holder.WriteLine("first run\r\n");
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    holder.WriteLine("first run again\r\n");
    // _exit skips destructors, so the child does not tear down its copy of the fixture or go on to
    // run the remaining tests.
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  {
    // The file exists by now, so creating it fails and the constructor falls back to opening the
    // existing one.
    LogFile second(folder, path, false);
    second.WriteLine("second run\r\n");
    CSessionLogs logs;
    EXPECT_NO_THROW(logs.OpenConnectionLogs("ann"));
  }
  (void)!write(done[1], &c, 1);
  waitpid(child, nullptr, 0);
  // The child's last line lands after the parent's although the child opened the file first: each
  // write goes to the current end.
  EXPECT_EQ(program_.Read("NimbalEann/Session/Backup same-second.txt"),
            "first run\r\nsecond run\r\nfirst run again\r\n");
}

// Runs of one kind that start within a second (a backup right after
// another) each get a log of their own, holding only their own lines, and a
// failed log-in of the second deletes only its own.
TEST_F(SessionLogsTest, ARunStartingInTheSecondOfAnEarlierOneGetsALogOfItsOwn) {
  auto text = [&](const std::string& path) {
    return program_.Read("NimbalEann/Session/" + path.substr(path.rfind('\\') + 1));
  };
  CSessionLogs first;
  first.OpenSessionLog("Backup ", "ann");
  first.LogText("first run");
  // Kept before CloseLogs(), which drops the log and with it the path.
  const std::string first_path = first.session_log_path();
  first.CloseLogs();
  CSessionLogs second;
  // If the clock is still in the same second, the first log's name is taken and this call sleeps
  // into the next second before it picks a name.
  second.OpenSessionLog("Backup ", "ann");
  second.LogText("second run");
  const std::string second_path = second.session_log_path();
  EXPECT_NE(second_path, first_path);
  // The key now names the second log, which is what makes DeleteFailedSessionLog() below spare the
  // first.
  EXPECT_EQ(platform::GetProfileText(GetProgramFolder() + "UserName.ini", "Registry",
                                     "SessionLogPath", "", 4096),
            second_path);
  second.CloseLogs();
  DeleteFailedSessionLog();  // as after a failed log-in of the second run
  EXPECT_EQ(text(first_path), "first run \r\n");
  EXPECT_FALSE(program_.Exists("NimbalEann/Session/" +
                               second_path.substr(second_path.rfind('\\') + 1)));
}

TEST_F(SessionLogsTest, TwoProcessesWritingTheEventLogKeepEveryLine) {
  // Both open an existing log, as a scheduled backup and a restore would.
  program_.Write("NimbalEann/NimbalELog/Backup_Restore_log.log", "");
  program_.Write("NimbalEann/NimbalELog/Connection_log.log", "");
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      CSessionLogs logs;
      logs.OpenConnectionLogs("ann");
      // Process 0 fills its lines with "a" and process 1 with "b", so a line mixed from both
      // cannot match the pattern below.
      for (int i = 0; i < 200; ++i) logs.LogText("process " + std::to_string(p) + " " + std::string(100, 'a' + p));
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::istringstream in(Event());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    // getline removes the "\n" but leaves the "\r", so the pattern ends with it.
    ASSERT_TRUE(std::regex_match(line, std::regex("process (0 a{100}|1 b{100}) \r"))) << line;
    ++lines;
  }
  // Two processes with 200 lines each; an overwritten line would lower the count or break the
  // pattern.
  EXPECT_EQ(lines, 400);
}

TEST_F(SessionLogsTest, AFailedLoginRemovesItsSessionLog) {
  CSessionLogs logs;
  logs.OpenSessionLog("Backup ", "ann");
  logs.LogText("started");
  std::string name = logs.session_log_path().substr(logs.session_log_path().rfind('\\') + 1);
  logs.CloseLogs();
  ASSERT_TRUE(program_.Exists("NimbalEann/Session/" + name));
  DeleteFailedSessionLog();
  EXPECT_FALSE(program_.Exists("NimbalEann/Session/" + name));
  // The default "missing" tells a key that was cleared from one that was removed.
  EXPECT_EQ(platform::GetProfileText(GetProgramFolder() + "UserName.ini", "Registry",
                                     "SessionLogPath", "missing", 100),
            "");
}

}  // namespace
}  // namespace nimbal
