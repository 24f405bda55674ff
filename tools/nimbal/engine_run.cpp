/*
 * Runs the engine as a child process and exchanges files with it through a private folder.
 * RunAccountCommand makes the full round: it writes the input, has RunEngine start the child and
 * wait, then reads the result code. While it waits, RunEngine polls, turning signals into flag
 * files and the progress file into one terminal line. The signal counter and the cancel flag
 * belong to the whole process and are reset at each start, so runs must not overlap within it. A
 * session log object has to be built before the run whose lines it returns. The remaining
 * functions convert paths, sizes and listings between the engine's form and the user's.
 */
#include "tools/nimbal/engine_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "engine/entry/run_context.h"
#include "platform/paths.h"
#include "platform/profile.h"

extern char** environ;

namespace nimbal::cli {
namespace {

// Stored by the signal handler and read by the loop in RunEngine, hence the type a handler may
// write. SIGINT, SIGTERM and SIGHUP share the counter, so one of each kind also counts as several.
volatile sig_atomic_t g_interrupts = 0;
// Set by the polling loop, not by the handler, and kept after the run so that a verb can still ask
// how it ended.
bool g_cancel_requested = false;

// Only counts, because printing and building strings are not allowed inside a signal handler; the
// loop does that work.
void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }

// The last complete line of MainProgress.txt, read from its end.
std::string LastProgressLine(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string tail;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // At most the last 4096 bytes are read, so the cost stays the same however long the file
    // grows: a file of 10000 bytes is read from offset 5904.
    off_t from = st.st_size > 4096 ? st.st_size - 4096 : 0;
    tail.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = pread(fd, tail.data(), tail.size(), from);
    // The file can change between fstat and pread. The buffer is cut to what really arrived, and a
    // failed read leaves it empty, which gives "" below.
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  // Text after the last newline may be a line still being written, so it is ignored: "a\nb\nc"
  // gives "b".
  size_t end = tail.rfind('\n');
  if (end == std::string::npos) return "";
  size_t start = tail.rfind('\n', end == 0 ? 0 : end - 1);
  // With no earlier newline the line starts at 0. When the only newline is the very first
  // character, both searches find it, and the start >= end test turns that into an empty line.
  start = (start == std::string::npos || start >= end) ? 0 : start + 1;
  std::string line = tail.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int TerminalWidth() {
  winsize ws{};
  // Some terminals report 0 columns. Falling back to 80 for 20 or less also keeps the caller's
  // "width - 1" positive.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

}  // namespace

// The four numeric fields are taken from the end of the line, since a path
// may itself hold "<" or ">"; the file shown is the second path (the target
// of a restore, the same path in a backup).
std::string FormatProgressLine(const std::string& line, size_t width) {
  std::string rest = line;
  std::string fields[4];  // total, rate, left, done
  // Fields are peeled off from the right, so the array is in reverse order of the line.
  // "<A><B><50><9s><2M><200>" gives total 200, rate 2M, left 9s and done 50, and leaves "<A><B>"
  // in rest.
  for (std::string& field : fields) {
    if (rest.size() < 2 || rest.back() != '>') return "";
    size_t open_at = rest.rfind('<');
    if (open_at == std::string::npos) return "";
    field = rest.substr(open_at + 1, rest.size() - open_at - 2);
    rest.resize(open_at);
  }
  // What remains must still be two bracketed paths; for "<A><B>" the split is at 2 and the file is
  // "B".
  if (rest.size() < 2 || rest.front() != '<' || rest.back() != '>') return "";
  size_t split = rest.rfind("><");
  if (split == std::string::npos) return "";
  std::string file = rest.substr(split + 2, rest.size() - split - 3);
  long long done = std::atoll(fields[3].c_str());
  long long total = std::atoll(fields[0].c_str());
  // The file may hold any figures: the share is worked out without
  // overflowing, and kept between 0 and 100.
  int percent = 0;
  if (total > 0 && done > 0) {
    // The product is taken in 128 bits because done * 100 can exceed a long long. 50 of 200 gives
    // 25, and 199 of 200 gives 99, since the division rounds down: 100 appears only when done
    // reaches total.
    percent = done >= total ? 100 : static_cast<int>(static_cast<__int128>(done) * 100 / total);
  }
  std::string text = std::to_string(percent) + "%  " + HumanSize(done) + " of " +
                     HumanSize(total) + "  " + fields[1] + "  " + fields[2] + " left  " +
                     ToUserPath(file);
  // RunEngine redraws with a carriage return and a clear, which act on one row only; a line that
  // wrapped would leave its first row behind.
  if (text.size() > width) text = text.substr(0, width);
  return text;
}

namespace {

// Without O_TRUNC an existing file keeps its content, and the descriptor is closed at once because
// nothing is written.
void CreateFlagFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace

std::optional<ExchangeFolder> ExchangeFolder::Create(const Context& context, std::string* error) {
  std::string root = context.runtime_dir();
  // The chmod covers a folder that was there before with other permissions. It also fails when the
  // folder belongs to another user (unless run by root), so such a folder is not used.
  if (!MakeFolders(root, 0700) || chmod(root.c_str(), 0700) != 0) {
    *error = "cannot create the private folder " + root + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string pattern = root + "/run-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards. The name is
  // unique, which keeps simultaneous runs apart.
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot create an exchange folder in " + root + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return ExchangeFolder(pattern);
}

ExchangeFolder::~ExchangeFolder() {
  // A moved-from object has an empty path, so handing the folder out of Create does not delete it.
  // Errors go into ec because a destructor must not throw.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool ExchangeFolder::Write(const std::string& name, const std::string& text) const {
  return WritePrivateFile(File(name), text);
}

std::optional<std::string> ExchangeFolder::Read(const std::string& name) const {
  return ReadWholeFile(File(name));
}

// The result of unlink is ignored: callers remove files that may never have been written.
void ExchangeFolder::Remove(const std::string& name) const { unlink(File(name).c_str()); }

std::string DllInputText(const Settings& s, const Secrets& secrets, const InputExtras& extras) {
  const std::string kEnd = "\r\n";
  // "PRIVATE" is a marker meaning that the key itself is kept with the secrets; another value is
  // used as it stands.
  std::string key = s.key == "PRIVATE" ? secrets.private_key : s.key;
  std::string text = s.server + kEnd + s.port + kEnd + ShiftText(s.user) + kEnd +
                     ShiftText(secrets.password) + kEnd + ShiftText(key) + kEnd + s.machine + kEnd;
  if (extras.backup_set_numbers) {
    text += std::to_string(extras.list_mode) + kEnd + "0" + kEnd + "0" + kEnd;
  }
  text += std::to_string(s.proxy_use) + kEnd + std::to_string(s.proxy_type) + kEnd +
          s.proxy_host + kEnd + s.proxy_port + kEnd + s.proxy_user + kEnd +
          secrets.proxy_password + kEnd;
  if (extras.with_extra_line) text += extras.extra_line + kEnd;
  return text;
}

bool RunEngine(const Context& context, int command, const std::string& folder,
               const EngineOptions& options, std::string* error) {
  std::string engine = context.EnginePath();
  // Checked before the fork to give the exact reason; a failure in the child comes back only as
  // exit status 127.
  if (access(engine.c_str(), X_OK) != 0) {
    *error = "the engine " + engine + " cannot be run: " + std::strerror(errno);
    return false;
  }
  if (!MakeFolders(context.data_dir(), 0700)) {
    *error = "cannot create " + context.data_dir() + ": " + std::strerror(errno);
    return false;
  }
  // Everything the child needs is built before the fork.
  std::string arg = std::to_string(command) + "<" + folder + ">";
  // Allocating memory between fork and execve can deadlock if another thread held the allocator's
  // lock at the fork, so these containers are finished first.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // An inherited NIMBAL_PROGRAM_DIR is dropped so that the one added below is the only entry of
    // that name.
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "NIMBAL_PROGRAM_DIR") continue;
    env.push_back(entry);
  }
  env.push_back("NIMBAL_PROGRAM_DIR=" + context.data_dir());
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not be changed from here until execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {engine.data(), arg.data(), nullptr};
  std::string cwd = context.data_dir();

  g_interrupts = 0;
  g_cancel_requested = false;
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = OnInterrupt;
  sigemptyset(&on_interrupt.sa_mask);
  struct sigaction old_int {}, old_term {}, old_hup {};
  // Installed before the fork: a signal that arrives just after it is then counted, instead of
  // ending the front end and leaving the engine alone.
  sigaction(SIGINT, &on_interrupt, &old_int);
  sigaction(SIGTERM, &on_interrupt, &old_term);
  sigaction(SIGHUP, &on_interrupt, &old_hup);

  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own: Ctrl+C on the terminal reaches the front end only,
    // which turns it into the engine's cancel request.
    setpgid(0, 0);
    // The child inherits the counting handler. Until execve a stop signal would only raise the
    // child's own copy of the counter and be lost, so the defaults are put back first.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGHUP, &dfl, nullptr);
    // Standard input and output are cut off from the terminal, while standard error stays shared
    // with the front end.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    // _exit rather than exit, so that output buffers copied from the parent are not flushed a
    // second time. The parent looks for 127 after the wait.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    *error = std::string("cannot start the engine: ") + std::strerror(errno);
    // The caller's handlers return on this path too; the message is built first because these
    // calls may change errno.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    return false;
  }

  bool show = options.progress && isatty(STDERR_FILENO);
  std::string progress_file = folder + "/MainProgress.txt";
  std::string shown;
  bool cancel_sent = false;
  bool stop_sent = false;
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // EINTR is worth another round; another error means there is no child left to wait for, and
    // the loop would not end.
    if (done < 0 && errno != EINTR) break;
    // The first signal only leaves the request; the loop keeps waiting until the engine ends by
    // itself.
    if (g_interrupts > 0 && !cancel_sent) {
      cancel_sent = true;
      g_cancel_requested = true;
      CreateFlagFile(folder + "/cancel.txt");
      if (!options.cancel_also.empty()) CreateFlagFile(options.cancel_also);
      std::fprintf(stderr, "%snimbal: cancelling (Ctrl+C again stops the engine at once)\n",
                   shown.empty() ? "" : "\n");
      // The message left the progress line, so forgetting the shown text makes the next progress
      // be drawn afresh, even if it is the same.
      shown.clear();
    }
    // Two signals within one sleep take both steps in the same pass. The pid cannot have been
    // reused here, as the child has not been reaped yet.
    if (g_interrupts > 1 && !stop_sent) {
      stop_sent = true;
      kill(pid, SIGTERM);
    }
    if (show) {
      std::string text = FormatProgressLine(LastProgressLine(progress_file),
                                            static_cast<size_t>(TerminalWidth() - 1));
      // An empty text, from a missing file or an unfinished line, leaves the last good one
      // standing.
      if (!text.empty() && text != shown) {
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        shown = text;
      }
    }
    // The sleep limits how late the engine's end or a Ctrl+C is noticed: about 250 ms with
    // progress, 50 ms without.
    std::this_thread::sleep_for(std::chrono::milliseconds(show ? 250 : 50));
  }
  if (!shown.empty()) std::fprintf(stderr, "\r\033[K");
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);

  // 127 is reserved for the child's failed chdir or execve; an engine that ended with it would be
  // reported as not started.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    *error = "the engine " + engine + " could not be started";
    return false;
  }
  if (WIFSIGNALED(status)) {
    *error = "the engine ended on signal " + std::to_string(WTERMSIG(status)) +
             (stop_sent ? " (stopped by the user)" : "");
    return false;
  }
  // Other exit statuses also return true: the outcome of the command is in the result files, not
  // in the status.
  return true;
}

