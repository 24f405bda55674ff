#include "engine/logging/session_logs.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "engine/logging/folders.h"
#include "engine/logging/trace.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace nimbal {
namespace {

// Declared apart from its definition so that the attribute can be attached; with it the compiler
// checks the arguments against the format.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs vsnprintf twice: once without a buffer to learn the length, then into a string of that
// size. The first run uses up its argument list, hence the copy. A formatting error gives an empty
// string.
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the closing zero, which lands on the string's own terminator.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

std::string LogFolder(const std::string& user_name) {
  return GetProgramFolder() + "NimbalE" + user_name + "\\NimbalELog";
}

std::string SessionFolder(const std::string& user_name) {
  return GetProgramFolder() + "NimbalE" + user_name + "\\Session";
}

// The session log of the process, which LogText and LogRestored fall back on
// when their session object holds none.
std::mutex g_current_mutex;
// Shared ownership keeps the file open for an object still writing to it after another has cleared
// or replaced this pointer. Read and change it only under g_current_mutex.
std::shared_ptr<LogFile> g_current_session;

}  // namespace

LogFile::LogFile(const std::string& folder, const std::string& path, bool always_new)
    : path_(path) {
  (void)platform::CreateFolder(folder, 0700);
  // A log that is appended to is shared for writing from its creation on:
  // another engine run of the account (one started in the same second
  // shares the session log too) appends whole lines beside this one.
  file_ = platform::File::Open(path, platform::Access::kWrite,
                               always_new ? platform::Share::kRead : platform::Share::kReadWrite,
                               always_new ? platform::Disposition::kCreateAlways
                                          : platform::Disposition::kCreateNew,
                               nullptr, 0600);
  // Creating comes first and opening second, so an existing log is never emptied, even when
  // another run creates it just before this one.
  if (!file_.is_open() && !always_new) {
    file_ = platform::File::Open(path, platform::Access::kWrite, platform::Share::kReadWrite,
                                 platform::Disposition::kOpenExisting);
  }
  if (!file_.is_open()) throw LogOpenError("cannot open " + path);
}

void LogFile::WriteLine(const std::string& line) {
  if (holds_ > 0) {
    held_ += line;
    return;
  }
  (void)file_.Append(line.data(), line.size());  // write errors are not reported
}

void LogFile::Release() {
  // Holds nest: with two in place the first Release only lowers the count, and the second writes
  // the lines. A Release without a Hold does nothing.
  if (holds_ == 0 || --holds_ > 0 || held_.empty()) return;
  (void)file_.Append(held_.data(), held_.size());
  held_.clear();
}

CSessionLogs::LineBatch::LineBatch(CSessionLogs& logs) {
  // Takes on the process's session log before the holds are set. Otherwise the first LogText in
  // the batch would pick it up unheld and write its lines one by one.
  logs.Session();
  for (LogFile* file : {logs.connection_log_.get(), logs.event_log_.get(),
                        logs.session_log_.get(), logs.restore_files_log_.get()}) {
    if (file == nullptr) continue;
    file->Hold();
    // These pointers do not own the files, so closing a log during the batch would leave the
    // destructor with a dangling one.
    files_.push_back(file);
  }
}

CSessionLogs::LineBatch::~LineBatch() {
  for (LogFile* file : files_) file->Release();
}

void CSessionLogs::OpenConnectionLogs(const std::string& user_name) {
  std::string folder = LogFolder(user_name);
  connection_log_ = std::make_unique<LogFile>(folder, folder + "\\Connection_log.log", false);
  event_log_ = std::make_unique<LogFile>(folder, folder + "\\Backup_Restore_log.log", false);
}

void CSessionLogs::OpenSessionLog(const std::string& kind, const std::string& user_name) {
  std::string folder = SessionFolder(user_name);
  auto name = [&] { return folder + "\\" + kind + FormatNowFileText() + ".txt"; };
  std::string path = name();
  (void)platform::CreateFolder(folder, 0700);
  // The name holds the start to the second. A run that starts in the same
  // second as an earlier one of its kind (a backup right after another)
  // waits for the next second and so gets a log of its own: in the earlier
  // run's log, the user would be shown that run's lines as this one's, and
  // a failed log-in of this run would delete them with its log. Should the
  // name still be taken (another run starting at this very moment), the
  // log is shared, each run appending its own lines.
  for (int tries = 0; tries < 3 && platform::FileExists(path); ++tries) {
    WaitForTheNextSecond();
    path = name();
  }
  (void)platform::WriteProfileText(GetProgramFolder() + "UserName.ini", "Registry",
                                   "SessionLogPath", path);
  auto log = std::make_shared<LogFile>(folder, path, false);
  session_log_ = log;
  std::lock_guard<std::mutex> lock(g_current_mutex);
  g_current_session = log;
}

void CSessionLogs::OpenRestoreFilesLog(const std::string& user_name) {
  std::string account = GetAccountFolder(user_name);
  // Drops the closing backslash, so "...NimbalEann\" becomes "...NimbalEann" and the file name can
  // be added with its own.
  std::string folder = account.substr(0, account.size() - 1);
  restore_files_log_ = std::make_unique<LogFile>(folder, folder + "\\RestoreFiles.txt", true);
}

