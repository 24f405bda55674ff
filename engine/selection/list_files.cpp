#include "engine/selection/list_files.h"

#include <algorithm>
#include <ctime>

#include "engine/logging/trace.h"

namespace nimbal {
namespace {

constexpr size_t kReadChunk = 1 << 16;
constexpr size_t kWriteChunk = 1 << 20;

// High 32 bits of the FILETIME of 10 February 1980, 05:54 UTC: a file last
// written earlier than that carries its creation time instead.
constexpr uint32_t kOldestWriteTimeHigh = 0x01A90740;

// Local times are formatted for years 1 to 9999; a file time outside that
// range (a corrupt or far-future stamp) is pinned to the nearest end so that
// the file is still listed and, being unlike any server record, still sent.
constexpr int64_t kEarliestFormattable = -62135596800LL;  // 0001-01-01 UTC
constexpr int64_t kLatestFormattable = 253402214400LL;    // 9999-12-31 UTC

}  // namespace

bool LineReader::Open(const std::string& path) {
  int error = 0;
  file_ = platform::File::Open(path, platform::Access::kRead, platform::Share::kReadWrite,
                               platform::Disposition::kOpenExisting, &error);
  buffer_.clear();
  pos_ = 0;
  eof_ = false;
  return file_.is_open();
}

bool LineReader::Fill() {
  buffer_.erase(0, pos_);
  pos_ = 0;
  size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  size_t got = 0;
  if (!file_.Read(buffer_.data() + old, kReadChunk, &got)) {
    buffer_.resize(old);
    return false;
  }
  buffer_.resize(old + got);
  if (got == 0) eof_ = true;
  return true;
}

LineReader::Status LineReader::Next(std::string* line) {
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > pos_ && buffer_[end - 1] == '\r') --end;
      line->assign(buffer_, pos_, end - pos_);
      pos_ = nl + 1;
      return Status::kLine;
    }
    if (eof_) {
      if (pos_ >= buffer_.size()) return Status::kEnd;
      line->assign(buffer_, pos_, std::string::npos);
      pos_ = buffer_.size();
      return Status::kLine;
    }
    scanned = buffer_.size() - pos_;
    if (!Fill()) return Status::kError;
    // Fill() moved the unread text to the front of the buffer.
  }
}

bool ListWriter::Create(const std::string& path) {
  file_ = platform::File::Open(path, platform::Access::kWrite, platform::Share::kRead,
                               platform::Disposition::kCreateAlways, nullptr, 0600);
  buffer_.clear();
  failed_ = !file_.is_open();
  return file_.is_open();
}

void ListWriter::WriteLine(std::string_view line) {
  buffer_.append(line);
  buffer_.append("\r\n");
  if (buffer_.size() >= kWriteChunk) Flush();
}

void ListWriter::Flush() {
  if (!buffer_.empty() && file_.is_open() && !failed_) {
    if (!file_.Write(buffer_.data(), buffer_.size())) failed_ = true;
  }
  buffer_.clear();
}

bool ListWriter::Finish() {
  Flush();
  file_.Close();
  return !failed_;
}

void ReadListFile(const std::string& path, std::vector<std::string>* list) {
  Trace("List of files to be deleted :\r\n");
  LineReader reader;
  if (!reader.Open(path)) {
    Trace("Not able to open the file\r\n");
    return;
  }
  std::string line;
  for (;;) {
    LineReader::Status status = reader.Next(&line);
    if (status == LineReader::Status::kError) {
      Trace("Exception in file open\r\n");
      return;
    }
    if (status == LineReader::Status::kEnd || line.empty()) return;
    Trace("%s", line.c_str());
    list->push_back(line);
  }
}

void ReadServerFileList(const std::string& path, std::vector<std::string>* list) {
  LineReader reader;
  if (!reader.Open(path)) return;
  std::string line;
  while (reader.Next(&line) == LineReader::Status::kLine && !line.empty()) {
    list->push_back(TransformServerRecord(line));
  }
}

std::string TransformServerRecord(std::string_view record) {
  // Text before the first `sep` of `rest`, which loses it and the separator;
  // without the separator the field is empty and `rest` stays whole.
  auto take = [](std::string_view* rest, char sep) -> std::string_view {
    size_t at = rest->find(sep);
    if (at == std::string_view::npos) return {};
    std::string_view field = rest->substr(0, at);
    rest->remove_prefix(at + 1);
    return field;
  };
  std::string_view rest = record;
  std::string_view a = take(&rest, '/');
  (void)take(&rest, '/');
  std::string_view c = take(&rest, '/');
  std::string_view d = take(&rest, '|');
  std::string out;
  out.reserve(record.size());
  out.append(a);
  out.push_back('/');
  out.append(c);
  out.push_back('/');
  out.append(d);
  out.append(rest);
  return out;
}

platform::FileTime EntryTime(const platform::FileInfo& info) {
  uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(info.last_write_time) >> 32);
  return high < kOldestWriteTimeHigh ? info.creation_time : info.last_write_time;
}

std::string FormatFileEntryLine(std::string_view path, const platform::FileInfo& info) {
  int64_t seconds = platform::UnixSecondsFromFileTime(EntryTime(info));
  seconds = std::clamp(seconds, kEarliestFormattable, kLatestFormattable);
  std::string line;
  line.reserve(path.size() + 42);
  line.append(path);
  line.push_back('/');
  line.append(std::to_string(info.size));
  line.push_back('/');
  line.append(FormatTimeText(static_cast<std::time_t>(seconds)));
  return line;
}

std::string_view PathField(std::string_view line) {
  size_t slash = line.find('/');
  return slash == std::string_view::npos ? line : line.substr(0, slash);
}

}  // namespace nimbal
