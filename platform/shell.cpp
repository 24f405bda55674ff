#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace nimbal::platform {
namespace {

// The executable file PATH names for `name`, or "" when there is none.
std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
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

void WriteErrno(int fd, int error) {
  while (::write(fd, &error, sizeof(error)) < 0 && errno == EINTR) {
  }
}

}  // namespace

int StartDetached(const std::vector<std::string>& argv, const std::string& working_folder) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  std::string program = FindInPath(argv[0]);
  if (program.empty()) return ENOENT;
  // Everything the children need is built before the fork: a child of a
  // threaded program may only make async-signal-safe calls until it execs.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  const char* folder = working_folder.empty() ? nullptr : working_folder.c_str();

  // The grandchild reports a failed chdir or exec through this pipe; a
  // successful exec closes it unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      WriteErrno(report[1], errno);
      _exit(1);
    }
    if (grandchild > 0) _exit(0);
    if (folder != nullptr && ::chdir(folder) != 0) {
      WriteErrno(report[1], errno);
      _exit(127);
    }
    ::execv(program.c_str(), arg_pointers.data());
    WriteErrno(report[1], errno);
    _exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(error))) return error != 0 ? error : EIO;
  return 0;
}

int OpenWithDesktop(const std::string& target) {
  if (target.empty() || target.front() == '-') return EINVAL;
  return StartDetached({"xdg-open", target});
}

}  // namespace nimbal::platform