bool CancelRequested() { return g_cancel_requested; }

std::optional<AccountJobLock> AccountJobLock::Acquire(const Context& context,
                                                      std::string* error) {
  const std::string folder = context.AccountDir();
  if (!MakeFolders(folder, 0700)) {
    *error = "cannot create " + folder;
    return std::nullopt;
  }
  const std::string path = folder + "/job.lock";
  // The lock file stays on disk after use: if it were deleted, two processes could hold locks on
  // different files of the same name. O_NOFOLLOW refuses a symbolic link in its place.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // The first try does not block, so the user is told why before the second one waits.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::cerr << "nimbal: another backup or restore of " << context.settings.user
              << " is running; waiting for it to end\n";
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        *error = "cannot lock " + path + ": " + std::strerror(errno);
        close(fd);
        return std::nullopt;
      }
    }
  }
  return AccountJobLock(fd);
}

AccountJobLock::~AccountJobLock() {
  // Closing the descriptor releases the flock; -1 marks an object whose lock was moved to another.
  if (fd_ >= 0) close(fd_);
}

std::optional<long long> ReadResultFile(const std::string& path) {
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  const char* p = text->c_str();
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  // strtoll reports a number out of range only through errno and does not clear it on success.
  // "402\r\n" gives 402, while "abc" or an empty file leaves end at p and gives nullopt.
  errno = 0;
  long long v = std::strtoll(p, &end, 10);
  if (end == p || errno != 0) return std::nullopt;
  return v;
}

