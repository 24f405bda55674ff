// What the job tells the user about single files and about itself at its
// end: the failure line of a file, the result lines of the session log, and
// the figures for people.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/backup/backup_job.h"
#include "engine/logging/session_logs.h"

namespace nimbal {

// The reason text of a failed transfer's line; "" for a cancel (no line).
[[nodiscard]] std::string FailureReason(int32_t transfer_result);

// The failure line of a file, tagged by the kind of transfer; nothing for
// -414.
void LogFileFailure(CSessionLogs& logs, const std::string& path, int32_t transfer_result,
                    bool incremental);

// A size as the progress display shows it: "%d byte", "%.2f KB", "%.2f MB",
// "%.2f GB".
[[nodiscard]] std::string ProgressSizeText(int64_t bytes);

// What the result lines depend on.
struct SummaryInput {
  bool cancelled = false;
  bool scheduled = false;
  int32_t job_result = 0;
  bool quota_exceeded = false;
  std::string quota_path;
  int64_t quota_size = 0;
  int32_t backed_up = 0;
  int32_t failed = 0;
  int32_t total = 0;
  int32_t unchanged = 0;
};

// The session log's result lines of the job, in order.
[[nodiscard]] std::vector<std::string> SummaryLines(const SummaryInput& in);

// Files counted as backed up whose connection broke before the server
// answered anything after them: each gets a failure line and is counted as
// failed, since the server may not hold it.
void RecallUnconfirmedFiles(BackupRun& run);

// Files counted as backed up whose connection broke before the server
// answered anything after them, taken back to be sent again in this run:
// out of the counts, the figures and the progress display's done bytes
// (and scheduleInfo.txt), each with a line saying it is retried. Those sent
// whole are marked to be offered again by a restart. Answers them in the
// order they were sent. `last_handled` is the index of the last file the
// job counts as handled, for scheduleInfo.txt.
[[nodiscard]] std::vector<JobState::SentFile> TakeBackForResend(BackupRun& run,
                                                               int32_t last_handled);

// Ends the command when the user cancels while the status of the files
// left cannot be asked on any connection: the files sent since the
// server's last answer are taken back, the session log gets the summary of
// a cancelled job, and the result is 401.
void EndCancelledWhileResuming(BackupRun& run);

// The job's figures for people: one trace line, and BackupFigures.txt in the
// exchange folder (key=value lines) for the caller to show.
struct JobFigures {
  int64_t files_whole = 0;
  int64_t bytes_whole = 0;
  int64_t files_delta = 0;
  int64_t bytes_delta_files = 0;
  int64_t bytes_new_data = 0;  // file bytes sent whole plus the deltas' literal data
  int64_t bytes_saved_by_deltas = 0;
  int64_t bytes_saved_by_compression = 0;
  int64_t files_resumed = 0;
  int64_t milliseconds = 0;
  int64_t bytes_per_second = 0;
};
[[nodiscard]] JobFigures ComputeFigures(const JobFacts& facts, int64_t elapsed_ms);
[[nodiscard]] std::string FiguresText(const JobFigures& figures);
[[nodiscard]] std::string FiguresFileText(const JobFigures& figures);

}  // namespace nimbal
