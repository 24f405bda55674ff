/*
 * Works out from two mark files how a backup run was started, copies the database agent's log into
 * the session log, and publishes a run's progress as one line of text. The functions share no
 * state: each appends its file name directly to the account folder, which must therefore end with
 * a path separator. Missing input files are tolerated and a failed progress write is ignored, so
 * neither stops the backup.
 */
#include "engine/backup/schedule_files.h"

#include <optional>
#include <string_view>
#include <vector>

#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// Statuses of schedulerStatus.txt under which the service itself runs the
// job as a scheduled one.
bool IsServiceRunStatus(const std::string& line) { return line == "6" || line == "7"; }

// The result is a view into `text` and may not outlive it; a line of blanks gives an empty view.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The settings files are small; more than this is not one of them.
constexpr size_t kMaxStatusFileBytes = 64 * 1024;
constexpr size_t kMaxDatabaseLogBytes = 16 * 1024 * 1024;

}  // namespace

RunKind DetectRunKind(const std::string& account_folder) {
  RunKind kind;
  std::optional<std::vector<std::string>> status = platform::ReadTextLines(
      account_folder + "schedulerStatus.txt", nullptr, kMaxStatusFileBytes);
  // Status 6 or 7 decides alone: `scheduled_log` is set, `scheduled` stays false and the data mark
  // is not read.
  if (status && !status->empty() && IsServiceRunStatus((*status)[0])) {
    kind.scheduled_log = true;
    return kind;
  }
  std::optional<std::string> data = ReadScheduleDataMark(account_folder);
  if (!data) return kind;
  const std::string& line = *data;
  if (line == "1" || line == "2" || line == "3") {
    kind.scheduled = true;
    kind.scheduled_log = true;
    kind.database = line == "2";
  }
  return kind;
}

void CopyDatabaseLog(CSessionLogs& logs, const std::string& account_folder, int empty_run) {
  std::optional<std::vector<std::string>> lines = platform::ReadTextLines(
      account_folder + "SQLTraceFile.txt", nullptr, kMaxDatabaseLogBytes);
  if (!lines) return;
  logs.LogText("SQL server local backup log starts");
  int empty = 0;
  for (const std::string& line : *lines) {
    std::string_view text = Trim(line);
    if (text.empty()) {
      // With an `empty_run` of 9, eight blank lines in a row are skipped and the ninth ends the
      // copy; the closing line is still written.
      if (++empty >= empty_run) break;
      continue;
    }
    empty = 0;
    logs.LogText(std::string(text));
  }
  logs.LogText("SQL server local backup log ends");
}

std::string ScheduleInfoLine(int32_t index, int32_t total_files, int64_t done_bytes,
                             int64_t total_bytes, int32_t percent, const std::string& time_text) {
  return std::to_string(index) + ";" + std::to_string(total_files) + ";" +
         FormatSizeText(done_bytes) + ";" + FormatSizeText(total_bytes) + ";" +
         std::to_string(percent) + ";" + time_text + "\n";
}

void WriteScheduleInfo(const std::string& account_folder, const std::string& line) {
  // Replaced whole, so the service never reads a half-written line.
  (void)platform::WriteFileAtomically(account_folder + "scheduleInfo.txt", line);
}

}  // namespace nimbal
