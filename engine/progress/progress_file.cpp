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

CProgressFile::CProgressFile(std::string exchange_folder)
    : folder_(std::move(exchange_folder)), file_path_(folder_ + "\\MainProgress.txt") {}

bool CProgressFile::StillNamed() const {
  const std::optional<platform::FileInfo> named = platform::GetFileInfo(file_path_);
  return named && named->volume_id == identity_.first && named->file_id == identity_.second;
}

int32_t CProgressFile::WriteMainProgress(const std::string& path, const std::string& second_path,
                                         int64_t done, int64_t milliseconds_left,
                                         const std::string& rate_text, int64_t total) {
  if (file_.is_open() && !StillNamed()) file_.Close();
  if (!file_.is_open()) {
    // kOpenAlways creates the file when it is missing and otherwise opens
    // it; each line then goes to the end in one append, after anything
    // written by an earlier run or left by the caller meanwhile.
    file_ = platform::File::Open(file_path_, platform::Access::kWrite, platform::Share::kReadWrite,
                                 platform::Disposition::kOpenAlways, nullptr, 0600);
    if (!file_.is_open()) return -1;
    const std::optional<std::pair<uint64_t, uint64_t>> identity = file_.Identity();
    if (!identity) {
      file_.Close();
      return -1;
    }
    identity_ = *identity;
  }
  const std::string line =
      BuildMainProgressLine(path, second_path, done, milliseconds_left, rate_text, total);
  if (file_.Append(line.data(), line.size())) return 1;
  // The next line opens the file anew rather than trusting this descriptor.
  file_.Close();
  return -1;
}

bool CProgressFile::IsCancelRequested() const { return CancelFileExists(folder_); }

ProgressFileRhythm& ProgressFileRhythm::Process() {
  static ProgressFileRhythm rhythm;
  return rhythm;
}

}  // namespace nimbal
