// A private X display for window tests: an Xvfb server on a free display
// number, and xdotool to look at it and to type and point on it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/process.h"

namespace nimbal::testing {

// The file PATH names for `name`, or "" when there is none.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// Polls `ready` every 20 ms for up to timeout_ms; true once it holds.
template <typename F>
bool WaitUntil(F ready, int timeout_ms = 60000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class VirtualDisplay {
 public:
  // Starts Xvfb, which picks the first free display number and reports it.
  VirtualDisplay() {
    std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) return;
    int report[2];
    if (::pipe(report) != 0) return;
    ExecPlan plan({xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   "-noreset"},
                  {});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::dup2(report[1], 3);
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      plan.Exec();
    }
    ::close(report[1]);
    std::string number;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(report[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  [[nodiscard]] bool ok() const { return !name_.empty(); }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Runs xdotool on this display.
  ProcessResult Xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {FindProgram("xdotool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"DISPLAY", name_}}, "", 30000);
  }

  // The id of the first visible window whose name matches the regular
  // expression, waiting for it up to timeout_ms; "" when none appears.
  std::string WaitForWindow(const std::string& name_regex, int timeout_ms = 60000) const {
    std::string id;
    WaitUntil(
        [&] {
          ProcessResult r = Xdotool({"search", "--onlyvisible", "--name", name_regex});
          if (r.exit_code != 0 || r.out.empty()) return false;
          id = r.out.substr(0, r.out.find('\n'));
          return true;
        },
        timeout_ms);
    return id;
  }

  // Gives a window the keyboard focus and types keys into it.
  bool TypeInto(const std::string& window, const std::vector<std::string>& keys) const {
    if (Xdotool({"windowfocus", "--sync", window}).exit_code != 0) return false;
    std::vector<std::string> args = {"key", "--clearmodifiers"};
    args.insert(args.end(), keys.begin(), keys.end());
    return Xdotool(args).exit_code == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace nimbal::testing