// Once taken on, the shared log stays with this object until CloseLogs or a new OpenSessionLog, so
// later calls that skip this method write to it too.
LogFile* CSessionLogs::Session() {
  if (!session_log_) {
    std::lock_guard<std::mutex> lock(g_current_mutex);
    session_log_ = g_current_session;
  }
  return session_log_.get();
}

// Does not look for the shared session log; a method that needs it calls Session first.
void CSessionLogs::ToEventAndSession(const std::string& line) {
  if (event_log_) event_log_->WriteLine(line);
  if (session_log_) session_log_->WriteLine(line);
}

void CSessionLogs::LogLoginOutcome(const std::string& user_name, const std::string& outcome) {
  if (connection_log_) {
    connection_log_->WriteLine(Printf("[ %s ]  [ %s ]  User Name : %s\r\n", FormatNowText().c_str(),
                                      outcome.c_str(), user_name.c_str()));
  }
}

void CSessionLogs::LogText(const std::string& text) {
  Session();
  ToEventAndSession(Printf("%s \r\n", text.c_str()));
}

// Without a call to Session, the heading reaches a session log only if this object already holds
// one.
void CSessionLogs::LogHeading(const std::string& text) {
  ToEventAndSession(
      Printf("\r\n--------------------  %s --------------------\r\n\r\n", text.c_str()));
}

// When with_size is false, size_text is ignored and the line ends after the path.
void CSessionLogs::LogFullBackedUp(const std::string& path, const std::string& tag,
                                   const std::string& size_text, bool with_size) {
  std::string now = FormatNowText();
  ToEventAndSession(with_size ? Printf("[ %s ]  %s %s, %s \r\n", now.c_str(), tag.c_str(),
                                       path.c_str(), size_text.c_str())
                              : Printf("[ %s ]  %s %s \r\n", now.c_str(), tag.c_str(), path.c_str()));
}

// Differs from LogFullBackedUp in its wording: the size is given as data transferred.
void CSessionLogs::LogIncrementalBackedUp(const std::string& path, const std::string& tag,
                                          const std::string& size_text, bool with_size) {
  std::string now = FormatNowText();
  ToEventAndSession(with_size ? Printf("[ %s ]  %s %s, Data transferred is %s \r\n", now.c_str(),
                                       tag.c_str(), path.c_str(), size_text.c_str())
                              : Printf("[ %s ]  %s %s\r\n", now.c_str(), tag.c_str(), path.c_str()));
}

void CSessionLogs::LogFailure(const std::string& path, const std::string& reason,
                              const std::string& tag) {
  // The reason is printed before the time and the path comes last, unlike the parameter order.
  ToEventAndSession(Printf("NOT SUCCESS:[ %s ]  [ %s ]  %s  %s  \r\n", reason.c_str(),
                           FormatNowText().c_str(), tag.c_str(), path.c_str()));
}

void CSessionLogs::LogRestored(const std::string& reason, const std::string& path, int version,
                               bool success) {
  Session();
  // Taken once, so the event and session lines of one failure show the same time.
  std::string now = FormatNowText();
  if (success) {
    std::string line = Printf("[ %s ]  VERSION  :  %d    Restored : %s  \r\n", now.c_str(), version,
                              path.c_str());
    ToEventAndSession(line);
    return;
  }
  // On failure the two logs get different lines: only the session log states the reason, so
  // ToEventAndSession cannot be used.
  if (event_log_) {
    event_log_->WriteLine(Printf("NOT SUCCESS [ %s ]  VERSION  :  %d    Restored :   %s   \r\n",
                                 now.c_str(), version, path.c_str()));
  }
  if (session_log_) {
    session_log_->WriteLine(
        Printf("NOT SUCCESS [ %s ]  Reason :  %s   VERSION  :  %d    Restored :   %s   \r\n",
               now.c_str(), reason.c_str(), version, path.c_str()));
  }
}

// Goes to RestoreFiles.txt alone and adds no time.
void CSessionLogs::LogRestoreFileLine(const std::string& text) {
  if (restore_files_log_) restore_files_log_->WriteLine(Printf("%s \r\n", text.c_str()));
}

void CSessionLogs::CloseLogs() {
  connection_log_.reset();
  event_log_.reset();
  if (session_log_) {
    std::lock_guard<std::mutex> lock(g_current_mutex);
    // Clears the shared pointer only if it still names this object's log; a session opened later
    // by another object stays current. The comparison has to come before the reset below.
    if (g_current_session == session_log_) g_current_session.reset();
  }
  session_log_.reset();
  restore_files_log_.reset();
}

std::string CSessionLogs::session_log_path() const {
  return session_log_ ? session_log_->path() : std::string();
}

// Works from the path in UserName.ini, not from an open object, so it removes the session log
// recorded last.
void DeleteFailedSessionLog() {
  std::string ini = GetProgramFolder() + "UserName.ini";
  // Read whole: a path cut to the settings buffer could name another file.
  std::string path = platform::GetProfileText(ini, "Registry", "SessionLogPath", "", 4096);
  // With nothing recorded there is nothing to delete. The key is emptied even if the deletion
  // fails, so a second call does not try that path again.
  if (!path.empty()) (void)platform::DeleteFilePath(path);
  (void)platform::WriteProfileText(ini, "Registry", "SessionLogPath", "");
}

}  // namespace nimbal
