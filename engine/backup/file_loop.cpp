// The per-file loop of the backup job: each listed file is checked against
// the quota, waits for an idle machine on scheduled runs, and is sent whole
// or as a delta. A transfer that fails in a way that may pass goes to the
// resume procedure, which may rebuild the list.
#include <algorithm>
#include <string>

#include "engine/backup/backup_job.h"
#include "engine/backup/resume.h"
#include "engine/backup/schedule_files.h"
#include "engine/backup/summary.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"
#include "engine/transport/socket_stream.h"

namespace nimbal {
namespace {

constexpr int kIdleWaitMs = 20000;
// How many files past the current one are named to the transfers for
// reading ahead.
constexpr size_t kNamedAhead = 32;
constexpr int kRemoteSettleMs = 1000;
constexpr int kMaxResendRounds = 20;

bool IsLocalFailure(int32_t r) {
  return r == kTransferNotOpened || r == kTransferPropertyRead || r == kTransferFileHandling;
}

}  // namespace

bool FitsQuota(JobState& job, size_t i) {
  if (!job.used_counted[i]) {
    job.llUsed += job.send_sizes[i];
    job.used_counted[i] = true;
  }
  Trace("Total space : %lld", static_cast<long long>(job.llQuota));
  Trace("Used space : %lld", static_cast<long long>(job.llUsed));
  if (job.llUsed <= job.llQuota) return true;
  Trace("Quota limit exceeded");
  job.bQuotaExceeded = true;
  job.quota_path = job.send_list[i];
  job.quota_size = job.send_sizes[i];
  return false;
}

namespace {

// A scheduled run waits while the user works at the machine. False when the
// job was cancelled meanwhile.
bool WaitForIdleMachine(BackupRun& run) {
  while (!run.transfers->IsIdleOk(run.account_folder)) {
    JobWait(kIdleWaitMs);
    Trace("System is not idle, so backup is paused");
    if (run.CancelRequested()) {
      Trace("Backup cancelled by the user");
      run.job.nJobResult = result::kCancelled;
      return false;
    }
  }
  return true;
}

bool Cancelled(BackupRun& run) {
  if (!run.CancelRequested()) return false;
  Trace("Backup cancelled by the user");
  run.job.nJobResult = result::kCancelled;
  return true;
}

// The path a file is sent under: for a scheduled run with the service, a
// file on a mapped drive is read through the drive's network share.
std::string ChooseSentPath(BackupRun& run, const std::string& path, bool* through_share) {
  JobState& job = run.job;
  *through_share = false;
  // Without mapped drives an interactive run sends every path as it is,
  // whatever the scheduler does: the per-file look at its files is skipped.
  if (!job.bScheduled && job.unc_entries.empty()) return path;
  if (IsScheduledJobActive(run.account.user_name(), job.bScheduled ? 1 : 0) != 1) return path;
  *through_share = true;
  int found = -1;
  for (size_t k = 0; k < job.unc_entries.size(); ++k) {
    const std::string& local = job.unc_entries[k].local_name;
    if (local.size() >= 2 && path.size() >= 2 && local.compare(0, 2, path, 0, 2) == 0) {
      found = static_cast<int>(k);
      break;
    }
  }
  if (found < 0) return path;
  const UncEntry& entry = job.unc_entries[static_cast<size_t>(found)];
  bool connected = false;
  if (entry.remote_name == job.last_remote_name) {
    job.last_connect_result = 0;
    job.bMappedConnection = true;
    connected = true;
  } else {
    if (job.bMappedConnection || job.last_connect_result == kConnectAlreadyAssigned ||
        job.last_connect_result == kConnectPending) {
      job.last_remote_name = entry.remote_name;
      if (job.last_connect_result != kConnectAlreadyAssigned &&
          job.last_connect_result != kConnectPending) {
        (void)DisconnectRemote(entry.local_name);
      }
      JobWait(kRemoteSettleMs);
    }
    job.last_connect_result = ConnectRemote(entry.local_name, entry.remote_name,
                                            entry.use_credentials, entry.user_name(),
                                            entry.password);
    if (job.last_connect_result == 0) {
      job.bMappedConnection = true;
      connected = true;
    } else if (job.last_connect_result == kConnectAlreadyAssigned ||
               job.last_connect_result == kConnectPending) {
      connected = true;
    } else {
      run.logs().LogText("Connection to the remote path is failed Error No: " +
                         std::to_string(job.last_connect_result));
    }
  }
  if (!connected) return path;
  job.current_unc = found;
  job.last_remote_name = entry.remote_name;
  std::string sent = entry.remote_name + path.substr(2);
  Trace("UNCFileTempSec = %s", sent.c_str());
  return sent;
}

void WriteProgressForScheduler(BackupRun& run, int32_t index) {
  int64_t done = 0;
  int64_t total = 0;
  int32_t percent = 0;
  std::string time_left;
  run.progress()->GetSummary(&done, &total, &percent, &time_left);
  WriteScheduleInfo(run.account_folder, ScheduleInfoLine(index, run.job.nTotalFiles, done, total,
                                                         percent, time_left));
}

}  // namespace

void WriteSchedulerProgress(BackupRun& run, int32_t index) {
  if (!run.job.bScheduled || IsScheduledJobActive(run.account.user_name(), 1) != 1) return;
  WriteProgressForScheduler(run, index);
}

namespace {

bool IsIncremental(const JobState& job, size_t i) {
  return job.status_records.size() >= (i + 1) * kBackedUpStatusRecordSize &&
         job.status_records[i * kBackedUpStatusRecordSize] == 1;
}

// A file taken back unconfirmed and listed again, to be offered to the
// server by a restart rather than sent whole.
bool ByRestart(const JobState& job, size_t i) {
  if (job.resend.empty()) return false;
  const auto it = job.resend.find(job.send_list[i]);
  return it != job.resend.end() && it->second.by_restart;
}

// After the last file, the files sent whole since the server's last answer
// are confirmed by asking the server something. When the connection broke
// before the answer came, they are listed again and offered to the server
// on a new connection, within the resuming's retries (*resent). kEndLoop
// when there was nothing to confirm or it is confirmed.
ResumeOutcome ConfirmOrResend(BackupRun& run, bool* resent) {
  JobState& job = run.job;
  *resent = false;
  if (job.unconfirmed.empty() || !job.at_file_boundary || job.bQuotaExceeded ||
      job.nJobResult == result::kCancelled || IsAccountRefusal(job.nJobResult) ||
      job.nBackupSetNumber < 0) {
    return ResumeOutcome::kEndLoop;
  }
  protocol::CProtocolClient& client = run.account.client();
  int64_t used = 0;
  transport::LastStreamError() = {};
  if (client.SendCommand(protocol::COMMAND_GET_USED_SPACE) == protocol::kOk &&
      client.ReceiveInt64(&used) == protocol::kOk) {
    job.unconfirmed.clear();
    return ResumeOutcome::kEndLoop;
  }
  // Only a broken connection is made again; otherwise the files are left
  // to the end of the job, which counts them as not backed up.
  if (transport::LastStreamError().kind != transport::kStreamErrorConnection) {
    return ResumeOutcome::kEndLoop;
  }
  Trace("No answer after the last files sent; sending them again");
  *resent = true;
  job.nLastTransferResult = protocol::kFailed;
  const int32_t taken = static_cast<int32_t>(job.unconfirmed.size());
  std::vector<JobState::SentFile> files = TakeBackForResend(run, job.nTotalFiles - taken - 1);
  // Those offered again by a restart come first (a delta among them is
  // sent again after them).
  std::stable_partition(files.begin(), files.end(),
                        [](const JobState::SentFile& file) { return !file.incremental; });
  job.send_list.clear();
  job.send_sizes.clear();
  job.used_counted.clear();
  job.status_records.clear();
  for (const JobState::SentFile& file : files) {
    job.send_list.push_back(job.ListedPath(file));
    job.send_sizes.push_back(file.size);
    job.used_counted.push_back(true);  // already in the used space
  }
  const JobState::SentFile& first = files.front();
  run.progress()->SetFilePath(job.ListedPath(first));
  run.progress()->StartFile(first.size);
  return ResumeFailedFile(run, 0, first.path, first.incremental, run.progress()->JobDone());
}

// Names to the transfers the files to be sent whole, a bounded number past
// the current one, so that small ones are read ahead; they are forgotten
// when the list is rebuilt and when the loop ends.
class NamedAhead {
 public:
  explicit NamedAhead(BackupRun& run) : run_(run) {}
  ~NamedAhead() { run_.transfers->ForgetExpectedFiles(); }
  void UpTo(size_t i) {
    const JobState& job = run_.job;
    while (named_ < job.send_list.size() && named_ <= i + kNamedAhead) {
      if (!IsIncremental(job, named_) && !ByRestart(job, named_)) {
        run_.transfers->ExpectFullFile(job.send_list[named_]);
      }
      ++named_;
    }
  }
  void ListRebuilt() {
    run_.transfers->ForgetExpectedFiles();
    named_ = 0;
  }

