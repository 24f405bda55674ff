// Backup: the start of a backup (600) or of its resumption (571), the
// status request and the checksums of held versions, each file's header
// (400) with its full (500) or delta data, and the restart of a broken
// transfer (570). How the received blocks are stored is in transfers.cpp.
#include <algorithm>

#include "engine/protocol/coding.h"
#include "server/session/session.h"

namespace nimbal::server {

bool Session::FilePathsBackup() {
  if (!AcquireBackupLock(false)) {
    // Closing (rather than answering -1, the database error) makes the
    // client retry and then report another job of the account.
    Log("cmd=600 refused: another backup of the account is running");
    return false;
  }
  int32_t count = 0;
  std::string unchanged;
  ListHold unchanged_hold;
  if (!ReadPackedList(false, &count, &unchanged, true, &unchanged_hold)) return false;
  std::optional<int64_t> set = db_->NextBackupSet(account_->id);
  if (!set) {
    Log("cmd=600 database error");
    return conn_->WriteInt32(kStatusDatabaseError);
  }
  backup_set_ = *set;
  if (!conn_->WriteInt32(static_cast<int32_t>(backup_set_))) return false;
  char date[kDateTextSize];
  if (!conn_->ReadExact(date, sizeof date)) return false;
  Log("cmd=600 unchanged=%d backup_set=%lld date=%s", count, static_cast<long long>(backup_set_),
      coding::DecodeTextField(date, sizeof date).c_str());
  return ReadStatusList();
}

bool Session::BackupSetNumber() {
  char buf[4];
  if (!conn_->ReadExact(buf, 4)) return false;
  int32_t number = coding::DecodeInt32(buf);
  if (!AcquireBackupLock(true)) {
    Log("cmd=571 refused: the account's backup is held by another connection");
    return false;
  }
  backup_set_ = number;
  Log("cmd=571 backup_set=%d", number);
  return ReadStatusList();
}

bool Session::ReadStatusList() {
  send_list_ = NulList();
  statuses_.clear();
  send_list_hold_.Release();
  cursor_ = 0;
  delta_base_.reset();
  int32_t count = 0;
  std::string plain;
  // An empty list is the value 0 alone: the client has nothing left to send.
  if (!ReadPackedList(true, &count, &plain, true, &send_list_hold_)) return false;
  if (count == 0) {
    Log("status request: no files");
    return true;
  }
  send_list_ = NulList(std::move(plain), static_cast<size_t>(count));
  if (send_list_.size() != static_cast<size_t>(count)) {
    Log("status request names %zu of %d files", send_list_.size(), count);
    return false;
  }
  // The records go out in pieces: a reply of a million records is not
  // held whole.
  std::string reply;
  statuses_.reserve(send_list_.size());
  for (size_t i = 0; i < send_list_.size(); ++i) {
    BackedUpStatusRecord status;
    if (std::optional<VersionRecord> latest = db_->LatestVersion(account_->id, send_list_[i])) {
      status.earlier_version = true;
      status.no_compression = latest->no_compression;
    }
    statuses_.push_back(status);
    status.EncodeTo(&reply);
    if (reply.size() >= kWriteChunk) {
      if (!conn_->Write(reply)) return false;
      reply.clear();
    }
  }
  Log("status request: %d files", count);
  if (!conn_->Write(reply)) return false;
  return SendChecksumsForNextFile();
}

bool Session::SendChecksumsForNextFile() {
  delta_base_.reset();
  delta_base_blocks_ = 0;
  if (cursor_ >= send_list_.size() || !statuses_[cursor_].earlier_version) return true;
  // The client starts a delta by reading what the server holds, so the
  // checksums go out as soon as this file is the next one.
  std::optional<VersionRecord> base = db_->LatestVersion(account_->id, send_list_[cursor_]);
  std::string out;
  if (!base) {
    coding::PutInt32(&out, 1);
    EncodeNeedFullBackupMarker(&out);
    return conn_->Write(out);
  }
  delta_base_ = base;
  delta_base_blocks_ = db_->CountBlocks(base->content);
  if (delta_base_blocks_ == 0 || delta_base_blocks_ > INT32_MAX / 2) {
    delta_base_blocks_ = 0;
    coding::PutInt32(&out, 1);
    EncodeNeedFullBackupMarker(&out);
    return conn_->Write(out);
  }
  coding::PutInt32(&out, static_cast<int32_t>(delta_base_blocks_));
  bool ok = db_->ForEachBlock(base->content, [&](const StoredBlock& b) {
    // Block ids start at 1: an all-zero delta record ends the file.
    ChecksumRecord r{b.seq + 1, b.record.description};
    r.EncodeTo(&out);
    if (out.size() >= kWriteChunk) {
      if (!conn_->Write(out)) return false;
      out.clear();
    }
    return true;
  });
  return ok && conn_->Write(out);
}

bool Session::FileHeader() {
  char buf[FileHeaderRecord::kEncodedSize];
  // The reader may have read the header and the command after it already;
  // both are taken out here, so nothing is read from an emptied optional.
  const bool ahead = ahead_header_.has_value();
  int32_t ahead_code = 0;
  if (ahead) {
    std::memcpy(buf, ahead_header_->header, sizeof buf);
    ahead_code = ahead_header_->value;
    ahead_header_.reset();
  } else if (!conn_->ReadExact(buf, sizeof buf)) {
    return false;
  }
  FileHeaderRecord header = FileHeaderRecord::DecodeFrom(buf);
  if (cursor_ >= send_list_.size()) {
    Log("cmd=400 with no file pending; closing");
    return false;
  }
  const std::string path = send_list_[cursor_];
  const bool delta = statuses_[cursor_].earlier_version;
  if (!SettlePath(path)) return false;
  bool ok = true;
  if (header.file_size == kFileSizeNotOpened) {
    Log("cmd=400 path=%s the client could not open the file", path.c_str());
  } else if (delta) {
    ok = ReceiveDelta(path, header);
  } else {
    int32_t code = 0;
    if (ahead) {
      code = ahead_code;
    } else if (!conn_->ReadInt32(&code)) {
      return false;
    }
    if (code != kCommandFullData) {
      Log("cmd=400 path=%s expected 500, got %d; closing", path.c_str(), code);
      return false;
    }
    ok = ReceiveFull(path, header);
  }
  if (!ok) return false;
  if (syncing_.empty() && pending_.Empty() && db_->HoldsBlobs()) db_->ReleaseBlobs();
  ++cursor_;
  if (cursor_ < send_list_.size() && !SettlePath(send_list_[cursor_])) return false;
  return SendChecksumsForNextFile();
}

bool Session::ReceiveFull(const std::string& path, const FileHeaderRecord& header) {
  HoldBlobs();
  // Nothing is answered for it: the row becomes durable with what follows.
  std::optional<UploadRecord> upload = db_->CreateUpload(account_->id, path, header, backup_set_,
                                                         true, header.no_compression, false);
  log_behind_ = true;
  if (!upload) {
    Log("cmd=500 path=%s database error", path.c_str());
    return false;
  }
  Log("cmd=500 path=%s size=%lld", path.c_str(), static_cast<long long>(header.file_size));
  return ReceiveBlocks(&*upload, true, true);
}

bool Session::ReceiveDelta(const std::string& path, const FileHeaderRecord& header) {
  // A delta is read straight off the connection, for as long as the client
  // takes: the files finished before it are made durable first.
  if (commit_due_ && !Settle()) return false;
  HoldBlobs();
  // Literal data follows the held copy's compression (the status record told
  // the client), so the new version keeps that copy's flag.
  bool base_no_compression = delta_base_ ? delta_base_->no_compression : header.no_compression;
  // A delta cannot be resumed, so its transfer row need not outlive a crash
  // on its own: it becomes durable with the version it turns into (or with
  // the next answer), which saves a log sync per changed file.
  std::optional<UploadRecord> upload = db_->CreateUpload(account_->id, path, header, backup_set_,
                                                         false, base_no_compression, false);
  log_behind_ = true;
  if (!upload) return false;
  Log("cmd=400 delta path=%s size=%lld base_blocks=%lld", path.c_str(),
      static_cast<long long>(header.file_size), static_cast<long long>(delta_base_blocks_));
  int32_t seq = 0;
  int64_t offset = 0;
  int64_t literal_bytes = 0;
  std::string data;
  char rec[DeltaRecord::kEncodedSize];
  bool failed = true;
  while (true) {
    // The first word alone: -3 in its place reports a read error.
    if (!conn_->ReadExact(rec, 4)) break;
    if (coding::DecodeInt32(rec) == kClientReadError) {
      Log("path=%s the client could not read the file; delta dropped", path.c_str());
      DropBlocksOf(upload->content);
      (void)db_->DeleteUpload(upload->id);
      return true;
    }
    if (!conn_->ReadExact(rec + 4, sizeof rec - 4)) break;
    if (DeltaRecord::IsAllZero(rec)) {
      failed = false;
      break;
    }
    DeltaRecord r = DeltaRecord::DecodeFrom(rec);
    if (r.file_offset != offset) {
      Log("path=%s delta record at %lld, expected %lld; closing", path.c_str(),
          static_cast<long long>(r.file_offset), static_cast<long long>(offset));
      break;
    }
    if (r.block_id == DeltaRecord::kLiteral) {
      char len[4];
      if (!conn_->ReadExact(len, 4)) break;
      int32_t n = coding::DecodeInt32(len);
      const BlockDescription& d = r.description;
      if (n < 0 || n > kMaxSentLength || n != d.sent_length || d.raw_length < 0 ||
          d.raw_length > kBlockSize) {
        Log("path=%s literal of %d bytes does not fit its record; closing", path.c_str(), n);
        break;
      }
      data.resize(static_cast<size_t>(n));
      if (n > 0 && !conn_->ReadExact(data.data(), data.size())) break;
      // An empty region (an empty file) yields no block.
      if (d.raw_length > 0) {
        BlockRecord block{d, offset};
        if (!AddBlock(upload->content, block, data, seq)) break;
        ++seq;
        offset += d.raw_length;
        literal_bytes += d.raw_length;
      }
    } else {
      if (!delta_base_ || r.block_id < 1 || r.block_id > delta_base_blocks_) {
        Log("path=%s match names unknown block %d; closing", path.c_str(), r.block_id);
        break;
      }
      std::optional<StoredBlock> held = db_->BlockAt(delta_base_->content, r.block_id - 1);
      if (!held || (r.description.raw_length != 0 &&
                    r.description.raw_length != held->record.description.raw_length)) {
        Log("path=%s match of block %d does not fit; closing", path.c_str(), r.block_id);
        break;
      }
      StoredBlock block = *held;
      block.content = upload->content;
      block.seq = seq++;
      block.record.file_offset = offset;
      offset += held->record.description.raw_length;
      (void)AddExistingBlock(block);
    }
    if (BatchFull() ? !StartFlush() : !FinishSyncing(false)) break;
  }
  if (failed) {
    // A delta cannot be resumed; the client sends it again.
    DropBlocksOf(upload->content);
    (void)db_->DeleteUpload(upload->id);
    Log("path=%s delta broken", path.c_str());
    return false;
  }
  Log("path=%s delta: %lld literal bytes", path.c_str(), static_cast<long long>(literal_bytes));
  return Commit(&*upload);
}

bool Session::RestartFile() {
  int32_t len = 0;
  if (!conn_->ReadInt32(&len)) return false;
  if (len < 1 || len > kMaxPathBytes) {
    Log("cmd=570 path length %d out of range", len);
    return false;
  }
  std::string path(static_cast<size_t>(len), '\0');
  if (!conn_->ReadExact(path.data(), path.size())) return false;
  path = TextUpToNul(path);
  if (!AcquireBackupLock(true)) {
    Log("cmd=570 refused: the account's backup is held by another connection");
    return false;
  }
  // The upload's blocks name blobs the collector must not take meanwhile.
  HoldBlobs();
  std::optional<UploadRecord> upload = db_->FindUpload(account_->id, path);
  std::optional<AccountRecord> fresh = db_->FindAccount(account_->name);
  bool complete = false;
  if (!upload && fresh) {
    std::optional<VersionRecord> latest = db_->LatestVersion(account_->id, path);
    complete = latest && latest->backup_set == fresh->backup_set;
  }
  BackedUpStatusRecord status;
  status.earlier_version = complete;
  std::string out;
  status.EncodeTo(&out);
  if (!conn_->Write(out)) return false;
  if (complete) {
    Log("cmd=570 path=%s already complete", path.c_str());
    return ReadStatusList();
  }
  char buf[4 + FileHeaderRecord::kEncodedSize];
  if (!conn_->ReadExact(buf, sizeof buf)) return false;
  backup_set_ = coding::DecodeInt32(buf);
  FileHeaderRecord header = FileHeaderRecord::DecodeFrom(buf + 4);
  if (header.file_size == kFileSizeNotOpened) {
    Log("cmd=570 path=%s the client could not open the file", path.c_str());
    return ReadStatusList();
  }
  bool same = upload && upload->resumable &&
              upload->header.creation_time == header.creation_time &&
              upload->header.modification_time == header.modification_time &&
              upload->header.file_size == header.file_size &&
              upload->header.no_compression == header.no_compression;
  if (!same) {
    upload = db_->CreateUpload(account_->id, path, header, backup_set_, true,
                               header.no_compression);
    if (!upload) return false;
  } else if (!db_->TouchUpload(upload->id)) {
    // Only its expiry is off; the transfer goes on.
    Log("cmd=570 path=%s cannot note the resume", path.c_str());
  }
  Log("cmd=570 path=%s held=%lld blocks=%d", path.c_str(),
      static_cast<long long>(upload->held_length), upload->blocks);
  if (!conn_->WriteInt64(upload->held_length)) return false;
  // The client repeats the records of the blocks held, then a zero record.
  bool match = true;
  int32_t k = 0;
  char rec[BlockRecord::kEncodedSize];
  while (true) {
    if (!conn_->ReadExact(rec, sizeof rec)) return false;
    if (BlockRecord::IsAllZero(rec)) break;
    if (k >= upload->blocks) {
      match = false;
    } else {
      std::optional<StoredBlock> held = db_->BlockAt(upload->content, k);
      if (!held || !(held->record == BlockRecord::DecodeFrom(rec))) match = false;
    }
    ++k;
    if (k > upload->blocks + 1) {
      Log("cmd=570 path=%s more records than blocks held; closing", path.c_str());
      return false;
    }
  }
  if (k != upload->blocks) match = false;
  if (!ReceiveBlocks(&*upload, match)) return false;
  return ReadStatusList();
}

}  // namespace nimbal::server
