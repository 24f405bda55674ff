/*
 * Starts programs through two forks, so that the caller never has to reap the program itself.
 * StartProgram finds the executable first, then forks a child, which forks the grandchild that
 * becomes the program. Both send Report records through a pipe, and the caller reads them once the
 * child has ended. StartDetached and OpenWithDesktop are thin layers over it.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace nimbal::platform {
namespace {

// The executable file PATH names for `name`, or "" when there is none.
std::string FindInPath(const std::string& name) {
  // A name with a slash is not checked here; execv finds any fault, so a file without execute
  // permission gives EACCES rather than ENOENT.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a colon at the end of PATH yield one last empty entry, which stands for the
  // current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::string();
}

// What the children tell the caller through the report pipe.
struct Report {
  int kind;  // kExecFailed or kExited
  int value;
};
constexpr int kExecFailed = 1;
constexpr int kExited = 2;

// A Report is far smaller than PIPE_BUF, so each write is atomic and records from the two
// processes cannot mix.
void WriteReport(int fd, int kind, int value) {
  Report r{kind, value};
  while (::write(fd, &r, sizeof(r)) < 0 && errno == EINTR) {
  }
}

// The monotonic clock keeps the watch time right when the system time is changed.
int64_t NowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

StartResult StartProgram(const std::vector<std::string>& argv, const std::string& working_folder,
                         int watch_ms) {
  StartResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = EINVAL;
    return result;
  }
  std::string program = FindInPath(argv[0]);
  if (program.empty()) {
    result.error = ENOENT;
    return result;
  }
  // Everything the children need is built before the fork: a child of a
  // threaded program may only make async-signal-safe calls until it execs.
  std::vector<std::string> args = argv;
  // These point into args, which must stay unchanged until the exec; execv needs the null pointer
  // at the end.
  std::vector<char*> arg_pointers;
  for (std::string& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  const char* folder = working_folder.empty() ? nullptr : working_folder.c_str();

  // The grandchild reports a failed chdir or exec through this pipe (a
  // successful exec closes its end unwritten); the child reports the
  // grandchild's end when it sees it within the watch time.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  pid_t child = ::fork();
  if (child < 0) {
    result.error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::setsid();
    // The child has just become a session leader. The grandchild is not one, so it cannot pick up
    // a controlling terminal by opening one.
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      WriteReport(pipe_fds[1], kExecFailed, errno);
      _exit(1);
    }
    if (grandchild > 0) {
      int64_t deadline = NowMs() + watch_ms;
      // Polls every 10 ms until the deadline. With a watch time of 0 the child leaves at once.
      while (watch_ms > 0) {
        int status = 0;
        pid_t got = ::waitpid(grandchild, &status, WNOHANG);
        if (got == grandchild) {
          // A program killed by signal 9 is reported as 137.
          int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          WriteReport(pipe_fds[1], kExited, code);
          break;
        }
        if (got < 0 && errno != EINTR) break;
        if (NowMs() >= deadline) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
      // _exit skips the exit handlers and stdio buffers copied from the caller, which would
      // otherwise run or be flushed twice.
      _exit(0);
    }
    // Only the grandchild changes folder. As this comes before execv, a relative program path with
    // a slash is resolved from the new folder.
    if (folder != nullptr && ::chdir(folder) != 0) {
      WriteReport(pipe_fds[1], kExecFailed, errno);
      _exit(127);
    }
    ::execv(program.c_str(), arg_pointers.data());
    WriteReport(pipe_fds[1], kExecFailed, errno);
    _exit(127);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  // The child lives as long as it watches, so this wait is where the caller spends the watch time.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Report r;
  // The read returns 0 once no write end is open. That is why the caller closes its own copy
  // first; otherwise this loop would block forever.
  for (;;) {
    ssize_t got = ::read(pipe_fds[0], &r, sizeof(r));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(r))) break;
    // A failed exec under watch can send two records, the errno and then exit code 127. The error
    // comes first and keeps the second from being taken for a program's own exit.
    if (r.kind == kExecFailed) {
      result.error = r.value != 0 ? r.value : EIO;
    } else if (r.kind == kExited && result.error == 0) {
      result.exited = true;
      result.exit_code = r.value;
    }
  }
  ::close(pipe_fds[0]);
  return result;
}

int StartDetached(const std::vector<std::string>& argv, const std::string& working_folder) {
  return StartProgram(argv, working_folder, 0).error;
}

StartResult OpenWithDesktop(const std::string& target, int watch_ms) {
  if (target.empty() || target.front() == '-') {
    StartResult refused;
    refused.error = EINVAL;
    return refused;
  }
  return StartProgram({"xdg-open", target}, std::string(), watch_ms);
}

}  // namespace nimbal::platform
