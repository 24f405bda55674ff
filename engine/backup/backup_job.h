// The backup job: command 1, from the caller's two lists to the summary.
//
// The caller has split the user's selection into ToBackup.txt (new or
// changed files) and notToBackup.txt (unchanged files of the backup set).
// The job logs in, tells the server the unchanged part, asks which of the
// files to send it holds in an earlier version, then sends each file whole
// or as a delta. A transfer broken by a lost connection is resumed, and the
// status of the files still to send is asked again on the new connection.
// The caller learns the outcome from DLLOutput.txt, the user from the
// session log, support from the trace.
//
// BackupRun is everything one job holds, created by the command handler and
// passed to the steps of backup_command.cpp, file_loop.cpp, resume.cpp and
// summary.cpp. One per process, on the command's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/account/account_run.h"
#include "engine/backup/file_transfers.h"
#include "engine/selection/unc.h"
#include "engine/transfer/transfer_progress.h"

namespace nimbal {

// The job's displays: the small one of the preparation and the job's
// progress. Created together, shown one after the other.
struct BackupDisplays {
  std::unique_ptr<PreparationProgress> preparation;
  std::unique_ptr<TransferProgress> job;
};

// The one place the displays of a backup are made.
[[nodiscard]] BackupDisplays CreateBackupDisplays(const std::string& exchange_folder);

// Transfer results the job branches on.
inline constexpr int32_t kTransferNotOpened = -5;
inline constexpr int32_t kTransferAlreadyOnServer = -6;
inline constexpr int32_t kTransferSkipped = -7;
inline constexpr int32_t kTransferPropertyRead = -601;
inline constexpr int32_t kTransferFileHandling = -602;
inline constexpr int32_t kTransferRetryableFirst = -623;
inline constexpr int32_t kTransferRetryableLast = -603;
inline constexpr int32_t kReconnectedForDelta = 402;

// Milliseconds of a steady clock, for the job's duration.
[[nodiscard]] int64_t NowMilliseconds();

// The bandwidth percent of the "Bandwidth" setting: 100 when unset, 0 when
// the user chose none (or the text is not a number), else the number kept
// within 1-100.
[[nodiscard]] int32_t BandwidthSetting(const std::string& text);

// Whether the code is a refusal of the account by the server.
[[nodiscard]] bool IsAccountRefusal(int32_t code);

// What the job counts and remembers, reset at its start.
struct JobState {
  bool bScheduled = false;
  bool bDatabaseJob = false;
  int32_t nBackupSetNumber = -1;
  int32_t nBandwidth = 100;
  int64_t llQuota = 0;
  int64_t llUsed = 0;
  bool bQuotaExceeded = false;
  std::string quota_path;  // the file that did not fit
  int64_t quota_size = 0;
  int32_t nBackedUp = 0;
  int32_t nFailed = 0;
  int32_t nTotalFiles = 0;
  int32_t nUnchanged = 0;
  int32_t nJobResult = 0;
  int32_t nLastTransferResult = -1;
  bool bMappedConnection = false;
  std::string start_time;

  // The files still to send, their sizes, their status records (64 bytes
  // each, same order) and whether each one's size is already in llUsed.
  std::vector<std::string> send_list;
  std::vector<int64_t> send_sizes;
  std::string status_records;
  std::vector<bool> used_counted;

