#include "engine/backup/resume.h"

#include <algorithm>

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

// Orders the first n entries of the job's list: files taken back to be
// offered again by a restart first, then other files taken back to be sent
// again, each group in its order, then the rest, which are dropped when
// `drop` is set. The entry `failed` counts as the rest (the resuming has
// dealt with it). The restarts must come first: a status request naming a
// file the server holds makes it send that file's checksums at once, for a
// delta, where a restart expects the server's answer to the restart.
void Rearrange(JobState& job, size_t n, size_t failed, bool drop) {
  if (n > job.send_list.size()) n = job.send_list.size();
  std::vector<size_t> order;
  order.reserve(n);
  std::vector<size_t> others;
  std::vector<size_t> rest;
  for (size_t k = 0; k < n; ++k) {
    const auto it = k == failed ? job.resend.end() : job.resend.find(job.send_list[k]);
    if (it == job.resend.end()) {
      rest.push_back(k);
    } else if (it->second.by_restart) {
      order.push_back(k);
    } else {
      others.push_back(k);
    }
  }
  if (rest.size() == n && !drop) return;
  order.insert(order.end(), others.begin(), others.end());
  if (drop) {
    for (size_t k : rest) {
      if (!job.resend.empty()) job.resend.erase(job.send_list[k]);
    }
  } else {
    order.insert(order.end(), rest.begin(), rest.end());
  }
  std::vector<std::string> list;
  std::vector<int64_t> sizes;
  std::vector<bool> counted;
  const size_t size = job.send_list.size() - n + order.size();
  list.reserve(size);
  sizes.reserve(size);
  counted.reserve(size);
  auto take = [&](size_t k) {
    list.push_back(std::move(job.send_list[k]));
    sizes.push_back(job.send_sizes[k]);
    counted.push_back(job.used_counted[k]);
  };
  for (size_t k : order) take(k);
  for (size_t k = n; k < job.send_list.size(); ++k) take(k);
  job.send_list = std::move(list);
  job.send_sizes = std::move(sizes);
  job.used_counted = std::move(counted);
}

// Drops the first n entries of the job's list, with their sizes and flags,
// but for files taken back to be sent again (other than the entry
// `failed`): those stay first.
void DropFirst(JobState& job, size_t n, size_t failed = SIZE_MAX) {
  Rearrange(job, n, failed, true);
}

bool FirstIsByRestart(const JobState& job) {
  if (job.resend.empty() || job.send_list.empty()) return false;
  const auto it = job.resend.find(job.send_list.front());
  return it != job.resend.end() && it->second.by_restart;
}

