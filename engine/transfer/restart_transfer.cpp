// Resuming a full transfer on a new connection where the server's copy ends.
#include <cstdio>

#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/transfer/block_pipeline.h"
#include "engine/transfer/transfer_engine.h"
#include "engine/transport/socket_stream.h"

namespace nimbal {
namespace {

// Continues an interrupted full transfer on a new connection. RestartFile names the file, sends a
// fresh header and learns how many bytes the server holds, then looks for that length among the
// sums of block_records_. If it fits, ResendBlockRecords repeats the records of the held blocks
// and a BlockPipeline sends the rest of the file. If it does not, the server is told to drop its
// copy and the caller gets kRestartNotResumable. block_records_, full_path_ and full_header_ carry
// the state from one attempt to the next.
constexpr int kPathSendAttempts = 6;
constexpr int64_t kServerCopyNotOpened = -2;

void Console(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Equal times, size and compression setting stand for an unchanged file; the content itself is not
// compared.
bool SameFile(const FileHeaderRecord& a, const FileHeaderRecord& b) {
  return a.creation_time == b.creation_time && a.modification_time == b.modification_time &&
         a.file_size == b.file_size && a.no_compression == b.no_compression;
}

}  // namespace

// last is an inclusive index, so 1 sends two records and -1 sends none but the closing one. A
// failed send does not stop the loop; it only turns the result into kFailed.
int32_t CTransferEngine::ResendBlockRecords(int64_t last) {
  int32_t result = protocol::kOk;
  std::string bytes;
  for (int64_t i = 0; i <= last; ++i) {
    bytes.clear();
    block_records_[static_cast<size_t>(i)].EncodeTo(&bytes);
    if (client_->SendRecord(bytes.data(), static_cast<int32_t>(bytes.size())) != protocol::kOk) {
      result = protocol::kFailed;
    }
  }
  // An all-zero record of the same size ends the list.
  bytes.assign(BlockRecord::kEncodedSize, '\0');
  if (client_->SendRecord(bytes.data(), static_cast<int32_t>(bytes.size())) != protocol::kOk) {
    result = protocol::kFailed;
  }
  return result;
}

int32_t CTransferEngine::RestartFile(const std::string& path, const std::string& account_folder,
                                     int32_t scheduled, int32_t backup_set_number,
                                     TransferProgress* progress) {
  // What was sent of the interrupted file, to compare with the file as it is
  // now: the block list only applies to the same bytes.
  const bool same_transfer = full_path_ == path;
  // Copied before full_header_ is overwritten further down with the header of this attempt.
  const FileHeaderRecord interrupted = full_header_;
  header_ = FileHeaderRecord{};
  Trace("File Path in Restart = %s", path.c_str());
  if (client_->SendInteger(protocol::COMMAND_RESTART_FILE) != protocol::kOk) {
    Trace("ERROR_SEND_RESTART_COMMAND");
    return ERROR_SEND_RESTART_COMMAND;
  }
  // The length counts the terminating zero that is sent with the path: a path of 20 characters is
  // announced as 21.
  if (client_->SendInteger(static_cast<int32_t>(path.size() + 1)) != protocol::kOk) {
    Trace("ERROR_SEND_FILE_LEN");
    return ERROR_SEND_FILE_LEN;
  }
  const std::string path_bytes = path + '\0';
  bool path_sent = false;
  for (int attempt = 0; attempt < kPathSendAttempts && !path_sent; ++attempt) {
    path_sent = client_->SendBuffer(path_bytes.data(), static_cast<int32_t>(path_bytes.size())) ==
                static_cast<int32_t>(path_bytes.size());
  }
  if (!path_sent) {
    Trace("ERROR_SEND_FILE_PATH");
    return ERROR_SEND_FILE_PATH;
  }
  char status[kStatusRecordSize];
  if (client_->ReceiveRecords64(status, 1) != protocol::kOk) {
    Trace("ERROR_READ_FILE_STATUS");
    return ERROR_READ_FILE_STATUS;
  }
  // The server already has the complete version, so the exchange ends before the file is opened or
  // a header is sent.
  if (status[kStatusHeldOffset] == 1) return kTransferAlreadyComplete;

  extension_ = GetFileExtension(path);
  OpenFile of;
  if (!OpenForTransfer(path, true, &of)) {
    Trace("[NOT SUCCESS]- GetLastError = : %d ", of.error);
    Trace("(RESTART BACKUP)File Not Opened%s", path.c_str());
    transport::LastStreamError() = {transport::kStreamErrorRestart, of.error};
    // The server still expects the backup set number and a header, so a header with the not-opened
    // size takes the place of the real one.
    header_ = FileHeaderRecord{"0", "0", FileHeaderRecord::kNotOpened, false};
    Trace("[NOT SUCCESS](Restart Backup)File Not Opened ");
    if (client_->SendInteger(backup_set_number) != protocol::kOk) {
      Trace("ERROR_SEND_BACKUP_SET");
      return ERROR_SEND_BACKUP_SET;
    }
    if (SendHeader() != protocol::kOk) {
      Trace("ERROR_SEND_FILE_HEADER_INFO");
      return ERROR_SEND_FILE_HEADER_INFO;
    }
    return kTransferFileNotRead;
  }
  BuildHeader(of);
  if (client_->SendInteger(backup_set_number) != protocol::kOk) {
    Trace("ERROR_SEND_BACKUP_SET");
    return ERROR_SEND_BACKUP_SET;
  }
  if (SendHeader() != protocol::kOk) {
    Console("Error in FileHeader fn()");
    Trace("(RESTART BACKUP)Error in FileHeader fn()%s", path.c_str());
    return ERROR_SEND_FILE_HEADER_INFO;
  }
  int64_t held = 0;
  if (client_->ReceiveInt64(&held) != protocol::kOk) {
    Trace("ERROR_READ_FILE_INFO");
    return ERROR_READ_FILE_INFO;
  }
  Trace("Received File Len : %lld", static_cast<long long>(held));
  // Here the copy on the server could not be opened, while the local file was. Both cases give the
  // same result.
  if (held == kServerCopyNotOpened) {
    Trace("[NOT SUCCESS](RESTART BACKUP)File Not Opened on the Server%s", path.c_str());
    return kTransferFileNotRead;
  }

  // Where the server's copy ends, as a position in the file.
  int64_t resume = 0;
  // With nothing held there is nothing to match, so the transfer starts at offset 0 even if the
  // file has changed or the block list is gone.
  bool resumable = held == 0;
  if (held == 0) {
    block_records_.clear();
    (void)ResendBlockRecords(-1);
  } else if (held > 0 && same_transfer && SameFile(interrupted, header_)) {
    int64_t sum = 0;
    // Adds up sent lengths, since the server counts the bytes it received and not the raw ones.
    // With sent lengths of 100, 120 and 90, a held length of 220 is met at the second block. A
    // held length of 221 is passed at 310, which ends the loop without a match.
    for (size_t i = 0; i < block_records_.size() && sum < held; ++i) {
      sum += block_records_[i].description.sent_length;
      if (sum == held) {
        // Drops the records of blocks the server does not hold; the loop below appends new ones as
        // these blocks are sent again. The sum now equals held, so the search ends here.
        block_records_.resize(i + 1);
        (void)ResendBlockRecords(static_cast<int64_t>(i));
        // The position in the file comes from the raw length, because the sent length differs
        // after compression and encryption.
        resume = block_records_[i].file_offset + block_records_[i].description.raw_length;
        resumable = true;
      }
    }
  }
  if (!resumable) {
    // The server holds bytes that this engine cannot place: its block list
    // was lost, or the file changed since it was sent. Resuming would store
    // a copy of neither version, so the server is told to drop what it holds
    // (no records, then the value for an unreadable file) and the file is to
    // be sent again whole.
    Trace("(RESTART BACKUP)Held length %lld does not fit the blocks sent of %s",
          static_cast<long long>(held), path.c_str());
    // With an empty list, a later restart of this file cannot match any held length above 0.
    block_records_.clear();
    (void)ResendBlockRecords(-1);
    char value[4];
    coding::EncodeFixed32(value, static_cast<uint32_t>(kClientReadError));
    if (client_->SendBuffer(value, 4) != 4) return ERROR_RESTART_SEND_BLOCK;
    return kRestartNotResumable;
  }
  // Remembered before the first block goes out, so that another break can be resumed against this
  // attempt.
  full_path_ = path;
  full_header_ = header_;

  int64_t sent_now = 0;
  // When the server already holds every block, no pipeline is started and only the end marker
  // follows.
  if (resume < header_.file_size) {
    const int workers = PrepareThreadsFor(prepare_threads_, header_.file_size - resume);
    BlockPipeline pipeline(&of.file, resume, !header_.no_compression, cipher_, workers,
                           Workers(workers));
    while (true) {
      // A cancel leaves without the end marker. The records of the blocks sent so far stay in
      // block_records_.
      if (CheckCancel(account_folder, progress, scheduled) == 1) return kTransferCancelled;
      if (scheduled == 1 &&
          WaitWhileNotIdle(account_folder, progress, false) == kTransferCancelled) {
        return kTransferCancelled;
      }
      ReadSlider(progress);
      PreparedBlock block = pipeline.Next();
      // The error value goes out where the server expects the length of the next block.
      if (block.read_error) {
        char value[4];
        coding::EncodeFixed32(value, static_cast<uint32_t>(kClientReadError));
        if (client_->SendBuffer(value, 4) != 4) {
          Console("Error in sending the ReadBuffer");
          return ERROR_RESTART_SEND_BLOCK;
        }
        Trace("(RESTART BACKUP)Seeking the file failed%s", path.c_str());
        return kTransferFileNotRead;
      }
      if (block.description.raw_length == 0) break;  // the file ended early
      if (!block.prepare_failed) {
        // One write for the length, the bytes and the record; the record
        // is kept whatever the write gives, as for a new transfer.
        block_records_.push_back(BlockRecord{block.description, block.file_offset});
      }
      // A block that could not be prepared is neither recorded nor sent, but ends the transfer
      // with the same result as a failed write.
      if (block.prepare_failed ||
          client_->SendRecord(reinterpret_cast<const char*>(block.wire.get()),
                              static_cast<int32_t>(block.wire_length)) != protocol::kOk) {
        Trace(block.compressed ? "(RESTART BACKUP)Error in BlockTransfer%s"
                               : "(RESTART BACKUP)Error in BlockTransfer2%s",
              path.c_str());
        Trace("RESTART backed up Size = %lld", static_cast<long long>(sent_now));
        return ERROR_RESTART_SEND_BLOCK;
      }
      if (pause_count_ > 0) WaitBandwidthPause(progress);
      // Counts raw bytes of this attempt only, for the trace on failure; the blocks the server
      // already held are not included.
      sent_now += block.description.raw_length;
      if (progress != nullptr) (void)progress->UpdateProgress(block.description.raw_length);
      if (block.at_end) break;
    }
  }
  of.file.Close();
  // A zero where the next block length would stand tells the server that the file is complete.
  if (client_->SendInteger(0) != protocol::kOk) {
    Trace("(RESTART BACKUP)Error in BlockTransfer Command%s", path.c_str());
    return ERROR_RESTART_SEND_END_MARKER;
  }
  Trace("RESTART BACKUP - sucess = %s", path.c_str());
  return kTransferOk;
}

}  // namespace nimbal
