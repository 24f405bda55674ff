// Command 6: deletes the remote paths listed in InputDelete.txt from the
// account, and tells the user in a "Delete " session log what went.
#include <string>
#include <vector>

#include "engine/account/account_commands.h"
#include "engine/account/account_run.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/session_logs.h"
#include "engine/logging/trace.h"
#include "engine/protocol/framing.h"
#include "engine/selection/list_files.h"

namespace nimbal {
namespace {

constexpr char kDeletedTag[] = "[DELETE] Deleted file ";
constexpr char kDeleteRefusedText[] =
    "You can not delete the selected files/folders as a backup operation is in progress for "
    "the same account. Please try again later.";

// The paths, each followed by a zero byte, in file order.
std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string plain;
  for (const std::string& p : paths) {
    plain += p;
    plain.push_back('\0');
  }
  return plain;
}

int32_t DeletePaths(AccountRun& run, const std::vector<std::string>& paths) {
  Trace("Got file lists");
  const int32_t count = static_cast<int32_t>(paths.size());
  int32_t r = protocol::kFailed;
  {
    protocol::PackedList list;
    if (protocol::PackedList::Pack(count, JoinPaths(paths), &list)) {
      run.client().SetClientTimeout(kNoTimeout);
      r = run.engine().DeleteRemoteFiles(list.compressed.data(),
                                         static_cast<int32_t>(list.compressed.size()),
                                         list.plain_length, count);
    } else {
      Trace("Delete - the list of paths could not be packed");
    }
    Trace("Delete returns %d", r);
  }
  Trace("deletion mem deallocated.");
  run.Disconnect();

  CSessionManager& logs = run.session();
  if (r != protocol::kOk) {
    // Whatever the cause, the usual one is a backup of the account that is
    // running; that is what the user is told.
    logs.LogText(std::string("[INFORMATION]   ") + kDeleteRefusedText);
    return result::kVersionsOrDeletionFailed;
  }
  logs.LogHeading("DELETED FILE(s)");
  for (const std::string& p : paths) logs.LogFullBackedUp(p, kDeletedTag, "", false);
  logs.LogText("[DELETED FILES : " + std::to_string(count) + "]");
  return result::kSuccess;
}

}  // namespace

int32_t API_DELETE_REMOTE_FILE(std::string exchange_folder) {
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    AccountRun run(exchange_folder);
    run.ReadInput(kDllInputExtraLine);
    CSessionManager& logs = run.session();
    logs.OpenConnectionLogs(run.user_name());
    logs.OpenSessionLog("Delete ", run.user_name());
    logs.LogText("Backup Set name : " + run.user_name());

    // Accounts without encryption are not deleted from here; the caller
    // gets no result file for them.
    if (std::string(run.input().szEncKey) == kKeyChoiceNoEncryption) {
      logs.CloseLogs();
      return result::kSuccess;
    }

    Trace("Entered API_DELETE_REMOTE_FILE");
    run.client().SetClientTimeout(kLoginTimeoutSeconds);
    int32_t code = run.LogIn("", 0);
    if (code != result::kSuccess) {
      logs.CloseLogs();
      // A run that failed this way leaves no session log behind.
      if (code == result::kUnexpectedFailure) DeleteFailedSessionLog();
      run.Disconnect();
      WriteResultFile(output, "", code);
      return code;
    }

    Trace("UserName= %s ", run.user_name().c_str());
    std::vector<std::string> paths;
    ReadListFile(run.ExchangeFile("InputDelete.txt"), &paths);
    if (paths.empty()) {
      Trace("[NOT SUCCESS](BACKUP_SET)PLEASE SELECT A FILE TO DELETE");
      run.LogErrorEntry("PLEASE SELECT A FILE TO DELETE");
      run.Disconnect();
      WriteResultFile(output, "", result::kSuccess);
      logs.CloseLogs();
      return result::kSuccess;
    }

    code = DeletePaths(run, paths);
    WriteResultFile(output, "", code);
    logs.CloseLogs();
    return code;
  } catch (...) {
    // Leaving the block has closed the connection and the logs.
    Trace("Error in deletion");
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
