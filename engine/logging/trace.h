// The support trace: one line per call, in ITraceFile.txt of the account
// folder and, when a viewer runs, through the debug-log channel.
//
// Every part of the engine calls Trace() at each step that support may need
// to follow. Lines are written at the current end of the file in one system
// call, so several engine processes can trace into one file at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace nimbal {

// Formats like printf and emits one trace line ("HH:MM:SS.mmm  message \r\n").
// Safe to call from any thread; never throws. A trace file that cannot be
// opened is left out for the rest of the run (the debug channel still gets
// the lines): the support trace is never the reason a command fails.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines this thread traces while a TraceHold lives are written together, in
// one append, when the outermost hold ends or Flush() is called, each whole
// and in the order traced. For a run of lines that follow one another within
// moments, such as the few lines of each restored file: the holder flushes
// before anything that may wait (the network, a pause), so no line stays
// back longer than the work between two such points. The debug-log channel
// still gets every line at once. Lines held when the thread or the process
// ends normally are written then.
class TraceHold {
 public:
  TraceHold();
  ~TraceHold();
  TraceHold(const TraceHold&) = delete;
  TraceHold& operator=(const TraceHold&) = delete;
  // Writes the lines this thread holds now.
  static void Flush();
};

// Lets go of the trace file: the next line opens the one of the program
// folder and UserName.txt as they are then. The login command calls it once
// it has named the user it logs in, so that the rest of its trace goes to
// that user's folder.
void ReopenTraceFile();

// Opens the trace file of the named user's account folder now, unless a line
// has already opened one. For a command that names the user in UserName.txt
// while it goes on working: its trace goes where it would once the file is
// back, and no line waits for the file.
void OpenTraceFileOf(const std::string& user_name);

// The file line for a message at the given local time, without the line end:
// "HH:MM:SS.mmm  message", cut to the 4,096-byte line buffer.
[[nodiscard]] std::string BuildTraceLine(const struct tm& local, int milliseconds,
                                         std::string_view message);

// Binary bytes as lower-case hexadecimal, for trace lines that show them.
[[nodiscard]] std::string HexText(const void* bytes, size_t n);

// Current local time as MM-DD-YYYY HH:MM:SS.
[[nodiscard]] std::string FormatNowText();
// A time value as MM-DD-YYYY HH:MM:SS in local time.
[[nodiscard]] std::string FormatTimeText(std::time_t t);
// Current local time as MM-DD-YYYY HH-MM-SS, for file names.
[[nodiscard]] std::string FormatNowFileText();
// Sleeps until the clock's whole second has moved on from the current one.
// Times kept in whole seconds (file times in the lists and on the server,
// the names of session logs) tell two moments apart only in two seconds.
void WaitForTheNextSecond();
// A byte count as "512.00 B", "1.50 KB", "3.25 MB", "1.00 GB".
[[nodiscard]] std::string FormatSizeText(int64_t bytes);
// Seconds as HH:MM:SS, hours taken modulo 24.
[[nodiscard]] std::string FormatDurationText(int64_t seconds);

}  // namespace nimbal
