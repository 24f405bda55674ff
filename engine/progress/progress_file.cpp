#include "engine/progress/progress_file.h"

#include <cinttypes>
#include <cstdio>

#include "engine/transfer/transfer_progress.h"
#include "platform/files.h"

namespace nimbal {

std::string BuildMainProgressLine(const std::string& path, const std::string& second_path,
                                  int64_t done, int64_t milliseconds_left,
                                  const std::string& rate_text, int64_t total) {
  std::string line;
  line.reserve(path.size() + second_path.size() + rate_text.size() + 80);
  line += '<';
  line += path;
  line += "><";
  line += second_path;
  line += "><";
  line += std::to_string(done);
  line += "><";
  line += FormatProgressTime(milliseconds_left);
  line += "><";
  line += rate_text;
  line += "><";
  line += std::to_string(total);
  line += ">\r\n";
  return line;
}

int32_t CProgressFile::WriteMainProgress(const std::string& path, const std::string& second_path,
                                         int64_t done, int64_t milliseconds_left,
                                         const std::string& rate_text, int64_t total) const {
  // kOpenAlways creates the file when it is missing and otherwise opens it;
  // the line then goes to the end in one append, after anything written by
  // an earlier run or read by the caller meanwhile.
  platform::File file = platform::File::Open(folder_ + "\\MainProgress.txt",
                                             platform::Access::kWrite, platform::Share::kReadWrite,
                                             platform::Disposition::kOpenAlways, nullptr, 0600);
  if (!file.is_open()) return -1;
  const std::string line =
      BuildMainProgressLine(path, second_path, done, milliseconds_left, rate_text, total);
  return file.Append(line.data(), line.size()) ? 1 : -1;
}

bool CProgressFile::IsCancelRequested() const { return CancelFileExists(folder_); }

ProgressFileRhythm& ProgressFileRhythm::Process() {
  static ProgressFileRhythm rhythm;
  return rhythm;
}

}  // namespace nimbal
