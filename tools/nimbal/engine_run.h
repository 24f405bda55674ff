// One run of the engine as its caller: a fresh private exchange folder, the
// input files, the engine started on them, its progress shown and its result
// read back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/nimbal/context.h"

namespace nimbal::cli {

// A folder private to this run under the user's runtime folder (mode 0700),
// removed with everything in it when the object goes. Result files are
// removed before each engine run, so a result of an earlier run is never
// read as this one's.
class ExchangeFolder {
 public:
  // Creates the folder; nullopt (with the reason) when it cannot.
  static std::optional<ExchangeFolder> Create(const Context& context, std::string* error);
  ExchangeFolder(ExchangeFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  ExchangeFolder& operator=(ExchangeFolder&&) = delete;
  ExchangeFolder(const ExchangeFolder&) = delete;
  ~ExchangeFolder();

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  [[nodiscard]] bool Write(const std::string& name, const std::string& text) const;
  [[nodiscard]] std::optional<std::string> Read(const std::string& name) const;
  void Remove(const std::string& name) const;

 private:
  explicit ExchangeFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Held by a backup or a restore of the account from start to end. Such jobs
// share the account folder: the lists command 13 writes there, and the
// "SessionLogPath" setting through which a job finds its session log. Two at
// once would take each other's lists or report each other's outcome, so a
// second one waits for the first (saying so). The lock ends with the object
// or with the process; the engines started meanwhile do not inherit it.
class AccountJobLock {
 public:
  // Blocks until the lock is held; nullopt (with the reason) when the lock
  // file cannot be opened.
  static std::optional<AccountJobLock> Acquire(const Context& context, std::string* error);
  AccountJobLock(AccountJobLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AccountJobLock& operator=(AccountJobLock&&) = delete;
  AccountJobLock(const AccountJobLock&) = delete;
  ~AccountJobLock();

 private:
  explicit AccountJobLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What DLLInput.txt carries besides the account.
struct InputExtras {
  bool backup_set_numbers = false;  // command 2: list mode and its two numbers
  int list_mode = 2;
  bool with_extra_line = false;  // commands 4 and 6
  std::string extra_line;
};

// The text of DLLInput.txt for the account (lines ending in CR LF, the
// account lines shifted).
[[nodiscard]] std::string DllInputText(const Settings& settings, const Secrets& secrets,
                                       const InputExtras& extras = {});

struct EngineOptions {
  bool progress = false;          // show the progress line (only on a terminal)
  std::string cancel_also;        // a second cancel file to create on Ctrl+C
};

// Runs the engine with "<command><<folder>>" from the program folder, with
// the program folder named in the environment and no display (the front end
// shows the progress itself). The first Ctrl+C asks the engine to cancel
// (cancel.txt); a second one stops it. Returns false (with the reason) when
// the engine could not be started or did not end normally.
[[nodiscard]] bool RunEngine(const Context& context, int command, const std::string& folder,
                             const EngineOptions& options, std::string* error);

// True once the user pressed Ctrl+C during the last RunEngine.
[[nodiscard]] bool CancelRequested();

// Line 1 of a result file as an integer; nullopt when the file is missing
// or does not start with a number.
[[nodiscard]] std::optional<long long> ReadResultFile(const std::string& path);

// Runs one account command that reports in DLLOutput.txt of the exchange
// folder: writes DLLInput.txt, removes old results, runs the engine and
// reads the code. On failure prints the reason and returns nullopt.
[[nodiscard]] std::optional<long long> RunAccountCommand(const Context& context,
                                                         const ExchangeFolder& exchange,
                                                         int command, const InputExtras& extras,
                                                         const EngineOptions& options = {});

// The lines one engine job wrote to its session log. The "SessionLogPath"
// setting names the log of the latest job; the name holds the job's start to
// the second, and two jobs of one kind that name it at the same moment share
// the log, each appending its own lines. Made before the job, read after it.
class JobSessionLog {
 public:
  explicit JobSessionLog(std::string settings_file);
  // The job's lines; nullopt when the job opened no session log (or the
  // engine deleted it again). host_path gets the path of the log named.
  [[nodiscard]] std::optional<std::string> Read(std::string* host_path = nullptr) const;

 private:
  std::string settings_file_;
  std::string path_before_;
  long long size_before_ = 0;
};

// Host path <-> the Windows form the engine's files carry.
[[nodiscard]] std::optional<std::string> ToEnginePath(const std::string& host_path);
[[nodiscard]] std::string ToUserPath(const std::string& engine_path);
// An absolute, normalised host path without a trailing "/" (but "/").
[[nodiscard]] std::string AbsoluteHostPath(const std::string& path);

// One file as the server lists it: path/version/size/time.
struct RemoteFile {
  std::string path;  // engine form
  std::string version;
  long long size = 0;
  std::string time;  // MM-DD-YYYY HH:MM:SS
};
// Parses "path/version/size/time/" (listing) lines; other lines are skipped.
[[nodiscard]] std::vector<RemoteFile> ParseRemoteListing(const std::string& text);
// Whether path is the wanted path or lies below it (engine form).
[[nodiscard]] bool PathIsUnder(const std::string& path, const std::string& wanted);

// A line of MainProgress.txt as the terminal's progress line, at most width
// characters; "" for a line that is not one.
[[nodiscard]] std::string FormatProgressLine(const std::string& line, size_t width);

// "12.3 MiB" style sizes.
[[nodiscard]] std::string HumanSize(long long bytes);

// Prints "nimbal: " and the message to standard error.
void Complain(const std::string& message);

}  // namespace nimbal::cli
