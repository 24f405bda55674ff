// Command 2: the contents of the backup set, either as the server's raw
// listing (BackupSet.txt) or as a sorted file list (Backupfile.txt), in the
// account folder. The file selection compares the user's files with
// Backupfile.txt.
#include <string>
#include <vector>

#include "engine/account/account_commands.h"
#include "engine/account/account_run.h"
#include "engine/account/server_records.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/folders.h"
#include "engine/logging/trace.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// nExtra1: 1 asks for the raw listing; 2 for the file list with its record
// count (and sends nExtra3 and nExtra2 with the request); any other value
// for the file list without a count.
constexpr int32_t kRawListing = 1;
constexpr int32_t kListWithCount = 2;

constexpr int32_t kNothingToList = -3;

// Writes the listing as the mode asks. The files are replaced as a whole.
bool StoreBackupSet(const std::string& account_folder, int32_t list_mode, const std::string& plain,
                    int32_t file_count) {
  if (list_mode == kRawListing) {
    return platform::WriteFileAtomically(account_folder + "BackupSet.txt", TextModeBytes(plain)) ==
           0;
  }
  // Only list mode 2 tells how many records there are; without a count the
  // list is written empty.
  std::vector<std::string_view> records =
      SplitServerRecords(plain, list_mode == kListWithCount ? file_count : 0);
  SortByUpperCase(&records);
  return platform::WriteFileAtomically(account_folder + "Backupfile.txt", RecordLines(records)) ==
         0;
}

int32_t FetchBackupSet(AccountRun& run) {
  const DllInputRecord& input = run.input();
  Trace("Get Backup set content");
  run.client().SetClientTimeout(kExchangeTimeoutSeconds);
  const std::string account_folder = run.AccountFolder();
  std::string compressed;
  int32_t file_count = 0;
  int32_t plain_length = 0;  // the status of a listing that has content
  int32_t compressed_length = 0;
  int32_t r = run.client().GetBackupSetList(account_folder, &compressed, &file_count, &plain_length,
                                            &compressed_length, input.nExtra1, input.nExtra2,
                                            input.nExtra3);
  if (r == kNothingToList) {
    Trace("[NOT SUCCESS](BACKUP_SET)Backup Set Not Available on the Remote");
    run.Disconnect();
    return result::kNotAvailableOnServer;
  }
  if (r != protocol::kOk) {
    Trace(
        "[NOT SUCCESS](BACKUP_SET)Not able to Get BackupSet Contents from the Remote : "
        "Network connectivity");
    run.Disconnect();
    return result::kRemoteContentsNotTransferred;
  }
  run.Disconnect();

  Trace("[SUCCESS](BACKUP_SET)Able to Get BackupSet Contents from the Remote");
  std::string plain;
  if (!UncompressListing(compressed, plain_length, &plain)) {
    Trace("[NOT SUCCESS](BACKUP_SET)Backup Set Contents could not be uncompressed");
    return result::kRemoteContentsNotTransferred;
  }
  compressed.clear();
  if (!StoreBackupSet(account_folder, input.nExtra1, plain, file_count)) {
    Trace("[NOT SUCCESS](BACKUP_SET)Backup Set Contents could not be written");
    return result::kRemoteContentsNotTransferred;
  }
  Trace("[SUCCESS](BACKUP_SET)Got the FileList from the Remote ");
  return result::kSuccess;
}

}  // namespace

int32_t API_BACKUPSETREMOTE(std::string exchange_folder) {
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    AccountRun run(exchange_folder);
    Trace("Start - Login");
    run.ReadInput(kDllInputBackupSet);
    WriteUserNameFile(run.user_name());

    Trace("Authenticating in API_BACKUPSETREMOTE");
    run.client().SetClientTimeout(kLoginTimeoutSeconds);
    int32_t code = run.LogIn(output, 0);
    if (code == result::kSuccess) {
      Trace("UserName= %s ", run.user_name().c_str());
      if (run.input().nExtra2 < 0) {
        // The caller only wanted the log-in checked.
        run.Disconnect();
      } else {
        code = FetchBackupSet(run);
      }
    }
    WriteResultFile(output, "", code);
    return code;
  } catch (...) {
    Trace("Error occured in API_BACKUPSETREMOTE");
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