  // Files counted as backed up that the server has not answered anything
  // after: a file sent whole gets no reply of its own, and the server makes
  // a transfer durable at the latest before it answers the next request.
  // What each one added to the job's figures, taken back with it.
  struct SentFile {
    std::string path;  // as sent (a mapped drive's file: its network path)
    bool incremental = false;
    int64_t size = 0;
    // Whole files: the bytes that went on the wire; deltas: their new data.
    int64_t sent_bytes = 0;
    bool resumed = false;
  };
  // A first backup sends every listed file whole, so this can name them
  // all: a deque grows by pieces, never holding a copy twice its size.
  std::deque<SentFile> unconfirmed;
  // Files taken back unconfirmed that stay listed to be sent again, by
  // listed path. One sent whole is offered to the server by a restart, which
  // finds it whole when the broken connection's bytes reached the server,
  // or sends what is missing; a delta is sent again as a delta.
  struct Resend {
    bool by_restart = false;
    int64_t first_sent_bytes = 0;  // what its first sending put on the wire
  };
  std::unordered_map<std::string, Resend> resend;
  // The listed path of each file sent under another one (a mapped drive's
  // file sent under its network path), by sent path.
  std::unordered_map<std::string, std::string> listed_as;
  [[nodiscard]] const std::string& ListedPath(const SentFile& file) const {
    const auto it = listed_as.find(file.path);
    return it == listed_as.end() ? file.path : it->second;
  }
  // The last transfer ended at a file boundary of the wire (sent, or the
  // server told the file could not be read), so a request may follow.
  bool at_file_boundary = true;

  // Mapped network drives of scheduled jobs.
  std::vector<UncEntry> unc_entries;
  int current_unc = -1;
  std::string last_remote_name;
  int last_connect_result = 0;
};

// Figures of the job for the people who read its end: what went whole, what
// went as deltas and what that saved.
struct JobFacts {
  int32_t full_files = 0;
  int64_t full_bytes = 0;
  int64_t full_sent_bytes = 0;  // what went on the wire for them
  int32_t delta_files = 0;
  int64_t delta_file_bytes = 0;  // sizes of the files sent as deltas
  int64_t delta_new_bytes = 0;   // literal data those deltas carried
  int32_t resumed_files = 0;
  int64_t started_ms = 0;
};

class BackupRun {
 public:
  explicit BackupRun(std::string exchange_folder);
  BackupRun(const BackupRun&) = delete;
  BackupRun& operator=(const BackupRun&) = delete;

  // exchange folder + "\DLLOutput.txt".
  [[nodiscard]] std::string OutputFile() const { return account.ExchangeFile("DLLOutput.txt"); }
  [[nodiscard]] CSessionManager& logs() { return account.session(); }
  [[nodiscard]] TransferProgress* progress() { return displays.job.get(); }

  // Ends the preparation display when it is shown.
  void StopPreparation();
  // Ends the job's display when it is shown.
  void CloseJobWindow();
  // "BACKUP START TIME : " and "BACKUP END TIME : " lines of an early end.
  void LogStartEnd();
  // Ends the command: displays stopped, connection closed, the result
  // written, the logs closed.
  void EndWith(int32_t code);
  // The log-in again on the run's client, with the run's session object.
  [[nodiscard]] int32_t Reconnect();
  // Whether the user or the scheduler asked the job to stop.
  [[nodiscard]] bool CancelRequested();
  // The same, with cancel.txt looked up now: the job's display looks it up
  // at most every so often, and a job the user stopped is not connected
  // again.
  [[nodiscard]] bool CancelRequestedBeforeReconnecting();

  AccountRun account;
  EngineTransfers engine_transfers;
  FileTransfers* transfers;  // engine_transfers unless a test replaces it
  BackupDisplays displays;
  bool preparation_shown = false;
  bool job_shown = false;
  std::string account_folder;
  JobState job;
  JobFacts facts;
};

// Counts entry i of the job's list in the used space, once however often
// the loop reaches it (a file left first by a rebuild comes round again),
// and tells whether it still fits the quota; when not, the job remembers it
// as the file that did not fit.
[[nodiscard]] bool FitsQuota(JobState& job, size_t i);

// Rewrites scheduleInfo.txt from the progress display's figures, `index`
// being the last file handled, when the run is one the scheduler watches.
void WriteSchedulerProgress(BackupRun& run, int32_t index);

// The steps after the preparation, in their own files.
enum class LoopEnd { kSummary, kCommandEnded };
// The per-file loop; kCommandEnded when a step already wrote the result.
[[nodiscard]] LoopEnd RunFileLoop(BackupRun& run);
// The summary, the end of the session and the result.
void FinishJob(BackupRun& run);

}  // namespace nimbal
