// The account commands of NimbalEClient. Each takes the exchange folder as
// its parameter, reads DLLInput.txt there, logs in, runs one exchange and
// writes its result code into DLLOutput.txt of that folder. Every handler
// catches its own failures; what it returns is for the dispatcher's trace
// only, the caller reads the files.
#pragma once

#include <cstdint>
#include <string>

namespace nimbal {

// Command 11: the account's whole content, sorted, into Orvanefile.txt.
// 402; -412 the account holds no file; -405 the listing could not be
// received or stored; -416; or the log-in's code.
int32_t API_REMOTE(std::string exchange_folder);

// Command 2: the backup set as the server's raw listing (BackupSet.txt) or
// as a sorted file list (Backupfile.txt) in the account folder. 402; -405;
// -412 the set is not available; -416; or the log-in's code.
int32_t API_BACKUPSETREMOTE(std::string exchange_folder);

// Command 4: the versions of one remote file into BackupVersion.txt. 402;
// -408 not received; -412 none on the server; -413 the file could not be
// written; -416; or the log-in's code.
int32_t API_GETVERSIONS(std::string exchange_folder);

// Command 7: the used space into DLLOutput.txt and the quota into
// DLLOutput1.txt. Returns 1 once both are written; the log-in's code; -416.
int32_t API_GET_TotalSize(std::string exchange_folder);

// Command 6: deletes the paths of InputDelete.txt from the account. 402;
// -408 the server did not confirm; -416; or the log-in's code. An account
// without encryption ("NOENC") is left alone and no result is written.
int32_t API_DELETE_REMOTE_FILE(std::string exchange_folder);

// Command 5: logs in with re-registration, binding the account to this
// machine; writes and returns the log-in's result (402 = done).
int32_t API_UPDATE_RAND_NUM(std::string exchange_folder);

// Command 9: 0 when a session could be established, else its code.
int32_t API_CHECK_CONNECTION(std::string exchange_folder);

}  // namespace nimbal
