/*
 * Holds the steps that backup code shares around a run: wiring the transfers, closing windows,
 * ending with a result code and asking for a cancel. EndWith closes both windows and disconnects
 * before it writes the result file, and closes the logs last. The shown flags are cleared on
 * closing, so a repeated close does nothing.
 */
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "engine/backup/backup_job.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"
#include "engine/transfer/transfer_progress.h"

namespace nimbal {

int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsAccountRefusal(int32_t code) {
  switch (code) {
    case -401:
    case -403:
    case -404:
    case -505:
    case -506:
    case -507:
    case -508:
    case -509:
    case -510:
      return true;
    default:
      return false;
  }
}

// The engine transfers need the account's engine, so the account must be built first; the
// transfers pointer can be replaced later by another FileTransfers.
BackupRun::BackupRun(std::string exchange_folder)
    : account(std::move(exchange_folder)),
      engine_transfers(&account.engine()),
      transfers(&engine_transfers) {}

void BackupRun::StopPreparation() {
  if (preparation_shown && displays.preparation) displays.preparation->CloseWindow();
  preparation_shown = false;
}

void BackupRun::CloseJobWindow() {
  if (job_shown && displays.job) displays.job->CloseWindow();
  job_shown = false;
}

void BackupRun::LogStartEnd() {
  logs().LogText("BACKUP START TIME : " + job.start_time);
  logs().LogText("BACKUP END TIME : " + FormatNowText());
}

void BackupRun::EndWith(int32_t code) {
  StopPreparation();
  CloseJobWindow();
  account.Disconnect();
  WriteResultFile(OutputFile(), "", code);
  logs().CloseLogs();
}

int32_t BackupRun::Reconnect() { return account.Connect(0); }

bool BackupRun::CancelRequested() {
  return transfers->CheckCancel(account_folder, progress(), job.bScheduled ? 1 : 0) == 1;
}

// A transfer check without a cancel is not enough here: cancel.txt is also looked for directly.
bool BackupRun::CancelRequestedBeforeReconnecting() {
  if (CancelRequested()) return true;
  if (!CancelFileExists(account.exchange_folder())) return false;
  Trace("Canceled by user...");
  return true;
}

}  // namespace nimbal
