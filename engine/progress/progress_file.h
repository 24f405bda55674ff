// MainProgress.txt: the line a running backup or restore appends for the
// caller that follows it from outside the engine.
//
// One line per write, six fields each in "<" and ">", ended by CR LF:
//
//   <current file><current file, second form><bytes done><HH:MM:SS left>
//   <rate text><job bytes>
//
// The file is created private to the user when missing and otherwise
// appended to; the engine never truncates it, removing it is up to its reader.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/files.h"

namespace nimbal {

// The line exactly as written, CR LF included. Paths are copied as they are
// (a "%" in a file name stays a "%").
[[nodiscard]] std::string BuildMainProgressLine(const std::string& path,
                                                const std::string& second_path, int64_t done,
                                                int64_t milliseconds_left,
                                                const std::string& rate_text, int64_t total);

// The progress file of one exchange folder. Written from the command's
// thread only.
//
// A job appends thousands of lines, so the file stays open from one line to
// the next (shared for reading and writing, as each open would be) instead of
// being opened for each. Before each line the name is looked up once: when
// the reader has deleted the file, renamed it away or put another in its
// place, the line goes to the file the name now leads to (created when
// missing), exactly as an open per line would have done. A reader that
// truncates it finds the next line at its new end.
class CProgressFile {
 public:
  explicit CProgressFile(std::string exchange_folder);

  // Appends one line. 1 when it was written, -1 when the file could neither
  // be created nor opened, or the write failed; callers go on either way.
  int32_t WriteMainProgress(const std::string& path, const std::string& second_path, int64_t done,
                            int64_t milliseconds_left, const std::string& rate_text,
                            int64_t total);

  // Whether cancel.txt exists in the folder (looked up without creating it).
  [[nodiscard]] bool IsCancelRequested() const;

  [[nodiscard]] const std::string& folder() const { return folder_; }

 private:
  // Whether the name still leads to the file held open.
  [[nodiscard]] bool StillNamed() const;

  std::string folder_;
  std::string file_path_;
  platform::File file_;
  std::pair<uint64_t, uint64_t> identity_{};
};

// Decides which progress updates rewrite MainProgress.txt: the first one,
// then every third. One counter serves the whole process, so a job that
// starts again (after a reconnection) keeps the rhythm.
class ProgressFileRhythm {
 public:
  // True when this update writes the line.
  bool Tick() {
    const bool write = count_ % 3 == 0;
    if (write) count_ = 0;
    ++count_;
    return write;
  }
  // The process's counter.
  static ProgressFileRhythm& Process();

 private:
  int count_ = 0;
};

}  // namespace nimbal
