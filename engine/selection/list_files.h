// The text lists of a selection run and the file entry line they are made of.
//
// A list file is read line by line up to its first empty line or its end; the
// line break (and one carriage return before it) is not part of a line. A
// file entry line names one selected file as path "/" size "/" time, for
// example "C:\Data\notes.txt/1536/03-10-2008 09:05:07"; ToBackup.txt,
// notToBackup.txt and the server's file list (after TransformServerRecord)
// are made of such lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace nimbal {

// Appends every line up to the first empty line to *list, tracing each line
// as it is read. A file that cannot be opened leaves the list unchanged; a
// read error ends the reading, keeping the lines read so far.
void ReadListFile(const std::string& path, std::vector<std::string>* list);

// Reads Backupfile.txt like ReadListFile, without tracing, and appends the
// transformed form of each record.
void ReadServerFileList(const std::string& path, std::vector<std::string>* list);

// The server record A/B/C/D|E as the comparison needs it: A/C/DE. A missing
// field is empty and a missing separator drops nothing, so "0" becomes "//0".
[[nodiscard]] std::string TransformServerRecord(std::string_view record);

// The time a file entry line carries: the last-write time, or the creation
// time for a file last written before 10 February 1980 (the high 32 bits of
// the last-write time below 0x01A90740).
[[nodiscard]] platform::FileTime EntryTime(const platform::FileInfo& info);

// path "/" size "/" local time as MM-DD-YYYY HH:MM:SS.
[[nodiscard]] std::string FormatFileEntryLine(std::string_view path,
                                              const platform::FileInfo& info);

// The path field of a line: the text before its first "/" (all of it when
// there is none).
[[nodiscard]] std::string_view PathField(std::string_view line);

// Sequential reader of a text file, one line at a time, with a fixed buffer:
// the server's list may hold hundreds of thousands of lines.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kError };

  // False when the file cannot be opened.
  [[nodiscard]] bool Open(const std::string& path);
  // The next line without its line break.
  [[nodiscard]] Status Next(std::string* line);

 private:
  [[nodiscard]] bool Fill();

  platform::File file_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Writes a text file front to back through a buffer; Finish reports whether
// every byte reached the file.
class ListWriter {
 public:
  // Creates or truncates the file; false when that fails.
  [[nodiscard]] bool Create(const std::string& path);
  // Appends the line and a carriage return and newline.
  void WriteLine(std::string_view line);
  // Flushes and closes; false when any write failed (or the file never opened).
  [[nodiscard]] bool Finish();
  [[nodiscard]] bool is_open() const { return file_.is_open(); }

 private:
  void Flush();

  platform::File file_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace nimbal