std::optional<long long> RunAccountCommand(const Context& context, const ExchangeFolder& exchange,
                                           int command, const InputExtras& extras,
                                           const EngineOptions& options) {
  // One folder can serve several commands, as in the login verb, so a cancel.txt left from the one
  // before must go too. Other result files are the caller's to remove.
  for (const char* name : {"DLLOutput.txt", "DLLOutput1.txt", "cancel.txt"}) exchange.Remove(name);
  // UserName.txt names the account whose folder the engine works in; on a
  // fresh program folder only the caller can provide it.
  if (!MakeFolders(context.data_dir(), 0700) ||
      !WritePrivateFile(context.data_dir() + "/UserName.txt", context.settings.user)) {
    Complain("cannot write UserName.txt in " + context.data_dir());
    return std::nullopt;
  }
  if (!exchange.Write("DLLInput.txt", DllInputText(context.settings, context.secrets, extras))) {
    Complain("cannot write the engine's input in " + exchange.path());
    return std::nullopt;
  }
  std::string error;
  if (!RunEngine(context, command, exchange.path(), options, &error)) {
    Complain(error);
    return std::nullopt;
  }
  // The input holds the account's secrets: it goes as soon as it was read.
  exchange.Remove("DLLInput.txt");
  // Error codes of the engine are returned like other numbers, so a value does not mean success;
  // the caller has to compare it.
  std::optional<long long> code = ReadResultFile(exchange.File("DLLOutput.txt"));
  if (!code) Complain("the engine wrote no result (see 'nimbal log' and the logs in " +
                      context.AccountDir() + ")");
  return code;
}

