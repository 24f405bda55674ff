// Command 4: the stored versions of one remote file, into BackupVersion.txt
// of the exchange folder exactly as the server describes them.
#include <string>

#include "engine/account/account_commands.h"
#include "engine/account/account_run.h"
#include "engine/account/server_records.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// Tested ahead of the general failure check in FetchVersions, so this one reply gets its own
// result code and error 610 instead of 609.
constexpr int32_t kNoVersions = -3;

// Needs a run that is already logged in. It only returns a code; writing DLLOutput.txt stays with
// API_GETVERSIONS.
int32_t FetchVersions(AccountRun& run) {
  const std::string& path = run.extra_line();
  Trace("UserName= %s ", run.user_name().c_str());
  Trace("FilePath = %s", path.c_str());
  run.client().SetClientTimeout(kExchangeTimeoutSeconds);
  std::string versions;
  int32_t length = 0;
  // The path goes out with its terminating zero byte.
  int32_t r = run.client().GetFileVersions(&versions, &length, path.c_str(),
                                           static_cast<int32_t>(path.size() + 1));
  Trace("Got the file versions");
  // The connection is closed before r is examined, so the returns below need no clean-up of their
  // own. The reply is already held in versions.
  run.Disconnect();

  if (r == kNoVersions) {
    Trace("[NOT SUCCESS](BACKUP_SET)Backup Set Version Not Available on the Remote");
    run.LogErrorEntry("BACKUP SET VERSION NOT AVAILABLE ON THE REMOTE: ErrorNo -610");
    return result::kNotAvailableOnServer;
  }
  if (r != protocol::kOk) {
    run.LogErrorEntry("NOT ABLE TO GET THE CONTENTS FROM THE REMOTE: ErrorNo -609");
    return result::kVersionsOrDeletionFailed;
  }
  if (platform::WriteFileAtomically(run.ExchangeFile("BackupVersion.txt"),
                                    TextModeBytes(versions)) != 0) {
    Trace("[NOT SUCCESS]Not able to Open the File Version File");
    run.LogErrorEntry("NOT ABLE TO OPEN THE FILE VERSION: ErrorNo -611");
    return result::kVersionListUnreadable;
  }
  return result::kSuccess;
}

}  // namespace

int32_t API_GETVERSIONS(std::string exchange_folder) {
  // Built outside the try block so that the catch handler can still name the result file when
  // reading the input or logging in throws.
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    AccountRun run(exchange_folder);
    // This input form carries the extra line that FetchVersions takes as the remote path.
    run.ReadInput(kDllInputExtraLine);
    run.session().OpenConnectionLogs(run.user_name());
    Trace("Entered API_GETVERSIONS");
    run.client().SetClientTimeout(kLoginTimeoutSeconds);
    int32_t code = run.LogIn("", 0);
    // A failed log-in skips the query, and its own code goes unchanged into the result file.
    if (code == result::kSuccess) code = FetchVersions(run);
    WriteResultFile(output, "", code);
    return code;
  } catch (...) {
    Trace("Error occured while API_GETVERSIONS");
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
