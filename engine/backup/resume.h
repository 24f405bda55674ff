// Resuming after a failed transfer: reconnect, finish the interrupted file
// where the server's copy ends, and ask the status of the files still to
// send on the new connection.
#pragma once

#include <cstdint>
#include <string>

#include "engine/backup/backup_job.h"
#include "engine/protocol/protocol_client.h"

namespace nimbal {

// Modes of ReconnectAfterStreamError.
inline constexpr int kReconnectAndRestart = 1;  // resume a full transfer
inline constexpr int kReconnectOnly = 4;        // a delta is sent again from the start

// After a failed transfer: waits, then, when the last stream error was a
// broken connection, logs in again on the run's client. Answers -1 when the
// server cannot be reached, the refusal code when the account was refused,
// and once connected: in mode 1 the result of RestartFile for the file, in
// mode 4 402, else 0. 0 is also the answer when nothing was done (the last
// failure was no broken connection); *completed is true only when the
// server completed the file by the restart.
[[nodiscard]] int32_t ReconnectAfterStreamError(BackupRun& run, int mode, const std::string& path,
                                                bool* completed);

enum class ResumeOutcome {
  kContinue,       // go on with the first entry of the rebuilt list
  kEndLoop,        // on to the summary
  kCommandEnded,   // the result is written
};

// Handles a transfer that failed with a result that may be temporary. The
// failed file is entry `index` of the job's list and was sent under
// `sent_path`; `incremental` tells how; `done_before` is the job's done
// bytes on the progress display before the file started.
[[nodiscard]] ResumeOutcome ResumeFailedFile(BackupRun& run, size_t index,
                                             const std::string& sent_path, bool incremental,
                                             int64_t done_before);

// Offers entry `index` of the job's list, a file sent whole that was taken
// back unconfirmed, to the server by a restart on the current connection:
// the server answers that it holds the file whole, or takes what it lacks.
// Then the status of the files left is asked again (the server expects it
// after a restart). A restart that fails goes to ResumeFailedFile.
[[nodiscard]] ResumeOutcome RestartListedFile(BackupRun& run, size_t index,
                                              const std::string& sent_path,
                                              int64_t done_before);

// Re-asks the status of the files still in the job's list. kContinue with
// fresh status records, kEndLoop when none remain, kCommandEnded when the
// connection could not be re-established or the user cancelled.
[[nodiscard]] ResumeOutcome RebuildFileStatus(BackupRun& run);

// 571 and the backup set number, each as 4 raw bytes, repeated on short
// writes: announces on a new connection which backup set the following
// status request belongs to. 0 or -1.
[[nodiscard]] int32_t SendFilePathCommand(protocol::CProtocolClient& client, int32_t value);

}  // namespace nimbal
