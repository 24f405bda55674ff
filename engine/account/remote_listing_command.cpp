// Command 11: the account's whole remote content, one record per backed-up
// file, into Orvanefile.txt of the exchange folder (the restore reads it).
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "engine/account/account_commands.h"
#include "engine/account/account_run.h"
#include "engine/account/server_records.h"
#include "engine/entry/result_codes.h"
#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// Records this short are not file records; the listing leaves them out.
constexpr size_t kShortestRecordLeftOut = 5;

constexpr char kListingFile[] = "Orvanefile.txt";

bool IsScheduledRun(const std::string& account_folder) {
  std::optional<std::string> mark = ReadScheduleDataMark(account_folder);
  return mark && *mark == "1";
}

// A scheduled run that cannot log in because another machine holds the
// account or the passphrase is wrong leaves the user a session log saying so.
void LogScheduledLoginFailure(CSessionManager& session, const std::string& user_name,
                              int32_t code) {
  session.OpenSessionLog("Scheduled ", user_name);
  std::string now = FormatTimeText(std::time(nullptr));
  session.LogText("BACKUP START TIME : " + now);
  session.LogText("BACKUP END TIME : " + now);
  if (code == result::kMachineNotRegistered) {
    session.LogText(
        "[Information    ]  Another machine is registered with the same username. Hence,the "
        "scheduler could not commence.");
  } else {
    session.LogText("User entered encryption password is incorrect.");
  }
  session.CloseLogs();
}

// Replaces the listing as a whole: a run that fails on the way leaves the
// previous one in place.
bool StoreListing(AccountRun& run, const std::string& text) {
  return platform::WriteFileAtomically(run.ExchangeFile(kListingFile), text) == 0;
}

int32_t FetchListing(AccountRun& run) {
  run.client().SetClientTimeout(kListingTimeoutSeconds);
  std::string compressed;
  int32_t count = 0;
  int32_t plain_length = 0;
  int32_t compressed_length = 0;
  if (run.client().GetRemoteContent(run.input().szAccountFolder, &compressed, &count, &plain_length,
                                    &compressed_length) != protocol::kOk ||
      count < 0) {
    Trace("Network error so the remote content (filepaths) could not be transferred");
    run.Disconnect();
    return result::kRemoteContentsNotTransferred;
  }

  if (count == 0) {
    bool stored = StoreListing(run, "0\r\n");
    (void)run.client().SendEndOfSession();
    run.Disconnect();
    if (!stored) Trace("Write failure in API_REMOTE....");
    return result::kNotAvailableOnServer;
  }

  std::string plain;
  bool unpacked = UncompressListing(compressed, plain_length, &plain);
  compressed.clear();
  (void)run.client().SendEndOfSession();
  run.Disconnect();
  if (!unpacked) {
    Trace("The remote content could not be uncompressed");
    return result::kRemoteContentsNotTransferred;
  }

  // The records are views into the plain listing, which stays until they
  // are written.
  std::vector<std::string_view> records = SplitServerRecords(plain, count);
  if (records.size() < static_cast<size_t>(count)) {
    // A listing with fewer records than announced is not the account's
    // content; the previous listing stays.
    Trace("Write failure in API_REMOTE....");
    return result::kRemoteContentsNotTransferred;
  }
  SortByUpperCase(&records);
  if (!StoreListing(run, RecordLines(records, kShortestRecordLeftOut))) {
    Trace("Write failure in API_REMOTE....");
    return result::kRemoteContentsNotTransferred;
  }
  return result::kSuccess;
}

}  // namespace

int32_t API_REMOTE(std::string exchange_folder) {
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    AccountRun run(exchange_folder);
    Trace("Entered API_REMOTE");
    run.ReadInput(kDllInputPlain);
    const bool scheduled = IsScheduledRun(run.input().szAccountFolder);

    run.client().SetClientTimeout(kLoginTimeoutSeconds);
    Trace("Client timeout is 120");
    int32_t code = run.LogIn(output, 0);
    if (code != result::kSuccess) {
      if (scheduled &&
          (code == result::kMachineNotRegistered || code == result::kPassphraseWrong)) {
        LogScheduledLoginFailure(run.session(), run.user_name(), code);
      }
      WriteResultFile(output, "", code);
      return code;
    }

    code = FetchListing(run);
    WriteResultFile(output, "", code);
    return code;
  } catch (...) {
    Trace("Error occured while API_REMOTE");
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
