// Sending a file whole, and what every transfer shares: opening the file and
// building its header.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <ctime>

#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/transfer/block_pipeline.h"
#include "engine/transfer/files_ahead.h"
#include "engine/transfer/transfer_engine.h"
#include "platform/errors.h"

namespace nimbal {
namespace {

// Last-write times whose high 32 bits are below this (before about
// 10 February 1980) are replaced in the header by the creation time.
constexpr uint32_t kEarliestWriteTimeHigh = 0x01A90740u;

constexpr const char* kCompressedExtensions[] = {"gzip", "cab", "zip", "bz2",
                                                 "gz",   "z",   "jpg", "gif"};

void Console(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// A file time as local MM-DD-YYYY HH:MM:SS; false when it cannot be
// converted.
bool FormatFileTime(platform::FileTime time, std::string* text) {
  const std::time_t t = static_cast<std::time_t>(platform::UnixSecondsFromFileTime(time));
  struct tm local = {};
  if (localtime_r(&t, &local) == nullptr || local.tm_year + 1900 > 9999 ||
      local.tm_year + 1900 < 0) {
    return false;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  *text = buf;
  return true;
}

}  // namespace

int DefaultPrepareThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

int PrepareThreadsFor(int configured, int64_t bytes) {
  return bytes > 4 * int64_t{kTransferBlockSize} ? configured : 0;
}

std::string GetFileExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

bool IsCompressedExtension(const std::string& extension) {
  for (const char* e : kCompressedExtensions) {
    if (extension == e) return true;
  }
  return false;
}

namespace {

// The time the header names: the last-write time, or the creation time for
// last-write times before about 1980.
platform::FileTime HeaderWriteTime(const platform::FileInfo& info) {
  return static_cast<uint32_t>(static_cast<uint64_t>(info.last_write_time) >> 32) <
                 kEarliestWriteTimeHigh
             ? info.creation_time
             : info.last_write_time;
}

}  // namespace

bool WrittenThisSecond(const platform::FileInfo& info) {
  // The next second too: file times may run a tick ahead of time(). A time
  // further ahead (set so, or from another clock) no wait would settle.
  const int64_t written = platform::UnixSecondsFromFileTime(HeaderWriteTime(info));
  const int64_t now = std::time(nullptr);
  return written == now || written == now + 1;
}

std::optional<platform::FileInfo> LookUpToSend(const std::string& path, int* error) {
  std::optional<platform::FileInfo> info = platform::GetFileInfo(path, error);
  for (int waits = 0; waits < 2 && info && !info->is_directory() && WrittenThisSecond(*info);
       ++waits) {
    WaitForTheNextSecond();
    info = platform::GetFileInfo(path, error);
  }
  return info;
}

bool CTransferEngine::OpenForTransfer(const std::string& path, bool refuse_sys, OpenFile* of) {
  // The one file named, looked up literally: a name may hold "*" or "?".
  std::optional<platform::FileInfo> info = LookUpToSend(path, &of->error);
  if (!info) return false;
  of->found = true;
  of->info = *info;
  if (info->is_directory() || info->special) {
    // A FIFO, socket or device is never opened: the list may have been made
    // before it took the place of a file.
    if (info->special) Trace("Not a regular file, not backed up: %s", path.c_str());
    of->error = platform::kErrorAccessDenied;
    return false;
  }
  if (refuse_sys && extension_ == "sys") {
    of->error = platform::kErrorAccessDenied;
    return false;
  }
  // An Outlook-style store is opened exclusively: a copy taken while another
  // program writes it would not be consistent.
  const bool exclusive = path.size() >= 3 && path.compare(path.size() - 3, 3, "pst") == 0;
  // Regular files only, and never waiting: the file may have become a FIFO
  // since it was looked at.
  of->file = platform::File::OpenRegular(
      path, platform::Access::kRead,
      exclusive ? platform::Share::kNone : platform::Share::kReadWrite, &of->error);
  return of->file.is_open();
}

void CTransferEngine::BuildHeader(const OpenFile& of) {
  header_ = FileHeaderRecord{};
  header_.no_compression = IsCompressedExtension(extension_);
  const platform::FileTime write_time = HeaderWriteTime(of.info);
  if (!FormatFileTime(of.info.creation_time, &header_.creation_time) ||
      !FormatFileTime(write_time, &header_.modification_time)) {
    Trace("File Size123 %d", of.file.fd());
  }
  header_.file_size = static_cast<int64_t>(of.info.size);
  Trace("File Size = %lld", static_cast<long long>(header_.file_size));
}

int32_t CTransferEngine::SendHeader() {
  std::string bytes;
  header_.EncodeTo(&bytes);
  return client_->SendRecord(bytes.data(), static_cast<int32_t>(bytes.size()));
}

int32_t CTransferEngine::SendNotOpenedHeader() {
  header_ = FileHeaderRecord{};
  header_.creation_time = "0";
  header_.modification_time = "0";
  header_.file_size = FileHeaderRecord::kNotOpened;
  return SendHeader();
}

int32_t CTransferEngine::SendFullFile(const std::string& path, const std::string& account_folder,
                                      int32_t scheduled, TransferProgress* progress) {
  block_records_.clear();
  full_path_.clear();
  extension_ = GetFileExtension(path);
  // The file may have been read ahead. Out of the named order, reading ahead
  // stops: the caller's list and its calls no longer agree.
  AheadFile ahead;
  if (ahead_) {
    if (ahead_->NextExpected() == path) {
      ahead = ahead_->Take();
    } else {
      ahead_.reset();
      ahead_stopped_ = true;
    }
  }
  OpenFile of;
  if (ahead.prepared) {
    ++files_read_ahead_;
    of.file = std::move(ahead.file);
    of.info = ahead.info;
    of.found = true;
  } else if (!OpenForTransfer(path, false, &of)) {
    Trace("[NOT SUCCESS]- GetLastError = : %d ", of.error);
    (void)client_->SendInteger(protocol::COMMAND_FILE_HEADER);
    const int32_t sent = SendNotOpenedHeader();
    Trace("[NOT SUCCESS]- (FullBackup)Error in Opening the File %s", path.c_str());
    Trace("[NOT SUCCESS]- (FullBackup)Error fh : %d, Error hFind : %d ", of.file.fd(),
          of.found ? 1 : -1);
    Trace("[NOT SUCCESS]- (FullBackup)Error creation date : %ld ",
          static_cast<long>(static_cast<uint32_t>(of.info.creation_time)));
    if (sent == protocol::kOk) return kTransferFileNotRead;
    Console("Error in SendFileHeader func");
    Trace("[NOT SUCCESS]- (FullBackup)Error in SendFileHeader func %s", path.c_str());
    return ERROR_SEND_FILE_HEADER_INFO;
  }
  BuildHeader(of);
  full_path_ = path;
  full_header_ = header_;
  // One record per block is kept for a resume; reserved at once, so that
  // the list takes its size and not up to twice that by growing.
  block_records_.reserve(static_cast<size_t>(header_.file_size / kTransferBlockSize + 1));
  // 400, the header and 500 in one write.
  std::string opening(4, '\0');
  coding::EncodeFixed32(opening.data(), static_cast<uint32_t>(protocol::COMMAND_FILE_HEADER));
  header_.EncodeTo(&opening);
  char full_data[4];
  coding::EncodeFixed32(full_data, static_cast<uint32_t>(protocol::COMMAND_FULL_DATA));
  opening.append(full_data, 4);
  if (client_->SendRecord(opening.data(), static_cast<int32_t>(opening.size())) !=
      protocol::kOk) {
    Console("Error in SendFileHeader func");
    Trace("[NOT SUCCESS]- (FullBackup)Error in SendFileHeader func %s", path.c_str());
    return ERROR_SEND_FILE_HEADER_INFO;
  }

  std::optional<BlockPipeline> pipeline;
  if (!ahead.prepared) {
    const int workers = PrepareThreadsFor(prepare_threads_, header_.file_size);
    pipeline.emplace(&of.file, 0, !header_.no_compression, cipher_, workers, Workers(workers));
  }
  size_t next_ahead = 0;
  while (true) {
    if (CheckCancel(account_folder, progress, scheduled) == 1) return kTransferCancelled;
    if (scheduled == 1 &&
        WaitWhileNotIdle(account_folder, progress, true) == kTransferCancelled) {
      return kTransferCancelled;
    }
    ReadSlider(progress);
    if (++block_counter_ == 10) ApplyBandwidth(progress);
    PreparedBlock block =
        pipeline ? pipeline->Next() : std::move(ahead.blocks[next_ahead++]);
    if (bandwidth_percent_ == 0) {
      if (progress != nullptr) progress->CloseWindow();
      Trace("User selected Bandwidth is 0");
      return kTransferCancelled;
    }
    if (block.read_error) {
      char value[4];
      coding::EncodeFixed32(value, static_cast<uint32_t>(kClientReadError));
      if (client_->SendBuffer(value, 4) != 4) {
        Trace("[NOT SUCESS]-(FullBackup)Not Able to Read the Block %s", path.c_str());
        return ERROR_SEND_READ_ERROR;
      }
      return kTransferFileNotRead;
    }
    if (block.description.raw_length == 0) {
      return client_->SendInteger(0) == protocol::kOk ? kTransferOk : ERROR_SEND_EMPTY_END_MARKER;
    }
    if (block.prepare_failed) {
      Console("Error in BlockTransfer");
      Trace("[NOT SUCESS]-(FullBackup)Error in BlockTransfer %s", path.c_str());
      return ERROR_SEND_BLOCK;
    }
    // The length, the bytes and the record leave in one write. The record
    // is kept even when the write fails: whether the server got the block
    // is learnt from the length it holds when the transfer is resumed.
    block_records_.push_back(BlockRecord{block.description, block.file_offset});
    if (client_->SendRecord(reinterpret_cast<const char*>(block.wire.get()),
                            static_cast<int32_t>(block.wire_length)) != protocol::kOk) {
      Console("Error in BlockTransfer");
      Trace("[NOT SUCESS]-(FullBackup)Error in BlockTransfer %s", path.c_str());
      return ERROR_SEND_BLOCK;
    }
    if (pause_count_ > 0) WaitBandwidthPause(progress);
    if (progress != nullptr) (void)progress->UpdateProgress(block.description.raw_length);
    if (block.at_end) break;
  }
  of.file.Close();
  if (client_->SendInteger(0) != protocol::kOk) {
    Console("Error in BlockTransfer");
    Trace("[NOT SUCCESS]- (FullBackup)Error in BlockEndTransfer %s", path.c_str());
    return ERROR_SEND_END_MARKER;
  }
  Trace("(FullBackup) Success before ");
  Trace("(FullBackup) Success = %s", path.c_str());
  return kTransferOk;
}

}  // namespace nimbal
