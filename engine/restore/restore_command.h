// Restore: command 3 of NimbalEClient, which gives back the files the user
// picked, each in the version picked, and the writing of each restored file.
//
// The caller leaves restore.txt (the files and versions) and restdestdir.txt
// (where they go) in the exchange folder; the command logs in, asks the
// server for every file in one request, receives them one after another and
// reports the outcome through DLLOutput.txt, the session log and the
// server's central log.
#pragma once

#include <cstdint>
#include <string>

namespace nimbal {

// Command 3. Writes into DLLOutput.txt and returns: 402 when the run reached
// its end (single files may have been given up); -414 cancelled; -406 not
// enough free space at the destination; -600 a drive of the target did not
// work; -602 the only file could not be written, or the destination settings
// are missing; -1002 the same with a path over 258 characters; -416 an
// unexpected failure; or the log-in's code (also when the account is refused
// while reconnecting).
int32_t API_ENTRY_RESTORE(std::string exchange_folder);

}  // namespace nimbal
