#include "engine/backup/resume.h"

#include "engine/backup/summary.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/protocol/framing.h"
#include "engine/transport/socket_stream.h"

namespace nimbal {
namespace {

constexpr int kReconnectWaitMs = 3000;
constexpr int kMaxRetryableOutcomes = 20;
constexpr int kStatusRetries = 5;
constexpr int kCodeSendRetries = 20;
constexpr int kValueSendRetries = 5;
constexpr int32_t kAlternativeLoginSuccess = 1000;
constexpr char kRetrying[] = "Retrying...";
constexpr char kNetworkBreakdown[] = "Break down in Network connectivity...";

bool IsRetryable(int32_t code) {
  return code == protocol::kFailed ||
         (code >= kTransferRetryableFirst && code <= kTransferRetryableLast);
}

// Drops the first n entries of the job's list, with their sizes and flags.
void DropFirst(JobState& job, size_t n) {
  if (n > job.send_list.size()) n = job.send_list.size();
  job.send_list.erase(job.send_list.begin(), job.send_list.begin() + n);
  job.send_sizes.erase(job.send_sizes.begin(), job.send_sizes.begin() + n);
  job.used_counted.erase(job.used_counted.begin(), job.used_counted.begin() + n);
}

}  // namespace

int32_t SendFilePathCommand(protocol::CProtocolClient& client, int32_t value) {
  char code[4];
  char number[4];
  coding::EncodeFixed32(code, static_cast<uint32_t>(protocol::COMMAND_BACKUPSET_NUMBER));
  coding::EncodeFixed32(number, static_cast<uint32_t>(value));
  // One failure count for both values.
  int failures = 0;
  while (client.SendBuffer(code, sizeof code) != static_cast<int32_t>(sizeof code)) {
    if (++failures > kCodeSendRetries) {
      Trace("570 Command failure");
      return protocol::kFailed;
    }
  }
  while (client.SendBuffer(number, sizeof number) != static_cast<int32_t>(sizeof number)) {
    if (++failures > kValueSendRetries) return protocol::kFailed;
  }
  return protocol::kOk;
}

int32_t ReconnectAfterStreamError(BackupRun& run, int mode, const std::string& path,
                                  bool* completed) {
  *completed = false;
  JobWait(kReconnectWaitMs);
  const transport::StreamError error = transport::LastStreamError();
  if (error.kind != transport::kStreamErrorConnection) return 0;
  if (transport::ClassifySocketError(error.code) == transport::SocketErrorOutcome::kReported) {
    return 0;
  }
  // A fresh session object for the handshake; the run's logs stay open.
  CSessionManager session;
  const int32_t r = session.connectToServer(run.account.client(), run.account.engine(),
                                            LoginFromInput(run.account.input()), 0);
  if (r == result::kUnexpectedFailure) {
    if (error.code == 0) Trace("Communication failure");
    return protocol::kFailed;
  }
  if (IsAccountRefusal(r)) {
    Trace("Athentification failure:ErrNo= %s", std::to_string(r).c_str());
    return r;
  }
  if (mode == kReconnectAndRestart) {
    run.transfers->SetChannel(&run.account.client());
    const int32_t restarted =
        run.transfers->RestartFile(path, run.account_folder, run.job.bScheduled ? 1 : 0,
                                   run.job.nBackupSetNumber, run.progress());
    *completed = restarted == 0;
    return restarted;
  }
  if (mode == kReconnectOnly) return kReconnectedForDelta;
  return 0;
}

ResumeOutcome ResumeFailedFile(BackupRun& run, size_t index, const std::string& sent_path,
                               bool incremental, int64_t done_before) {
  JobState& job = run.job;
  TransferProgress* progress = run.progress();
  const size_t processed = index + 1;
  const size_t earlier = index;  // entries before the failed one, all handled
  const int64_t size = job.send_sizes[index];
  progress->SetStatusText(kRetrying);
  // The files sent whole before this one got no answer, and the connection
  // that carried them broke: their last bytes may have been lost on the
  // way, so they are not counted as backed up (the next backup offers them
  // again).
  if (transport::LastStreamError().kind == transport::kStreamErrorConnection) {
    RecallUnconfirmedFiles(run);
  }

  int consecutive = 0;
  int total = 0;
  bool completed = false;
  while (true) {
    Trace("Trying Restart");
    run.account.Disconnect();
    int32_t r = ReconnectAfterStreamError(
        run, incremental ? kReconnectOnly : kReconnectAndRestart, sent_path, &completed);
    Trace("Return number first = %d", r);
    job.nJobResult = r;
    if (IsAccountRefusal(r)) break;
    if (!IsRetryable(r)) {
      progress->SetStatusText("");
      break;
    }
    ++consecutive;
    ++total;
    if (consecutive > 2) progress->SetStatusText(kRetrying);
    if (total > kMaxRetryableOutcomes) {
      progress->SetStatusText("");
      Trace("Retry failed: Reached count 20");
      job.nJobResult = kTransferSkipped;
      break;
    }
    if (run.CancelRequested()) {
      run.CloseJobWindow();
      job.nJobResult = result::kCancelled;
      break;
    }
  }
  Trace("Restartability not cancelled by the user");
  if (IsAccountRefusal(job.nJobResult)) {
    Trace("Not able to backup, Stopping the backup process");
    return ResumeOutcome::kEndLoop;
  }
  progress->SetStatusText("");
  if (job.nJobResult == result::kCancelled) {
    Trace("Progress-bar canceled");
    return ResumeOutcome::kEndLoop;
  }

  // A file that stays first is sent again from its start: what its failed
  // attempt reported to the display is taken back.
  auto take_back_reported = [&] {
    const int64_t reported = progress->JobDone() - done_before;
    if (reported > 0) progress->UndoBytes(reported);
  };
  switch (job.nJobResult) {
    case 0:
      if (completed) {
        int64_t sent_bytes = 0;
        if (!incremental) {
          run.logs().LogFullBackedUp(sent_path, "[Full Backup]Backed up file ",
                                     FormatSizeText(size), true);
          sent_bytes = run.transfers->LastFileSentBytes();
          ++run.facts.full_files;
          run.facts.full_bytes += size;
          run.facts.full_sent_bytes += sent_bytes;
          ++run.facts.resumed_files;
        }
        progress->FinishFile(size);
        ++job.nBackedUp;
        // The restart began with the server's answers.
        job.unconfirmed.assign(1, {sent_path, incremental, size, sent_bytes, !incremental});
        job.at_file_boundary = true;
        DropFirst(job, processed);
        Trace("Finished restart.. Again making file list");
      } else {
        // Nothing was resumed (the failure was no broken connection): the
        // server does not hold the file, so it is not counted as backed up.
        // The connection is in an unknown state and is made anew.
        Trace("The file was not completed on the server, skipped the file");
        progress->FinishFile(size);
        ++job.nFailed;
        DropFirst(job, processed);
        run.account.Disconnect();
      }
      break;
    case kTransferNotOpened:
    case kTransferFileHandling:
      if (earlier >= 1) {
        DropFirst(job, earlier);
        Trace("File not opened on s");
      }
      take_back_reported();
      break;
    case kTransferAlreadyOnServer:
      Trace("File already exists in server");
      job.unconfirmed.clear();
      job.at_file_boundary = true;
      progress->FinishFile(size);
      ++job.nBackedUp;
      DropFirst(job, processed);
      job.nJobResult = 0;
      break;
    case kTransferSkipped:
      Trace("Skipped the file");
      progress->FinishFile(size);
      ++job.nFailed;
      DropFirst(job, processed);
      job.nJobResult = 0;
      // The last attempt may have left a transfer half sent.
      run.account.Disconnect();
      break;
    case kReconnectedForDelta:
      if (earlier >= 1) {
        --job.nBackedUp;
        DropFirst(job, earlier);
        Trace("Incremental backup not restarting");
      }
      // The file stays first and its delta is sent again from the loop;
      // its size stays counted in the used space once.
      take_back_reported();
      Trace("Incremental backup start from main");
      if (job.nBackupSetNumber < 0) return ResumeOutcome::kEndLoop;
      (void)SendFilePathCommand(run.account.client(), job.nBackupSetNumber);
      progress->SetFilePath("");
      break;
    default:
      take_back_reported();
      break;
  }
  return RebuildFileStatus(run);
}

ResumeOutcome RebuildFileStatus(BackupRun& run) {
  JobState& job = run.job;
  protocol::CProtocolClient& client = run.account.client();
  if (job.send_list.empty()) {
    (void)client.SendInteger(0);
    Trace("Restartability completes and No files pending");
    return ResumeOutcome::kEndLoop;
  }
  Trace("Making file list to start again");
  std::string plain;
  for (const std::string& path : job.send_list) {
    plain += path;
    plain.push_back('\0');
  }
  protocol::PackedList packed;
  const int32_t count = static_cast<int32_t>(job.send_list.size());
  if (!protocol::PackedList::Pack(count, plain, &packed)) {
    Trace("The list of the remaining files could not be compressed");
    run.EndWith(result::kUnexpectedFailure);
    return ResumeOutcome::kCommandEnded;
  }
  auto exchange = [&] {
    return run.account.engine().ExchangeFilePathRecords(
        packed.compressed.data(), static_cast<int32_t>(packed.compressed.size()),
        packed.plain_length, job.send_list, &job.status_records);
  };
  Trace("Getting the file status in restartability");
  int32_t r = exchange();
  if (r != protocol::kOk) {
    Trace("Backup stopped please try once again.");
    int attempt = 0;
    for (; attempt < kStatusRetries && r != protocol::kOk; ++attempt) {
      run.account.Disconnect();
      const int32_t code = run.Reconnect();
      if (code == result::kSuccess || code == kAlternativeLoginSuccess) {
        run.progress()->SetStatusText("");
        r = SendFilePathCommand(client, job.nBackupSetNumber);
        Trace("Get File Path");
        if (r == protocol::kOk) r = exchange();
      } else {
        run.progress()->SetStatusText(kRetrying);
        Trace("Athentification failure:ErrNo= %s", std::to_string(code).c_str());
      }
      if (r == protocol::kOk) break;
      if (run.CancelRequested()) {
        run.account.Disconnect();
        run.CloseJobWindow();
        WriteResultFile(run.OutputFile(), "", result::kBackupCancelledWhileResuming);
        run.logs().CloseLogs();
        Trace("Canceled by User");
        return ResumeOutcome::kCommandEnded;
      }
    }
    if (r != protocol::kOk) {
      RecallUnconfirmedFiles(run);
      run.logs().LogText("BACKUP END TIME : " + FormatNowText());
      run.logs().LogText(kNetworkBreakdown);
      Trace("%s", kNetworkBreakdown);
      run.EndWith(result::kUnexpectedFailure);
      return ResumeOutcome::kCommandEnded;
    }
  }
  Trace("Got the file status...");
  job.unconfirmed.clear();
  job.at_file_boundary = true;
  if (job.nJobResult == result::kCancelled) return ResumeOutcome::kEndLoop;
  return ResumeOutcome::kContinue;
}

}  // namespace nimbal
