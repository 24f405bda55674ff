// The logs the user sees: the connection log, the event log, one session log
// per backup or restore run, and the list of restored files.
//
// Every line carries the local time it was written and has one fixed form
// per kind of event; the user interface shows these files as they are.
// Each line is written with one system call at the current end of its file,
// so two engine processes of one account never overwrite each other's lines.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"

namespace nimbal {

// Raised when a log file can be neither created nor opened; the command
// treats it as an unexpected failure.
class LogOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open log file.
class LogFile {
 public:
  // Opens path for appending, sharing reads and writes with other runs:
  // creates it or, when it exists, opens it. `always_new` empties an
  // existing file instead and shares reads only. Throws LogOpenError.
  LogFile(const std::string& folder, const std::string& path, bool always_new);
  void WriteLine(const std::string& line);
  const std::string& path() const { return path_; }
  // While held, lines are kept and go out in one append at Release().
  void Hold() { ++holds_; }
  void Release();

 private:
  platform::File file_;
  std::string path_;
  int holds_ = 0;
  std::string held_;
};

// The three writers a command holds, and the operations on them. Each
// operation writes to every log of its kind whose writer exists.
class CSessionLogs {
 public:
  CSessionLogs() = default;
  CSessionLogs(const CSessionLogs&) = delete;
  CSessionLogs& operator=(const CSessionLogs&) = delete;

  // Opens the connection and event logs in the user's log folder.
  void OpenConnectionLogs(const std::string& user_name);
  // Starts a new session log ("<kind><MM-DD-YYYY HH-MM-SS>.txt") in the
  // user's session folder and records its path as "SessionLogPath".
  void OpenSessionLog(const std::string& kind, const std::string& user_name);
  // Creates RestoreFiles.txt anew in the user's account folder.
  void OpenRestoreFilesLog(const std::string& user_name);

  void LogLoginOutcome(const std::string& user_name, const std::string& outcome);
  void LogText(const std::string& text);
  void LogHeading(const std::string& text);
  void LogFullBackedUp(const std::string& path, const std::string& tag,
                       const std::string& size_text, bool with_size);
  void LogIncrementalBackedUp(const std::string& path, const std::string& tag,
                              const std::string& size_text, bool with_size);
  void LogFailure(const std::string& path, const std::string& reason, const std::string& tag);
  void LogRestored(const std::string& reason, const std::string& path, int version,
                   bool success);
  void LogRestoreFileLine(const std::string& text);

  // Closes every log and forgets the writers.
  void CloseLogs();

  // While a LineBatch lives, the lines of this object's logs are kept; when
  // it ends each log gets its lines in one append, each line whole and in
  // the order written. For the lines of many files written at one moment
  // (the restored files put in place together). No log may be opened or
  // closed meanwhile.
  class LineBatch {
   public:
    explicit LineBatch(CSessionLogs& logs);
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

   private:
    std::vector<LogFile*> files_;
  };

  // The path of the session log this object writes, "" when none.
  [[nodiscard]] std::string session_log_path() const;

 private:
  LogFile* Session();
  void ToEventAndSession(const std::string& line);

  std::unique_ptr<LogFile> connection_log_;
  std::unique_ptr<LogFile> event_log_;
  std::shared_ptr<LogFile> session_log_;
  std::unique_ptr<LogFile> restore_files_log_;
};

// Deletes the session log named by "SessionLogPath" and sets the key to "".
// Used when a run's log-in failed as an unexpected failure.
void DeleteFailedSessionLog();

}  // namespace nimbal
