// Command 3: the restore driver. Logs in, sends the whole restore list in
// one request, checks the free space, then receives the files one after
// another; a file that breaks off is asked for again on a new connection
// together with the files still missing.
#include "engine/restore/restore_command.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "engine/account/account_run.h"
#include "engine/entry/result_codes.h"
#include "engine/entry/run_context.h"
#include "engine/logging/folders.h"
#include "engine/logging/trace.h"
#include "engine/restore/centralized_log.h"
#include "engine/restore/restore_engine.h"
#include "engine/restore/restore_list.h"
#include "engine/restore/restore_paths.h"
#include "engine/restore/restore_progress.h"
#include "platform/ipc.h"

namespace nimbal {
namespace {

constexpr int kReconnectDelayMs = 10000;
constexpr int kCentralLogDelayMs = 2000;
constexpr int kCentralLogAttempts = 10;
constexpr int kCentralLogMutexSliceMs = 4000;
constexpr char kCentralLogMutex[] = "CENTRALIZED_LOG_MUTEX";
constexpr char kRetryingText[] = "Retrying...";

bool LoggedIn(int32_t code) { return code == result::kSuccess || code == 1000; }

// Codes with which the server refuses the account: connecting again gives
// the same answer, so they end the command instead of being retried.
bool IsRefusal(int32_t code) {
  return code == result::kUserNameWrong || code == result::kPasswordWrong ||
         code == result::kPassphraseWrong ||
         (code >= result::kAccountStateFirst && code <= result::kAccountStateLast);
}

// The files given up for good: asking again cannot help.
bool IsGivenUp(int32_t code) {
  return code == kRestoreNotWritable || code == kRestoreFolderNotFound ||
         code == kRestoreNameTooLong || code == kRestoreDataRefused;
}

class RestoreCommand {
 public:
  explicit RestoreCommand(std::string exchange_folder)
      : run_(exchange_folder),
        exchange_folder_(std::move(exchange_folder)),
        output_(exchange_folder_ + "\\DLLOutput.txt"),
        engine_(&run_.client()) {
    engine_.SetLogs(&run_.session());
  }

  int32_t Run();

 private:
  int32_t Finish(int32_t code);
  // The result file, written once UserName.txt is back in place.
  void WriteResult(int32_t code);
  int32_t LogIn();
  // Sends the request of the remaining entries until it goes out: 0, -414
  // on a cancel, or the refusal code of the account.
  int32_t SendRequest();
  // Reconnects until the server takes the log-in: 0, -414, or a refusal.
  int32_t Reconnect(const char* trace_text);
  int32_t CheckFreeSpace();
  // The file loop; the last result of the run, or the code the command
  // already ended with when *ended is set.
  int32_t ReceiveFiles(bool* ended);
  int32_t EndSingleFileFailure(const std::string& final_path);
  void ReportToCentralLog();
  void WriteSummary();
  void LogGivenUp(int32_t code, const std::string& path, int32_t version);
  // Writes the lines of the received files whose targets were replaced (or
  // could not be) since the last call; with wait, of all of them.
  void RecordCommits(bool wait);

  CSessionManager& logs() { return run_.session(); }

  AccountRun run_;
  std::string exchange_folder_;
  std::string output_;
  CRestoreEngine engine_;
  std::unique_ptr<TransferProgress> progress_;
  RestoreList list_;
  CentralizedLog central_log_;
  std::string start_time_;
  std::time_t start_clock_ = 0;
  int32_t restored_ = 0;   // nRestored
  int32_t given_up_ = 0;   // nGivenUp
  int32_t list_size_ = 0;  // N
  int32_t last_result_ = 0;

