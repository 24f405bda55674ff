// Starting the real programs as their caller does, for integration tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace nimbal::testing {

struct ProcessResult {
  int exit_code = -1000;  // -1000: did not exit normally
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The folder the built programs are in (NIMBAL_BIN_DIR, set by CTest).
inline std::string BinDir() {
  const char* dir = std::getenv("NIMBAL_BIN_DIR");
  return dir != nullptr ? dir : ".";
}

inline std::string Program(const std::string& name) { return BinDir() + "/" + name; }

// Everything a child needs to exec, built before the fork: between fork and
// exec the child of a multi-threaded test may only make async-signal-safe
// calls (a lock another thread held at the fork, in malloc or setenv, stays
// held in the child for ever).
class ExecPlan {
 public:
  ExecPlan(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
      : arg_strings_(argv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings_.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings_.push_back(k + "=" + v);
    for (std::string& e : env_strings_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    for (std::string& a : arg_strings_) args_.push_back(a.data());
    args_.push_back(nullptr);
  }
  // In the child: replaces the process, or ends it with 127.
  [[noreturn]] void Exec() {
    execve(args_[0], args_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> arg_strings_;
  std::vector<std::string> env_strings_;
  std::vector<char*> args_;
  std::vector<char*> envp_;
};

// Runs argv[0] with the given arguments. `env` entries are added to (or
// replace) the test's own environment. The process is killed after
// timeout_ms and the result marked timed_out.
inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {},
                                const std::string& cwd = "", int timeout_ms = 120000) {
  ProcessResult result;
  ExecPlan plan(argv, env);
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    plan.Exec();
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// A program running in the background with its standard output in a file,
// killed and waited for when the object goes away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_file,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& cwd = "") {
    ExecPlan plan(argv, env);
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) dup2(out, 1);
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 2);
      }
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      plan.Exec();
    }
  }
  ~BackgroundProcess() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }
  // Waits for the end; the exit code, or -1000 - signal when killed.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1000 - WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace nimbal::testing