std::optional<std::string> ToEnginePath(const std::string& host_path) {
  return platform::ToWindowsPath(host_path);
}

std::string ToUserPath(const std::string& engine_path) {
  std::optional<std::string> host = platform::ToHostPath(engine_path);
  // A path that has no host form is returned unchanged, so there is still something to print.
  return host ? *host : engine_path;
}

std::string AbsoluteHostPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  // Normalised by text alone: "/a/../b/" becomes "/b", links are not followed and the path need
  // not exist, so files deleted since the backup can still be named.
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::vector<RemoteFile> ParseRemoteListing(const std::string& text) {
  std::vector<RemoteFile> files;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The slashes can serve as separators because engine paths use backslashes.
    // "C:\a.txt/3/120/01-02-2024 10:00:00/" gives version 3 and size 120; the fourth slash may be
    // missing.
    size_t a = line.find('/');
    if (a == std::string::npos) continue;
    size_t b = line.find('/', a + 1);
    if (b == std::string::npos) continue;
    size_t c = line.find('/', b + 1);
    if (c == std::string::npos) continue;
    size_t d = line.find('/', c + 1);
    RemoteFile f;
    f.path = line.substr(0, a);
    f.version = line.substr(a + 1, b - a - 1);
    f.size = std::atoll(line.substr(b + 1, c - b - 1).c_str());
    f.time = line.substr(c + 1, d == std::string::npos ? std::string::npos : d - c - 1);
    if (f.path.empty()) continue;
    files.push_back(std::move(f));
  }
  return files;
}

bool PathIsUnder(const std::string& path, const std::string& wanted) {
  if (path == wanted) return true;
  std::string prefix = wanted;
  // The closing backslash keeps neighbours apart: "C:\a" covers "C:\a\b" but not "C:\ab". A drive
  // root already ends in one. The comparison is case-sensitive.
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  return path.compare(0, prefix.size(), prefix) == 0;
}

std::string HumanSize(long long bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // 1536 becomes "1.5 KiB". The unit stops at TiB, so larger sizes just get a larger number, and
  // below 1024 the exact byte count is printed.
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof(buf), "%lld B", bytes);
  else std::snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
  return buf;
}

namespace {

std::string SessionLogSetting(const std::string& settings_file) {
  return platform::GetProfileText(settings_file, "Registry", "SessionLogPath", "", 4096);
}

}  // namespace

// settings_file_ is declared first and so initialised first; path_before_ must read the member,
// since the parameter has been moved from.
JobSessionLog::JobSessionLog(std::string settings_file)
    : settings_file_(std::move(settings_file)), path_before_(SessionLogSetting(settings_file_)) {
  struct stat st = {};
  if (!path_before_.empty() && stat(ToUserPath(path_before_).c_str(), &st) == 0) {
    size_before_ = st.st_size;
  }
}

std::optional<std::string> JobSessionLog::Read(std::string* host_path) const {
  const std::string path = SessionLogSetting(settings_file_);
  if (path.empty()) return std::nullopt;
  // Set before the log is opened, so the caller learns its path even when it cannot be read.
  if (host_path != nullptr) *host_path = ToUserPath(path);
  std::optional<std::string> text = ReadWholeFile(ToUserPath(path));
  if (!text) return std::nullopt;
  if (path == path_before_) {
    // The log of an earlier job that started in the same second: this
    // job's lines are those after the ones that were there before it.
    const size_t before = static_cast<size_t>(size_before_);
    // If the log held 500 bytes before and 620 now, the last 120 are this job's; no growth means
    // that it wrote nothing. A log under a new path is returned whole.
    if (text->size() <= before) return std::nullopt;
    text->erase(0, before);
  }
  return text;
}

void Complain(const std::string& message) { std::cerr << "nimbal: " << message << "\n"; }

}  // namespace nimbal::cli
