// Command 1 up to the first file: log-in, account space, the two lists, the
// unchanged part of the backup set and the status of the files to send.
// Every step either hands on to the next or ends the command with its code.
#include "engine/backup/backup_command.h"

#include <string>

#include "engine/backup/backup_job.h"
#include "engine/backup/resume.h"
#include "engine/backup/schedule_files.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"
#include "engine/protocol/framing.h"
#include "engine/selection/unlisted_items.h"
#include "engine/session/session_result.h"

namespace nimbal {
namespace {

// Compared with the input's encryption key in ReadInput. A match ends the command before the
// session log is opened.
constexpr char kNoEncryption[] = "NOENC";
constexpr int32_t kConnectTimeoutSeconds = 120;
constexpr int32_t kSpaceTimeoutSeconds = 240;
constexpr int32_t kTransferTimeoutSeconds = 600;
// Counts the attempts after the first send. With the wait below before each one, the pauses alone
// ask for up to 10 x 5000 ms = 50 seconds.
constexpr int kUnchangedListRetries = 10;
constexpr int kUnchangedListRetryWaitMs = 5000;
// These attempts follow one another without a pause, unlike those for the unchanged list.
constexpr int kStatusRetries = 5;
constexpr int32_t kAlternativeLoginSuccess = 1000;

constexpr char kCanceledByUser[] = "Backup canceled by USER.";
constexpr char kExcludedNote[] =
    "[Information    ]  Please note that some of the files/folders you have chosen to backup have "
    "been excluded from backup under 'Exclude Directories' in Backup Options";
constexpr char kNothingSelectedNote[] =
    "[Information    ]  Please select one or more files/folders for backup";
constexpr char kAllUnchangedNote[] =
    "[Information    ]  All items in the backup set have already been backed up and have not "
    "been changed since the last backup";
constexpr char kZeroBandwidthNote[] =
    "[Information    ]  Please note that you cannot backup any items, if you select the usage of "
    "your current available bandwidth as zero percentage (0%).";
constexpr char kOtherJobTrace[] =
    "Please note that the scheduled backup job cannot commence as the NimbalE scheduling agent "
    "has detected that an scheduled/interactive backup job belonging to the same account is "
    "currently under progress.";
constexpr char kOtherJobScheduledNote[] =
    "[Information    ]  Please note that the scheduled backup job cannot commence as the NimbalE "
    "scheduling agent has detected a scheduled/interactive backup job belonging to the same "
    "account currently under progress";
constexpr char kOtherJobInteractiveNote[] =
    "[Information    ]  Please note that the upload operation cannot commence as the NimbalE "
    "Backup agent has detected a scheduled backup or upload job belonging to the same account "
    "currently under progress.";
constexpr char kNetworkBreakdown[] = "Break down in Network connectivity...";

// Applied to the codes of Reconnect. The first log-in, in LogIn, compares with kSuccess alone.
bool LoggedIn(int32_t code) { return code == result::kSuccess || code == kAlternativeLoginSuccess; }

// A cancel after the start time was taken: the session log says so.
void EndCancelled(BackupRun& run) {
  run.LogStartEnd();
  run.logs().LogText(kCanceledByUser);
  run.EndWith(result::kCancelledDuringPreparation);
}

// One step of the preparation display. True when the user cancelled; the
// display is then stopped.
bool PreparationCancelled(BackupRun& run, int32_t percent) {
  // The request is checked before the percentage is drawn, so a cancelled step does not show its
  // progress. Only the display is stopped here; the caller must still end the run.
  if (run.displays.preparation->IsCancelRequested()) {
    run.StopPreparation();
    return true;
  }
  run.displays.preparation->SetPrepareProgress(percent);
  return false;
}

// Reads the input; false for an account without encryption, which the job
// leaves at once without a result.
bool ReadInput(BackupRun& run) {
  Trace("Enetring API_ENTRY");
  // The input comes first because the connection logs are opened under the user name it supplies.
  run.account.ReadInput(kDllInputPlain);
  run.logs().OpenConnectionLogs(run.account.user_name());
  run.account_folder = run.account.AccountFolder();
  return std::string(run.account.input().szEncKey) != kNoEncryption;
}

// Needs account_folder, which ReadInput sets. The flags stored here later choose the wording of
// notes and whether the database log is copied. The log's prefix follows a separate flag,
// scheduled_log, so it need not agree with bScheduled.
void OpenSessionLog(BackupRun& run) {
  RunKind kind = DetectRunKind(run.account_folder);
  run.job.bScheduled = kind.scheduled;
  run.job.bDatabaseJob = kind.database;
  run.logs().OpenSessionLog(kind.scheduled_log ? "Scheduled " : "Backup ",
                            run.account.user_name());
}

bool LogIn(BackupRun& run) {
  // The later steps use both displays without a null check, so they must be created here, before
  // any of them runs.
  run.displays = CreateBackupDisplays(run.account.exchange_folder());
  run.displays.preparation->SetExchangeFolder(run.account.exchange_folder());
  run.preparation_shown = true;
  run.account.client().SetClientTimeout(kConnectTimeoutSeconds);
  int32_t code = run.account.LogIn("", 0);
  if (code == result::kSuccess) return true;
  run.StopPreparation();
  // Closed before the possible deletion below, so that the session log is not removed while it is
  // still open.
  run.logs().CloseLogs();
  // A run that never logged in leaves no session log behind.
  if (code == result::kUnexpectedFailure) DeleteFailedSessionLog();
  run.EndWith(code);
  return false;
}

bool AskAccountSpace(BackupRun& run) {
  protocol::CProtocolClient& client = run.account.client();
  client.SetClientTimeout(kSpaceTimeoutSeconds);
  // Each request must be followed by its own reply, the total first and the used space second. The
  // chain stops at the first failure, so no reply is awaited for a command that did not go out.
  bool read = client.SendCommand(protocol::COMMAND_GET_TOTAL_SPACE) == protocol::kOk &&
              client.ReceiveInt64(&run.job.llQuota) == protocol::kOk &&
              client.SendCommand(protocol::COMMAND_GET_USED_SPACE) == protocol::kOk &&
              client.ReceiveInt64(&run.job.llUsed) == protocol::kOk;
  if (!read) {
    // Without the quota every file would look as if it did not fit.
    Trace("The account space could not be read");
    run.EndWith(result::kUnexpectedFailure);
    return false;
  }
  Trace("Total space : %lld", static_cast<long long>(run.job.llQuota));
  // The steps from ReadLists to StartJob set no timeout themselves, so this is the value they
  // start with.
  client.SetClientTimeout(kTransferTimeoutSeconds);
  run.job.start_time = FormatNowText();
  if (PreparationCancelled(run, 10)) {
    // A cancel this early goes straight to EndWith, without the session log lines that
    // EndCancelled adds.
    run.EndWith(result::kCancelledDuringPreparation);
    return false;
  }
  return true;
}

// Three codes get a symbolic name; another one, say 53, becomes "Mapped drive connection error
// number: 53". EndWithoutFiles uses this only when the unchanged list is empty as well.
std::string MappedDriveErrorText(int32_t error) {
  switch (error) {
    case 1326:
      return "Mapped drive connection error : ERROR_LOGON_FAILURE";
    case 5:
      return "Mapped drive connection error : ERROR_ACCESS_DENIED";
    case 85:
      return "Mapped drive connection error : ERROR_ALREADY_ASSIGNED";
    default:
      return "Mapped drive connection error number: " + std::to_string(error);
  }
}

// Nothing to send: the job ends here with the reason.
void EndWithoutFiles(BackupRun& run, const BackupLists& lists) {
  run.StopPreparation();
  run.account.Disconnect();
  if (run.job.bDatabaseJob) {
    CopyDatabaseLog(run.logs(), run.account_folder,
                    lists.unchanged_count == 0 ? kSqlLogEmptyRunNothingSelected : kSqlLogEmptyRun);
  }
  run.LogStartEnd();
  // Nothing to send does not mean everything is backed up: what the
  // selection could not list is named here too.
  Trace("Items not listed by the selection: %d", LogUnlistedItems(run.logs(), run.account_folder));
  // Checked first, so an exclusion takes precedence over a mapped drive error and over the count
  // of unchanged files.
  if (ReadRegistryValue("Excluded") == "1") {
    run.logs().LogText(kExcludedNote);
    run.EndWith(result::kEverythingExcluded);
    return;
  }
  // Only a positive number counts as a drive error; zero or less leads to the ordinary note in
  // both cases below.
  const int32_t mapped_error = TextToInt(ReadRegistryValue("MappedDriveError"));
  // The send list is empty in either case, so the unchanged count decides: 0 means nothing was
  // selected, while 40 means that the whole selection is already backed up.
  if (lists.unchanged_count == 0) {
    run.logs().LogText(mapped_error > 0 ? MappedDriveErrorText(mapped_error)
                                        : std::string(kNothingSelectedNote));
    run.EndWith(result::kNothingSelected);
    return;
  }
  run.logs().LogText(mapped_error > 0
                         ? "Mapped drive connection error number: " + std::to_string(mapped_error)
                         : std::string(kAllUnchangedNote));
  run.EndWith(result::kNothingToSend);
}

// False means the command has already ended, whether by a failure, a cancel or an empty send list,
// and the caller must simply return.
bool ReadLists(BackupRun& run, BackupLists* lists) {
  *lists = ReadBackupLists(run.account.exchange_folder(), run.account.user_name());
  if (lists->read_failed) {
    // Lists that could not be read whole would send a wrong backup set.
    run.EndWith(result::kUnexpectedFailure);
    return false;
  }
  Trace("Total number of files in ToBackup List : %d", static_cast<int>(lists->send_list.size()));
  Trace("Total number of files in NotToBackup List : %d", lists->unchanged_count);
  // Comes before the test for an empty send list, so a cancelled run with nothing to send still
  // ends as cancelled.
  if (PreparationCancelled(run, 20)) {
    EndCancelled(run);
    return false;
  }
  // Stored before the empty test, so a run that ends in EndWithoutFiles also carries its counts in
  // the job.
  run.job.nTotalFiles = static_cast<int32_t>(lists->send_list.size());
  run.job.nUnchanged = lists->unchanged_count;
  if (lists->send_list.empty()) {
    EndWithoutFiles(run, *lists);
    return false;
  }
  return true;
}

// The unchanged part of the backup set, and the backup set number in reply.
// The server refuses it while another job of the account runs.
bool SendUnchangedList(BackupRun& run, const BackupLists& lists) {
  Trace("(Backup)Sending Not-To-Send File list");
  protocol::PackedList packed;
  // Packed once and reused by every retry. An empty unchanged list is sent too, because the reply
  // brings the backup set number that the later steps need.
  if (!protocol::PackedList::Pack(lists.unchanged_count, lists.unchanged, &packed)) {
    Trace("(Backup)Not-To-Send FileList could not be compressed");
    run.EndWith(result::kUnexpectedFailure);
    return false;
  }
  if (PreparationCancelled(run, 30)) {
    EndCancelled(run);
    return false;
  }
  // Works by reference: each call writes the number into the job, where AskFileStatus finds it
  // when it must reconnect.
  auto send = [&] {
    return run.account.engine().SendFullFileList(
        packed.compressed.data(), static_cast<int32_t>(packed.compressed.size()),
        packed.plain_length, packed.count, &run.job.nBackupSetNumber);
  };
  int32_t r = send();
  // Only kFailed starts the retries; a database error on the first send goes straight to its own
  // branch below. Inside the loop, however, any result other than kOk leads to another attempt.
  if (r == protocol::kFailed) {
    Trace("(Backup)Not-To-Send FileList: failed");
    for (int attempt = 0; attempt < kUnchangedListRetries; ++attempt) {
      run.account.Disconnect();
      JobWait(kUnchangedListRetryWaitMs);
      int32_t code = run.Reconnect();
      if (!LoggedIn(code)) {
        Trace("Failure %d", code);
        Trace("Failure");
        // Set again because an earlier attempt may have left a different code in r, and the
        // branches after the loop must see the latest outcome.
        r = protocol::kFailed;
      } else {
        Trace("Send and Get BackupSet number");
        r = send();
        Trace("Return from SendFullFileList %d", r);
      }
      if (r == protocol::kOk) break;
      if (run.displays.preparation->IsCancelRequested()) {
        // Only leaves the loop; the cancel check at 60 percent is what ends the run.
        r = result::kCancelled;
        break;
      }
    }
  }
  // Placed before the result tests so that a stop during the retries is not reported as another
  // job of the account.
  if (PreparationCancelled(run, 60)) {
    EndCancelled(run);
    return false;
  }
  // Still kFailed after the first send and ten retries. Failed log-ins during the retries arrive
  // here as well and get the same note and result.
  if (r == protocol::kFailed) {
    Trace("%s", kOtherJobTrace);
    run.account.Disconnect();
    run.LogStartEnd();
    run.logs().LogText(run.job.bScheduled ? kOtherJobScheduledNote : kOtherJobInteractiveNote);
    run.EndWith(result::kBackupAlreadyRunning);
    return false;
  }
  if (r == protocol::ERROR_DB_SERVER) {
    Trace("Database error in server side %s ", run.account.user_name().c_str());
    run.account.Disconnect();
    run.StopPreparation();
    run.LogStartEnd();
    run.logs().LogText("ERROR = ERROR_DB_SERVER");
    run.EndWith(result::kServerDatabaseError);
    return false;
  }
  return true;
}

// One 64-byte status record per file to send: whether the server holds an
// earlier version (then a delta is sent).
bool AskFileStatus(BackupRun& run, const BackupLists& lists) {
  Trace("UserName= %s ", run.account.user_name().c_str());
  // The second step is skipped when the first reports a cancel, so 80 percent is not drawn on a
  // stopped display.
  if (PreparationCancelled(run, 70) || PreparationCancelled(run, 80)) {
    EndCancelled(run);
    return false;
  }
  // Counted from send_list while send_paths is what gets packed, so both must hold the same files
  // in the same order. The status records that come back are matched to send_list by position.
  const int32_t count = static_cast<int32_t>(lists.send_list.size());
  protocol::PackedList packed;
  if (!protocol::PackedList::Pack(count, lists.send_paths, &packed)) {
    Trace("(Backup)ToBackup list could not be compressed");
    run.EndWith(result::kUnexpectedFailure);
    return false;
  }
  Trace("(Backup)Send and Get Backed up Status");
  Trace("(Backup)ToBackupFileCount is %d", count);
  Trace("(Backup)ToBackupFileCount is %d", packed.plain_length);
  Trace("(Backup)Compress return value %d", 0);
  auto send = [&] {
    return run.account.engine().SendBackedUpStatus(
        packed.compressed.data(), static_cast<int32_t>(packed.compressed.size()),
        packed.plain_length, count, &run.job.status_records);
  };
  int32_t r = send();
  // Any failure is retried here, not just kFailed as for the unchanged list.
  if (r != protocol::kOk) {
    Trace("Failure while sending backedUpStatus");
    for (int attempt = 0; attempt < kStatusRetries; ++attempt) {
      run.account.Disconnect();
      int32_t code = run.Reconnect();
      if (!LoggedIn(code)) {
        Trace("Failure");
        r = protocol::kFailed;
      } else {
        Trace("Sending File Path Command");
        // A new connection must first be told which backup set the request belongs to. The status
        // is asked again only when this succeeds; otherwise the attempt counts as failed.
        r = SendFilePathCommand(run.account.client(), run.job.nBackupSetNumber);
        Trace("Get File Path");
        if (r == protocol::kOk) r = send();
      }
      if (r == protocol::kOk) break;
      if (run.displays.preparation->IsCancelRequested()) {
        r = result::kCancelled;
        break;
      }
    }
  }
  // Tested before the general failure so that a stop by the user is not logged as a network
  // breakdown. The code comes only from the retry loop above.
  if (r == result::kCancelled) {
    EndCancelled(run);
    return false;
  }
  // Reached when the first request and all five retries failed.
  if (r != protocol::kOk) {
    run.LogStartEnd();
    run.logs().LogText(kNetworkBreakdown);
    Trace("%s", kNetworkBreakdown);
    run.EndWith(result::kUnexpectedFailure);
    return false;
  }
  if (PreparationCancelled(run, 100)) {
    EndCancelled(run);
    return false;
  }
  run.StopPreparation();
  Trace("Received all File Status");
  return true;
}

}  // namespace

// Turns the stored text into a percentage: "" gives 100, "40" gives 40, "250" gives 100 and "-5"
// gives 1. Zero is returned before the limits apply, since raising it to 1 would hide from
// StartJob that the user allowed no bandwidth.
int32_t BandwidthSetting(const std::string& text) {
  if (text.empty()) return 100;
  int32_t value = TextToInt(text);
  if (value == 0) return 0;
  return value < 1 ? 1 : (value > 100 ? 100 : value);
}

namespace {

// Moves the job from preparation to sending and empties lists on success, so the caller must not
// read them afterwards. False means the command has already ended.
bool StartJob(BackupRun& run, BackupLists& lists) {
  JobState& job = run.job;
  job.nBandwidth = BandwidthSetting(ReadRegistryValue("Bandwidth"));
  // Checked before the job's display starts, so nothing is shown for a job that may not send.
  if (job.nBandwidth == 0) {
    run.LogStartEnd();
    run.logs().LogText(kZeroBandwidthNote);
    run.EndWith(result::kCancelledDuringPreparation);
    return false;
  }
  TransferProgress* progress = run.progress();
  progress->SetExchangeFolder(run.account.exchange_folder());
  progress->SetMode(TransferProgress::kBackup);
  progress->StartJob(lists.total_size);
  progress->SetBandwidth(job.nBandwidth);
  // Set only once the display has started; CloseJobWindow ends it only when it is shown.
  run.job_shown = true;

  CSessionManager& logs = run.logs();
  logs.LogHeading("BackupSet Number : " + std::to_string(job.nBackupSetNumber));
  logs.LogText("Backup Set name (User Name) : " + run.account.user_name());
  logs.LogText(job.bScheduled ? "Backup Operation            : Scheduled"
                              : "Backup Operation            : Interactive");
  logs.LogText("Version No      : 1.0.0.9");
  const std::string total = FormatSizeText(lists.total_size);
  logs.LogText("Total backup set size       : " + total + "\r\n");
  Trace("Total backup set size = %s", total.c_str());
  if (job.bDatabaseJob) CopyDatabaseLog(logs, run.account_folder, kSqlLogEmptyRun);
  // Files the selection could not list (their names break the list lines)
  // are named here as not backed up.
  Trace("Items not listed by the selection: %d", LogUnlistedItems(logs, run.account_folder));
  Trace("BackupStarted");
  job.unc_entries = ReadUncEntries();
  // The display received this percentage above; the transfers need it separately.
  run.transfers->SetBandwidthPercent(job.nBandwidth);
  Trace("nTotalBackup = %d", job.nTotalFiles);
  Trace("Total space : %lld", static_cast<long long>(job.llQuota));
  Trace("Used space : %lld", static_cast<long long>(job.llUsed));

  // The moves come last because the log lines and the display above still need the totals in
  // lists. Paths and sizes move together, since entry i of one belongs to entry i of the other.
  job.send_list = std::move(lists.send_list);
  job.send_sizes = std::move(lists.send_sizes);
  // One flag for each file, all false at first. FitsQuota relies on them to add a size to llUsed
  // once, even when the loop reaches the same entry again.
  job.used_counted.assign(job.send_list.size(), false);
  // Frees the unchanged list and the packed paths' source before the file loop, which may run for
  // a long time, and leaves the moved-from vectors in a defined empty state.
  lists = BackupLists();
  return true;
}

// The order is a chain of preconditions: input before log-in, log-in before any request, the
// backup set number before the file status. A step that returns false has already written its
// result through EndWith, except ReadInput, which leaves without one.
void RunBackup(BackupRun& run) {
  if (!ReadInput(run)) return;
  OpenSessionLog(run);
  if (!LogIn(run)) return;
  if (!AskAccountSpace(run)) return;
  BackupLists lists;
  if (!ReadLists(run, &lists)) return;
  if (!SendUnchangedList(run, lists)) return;
  if (!AskFileStatus(run, lists)) return;
  if (!StartJob(run, lists)) return;
  // Taken after the preparation, so the measured duration leaves out the log-in and the exchange
  // of the lists.
  run.facts.started_ms = NowMilliseconds();
  // The loop has already ended the command in this case; going on to FinishJob would end it a
  // second time.
  if (RunFileLoop(run) == LoopEnd::kCommandEnded) return;
  FinishJob(run);
}

}  // namespace

int32_t API_ENTRY(std::string exchange_folder) {
  // Created outside the try block so that the handler below can still end the run. An exception
  // from the constructor itself therefore leaves this function and is caught in
  // DispatchCommandText.
  BackupRun run(std::move(exchange_folder));
  try {
    RunBackup(run);
  } catch (...) {
    Trace("Error occured while doing Backup.");
    run.EndWith(result::kUnexpectedFailure);
  }
  // The same value is returned after a failure or a cancel, so a caller must read the result file
  // for the outcome.
  return result::kSuccess;
}

}  // namespace nimbal