// The success line and the counts of a file sent whole that the server
// completed by a restart or already held whole.
void CountRestartedFile(BackupRun& run, const std::string& sent_path, int64_t size,
                        int64_t sent_bytes, bool resumed) {
  run.logs().LogFullBackedUp(sent_path, "[Full Backup]Backed up file ", FormatSizeText(size),
                             true);
  ++run.job.nBackedUp;
  ++run.facts.full_files;
  run.facts.full_bytes += size;
  run.facts.full_sent_bytes += sent_bytes;
  if (resumed) ++run.facts.resumed_files;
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
  progress->SetStatusText(kRetrying);
  // The files sent before this one since the server's last answer, on the
  // connection that broke, may have lost their last bytes on the way: they
  // are not counted as backed up, and stay listed to be sent again once
  // the connection is back.
  if (transport::LastStreamError().kind == transport::kStreamErrorConnection &&
      !job.unconfirmed.empty()) {
    const int32_t handled = job.nTotalFiles - static_cast<int32_t>(job.send_list.size());
    const std::vector<JobState::SentFile> files = TakeBackForResend(run, handled - 1);
    // A file finished by a restart since is no longer listed: it is listed
    // again, before the failed file.
    std::vector<const JobState::SentFile*> unlisted;
    for (const JobState::SentFile& file : files) {
      done_before -= file.size;
      const auto end = job.send_list.begin() + static_cast<ptrdiff_t>(index);
      if (std::find(job.send_list.begin(), end, job.ListedPath(file)) == end) {
        unlisted.push_back(&file);
      }
    }
    for (auto it = unlisted.rbegin(); it != unlisted.rend(); ++it) {
      job.send_list.insert(job.send_list.begin(), job.ListedPath(**it));
      job.send_sizes.insert(job.send_sizes.begin(), (*it)->size);
      job.used_counted.insert(job.used_counted.begin(), true);
      ++index;
    }
    // They are all before the failed file, which keeps its place.
    Rearrange(job, index, SIZE_MAX, false);
  }
  const size_t processed = index + 1;
  const size_t earlier = index;  // entries before the failed one, all handled
  const int64_t size = job.send_sizes[index];
  const std::string list_path = job.send_list[index];
  const auto resend = job.resend.find(list_path);
  const int64_t first_sent_bytes =
      resend == job.resend.end() ? size : resend->second.first_sent_bytes;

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
    if (run.CancelRequestedBeforeReconnecting()) {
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
          sent_bytes = run.transfers->LastFileSentBytes();
          CountRestartedFile(run, sent_path, size, sent_bytes, true);
        } else {
          ++job.nBackedUp;
        }
        progress->FinishFile(size);
        // The restart began with the server's answers.
        job.unconfirmed.assign(1, {sent_path, incremental, size, sent_bytes, !incremental});
        job.at_file_boundary = true;
        DropFirst(job, processed, index);
        Trace("Finished restart.. Again making file list");
      } else {
        // Nothing was resumed (the failure was no broken connection): the
        // server does not hold the file, so it is not counted as backed up.
        // The connection is in an unknown state and is made anew.
        Trace("The file was not completed on the server, skipped the file");
        progress->FinishFile(size);
        ++job.nFailed;
        DropFirst(job, processed, index);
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
      if (incremental) {
        ++job.nBackedUp;
      } else {
        // The server holds what was sent: the file gets its success line
        // like any file counted as backed up.
        CountRestartedFile(run, sent_path, size, first_sent_bytes, false);
      }
      DropFirst(job, processed, index);
      job.nJobResult = 0;
      break;
    case kTransferSkipped:
      Trace("Skipped the file");
      progress->FinishFile(size);
      ++job.nFailed;
      DropFirst(job, processed, index);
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

ResumeOutcome RestartListedFile(BackupRun& run, size_t index, const std::string& sent_path,
                                int64_t done_before) {
  JobState& job = run.job;
  TransferProgress* progress = run.progress();
  const std::string list_path = job.send_list[index];
  const int64_t size = job.send_sizes[index];
  const int64_t first_sent_bytes = job.resend[list_path].first_sent_bytes;
  Trace("Offering again by a restart %s", sent_path.c_str());
  const int32_t r =
      run.transfers->RestartFile(sent_path, run.account_folder, job.bScheduled ? 1 : 0,
                                 job.nBackupSetNumber, progress);
  Trace("(Backup)Restart Return number %d", r);
  job.nLastTransferResult = r;
  switch (r) {
    case 0:
    case kTransferAlreadyOnServer: {
      // The server answered the restart: what went before it is durable.
      const int64_t sent_bytes = r == 0 ? run.transfers->LastFileSentBytes() : first_sent_bytes;
      CountRestartedFile(run, sent_path, size, sent_bytes, false);
      progress->FinishFile(size);
      if (r == 0) {
        job.unconfirmed.assign(1, {sent_path, false, size, sent_bytes, false});
      } else {
        job.unconfirmed.clear();
      }
      job.at_file_boundary = true;
      DropFirst(job, index + 1, index);
      return RebuildFileStatus(run);
    }
    case kTransferNotOpened:
      LogFileFailure(run.logs(), sent_path, r, false);
      progress->SetStatusText("Unable to open the file...");
      ++job.nFailed;
      progress->FinishFile(size);
      job.unconfirmed.clear();
      job.at_file_boundary = true;
      DropFirst(job, index + 1, index);
      return RebuildFileStatus(run);
    case kRestartNotResumable: {
      // The server dropped a partial copy it could not use: the file is
      // sent whole from the loop.
      job.resend.erase(list_path);
      job.unconfirmed.clear();
      job.at_file_boundary = true;
      const int64_t reported = progress->JobDone() - done_before;
      if (reported > 0) progress->UndoBytes(reported);
      DropFirst(job, index);
      return RebuildFileStatus(run);
    }
    case result::kCancelled:
      job.nJobResult = result::kCancelled;
      return ResumeOutcome::kEndLoop;
    default:
      LogFileFailure(run.logs(), sent_path, r, false);
      job.at_file_boundary = false;
      return ResumeFailedFile(run, index, sent_path, false, done_before);
  }
}

ResumeOutcome RebuildFileStatus(BackupRun& run) {
  JobState& job = run.job;
  protocol::CProtocolClient& client = run.account.client();
  if (job.send_list.empty()) {
    (void)client.SendInteger(0);
    Trace("Restartability completes and No files pending");
    return ResumeOutcome::kEndLoop;
  }
  // Files to offer again by a restart come first: each restart asks the
  // server about its own file, and the status of the files after them is
  // asked once they are done. Until then what the server expects after a
  // restart or a new connection is an empty list.
  const bool by_restart = FirstIsByRestart(job);
  protocol::PackedList packed;
  if (!by_restart) {
    Trace("Making file list to start again");
    std::string plain;
    for (const std::string& path : job.send_list) {
      plain += path;
      plain.push_back('\0');
    }
    const int32_t count = static_cast<int32_t>(job.send_list.size());
    if (!protocol::PackedList::Pack(count, plain, &packed)) {
      Trace("The list of the remaining files could not be compressed");
      run.EndWith(result::kUnexpectedFailure);
      return ResumeOutcome::kCommandEnded;
    }
  }
  auto exchange = [&] {
    if (by_restart) {
      Trace("Files to offer again by a restart: %d", static_cast<int>(job.resend.size()));
      job.status_records.assign(job.send_list.size() * kBackedUpStatusRecordSize, '\0');
      return client.SendInteger(0);
    }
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
      if (run.CancelRequestedBeforeReconnecting()) {
        EndCancelledWhileResuming(run);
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
  if (!by_restart) {
    // The server answered: what was sent before is durable.
    Trace("Got the file status...");
    job.unconfirmed.clear();
  }
  job.at_file_boundary = true;
  if (job.nJobResult == result::kCancelled) return ResumeOutcome::kEndLoop;
  return ResumeOutcome::kContinue;
}

}  // namespace nimbal
