// The files through which the scheduling service and a database agent take
// part in a backup: scheduleData.txt and schedulerStatus.txt (what kind of
// run this is), scheduleInfo.txt (how far a scheduled run has got) and
// SQLTraceFile.txt (the database agent's own log, copied into the session
// log). All live in the account folder.
#pragma once

#include <cstdint>
#include <string>

#include "engine/logging/session_logs.h"

namespace nimbal {

struct RunKind {
  // The session log's name starts with "Scheduled " rather than "Backup ".
  bool scheduled_log = false;
  // A scheduled run: waits for an idle machine, obeys the scheduler's stop
  // request, writes scheduleInfo.txt.
  bool scheduled = false;
  // A database job whose agent's log is copied into the session log.
  bool database = false;
};

// Reads schedulerStatus.txt and scheduleData.txt of the account folder.
[[nodiscard]] RunKind DetectRunKind(const std::string& account_folder);

// How many empty lines in a row end the copy of the agent's log.
inline constexpr int kSqlLogEmptyRunNothingSelected = 11;
inline constexpr int kSqlLogEmptyRun = 9;

// Copies the non-empty lines of SQLTraceFile.txt, trimmed, between the
// "starts" and "ends" lines; stops at the end of the file or after a run of
// `empty_run` empty lines. A missing file writes nothing.
void CopyDatabaseLog(CSessionLogs& logs, const std::string& account_folder, int empty_run);

// One line of scheduleInfo.txt: index;files;done;total;percent;time left.
[[nodiscard]] std::string ScheduleInfoLine(int32_t index, int32_t total_files,
                                           int64_t done_bytes, int64_t total_bytes,
                                           int32_t percent, const std::string& time_text);
// Replaces scheduleInfo.txt of the account folder with the line.
void WriteScheduleInfo(const std::string& account_folder, const std::string& line);

}  // namespace nimbal
