// The nimbal front end as a user runs it: a home folder of its own, a
// reference server on loopback created by `nimbal init --local`, and every
// verb started as a process whose exit status and words are checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/transport/testing/scripted_peer.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"

namespace nimbal::testing {
namespace {

constexpr char kPassword[] = "Tr0ub4dor-and-3";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every regular file below a folder, with its bytes.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files.emplace_back(it->path().string(), std::string((std::istreambuf_iterator<char>(in)),
                                                        std::istreambuf_iterator<char>()));
  }
  return files;
}

class Frontend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(Program("nimbal-server"))) {
      GTEST_SKIP() << "nimbal-server is not built";
    }
    chmod(runtime_.path().c_str(), 0700);
    secrets_.Write("password", std::string(kPassword) + "\n");
    chmod((secrets_ / "password").c_str(), 0600);
    // The server folder made beforehand as its operator makes it, with a
    // cheap password hash (every log-in of a test verifies it); init then
    // adds the account to it and starts it.
    std::filesystem::create_directories(home_ / ".local/share");
    ASSERT_EQ(mkdir((home_ / ".local/share/nimbal").c_str(), 0700), 0);
    ASSERT_EQ(RunProcess({Program("nimbal-server"), "init", ServerDir()}).exit_code, 0);
    const std::string port = std::to_string(transport::testing::PickFreeLoopbackPort());
    std::ofstream(ServerDir() + "/server.conf")
        << "listen = 127.0.0.1:" << port << "\npassword_iterations = 1000\n";
    ProcessResult r = Nimbal({"init", "--local", "--user", "ann", "--password-file",
                              secrets_ / "password"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  void TearDown() override { StopServer(); }

  std::map<std::string, std::string> Env(const TempDir& home) const {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home / ".config"},
            {"XDG_DATA_HOME", home / ".local/share"},
            {"NIMBAL_PROGRAM_DIR", home / ".local/share/nimbal"},
            {"XDG_RUNTIME_DIR", runtime_.path()}};
  }

  ProcessResult Nimbal(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                       const TempDir* home = nullptr) {
    args.insert(args.begin(), Program("nimbal"));
    std::map<std::string, std::string> env = Env(home != nullptr ? *home : home_);
    for (auto& [k, v] : extra) env[k] = v;
    return RunProcess(args, env);
  }

  std::string ServerDir() const { return home_ / ".local/share/nimbal/server"; }
  std::string AccountDir() const { return home_ / ".local/share/nimbal/NimbalEann"; }

  void StopServer() {
    std::ifstream in(ServerDir() + "/server.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    if (kill(pid, SIGTERM) != 0) return;
    // The server is not our child: wait until it is gone.
    for (int i = 0; i < 400 && kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  std::string Port() const {
    std::ifstream in(home_ / ".config/nimbal/config");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("port = ", 0) == 0) return line.substr(7);
    }
    return "";
  }

  TempDir home_;
  TempDir runtime_;
  TempDir secrets_;
  TempDir data_;
};

TEST_F(Frontend, AccountVerbsAgainstAFreshLocalServer) {
  ProcessResult r = Nimbal({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "as ann: OK")) << r.out;

  r = Nimbal({"login"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Logged in as ann at 127.0.0.1:" + Port())) << r.out;

  r = Nimbal({"quota"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "0 of 10737418240 bytes")) << r.out;

  r = Nimbal({"ls"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "holds no files")) << r.out;

  // Every run's exchange folder is gone afterwards.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_ / "nimbal"));
}

TEST_F(Frontend, MistakesAreRefusedWithWordsAndAStatus) {
  data_.Write("a.txt", "a");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{"backup", data_ / "missing"}, 2, "does not exist"},
      {{"versions", data_ / "a.txt"}, 1, "no version of"},
      {{"rm", data_ / "a.txt"}, 1, "is not in the backup; nothing was deleted"},
      {{"restore", data_ / "a.txt"}, 1, "is not in the backup"},
      {{"restore", "--version", "2", data_ / "a.txt", data_ / "b.txt"}, 2, "one file"},
      {{"init", "--key", "SECRET", "--no-check"}, 2, "--key takes DEF or NOENC"},
      {{"frobnicate"}, 2, ""},
  };
  for (const Case& c : cases) {
    ProcessResult r = Nimbal(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0] << ": " << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.words)) << c.args[0] << ": " << r.err;
  }
}