 private:
  BackupRun& run_;
  size_t named_ = 0;
};

// Where the loop goes on after a file's transfer was resumed (by a restart
// or after it failed): from the start of the rebuilt list, or on to the end,
// where what was sent is confirmed unless the job was stopped. False when
// the command has ended.
bool GoOnAfterResume(ResumeOutcome outcome, const JobState& job, NamedAhead& ahead, size_t* i) {
  switch (outcome) {
    case ResumeOutcome::kContinue:
      ahead.ListRebuilt();
      *i = 0;
      return true;
    case ResumeOutcome::kEndLoop:
      *i = job.send_list.size();
      return true;
    case ResumeOutcome::kCommandEnded:
      return false;
  }
  return false;
}

}  // namespace

LoopEnd RunFileLoop(BackupRun& run) {
  JobState& job = run.job;
  TransferProgress* progress = run.progress();
  CSessionManager& logs = run.logs();
  NamedAhead ahead(run);
  size_t i = 0;
  // Rounds of sending again what the server did not confirm after the last
  // file; bounded like the resuming of one file.
  int resend_rounds = 0;
  while (true) {
    if (i >= job.send_list.size()) {
      if (++resend_rounds > kMaxResendRounds) return LoopEnd::kSummary;
      bool resent = false;
      switch (ConfirmOrResend(run, &resent)) {
        case ResumeOutcome::kContinue:
          ahead.ListRebuilt();
          i = 0;
          continue;
        case ResumeOutcome::kCommandEnded:
          return LoopEnd::kCommandEnded;
        case ResumeOutcome::kEndLoop:
          // A restart that finished the last file leaves it unconfirmed.
          if (resent && !job.unconfirmed.empty()) continue;
          return LoopEnd::kSummary;
      }
    }
    ahead.UpTo(i);
    Trace("Backup file list =  %d", static_cast<int>(i));
    const std::string path = job.send_list[i];
    const int64_t size = job.send_sizes[i];
    // Files handled before the current list was rebuilt.
    const int32_t handled_before = job.nTotalFiles - static_cast<int32_t>(job.send_list.size());

    if (!FitsQuota(job, i)) break;
    if (job.bScheduled && !WaitForIdleMachine(run)) break;
    if (Cancelled(run)) break;
    progress->SetFilePath(path);
    progress->StartFile(size);
    if (Cancelled(run)) break;

    bool through_share = false;
    const std::string sent_path = ChooseSentPath(run, path, &through_share);
    if (sent_path != path) job.listed_as[sent_path] = path;
    const bool incremental = IsIncremental(job, i);
    const int64_t done_before = progress->JobDone();
    // The record of the last failure on the wire is to tell why this
    // transfer failed, if it does: an older one would have the resuming
    // reconnect (or take files back) for a failure that was no broken
    // connection. Within the resuming it stays, so that each new attempt
    // knows the connection is still to be made.
    transport::LastStreamError() = {};
    int32_t r;
    if (ByRestart(job, i)) {
      progress->SetBackupType(true);
      const ResumeOutcome outcome = RestartListedFile(run, i, sent_path, done_before);
      if (job.bScheduled && through_share) {
        WriteProgressForScheduler(run, handled_before + static_cast<int32_t>(i));
      }
      if (!GoOnAfterResume(outcome, job, ahead, &i)) return LoopEnd::kCommandEnded;
      continue;
    }
    if (!job.resend.empty()) job.resend.erase(path);
    if (incremental) {
      Trace("File Available on the Remote-Performing IncrementalBackup%s ", sent_path.c_str());
      progress->SetBackupType(false);
      int64_t backed_up_bytes = 0;
      r = run.transfers->SendIncrementalFile(
          sent_path, job.status_records.substr(i * kBackedUpStatusRecordSize,
                                               kBackedUpStatusRecordSize),
          &backed_up_bytes, run.account_folder, progress);
      Trace("(Backup)Inc Backup Return number %d", r);
      if (r >= 0) {
        logs.LogIncrementalBackedUp(sent_path, "[Incremental Backup]Backed up file ",
                                    FormatSizeText(r), true);
        ++job.nBackedUp;
        // The server answered at the start of the delta: what came before
        // is durable.
        job.unconfirmed.assign(1, {sent_path, true, size, r, false});
        ++run.facts.delta_files;
        run.facts.delta_file_bytes += size;
        run.facts.delta_new_bytes += r;
      } else if (r == kTransferFileHandling) {
        logs.LogFailure(sent_path, "Error : File handling error in S", "[Incremental Backup]");
      } else {
        LogFileFailure(logs, sent_path, r, true);
      }
    } else {
      progress->SetBackupType(true);
      r = run.transfers->SendFullFile(sent_path, run.account_folder, job.bScheduled ? 1 : 0,
                                      progress);
      Trace("(Backup)Backup Return number %d", r);
      if (r == 0) {
        logs.LogFullBackedUp(sent_path, "[Full Backup]Backed up file ", FormatSizeText(size),
                             true);
        ++job.nBackedUp;
        const int64_t sent_bytes = run.transfers->LastFileSentBytes();
        job.unconfirmed.push_back({sent_path, false, size, sent_bytes, false});
        ++run.facts.full_files;
        run.facts.full_bytes += size;
        run.facts.full_sent_bytes += sent_bytes;
      } else {
        LogFileFailure(logs, sent_path, r, false);
      }
    }
    job.nLastTransferResult = r;
    job.at_file_boundary = r >= 0 || r == kTransferNotOpened;

    if (IsLocalFailure(r)) {
      progress->SetStatusText("Unable to open the file...");
      ++job.nFailed;
    } else if (r == result::kCancelled) {
      // The transfer saw the cancel (or a bandwidth of 0): the job stops
      // here rather than reporting the cancelled file's run as whole.
      job.nJobResult = result::kCancelled;
      break;
    } else if (r < 0) {
      const ResumeOutcome outcome = ResumeFailedFile(run, i, sent_path, incremental, done_before);
      if (!GoOnAfterResume(outcome, job, ahead, &i)) return LoopEnd::kCommandEnded;
      continue;
    }
    progress->FinishFile(size);
    if (job.bScheduled && through_share) {
      WriteProgressForScheduler(run, handled_before + static_cast<int32_t>(i));
    }
    ++i;
  }
  // Stopped by the quota or a cancel.
  return LoopEnd::kSummary;
}

}  // namespace nimbal