  // Files received whole whose replacing of their targets is still under
  // way, in the order received.
  struct Received {
    uint64_t ticket;
    std::string final_path;
    std::string path;  // versioned
    int32_t version;
    int64_t size;
  };
  std::deque<Received> received_;
  std::string failed_commit_path_;  // the last file that could not be put in place
};

void RestoreCommand::WriteResult(int32_t code) {
  WriteResultFile(output_, "", code);
}

int32_t RestoreCommand::Finish(int32_t code) {
  run_.Disconnect();
  logs().CloseLogs();
  WriteResult(code);
  return code;
}

int32_t RestoreCommand::LogIn() {
  run_.client().SetClientTimeout(kLoginTimeoutSeconds);
  int32_t code = run_.LogIn("", 0);
  if (code == result::kSuccess) return code;
  Trace("[NOT SUCCESS]\tAuthentication status: %d", code);
  WriteResult(code);
  logs().CloseLogs();
  if (code == result::kUnexpectedFailure) DeleteFailedSessionLog();
  run_.Disconnect();
  return code;
}

int32_t RestoreCommand::Reconnect(const char* trace_text) {
  while (true) {
    run_.Disconnect();
    JobWait(kReconnectDelayMs);
    Trace("%s", trace_text);
    int32_t code = run_.Connect(0);
    if (LoggedIn(code)) return 0;
    if (IsRefusal(code)) {
      Trace("Athentification failure:ErrNo= %d", code);
      return code;
    }
    if (progress_->IsCancelRequested()) return result::kCancelled;
  }
}

int32_t RestoreCommand::SendRequest() {
  protocol::PackedList request;
  if (!BuildRestoreRequest(list_, &request)) {
    Trace("Restore list too large to send");
    return result::kUnexpectedFailure;
  }
  run_.client().SetClientTimeout(kLoginTimeoutSeconds);
  int32_t r = engine_.GetFileStatus(request);
  Trace("[RETURN CODE]\tGetFileStatus()  %d", r);
  while (r == -1) {
    progress_->SetStatusText(kRetryingText);
    run_.Disconnect();
    JobWait(kReconnectDelayMs);
    int32_t code = run_.Connect(0);
    if (LoggedIn(code)) {
      r = engine_.GetFileStatus(request);
    } else if (IsRefusal(code)) {
      Trace("Athentification failure:ErrNo= %d", code);
      return code;
    }
    if (progress_->IsCancelRequested()) return result::kCancelled;
    Trace("[RE-TRYING]\tGetFileStatus()  %d", r);
  }
  progress_->SetStatusText("");
  return 0;
}

int32_t RestoreCommand::CheckFreeSpace() {
  int64_t free_bytes = 0;
  if (GetRestoreFreeSpace(&free_bytes, exchange_folder_) != 0) return 0;
  if (nimbal::CheckFreeSpace(free_bytes, list_.TotalSize()) == 0) return 0;
  progress_->CloseWindow();
  logs().LogText("Do not have sufficient disk space");
  Trace("[NOT SUCCESS]\tNo sufficient free space in disk");
  return result::kLocalDiskFull;
}

void RestoreCommand::LogGivenUp(int32_t code, const std::string& path, int32_t version) {
  if (code == kRestoreNotWritable) {
    logs().LogRestored("[File Not Opened].", path, version, false);
  } else if (code == kRestoreNameTooLong) {
    logs().LogRestored(
        "Due to long file name that is exceeding windows operating system limits at the "
        "desired restore location.",
        path, version, false);
  }
}

int32_t RestoreCommand::EndSingleFileFailure(const std::string& final_path) {
  std::string end_time = FormatNowText();
  logs().LogText("RESTORE START TIME : " + start_time_);
  logs().LogText("RESTORE END TIME   : " + end_time);
  logs().LogText("Total Time      : " +
                 FormatDurationText(static_cast<int64_t>(std::time(nullptr) - start_clock_)));
  logs().LogText("Restore Cancelled     [Restored Files : " + std::to_string(restored_) + " of " +
                 std::to_string(list_size_) + "]");
  int32_t written = final_path.size() > kMaxOpenablePathLength ? result::kRestorePathTooLong
                                                                : result::kRestoreFileNotWritable;
  logs().CloseLogs();
  WriteResult(written);
  return written;
}

void RestoreCommand::RecordCommits(bool wait) {
  const std::vector<std::pair<uint64_t, bool>> commits = engine_.TakeCommits(wait);
  if (commits.empty()) return;
  // The files put in place together are logged together: one append per log.
  CSessionLogs::LineBatch batch(logs());
  for (const auto& [ticket, replaced] : commits) {
    while (!received_.empty() && received_.front().ticket < ticket) received_.pop_front();
    if (received_.empty() || received_.front().ticket != ticket) continue;
    const Received r = received_.front();
    received_.pop_front();
    if (replaced) {
      logs().LogRestoreFileLine(r.final_path);
      logs().LogRestored("", r.path, r.version, true);
      central_log_.AddCentralizedLogEntry(2, 0, 0, 0, r.path, static_cast<double>(r.size),
                                          r.version, "[Restore]Success");
    } else {
      // Received whole but not put in place: the target is as it was.
      --restored_;
      failed_commit_path_ = r.final_path;
      logs().LogRestored("(RESTORE)Error in File open for restore ", r.final_path, r.version,
                         false);
      Trace("[NOT SUCCESS](RESTORE)Error in File open for restore %s", r.final_path.c_str());
    }
  }
}

int32_t RestoreCommand::ReceiveFiles(bool* ended) {
  size_t index = 0;
  // The trace lines between two files (the end of one, the start of the
  // next) go out together; the engine lets them go before it waits for the
  // server. A failed file lets them go at once: what follows may wait.
  std::optional<TraceHold> hold;
  while (index < list_.size()) {
    if (!hold) hold.emplace();
    if (engine_.CancelRequested(progress_.get())) {
      progress_->CloseWindow();
      return result::kCancelled;
    }
    ++restored_;
    int64_t restored_bytes = 0;
    std::string path = list_.paths[index];
    const int32_t version = TextToInt(list_.versions[index]);
    const int64_t size = TextToInt64(list_.sizes[index]);
    progress_->StartFile(size);
    progress_->SetFilePath(path);
    Trace("strFileName : %s ", path.c_str());
    std::string final_path;
    int32_t r = engine_.DoFullRestore(&final_path, &path, run_.user_name(),
                                      run_.input().szEncKey, version, &restored_bytes,
                                      list_.times[index], exchange_folder_, progress_.get());
    Trace("[RETURN CODE]\tDoFullRestore()  %d", r);
    last_result_ = r;

    if (r == kRestoreOk) {
      received_.push_back({engine_.last_ticket(), final_path, path, version, size});
      RecordCommits(false);
      progress_->FinishFile(size);
      ++index;
      continue;
    }
    hold.reset();
    RecordCommits(true);
    if (r == kRestoreCancelled) {
      Trace("Progress-bar canceled");
      --restored_;
      progress_->CloseWindow();
      return result::kCancelled;
    }
    if (r == kRestoreDriveNotReady) {
      logs().LogRestored("(Restore)Floppy/CD Drive not functioning", path, version, false);
      progress_->CloseWindow();
      *ended = true;
      return Finish(result::kRestoreDriveNotWorking);
    }

    // The file is not restored this time: a restart must not count it twice.
    --restored_;
    if (IsGivenUp(r)) {
      if (index + 1 == list_.size()) {
        // The server is still sending this file; nothing more is wanted.
        run_.Disconnect();
        progress_->CloseWindow();
        LogGivenUp(r, path, version);
        if (list_.size() == 1) {
          *ended = true;
          return EndSingleFileFailure(final_path);
        }
        return last_result_;
      }
      ++index;
      progress_->FinishFile(size);
      ++given_up_;
    }

    // Restartability: a new connection, and the request again for the
    // files still missing (the broken one first, a given-up one left out).
    progress_->SetStatusText(kRetryingText);
    int32_t code = Reconnect("[RE-TRYING]\tRestartability");
    if (code == result::kCancelled) {
      progress_->CloseWindow();
      Trace("[CANCELLED]\trestartability canceled by user");
      Trace("Progress-bar canceled");
      return result::kCancelled;
    }
    if (code != 0) return code;
    if (IsGivenUp(r)) LogGivenUp(r, path, version);
    Trace("restartability restarted %d", static_cast<int>(list_.size()));
    if (list_.size() > 1 && index > 0) list_.RemoveFirst(index);
    progress_->UndoBytes(restored_bytes);
    code = SendRequest();
    if (code == result::kCancelled) {
      Trace("Progress-bar canceled");
      return result::kCancelled;
    }
    if (code != 0) return code;
    Trace("restartability = completes %d", -1);
    index = 0;
  }
  return last_result_;
}

void RestoreCommand::ReportToCentralLog() {
  for (int attempt = 1;; ++attempt) {
    platform::NamedMutex mutex(kCentralLogMutex);
    while (!mutex.Lock(kCentralLogMutexSliceMs)) {
    }
    int32_t r = central_log_.SendCentralizedLogInfo(run_.client());
    Trace(" After while(1) worker.CreateMutex");
    mutex.Unlock();
    if (r == 1) return;
    Trace("Retrying..for SendCentralizedLogInfo");
    if (attempt >= kCentralLogAttempts) {
      run_.Disconnect();
      Trace("-------- Error Return..from SendCentralizedLogInfo --------");
      Trace("%s", "");
      return;
    }
    JobWait(kCentralLogDelayMs);
    (void)run_.Connect(0);
  }
}

void RestoreCommand::WriteSummary() {
  progress_->CloseWindow();
  Trace(" Before if(TotalFilePath != NULL)");
  logs().LogText("RESTORE START TIME : " + start_time_);
  logs().LogText("RESTORE END TIME   : " + FormatNowText());
  logs().LogText("Total Time      : " +
                 FormatDurationText(static_cast<int64_t>(std::time(nullptr) - start_clock_)));
  std::string line;
  if (CancelFileExists(exchange_folder_)) {
    line = "Restore Cancelled     [Restored Files : " + std::to_string(restored_) + " of " +
           std::to_string(list_size_) + "]";
  } else if (restored_ == list_size_) {
    int32_t done = restored_ - given_up_;
    int32_t of = restored_;
    if (done < 0) {
      ++done;
      ++of;
    }
    line = "Restore Completed     [Restored Files : " + std::to_string(done) + " of " +
           std::to_string(of) + "]";
  } else {
    line = "Restore Completed     [Restored Files : " + std::to_string(restored_) + " of " +
           std::to_string(list_size_) + "]";
  }
  logs().LogText(line);
}

int32_t RestoreCommand::Run() {
  run_.ReadInput(kDllInputPlain);
  OpenTraceFileOf(run_.user_name());
  WriteUserNameFile(run_.user_name());
  logs().OpenConnectionLogs(run_.user_name());
  (void)GetAccountFolder(run_.user_name());
  Trace("Entered API_ENTRY_RESTORE");

  int32_t code = LogIn();
  if (code != result::kSuccess) return code;

  progress_ = MakeRestoreProgress(exchange_folder_);
  progress_->SetExchangeFolder(exchange_folder_);
  progress_->SetStatusText("Preparing for Restore.....");
  progress_->SetMode(TransferProgress::kRestore);
  start_time_ = FormatNowText();
  start_clock_ = std::time(nullptr);

  ParseRestoreFileNimbalE(exchange_folder_, &list_);
  // Without the destination settings no file has a place to go; every file
  // would fail the same way after a reconnection each.
  std::optional<RestoreDestination> destination = ReadRestoreDestination(exchange_folder_);
  if (list_.size() > 0 && (!destination || destination->mode < kRestoreMirror ||
                           destination->mode > kRestoreRelative)) {
    Trace("File opening error");
    Trace("[NOT SUCCESS]\tNo usable restore destination settings");
    progress_->CloseWindow();
    return Finish(result::kRestoreFileNotWritable);
  }
  if (destination) engine_.SetDestination(*destination);

  code = SendRequest();
  if (code == result::kCancelled) {
    progress_->CloseWindow();
    Trace("[CANCELLED]\t\tProgress-bar canceled");
    return Finish(code);
  }
  if (code != 0) return Finish(code);

  logs().LogText("\r\n");
  logs().OpenSessionLog("Restore ", run_.user_name());
  logs().LogText("Backup Set name : " + run_.user_name());
  logs().LogText("Version No      : 1.0.0.9");

  code = CheckFreeSpace();
  if (code != 0) return Finish(code);

  progress_->SetStatusText("");
  progress_->SetMode(TransferProgress::kRestore);
  progress_->StartJob(list_.TotalSize());
  central_log_.StartHeader();
  logs().OpenRestoreFilesLog(run_.user_name());
  Trace("Restore started");
  list_size_ = static_cast<int32_t>(list_.size());

  bool ended = false;
  last_result_ = ReceiveFiles(&ended);
  RecordCommits(true);
  engine_.SyncFolders();
  if (ended) return last_result_;
  // The only file of the list arrived whole but could not be put in place.
  if (list_size_ == 1 && restored_ == 0 && !failed_commit_path_.empty() &&
      last_result_ == kRestoreOk) {
    run_.Disconnect();
    progress_->CloseWindow();
    logs().LogRestored("[File Not Opened].", failed_commit_path_, TextToInt(list_.versions[0]),
                       false);
    return EndSingleFileFailure(failed_commit_path_);
  }

  const bool refused = IsRefusal(last_result_);
  if (!refused) ReportToCentralLog();
  WriteSummary();

  progress_->CloseWindow();
  if (!refused) (void)run_.client().SendEndOfSession();
  Trace("* ---- RESTORE COMPLETED ----- *");
  int32_t written = last_result_ == result::kCancelled ? result::kCancelled
                    : refused                          ? last_result_
                                                       : result::kSuccess;
  return Finish(written);
}

}  // namespace

int32_t API_ENTRY_RESTORE(std::string exchange_folder) {
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    RestoreCommand command(exchange_folder);
    return command.Run();
  } catch (const RunContextError&) {
    // The caller's files are missing: a file-not-found failure.
    Trace("Error occured in API_ENRY_REMOTE : %d", 2);
    WriteResultFile(output, "", result::kRestoreFileNotWritable);
    return result::kRestoreFileNotWritable;
  } catch (...) {
    Trace("Error occured in API_ENRY_REMOTE : %d", 0);
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