TEST_F(Frontend, AWrongPasswordStoresNothing) {
  TempDir other;
  secrets_.Write("wrong", "not-the-password\n");
  chmod((secrets_ / "wrong").c_str(), 0600);
  ProcessResult r = Nimbal({"init", "--server", "127.0.0.1", "--port", Port(), "--user", "ann",
                            "--password-file", secrets_ / "wrong", "--ca",
                            ServerDir() + "/rootcert.pem"},
                           {}, &other);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "the password is wrong")) << r.err;
  EXPECT_FALSE(other.Exists(".config/nimbal/config"));
  EXPECT_FALSE(other.Exists(".config/nimbal/password"));

  // A stored password that the server no longer takes.
  home_.Write(".config/nimbal/password", "not-the-password\n");
  r = Nimbal({"login"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "the password is wrong")) << r.err;
}

TEST_F(Frontend, AServerThatIsDownIsAFailure) {
  StopServer();
  for (const char* verb : {"check", "quota", "ls"}) {
    ProcessResult r = Nimbal({verb});
    EXPECT_EQ(r.exit_code, 1) << verb << ": " << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "could not be reached")) << verb << ": " << r.err;
  }
}

TEST_F(Frontend, ASecretFileOthersCanReadIsNotUsed) {
  chmod((home_ / ".config/nimbal/password").c_str(), 0644);
  ProcessResult r = Nimbal({"check"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Contains(r.err, "others may read it")) << r.err;

  secrets_.Write("open", "x\n");
  chmod((secrets_ / "open").c_str(), 0644);
  r = Nimbal({"init", "--password-file", secrets_ / "open", "--no-check"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Contains(r.err, "others may read it")) << r.err;
}

TEST_F(Frontend, ThePasswordIsInNoCommandLineLogOrTrace) {
  // A stand-in engine records what the process list shows of it and of the
  // front end while it runs.
  data_.Write("engine.sh",
              "#!/bin/sh\n"
              "tr '\\0' ' ' < /proc/$$/cmdline >> \"$RECORD\"\n"
              "tr '\\0' ' ' < /proc/$PPID/cmdline >> \"$RECORD\"\n");
  chmod((data_ / "engine.sh").c_str(), 0700);
  ProcessResult r = Nimbal({"check"}, {{"NIMBAL_ENGINE", data_ / "engine.sh"},
                                       {"RECORD", data_ / "record.txt"}});
  EXPECT_EQ(r.exit_code, 1);  // the stand-in writes no result
  std::string seen = data_.Read("record.txt");
  EXPECT_TRUE(Contains(seen, "nimbal check")) << seen;
  EXPECT_FALSE(Contains(seen, kPassword)) << seen;

  // The real runs leave the password nowhere but its own file.
  ASSERT_EQ(Nimbal({"check"}).exit_code, 0);
  ASSERT_EQ(Nimbal({"ls"}).exit_code, 0);
  ASSERT_EQ(Nimbal({"versions", data_ / "x"}).exit_code, 1);
  const std::string own = home_ / ".config/nimbal/password";
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& [path, bytes] : FilesBelow(home_.path())) {
    if (path == own) continue;
    EXPECT_FALSE(Contains(bytes, kPassword)) << path;
  }
  EXPECT_TRUE(FilesBelow(runtime_.path()).empty() ||
              std::filesystem::is_empty(runtime_ / "nimbal"));
  EXPECT_TRUE(std::filesystem::exists(AccountDir() + "/ITraceFile.txt"));
}

// `log --saved` prints the account's kept trace; `log` follows the trace of
// the engines as they run, until it is interrupted.
TEST_F(Frontend, LogShowsTheKeptTraceAndFollowsARunningEngine) {
  const std::string trace = AccountDir() + "/ITraceFile.txt";
  std::filesystem::remove(trace);
  ProcessResult r = Nimbal({"log", "--saved"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "no trace yet in " + trace)) << r.err;

  ASSERT_EQ(Nimbal({"check"}).exit_code, 0);
  std::ifstream in(trace, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(kept.empty());
  r = Nimbal({"log", "--saved"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kept);

  // The live form, with its output in files, while a check runs.
  const std::string out = data_ / "live.out";
  const std::string err = data_ / "live.err";
  std::map<std::string, std::string> env = Env(home_);
  ExecPlan plan({Program("nimbal"), "log"}, env);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    plan.Exec();
  }
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  // Ready once it says so; the engine then sends it every trace line.
  for (int i = 0; i < 2400 && !Contains(read(err), "waiting for trace lines"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(Contains(read(err), "waiting for trace lines")) << read(err);
  ASSERT_EQ(Nimbal({"check"}).exit_code, 0);
  // The check's first trace line, as "pid: time  text".
  const std::string entered = "  Entered API_CHECK_CONNECTION";
  ASSERT_TRUE(Contains(kept, entered)) << kept;
  std::string live;
  for (int i = 0; i < 2400; ++i) {
    live = read(out);
    if (Contains(live, entered)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const size_t at = live.find(entered);
  ASSERT_NE(at, std::string::npos) << live;
  const size_t line = live.rfind('\n', at) == std::string::npos ? 0 : live.rfind('\n', at) + 1;
  EXPECT_GT(std::atoi(live.c_str() + line), 0) << live.substr(line, at - line);
  EXPECT_EQ(live.compare(live.find(": ", line), 2, ": "), 0);
}

TEST_F(Frontend, ScheduleWritesATimerForScheduledRunsAndTheIdleRule) {
  data_.Write("docs/a.txt", "a");
  ProcessResult r = Nimbal({"schedule", "--every", "hourly", "--idle-only", data_ / "docs"},
                           {{"PATH", "/nonexistent"}});  // no systemctl: the cron form
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "0 * * * * " + Program("nimbal") + " backup --scheduled --quiet"))
      << r.out;
  std::string service = home_.Read(".config/systemd/user/nimbal-backup.service");
  EXPECT_TRUE(Contains(service, "ExecStart=" + Program("nimbal") + " backup --scheduled")) << service;
  EXPECT_TRUE(Contains(home_.Read(".config/systemd/user/nimbal-backup.timer"), "OnCalendar=hourly"));
  EXPECT_TRUE(Contains(home_.Read(".local/share/nimbal/NimbalEann/NimbalE.ini"), "BackupIdle=1"));
  EXPECT_TRUE(Contains(home_.Read(".config/nimbal/config"), "path = " + data_ / "docs"));

  r = Nimbal({"schedule", "--every", "daily\nExecStart=/bin/false"});
  EXPECT_EQ(r.exit_code, 2);
}

// Whether the engine has a command: it then writes a result even for an
// exchange folder without input.
bool EngineHasCommand(int command) {
  TempDir program;
  TempDir exchange;
  program.Write("UserName.txt", "probe");
  RunProcess({Program("NimbalEClient"), std::to_string(command) + "<" + exchange.path() + ">"},
             {{"NIMBAL_PROGRAM_DIR", program.path()}}, program.path(), 60000);
  return exchange.Exists("DLLOutput.txt");
}

TEST_F(Frontend, BackupChangeBackupAgainAndRestoreEveryByte) {
  if (!EngineHasCommand(1) || !EngineHasCommand(3)) {
    GTEST_SKIP() << "the engine has no backup or restore command yet";
  }
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + (i % 26 + i / 26) % 26);
  data_.Write("docs/big.bin", big);
  data_.Write("docs/small.txt", "small\n");
  data_.Write("docs/sub/empty.txt", "");
  ProcessResult r = Nimbal({"backup", "--quiet", data_ / "docs"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Backed up 3 files")) << r.out;
  // The bytes sent are what went out, compressed: far fewer than the
  // files' bytes of this repeating text.
  long long sent = -1, of = -1;
  const size_t at = r.out.find("Sent ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "Sent %lld bytes for %lld bytes of files", &sent, &of),
            2)
      << r.out;
  EXPECT_EQ(of, 300006);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, of / 4) << r.out;

  big[1000] = '#';
  data_.Write("docs/big.bin", big);
  data_.Write("docs/new.txt", "new\n");
  r = Nimbal({"backup", "--quiet", data_ / "docs"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Backed up 2 files")) << r.out;

  r = Nimbal({"ls", data_ / "docs"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "4 files")) << r.out;

  TempDir out;
  r = Nimbal({"restore", "--quiet", "--to", out.path(), data_ / "docs"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* name : {"big.bin", "small.txt", "sub/empty.txt", "new.txt"}) {
    EXPECT_EQ(out.Read(std::string("docs/") + name), data_.Read(std::string("docs/") + name))
        << name;
  }

  // Restoring in place over a file changed since the backup replaces nothing.
  data_.Write("docs/small.txt", "changed since\n");
  r = Nimbal({"restore", "--quiet", data_ / "docs"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "differ from the backup")) << r.err;
  EXPECT_EQ(data_.Read("docs/small.txt"), "changed since\n");

  // Version 1 of the changed file, restored elsewhere.
  TempDir old;
  r = Nimbal({"restore", "--quiet", "--version", "1", "--to", old.path(), data_ / "docs/big.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  big[1000] = static_cast<char>('a' + (1000 % 26 + 1000 / 26) % 26);
  EXPECT_EQ(old.Read("big.bin"), big);
}

// A folder the selection cannot read (here: its path is longer than the
// system takes) is not backed up: the backup says so in words and in its
// status, also when nothing else changed.
TEST_F(Frontend, AFolderThatCannotBeReadMakesTheBackupPartial) {
  if (!EngineHasCommand(1)) GTEST_SKIP() << "the engine has no backup command yet";
  data_.Write("docs/ok.txt", "ok\n");
  ASSERT_GT(data_.WriteDeep("docs/deep", 4200, "far.txt", "far\n"), 0);
  ProcessResult r = Nimbal({"backup", data_ / "docs"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "[Backed up Files : 1/1]")) << r.out;
  EXPECT_TRUE(Contains(r.out, "path is too long to be read; nothing in it is backed up")) << r.out;
  EXPECT_TRUE(Contains(r.err, "1 file or folder could not be listed and is not backed up")) << r.err;

  r = Nimbal({"backup", data_ / "docs"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Nothing to send")) << r.out;
  EXPECT_TRUE(Contains(r.out, "[Not backed up]")) << r.out;
  EXPECT_TRUE(Contains(r.err, "could not be listed")) << r.err;
}

// Two backups of one account at once (a scheduled one and the user's) share
// the account folder: the second waits for the first, and each reports its
// own files and its own session log.
TEST_F(Frontend, TwoBackupsAtOnceEachReportTheirOwnOutcome) {
  if (!EngineHasCommand(1)) GTEST_SKIP() << "the engine has no backup command yet";
  std::string big(1 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  data_.Write("slow/big.bin", big);
  data_.Write("quick/q.txt", "quick\n");
  ProcessResult slow;
  // At 1 % of the bandwidth the first backup takes seconds.
  std::thread first([&] { slow = Nimbal({"backup", "--bandwidth", "1", data_ / "slow"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ProcessResult quick = Nimbal({"backup", data_ / "quick"});
  first.join();
  for (const ProcessResult* r : {&slow, &quick}) {
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    EXPECT_TRUE(Contains(r->out, "Backup Completed     [Backed up Files : 1/1]")) << r->out;
  }
  auto log_of = [](const std::string& out) {
    const size_t at = out.find("Session log: ");
    return at == std::string::npos ? "" : out.substr(at + 13, out.find('\n', at) - at - 13);
  };
  std::ifstream slow_log(log_of(slow.out));
  std::string slow_text((std::istreambuf_iterator<char>(slow_log)), std::istreambuf_iterator<char>());
  std::ifstream quick_log(log_of(quick.out));
  std::string quick_text((std::istreambuf_iterator<char>(quick_log)),
                         std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(slow_text, "big.bin")) << slow.out;
  EXPECT_FALSE(Contains(slow_text, "q.txt")) << slow.out;
  EXPECT_TRUE(Contains(quick_text, "q.txt")) << quick.out;
}

}  // namespace
}  // namespace nimbal::testing
