/*
 * Ends a backup job: settles which files count as backed up, writes the summary to the session
 * log, and leaves the figures and the result code in files. Files sent but not yet answered for
 * sit in `job.unconfirmed`; they are confirmed, recalled as failed, or moved to `job.resend` for
 * another try, and the last two also correct the counters in the job and the run's facts. Both
 * ways of ending settle these containers before the summary is logged, because the summary reads
 * the counters. The text and arithmetic helpers work on plain values and touch no run state.
 */
#include "engine/backup/summary.h"

#include <cstdio>

#include "engine/backup/resume.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"
#include "platform/files.h"

namespace nimbal {
namespace {

constexpr char kExcludedNote[] =
    "[Information    ]  Please note that some of the files/folders you have chosen to backup have "
    "been excluded from backup under 'Exclude Directories' in Backup Options";
// The leading line break leaves an empty line between the counts and the note.
constexpr char kQuotaNote[] =
    "\r\n[Information    ]  Your quota will exceed the allocated limit. Please upgrade your "
    "account.";

// A refusal code not listed here gives an empty text, which refused_lines leaves out, so the log
// then shows just the counts.
std::string AccountLine(int32_t code) {
  switch (code) {
    case -509:
      return "[Information    ]  Account is in Maintanance.";
    case -505:
      return "[Information    ]  Another machine is registered with the same username. "
             "Hence,the scheduler could not commence.";
    case -403:
      return "[Information    ]  Incorrect password";
    case -401:
      return "[Information    ]  Incorrect Username";
    default:
      return "";
  }
}

// Closes the bracket that the caller's text opened: 8 of 10 gives "8/10]".
std::string Counts(int32_t done, int32_t total) {
  return std::to_string(done) + "/" + std::to_string(total) + "]";
}

std::string SameFilesLine(const char* indent, int32_t unchanged) {
  return std::string(indent) + "[Files found to be same : " + std::to_string(unchanged) + "]";
}

// The indents put the second line's bracket under the one in the line above, so they depend on the
// width of "Backup Stopped" and "Backup Completed".
constexpr char kStoppedIndent[] = "                   ";
constexpr char kCompletedIndent[] = "                     ";

}  // namespace

// An empty reason means there is nothing to log: LogFileFailure writes no line for a cancelled
// transfer.
std::string FailureReason(int32_t r) {
  if (r == result::kCancelled) return "";
  if (r == kTransferNotOpened || r == kTransferFileHandling) return "Error : File Not Opened";
  if (r == kTransferPropertyRead) return "Error : File property read";
  if (r == -603) return "Error : Reading file status from s";
  if (r == -608) return "Error : Rertrying...";
  return "Error : Retrying...";
}

void LogFileFailure(CSessionLogs& logs, const std::string& path, int32_t transfer_result,
                    bool incremental) {
  const std::string reason = FailureReason(transfer_result);
  if (reason.empty()) return;
  logs.LogFailure(path, reason, incremental ? "[Incremental Backup]" : "[Full Backup]");
}

// Each limit belongs to the smaller unit: 1024 gives "1024 byte", 1536 gives "1.50 KB" and 1048576
// still gives "1024.00 KB".
std::string ProgressSizeText(int64_t bytes) {
  char text[64];
  const double b = static_cast<double>(bytes);
  if (bytes <= 1024) {
    std::snprintf(text, sizeof text, "%d byte", static_cast<int>(bytes));
  } else if (bytes <= 1048576) {
    std::snprintf(text, sizeof text, "%.2f KB", b / 1024.0);
  } else if (bytes <= 1073741824) {
    std::snprintf(text, sizeof text, "%.2f MB", b / 1048576.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", b / 1073741824.0);
  }
  return text;
}

// One ending is chosen by precedence: an account refusal hides the quota text, and either of them
// hides the plain cancelled or completed line, whether or not the user cancelled.
std::vector<std::string> SummaryLines(const SummaryInput& in) {
  std::vector<std::string> lines;
  // The files counted in the stopped and cancelled lines.
  int32_t b = in.backed_up - in.failed;
  if (b < 0) b += 1;
  const bool refused = IsAccountRefusal(in.job_result);
  auto quota_lines = [&] {
    lines.push_back("Backup Stopped     [Backed up Files : " + Counts(b, in.total));
    lines.push_back(SameFilesLine(kStoppedIndent, in.unchanged));
    lines.push_back(kQuotaNote);
    lines.push_back("[Next file size ]  " + ProgressSizeText(in.quota_size));
    lines.push_back("[File Name      ]  " + in.quota_path);
  };
  auto refused_lines = [&](bool with_same) {
    std::string account = AccountLine(in.job_result);
    if (!account.empty()) lines.push_back(account);
    lines.push_back("Backup Stopped     [Backed up Files : " + Counts(in.backed_up, in.total));
    if (with_same) lines.push_back(SameFilesLine(kStoppedIndent, in.unchanged));
  };
  if (in.cancelled) {
    if (refused) {
      refused_lines(false);
    } else if (in.quota_exceeded) {
      quota_lines();
    } else {
      lines.push_back("Backup Cancelled     [Backed up Files : " + Counts(b, in.total));
      if (!in.scheduled) lines.push_back(SameFilesLine(kCompletedIndent, in.unchanged));
    }
  } else if (refused) {
    refused_lines(true);
  } else if (in.quota_exceeded) {
    quota_lines();
  } else {
    // Counted from the total rather than from `backed_up`, so unchanged files are included: 10
    // files with 2 failed and 5 unchanged print "8/10]".
    lines.push_back("Backup Completed     [Backed up Files : " +
                    Counts(in.total - in.failed, in.total));
    lines.push_back(SameFilesLine(kCompletedIndent, in.unchanged));
  }
  return lines;
}

JobFigures ComputeFigures(const JobFacts& f, int64_t elapsed_ms) {
  JobFigures g;
  g.files_whole = f.full_files;
  g.bytes_whole = f.full_bytes;
  g.files_delta = f.delta_files;
  g.bytes_delta_files = f.delta_file_bytes;
  // New data is measured before compression: whole files at their full size plus the new bytes of
  // the deltas.
  g.bytes_new_data = f.full_bytes + f.delta_new_bytes;
  g.bytes_saved_by_deltas = f.delta_file_bytes > f.delta_new_bytes
                                ? f.delta_file_bytes - f.delta_new_bytes
                                : 0;
  // Floored at zero, since compressed and encrypted data can be larger than the file: 100 bytes
  // sent as 116 save 0, not -16.
  g.bytes_saved_by_compression =
      f.full_bytes > f.full_sent_bytes ? f.full_bytes - f.full_sent_bytes : 0;
  g.files_resumed = f.resumed_files;
  g.milliseconds = elapsed_ms < 0 ? 0 : elapsed_ms;
  // Multiplying first keeps the precision: 3000000 bytes in 1500 ms give 2000000 a second. When
  // the time is 0 the byte count itself serves as the rate, which avoids a division by zero.
  g.bytes_per_second =
      g.milliseconds > 0 ? g.bytes_new_data * 1000 / g.milliseconds : g.bytes_new_data;
  return g;
}

std::string FiguresText(const JobFigures& g) {
  char text[640];
  // A text longer than the buffer is cut, not overrun. The temporary strings behind the c_str()
  // pointers live until the call has returned.
  std::snprintf(text, sizeof text,
                "Backup figures: %lld files sent whole (%s), %lld files as deltas (%s of files); "
                "%s of new data; saved %s by deltas and %s by compression; %lld resumed; "
                "%.1f s, %s/s",
                static_cast<long long>(g.files_whole), FormatSizeText(g.bytes_whole).c_str(),
                static_cast<long long>(g.files_delta),
                FormatSizeText(g.bytes_delta_files).c_str(),
                FormatSizeText(g.bytes_new_data).c_str(),
                FormatSizeText(g.bytes_saved_by_deltas).c_str(),
                FormatSizeText(g.bytes_saved_by_compression).c_str(),
                static_cast<long long>(g.files_resumed),
                static_cast<double>(g.milliseconds) / 1000.0,
                FormatSizeText(g.bytes_per_second).c_str());
  return text;
}

// Values are plain integers in bytes and milliseconds, where FiguresText gives formatted sizes and
// seconds.
std::string FiguresFileText(const JobFigures& g) {
  auto line = [](const char* key, int64_t value) {
    return std::string(key) + "=" + std::to_string(value) + "\r\n";
  };
  return line("FilesWhole", g.files_whole) + line("BytesWhole", g.bytes_whole) +
         line("FilesDelta", g.files_delta) + line("BytesDeltaFiles", g.bytes_delta_files) +
         line("BytesNewData", g.bytes_new_data) +
         line("BytesSavedByDeltas", g.bytes_saved_by_deltas) +
         line("BytesSavedByCompression", g.bytes_saved_by_compression) +
         line("FilesResumed", g.files_resumed) + line("Milliseconds", g.milliseconds) +
         line("BytesPerSecond", g.bytes_per_second);
}

namespace {

// Takes a file counted as backed up out of the count and the figures, with
// a line saying it is retried.
void Uncount(BackupRun& run, const JobState::SentFile& file) {
  // `sent_bytes` is new data for a delta but wire bytes for a whole file, so each branch takes it
  // from a different total. nFailed is left to the caller, because the file may still be sent
  // again.
  JobState& job = run.job;
  Trace("The server did not confirm %s", file.path.c_str());
  run.logs().LogFailure(file.path, "Error : Retrying...",
                        file.incremental ? "[Incremental Backup]" : "[Full Backup]");
  --job.nBackedUp;
  JobFacts& facts = run.facts;
  if (file.incremental) {
    --facts.delta_files;
    facts.delta_file_bytes -= file.size;
    facts.delta_new_bytes -= file.sent_bytes;
  } else {
    --facts.full_files;
    facts.full_bytes -= file.size;
    facts.full_sent_bytes -= file.sent_bytes;
    if (file.resumed) --facts.resumed_files;
  }
}

}  // namespace

// For files that get no further try in this job. Emptying the list means a second call finds
// nothing, so no file is counted as failed twice.
void RecallUnconfirmedFiles(BackupRun& run) {
  JobState& job = run.job;
  for (const JobState::SentFile& file : job.unconfirmed) {
    Uncount(run, file);
    ++job.nFailed;
  }
  job.unconfirmed.clear();
}

// Unlike RecallUnconfirmedFiles, this leaves nFailed alone: the files get another try, and
// CountFilesNotSentAgain counts those still in `job.resend` at the end. The files are returned so
// that ResumeFailedFile can list again the ones no longer listed and lower its done bytes by their
// sizes.
std::vector<JobState::SentFile> TakeBackForResend(BackupRun& run, int32_t last_handled) {
  JobState& job = run.job;
  std::vector<JobState::SentFile> files(std::make_move_iterator(job.unconfirmed.begin()),
                                        std::make_move_iterator(job.unconfirmed.end()));
  job.unconfirmed.clear();
  int64_t bytes = 0;
  for (const JobState::SentFile& file : files) {
    Uncount(run, file);
    bytes += file.size;
    // The key is the path as listed, because resuming looks entries up by their text in
    // `send_list`. A file sent whole is marked for a restart, a delta is not; `sent_bytes` is kept
    // for the figures in case the server turns out to hold the file already.
    job.resend[job.ListedPath(file)] = {!file.incremental, file.sent_bytes};
  }
  // They are to be sent again: no longer done on the display.
  run.progress()->UndoBytes(bytes);
  // ResumeFailedFile passes one less than the number of files handled, which is -1 while the list
  // is still as long as the job's total; that is reported as 0.
  if (!files.empty()) WriteSchedulerProgress(run, last_handled < 0 ? 0 : last_handled);
  return files;
}

namespace {

// Asks the server for an answer after the last files sent whole. When none
// comes, those files are not counted as backed up: the server may not hold
// them, and the next backup's lists will offer them again.
void ConfirmLastFiles(BackupRun& run) {
  JobState& job = run.job;
  // Away from a file boundary a command could land in the middle of a half-sent transfer, so the
  // server is not asked.
  if (job.unconfirmed.empty() || !job.at_file_boundary) return;
  protocol::CProtocolClient& client = run.account.client();
  int64_t used = 0;
  // The used space itself is not needed: the reply is taken as proof that the files sent before
  // the question have arrived.
  if (client.SendCommand(protocol::COMMAND_GET_USED_SPACE) == protocol::kOk &&
      client.ReceiveInt64(&used) == protocol::kOk) {
    job.unconfirmed.clear();
    return;
  }
  RecallUnconfirmedFiles(run);
  // The connection is gone: nothing more is written to it.
  job.nLastTransferResult = protocol::kFailed;
}

// Files taken back to be sent again that the job did not get to send
// (it was stopped first) are not backed up.
void CountFilesNotSentAgain(JobState& job) {
  // Has to run before LogSummary, which reads nFailed.
  for (const auto& entry : job.resend) {
    Trace("Not sent again: %s", entry.first.c_str());
    ++job.nFailed;
  }
  job.resend.clear();
}

// The start and end times and the result lines of the job.
void LogSummary(BackupRun& run, bool cancelled) {
  // Call this once the counts are final and while the logs are still open.
  JobState& job = run.job;
  CSessionManager& logs = run.logs();
  logs.LogText("\r\nBACKUP START TIME : " + job.start_time);
  logs.LogText("BACKUP END TIME   : " + FormatNowText());
  if (ReadRegistryValue("Excluded") == "1") {
    logs.LogText("");
    logs.LogText(kExcludedNote);
  }
  SummaryInput in;
  in.cancelled = cancelled;
  in.scheduled = job.bScheduled;
  in.job_result = job.nJobResult;
  in.quota_exceeded = job.bQuotaExceeded;
  in.quota_path = job.quota_path;
  in.quota_size = job.quota_size;
  in.backed_up = job.nBackedUp;
  in.failed = job.nFailed;
  in.total = job.nTotalFiles;
  in.unchanged = job.nUnchanged;
  for (const std::string& line : SummaryLines(in)) logs.LogText(line);
  // A refusal wins over the quota in SummaryLines too, so the file is traced only when the summary
  // names it.
  if (job.bQuotaExceeded && !IsAccountRefusal(job.nJobResult)) {
    Trace("%s", job.quota_path.c_str());
    Trace("File size : %lld", static_cast<long long>(job.quota_size));
  }
}

void WriteFigures(BackupRun& run) {
  // The time runs up to this call, so the closing steps before it also weigh on the rate.
  const JobFigures figures =
      ComputeFigures(run.facts, NowMilliseconds() - run.facts.started_ms);
  Trace("%s", FiguresText(figures).c_str());
  (void)platform::WriteFileAtomically(run.account.ExchangeFile("BackupFigures.txt"),
                                      FiguresFileText(figures));
}

}  // namespace

// RebuildFileStatus comes here when a cancel request is found between its attempts to reconnect.
// The result written is a fixed code, whatever nJobResult holds.
void EndCancelledWhileResuming(BackupRun& run) {
  run.account.Disconnect();
  // Nothing confirms the files sent since the server's last answer now.
  RecallUnconfirmedFiles(run);
  CountFilesNotSentAgain(run.job);
  LogSummary(run, true);
  run.CloseJobWindow();
  WriteFigures(run);
  WriteResultFile(run.OutputFile(), "", result::kBackupCancelledWhileResuming);
  run.logs().CloseLogs();
  Trace("Canceled by User");
}

// The order matters: the confirmation needs the live connection, and the summary needs settled
// counts and an open log.
void FinishJob(BackupRun& run) {
  JobState& job = run.job;
  CSessionManager& logs = run.logs();
  ConfirmLastFiles(run);
  CountFilesNotSentAgain(job);
  job.status_records.clear();
  // A negative `current_unc` selects no entry; testing it first keeps the cast from turning it
  // into a huge index.
  if (job.bMappedConnection && job.current_unc >= 0) {
    (void)DisconnectRemote(job.unc_entries[static_cast<size_t>(job.current_unc)].local_name);
  }
  // The user may have moved the bandwidth slider during the job.
  (void)WriteRegistryValue("Bandwidth", std::to_string(run.transfers->BandwidthPercent()));

  // Read once, so that the summary and the decision about the end of session rest on the same
  // answer even if a request arrives in between.
  const bool cancelled = run.CancelRequested();
  LogSummary(run, cancelled);
  run.CloseJobWindow();

  // A connection known to be broken is not written to again.
  if (!(job.nLastTransferResult == protocol::kFailed && !cancelled)) {
    (void)run.account.client().SendEndOfSession();
  }
  run.account.Disconnect();
  job.send_list.clear();
  job.send_sizes.clear();
  WriteFigures(run);
  logs.CloseLogs();
  Trace("-------- Backup completed --------");
  Trace("%s", "");
  Trace("Return value to client: %d", job.nJobResult);
  // Written last, when the figures have been handled and the logs closed, so a client that waits
  // for the result does not overtake them.
  WriteResultFile(run.OutputFile(), "", job.nJobResult);
}

}  // namespace nimbal
