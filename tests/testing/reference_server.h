// The two real programs of a process test, started as their callers start
// them: the reference server in a folder of its own, run as its operator
// runs it, and NimbalEClient on a program folder and an exchange folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry/run_context.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"

namespace nimbal::testing {

// PBKDF2 rounds of the test accounts' password hashes. Every log-in verifies
// the hash, and a process test logs in many times: the operator's default
// would cost most of such a test's time.
inline constexpr int kTestPasswordIterations = 1000;

// nimbal-server in a temporary folder: `init`, accounts added with
// `account add`, `run` on loopback until Stop() or the end of the object.
class ReferenceServerProcess {
 public:
  ReferenceServerProcess() = default;
  ReferenceServerProcess(const ReferenceServerProcess&) = delete;
  ReferenceServerProcess& operator=(const ReferenceServerProcess&) = delete;
  ~ReferenceServerProcess() { Stop(); }

  static bool Built() { return std::filesystem::exists(Program("nimbal-server")); }

  // `nimbal-server ARGS...`; its exit status.
  int Admin(std::vector<std::string> args) const {
    args.insert(args.begin(), Program("nimbal-server"));
    return RunProcess(args).exit_code;
  }

  // A fresh server folder whose accounts get cheap password hashes; further
  // server.conf lines may follow.
  void Init(const std::string& extra_settings = "") {
    ASSERT_EQ(Admin({"init", dir_.path()}), 0);
    dir_.Write("server.conf", "password_iterations = " +
                                  std::to_string(kTestPasswordIterations) + "\n" +
                                  extra_settings);
  }

  void AddAccount(const std::string& user, const std::string& password,
                  const std::string& quota = "5G") {
    dir_.Write("password.txt", password + "\n");
    ASSERT_EQ(Admin({"account", "add", dir_.path(), user, "--quota", quota, "--password-file",
                     dir_ / "password.txt"}),
              0);
    std::filesystem::remove(dir_ / "password.txt");
  }

  // `run` on the address (port 0: a free one), its standard error appended
  // to server.log; returns once it listens.
  void Start(const std::string& listen = "127.0.0.1:0") {
    // Only async-signal-safe calls between fork and exec: the test has threads.
    ExecPlan plan({Program("nimbal-server"), "run", dir_.path(), "--listen", listen}, {});
    std::string log = dir_ / "server.log";
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    const size_t log_start = Log().size();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(log_fd, 2);
      plan.Exec();
    }
    close(log_fd);
    port_ = 0;
    for (int i = 0; i < 1200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::string text = Log().substr(log_start);
      size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 23);
      if (port_ == 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    ASSERT_NE(port_, 0) << Log();
  }

  // SIGTERM, as its operator stops it.
  void Stop() { End(SIGTERM); }
  // SIGKILL: a crash.
  void Kill() { End(SIGKILL); }

  // Hands the running server's process over to the caller (who stops and
  // reaps it), so that Start() can run a second server on the same folder.
  pid_t Release() {
    pid_t pid = pid_;
    pid_ = -1;
    return pid;
  }

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string port_text() const { return std::to_string(port_); }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] std::string RootCertFile() const { return dir_ / "rootcert.pem"; }
  [[nodiscard]] std::string Log() const { return dir_.Read("server.log"); }

 private:
  void End(int sig) {
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// What DLLInput.txt holds besides the server's address.
struct InputLines {
  std::string user_name = "ann";
  std::string password = "secret";
  std::string key_choice = "DEF";
  std::string machine_random = "12345";
  // Mode 1 only (command 2): nExtra1, nExtra2, nExtra3.
  bool backup_set_numbers = false;
  int extra1 = 2;
  int extra2 = 0;
  int extra3 = 0;
  // Mode 2 only (commands 4 and 6): the last line.
  bool with_extra_line = false;
  std::string extra_line;
};

// The text of DLLInput.txt for a server on 127.0.0.1.
inline std::string InputText(const std::string& port, const InputLines& in = {}) {
  std::string text = "127.0.0.1\r\n" + port + "\r\n" + ShiftText(in.user_name) + "\r\n" +
                     ShiftText(in.password) + "\r\n" + ShiftText(in.key_choice) + "\r\n" +
                     in.machine_random + "\r\n";
  if (in.backup_set_numbers) {
    text += std::to_string(in.extra1) + "\r\n" + std::to_string(in.extra2) + "\r\n" +
            std::to_string(in.extra3) + "\r\n";
  }
  text += "0\r\n0\r\n\r\n\r\n\r\n\r\n";
  if (in.with_extra_line) text += in.extra_line + "\r\n";
  return text;
}

// NimbalEClient's environment: its own program folder (UserName.txt, the
// trusted root, the account folders) and runtime folder (locks, channels),
// the fixed waits of reconnections and retries shortened to wait_percent.
// Entries of `extra` are added or replace these.
inline std::map<std::string, std::string> EngineEnv(
    const std::string& program_folder, const std::string& runtime_folder,
    const std::map<std::string, std::string>& extra = {}, const std::string& wait_percent = "2") {
  std::map<std::string, std::string> env = {{"NIMBAL_PROGRAM_DIR", program_folder},
                                            {"XDG_RUNTIME_DIR", runtime_folder},
                                            {"NIMBAL_WAIT_PERCENT", wait_percent}};
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// NimbalEClient started with the command text as its caller starts it.
inline ProcessResult RunNimbalEClient(const std::string& command_text,
                                      const std::map<std::string, std::string>& env,
                                      const std::string& cwd = "", int timeout_ms = 240000) {
  return RunProcess({Program("NimbalEClient"), command_text}, env, cwd, timeout_ms);
}

}  // namespace nimbal::testing
