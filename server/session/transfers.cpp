// Storing what a transfer sends: blocks gathered in batches, their blobs
// appended and synced in the background, their rows written once the sync
// has ended, and the finished files committed as versions.
#include <algorithm>
#include <map>

#include "server/session/session.h"
#include "server/wire_reader.h"

namespace nimbal::server {

namespace {

// Rows and bytes received before they are synced and written to the
// database; this bounds the memory of a transfer whatever the file's size,
// and what a transfer broken by a crash of the server sends again. (A
// transfer broken by the connection keeps every block that arrived.) Each
// sync costs a flush of the disk's cache, so batches are large.
constexpr size_t kFlushBlocks = 4096;
constexpr int64_t kFlushBytes = 128 * 1024 * 1024;
// Batches whose sync may run at once; bounds the rows held in memory.
constexpr size_t kMaxSyncing = 8;
// How long a finished full transfer may wait for others to share its sync
// before its commit is started. Syncing and committing add a few tens of
// milliseconds on an ordinary disk: files are durable within about a
// second of their end marker (see README.md).
constexpr std::chrono::milliseconds kCommitDelay{250};
// The last file sent whole before the client waits for an answer (or ends
// the session) closes its batch early, this many bytes before its end:
// the rows of what came before are written while the rest arrives, so
// that after the last block only a small batch is left to sync, write and
// commit before the answer. (Writing a batch's rows takes about as long
// as receiving this much.)
constexpr int64_t kTailBytes = 32 << 20;
// A smaller batch is left as it is: closing it early would save little.
constexpr size_t kTailMinBlocks = 512;

}  // namespace

bool Session::AwaitItem(WireItem* item) {
  while (true) {
    if (!KeepCommitsDue()) return false;
    auto wait = syncing_.empty() ? std::chrono::milliseconds::max() : kSyncPoll;
    if (commit_due_) {
      wait = std::min(wait, std::max(std::chrono::milliseconds(1),
                                     std::chrono::ceil<std::chrono::milliseconds>(
                                         *commit_due_ - std::chrono::steady_clock::now())));
    }
    if (reader_->NextWithin(wait, item)) return true;
    if (!FinishSyncing(false)) return false;
  }
}

bool Session::KeepCommitsDue() {
  if (store_failed_) return false;
  if (!commit_due_ || std::chrono::steady_clock::now() < *commit_due_) return true;
  if (!FinishSyncing(false)) return false;
  if (!pending_.commits.empty() && !StartFlush()) return false;
  for (const Syncing& waiting : syncing_) {
    if (!waiting.batch.commits.empty()) return true;  // committed once its sync ends
  }
  if (log_behind_) {
    if (!db_->SyncLog()) {
      Log("database error: cannot make the stored versions durable; closing");
      store_failed_ = true;
      return false;
    }
    log_behind_ = false;
  }
  commit_due_.reset();
  return true;
}

void Session::StartReader(bool read_on) {
  std::vector<bool> full_after;
  if (read_on) {
    for (size_t i = cursor_ + 1; i < statuses_.size() && !statuses_[i].earlier_version; ++i) {
      full_after.push_back(true);
    }
  }
  reader_ = std::make_unique<WireReader>(conn_, std::move(full_after));
}

bool Session::ReceiveBlocks(UploadRecord* upload, bool commit_allowed, bool defer_commit) {
  int32_t seq = upload->blocks;
  int64_t offset = upload->next_offset;
  // Only a new full transfer reads on into the files after it; the blocks
  // of a resumed one are followed by the status list.
  if (!reader_) StartReader(defer_commit);
  // Whether this file's batch is still to be closed before its tail (see
  // kTailBytes): only the last file read on before an answer.
  bool tail_pending = defer_commit && (cursor_ + 1 >= statuses_.size() ||
                                       statuses_[cursor_ + 1].earlier_version);
  while (true) {
    WireItem item;
    if (!AwaitItem(&item)) break;
    if (item.kind != WireItem::Kind::kBlock) {
      if (!defer_commit) reader_.reset();
      if (item.kind == WireItem::Kind::kEndMarker) {
        if (!commit_allowed) {
          Log("path=%s not stored: the resumed blocks did not match", upload->path.c_str());
          DropBlocksOf(upload->content);
          (void)db_->DeleteUpload(upload->id);
          return true;
        }
        if (!defer_commit) return Commit(upload);
        // Committed with the batch it ends, once that is on disk: files
        // sent whole are not answered one by one, so many small ones share
        // a sync.
        pending_.commits.push_back(*upload);
        if (!commit_due_) commit_due_ = std::chrono::steady_clock::now() + kCommitDelay;
        if (BatchFull() && !StartFlush()) {
          Log("path=%s cannot write blocks; not stored", upload->path.c_str());
          return false;
        }
        return true;
      }
      if (item.kind == WireItem::Kind::kClientReadError) {
        Log("path=%s the client could not read the file; transfer dropped",
            upload->path.c_str());
        DropBlocksOf(upload->content);
        (void)db_->DeleteUpload(upload->id);
        return true;
      }
      if (item.kind == WireItem::Kind::kBadLength) {
        Log("path=%s block length %d out of range; closing", upload->path.c_str(), item.value);
      } else if (item.kind != WireItem::Kind::kBroken) {
        Log("path=%s unexpected data in the block stream; closing", upload->path.c_str());
      }
      break;
    }
    std::unique_ptr<WireBlock> b = std::move(item.block);
    BlockRecord record = BlockRecord::DecodeFrom(b->record);
    const BlockDescription& d = record.description;
    if (d.sent_length != static_cast<int32_t>(b->size) || d.raw_length < 1 ||
        d.raw_length > kBlockSize || record.file_offset != offset) {
      Log("path=%s block %d record does not fit the stream; closing", upload->path.c_str(), seq);
      break;
    }
    if (!AddBlock(upload->content, record, b->data(), seq)) {
      Log("path=%s cannot store block %d", upload->path.c_str(), seq);
      break;
    }
    reader_->Recycle(std::move(b));
    ++seq;
    offset += d.raw_length;
    bool flush = BatchFull();
    if (tail_pending && upload->header.file_size - offset <= kTailBytes) {
      tail_pending = false;
      flush = flush || pending_.blocks.size() >= kTailMinBlocks;
    }
    if (flush ? !StartFlush() : !FinishSyncing(false)) break;
  }
  reader_.reset();
  // The stream broke: keep every whole block so that a restart can go on.
  (void)Flush();
  Log("path=%s transfer broken after %d blocks", upload->path.c_str(), seq);
  return false;
}

bool Session::AddBlock(int64_t content, const BlockRecord& record, std::string_view data,
                       int32_t seq) {
  StoredBlock block;
  block.content = content;
  block.seq = seq;
  block.record = record;
  bool placed = false;
  std::string stored;
  for (int probe = 0; probe < kBlobKeyProbes && !placed; ++probe) {
    block.blob = BlobKey(data, probe);
    std::optional<BlobLocation> where = LocateBlob(block.blob);
    if (!where) {
      if (!StoreBlob(block.blob, data)) return false;
      placed = true;
    } else if (where->length == static_cast<int32_t>(data.size())) {
      if (!pack_->Read(*where, &stored)) return false;
      placed = stored == data;
    }
  }
  if (!placed) {
    std::optional<BlobHash> fresh = RandomBlobKey();
    if (!fresh) return false;
    block.blob = *fresh;
    if (!StoreBlob(block.blob, data)) return false;
  }
  pending_.blocks.push_back(block);
  pending_.bytes += static_cast<int64_t>(data.size());
  return true;
}

std::optional<BlobLocation> Session::LocateBlob(const BlobHash& key) {
  auto it = pending_.locations.find(key);
  if (it != pending_.locations.end()) return it->second;
  for (const Syncing& s : syncing_) {
    auto it = s.batch.locations.find(key);
    if (it != s.batch.locations.end()) return it->second;
  }
  return db_->FindBlob(key);
}

bool Session::StoreBlob(const BlobHash& key, std::string_view data) {
  BlobLocation where;
  if (!pack_->Append(data, &where)) return false;
  pending_.blobs.emplace_back(key, where);
  pending_.locations.emplace(key, where);
  return true;
}

bool Session::AddExistingBlock(const StoredBlock& block) {
  pending_.blocks.push_back(block);
  return true;
}

bool Session::BatchFull() const {
  return pending_.blocks.size() >= kFlushBlocks || pending_.bytes >= kFlushBytes ||
         pending_.commits.size() >= kFlushBlocks;
}

bool Session::StartFlush() {
  while (syncing_.size() >= kMaxSyncing) {
    if (!FinishOldest()) return false;
  }
  if (pending_.Empty()) return true;
  Syncing s;
  s.batch = std::move(pending_);
  pending_.Clear();
  s.done = pack_->SyncInBackground();
  syncing_.push_back(std::move(s));
  return FinishSyncing(false);
}

bool Session::FinishSyncing(bool wait) {
  while (!syncing_.empty()) {
    if (!wait && syncing_.front().done.wait_for(std::chrono::seconds(0)) !=
                     std::future_status::ready) {
      return true;
    }
    if (!FinishOldest()) return false;
  }
  return true;
}

bool Session::FinishOldest() {
  Syncing& s = syncing_.front();
  // The blobs are on disk before the rows that name them are written. The
  // rows skip the log sync: nothing has been answered for them, and the
  // next answer to the client is preceded by one (Settle).
  std::map<BlobHash, BlobHash> rekeyed;
  bool ok = s.done.get();
  log_behind_ = true;
  std::vector<UploadRecord> finished = std::move(s.batch.commits);
  // The batch's rows and the versions of the files it finishes go into the
  // store as one group: one write of the database's log for all of them,
  // each file still kept or refused alone. A full transfer is not answered:
  // its version becomes durable before the next answer to the client
  // (Settle) or once it is due (KeepCommitsDue).
  size_t committed = 0;
  if (ok) {
    const bool kept = db_->Grouped([&] {
      ok = db_->InsertBlocks(s.batch.blocks, s.batch.blobs, false, &rekeyed);
      while (ok && committed < finished.size()) ok = CommitVersion(finished[committed++], false);
    }, false);
    if (!kept) {
      if (ok) Log("database error: a batch of %zu files could not be committed", finished.size());
      ok = false;
      committed = 0;
      used_space_ = -1;
    }
  }
  syncing_.pop_front();
  // Later blocks that share a blob of this batch found it in the batch, so
  // they name the same bytes under its new key.
  if (ok && !rekeyed.empty()) {
    auto rename = [&](Batch* b) {
      for (StoredBlock& k : b->blocks) {
        auto it = rekeyed.find(k.blob);
        if (it != rekeyed.end()) k.blob = it->second;
      }
    };
    for (Syncing& later : syncing_) rename(&later.batch);
    rename(&pending_);
  }
  if (!ok) {
    // The client is told by the end of the connection; what arrived of
    // the files stays as their uploads, which a resume goes on with.
    for (size_t i = committed; i < finished.size(); ++i) {
      Log("path=%s not stored: storing failed; closing", finished[i].path.c_str());
    }
    for (const Batch* later : Batches()) {
      for (const UploadRecord& u : later->commits) {
        Log("path=%s not stored: storing failed; closing", u.path.c_str());
      }
    }
    syncing_.clear();
    pending_.Clear();
    store_failed_ = true;
    return false;
  }
  return true;
}

std::vector<const Session::Batch*> Session::Batches() const {
  std::vector<const Batch*> out;
  for (const Syncing& s : syncing_) out.push_back(&s.batch);
  out.push_back(&pending_);
  return out;
}

bool Session::SettlePath(const std::string& path) {
  for (const Batch* b : Batches()) {
    for (const UploadRecord& u : b->commits) {
      if (u.path == path) return Flush();
    }
  }
  return true;
}

bool Session::Settle() {
  bool ok = !store_failed_ && Flush();
  // Other commands may change the used space (a deletion); during a run of
  // files only this session's commits do, while it holds the backup.
  used_space_ = -1;
  if (db_) db_->EndLookups();
  if (log_behind_) {
    if (!db_->SyncLog()) {
      Log("database error: cannot make the stored versions durable");
      ok = false;
    }
    log_behind_ = false;
  }
  if (ok) commit_due_.reset();
  if (db_) db_->ReleaseBlobs();
  return ok;
}

void Session::HoldBlobs() { db_->HoldBlobs(); }

bool Session::Flush() { return !store_failed_ && StartFlush() && FinishSyncing(true); }

void Session::DropBlocksOf(int64_t content) {
  // Only the abandoned file's blocks go: the batches also hold files that
  // were finished before it. Its blobs stay until the collector finds
  // that nothing names them.
  auto drop = [content](Batch* b) {
    std::erase_if(b->blocks, [content](const StoredBlock& k) { return k.content == content; });
  };
  for (Syncing& s : syncing_) drop(&s.batch);
  drop(&pending_);
}

bool Session::Commit(UploadRecord* upload) {
  if (!Flush()) {
    Log("path=%s cannot write blocks; not stored", upload->path.c_str());
    return false;
  }
  return CommitVersion(*upload);
}

bool Session::CommitVersion(const UploadRecord& upload, bool durable) {
  std::optional<AccountRecord> fresh = db_->FindAccount(account_->name);
  int64_t quota = fresh ? fresh->quota : account_->quota;
  bool over_quota = false;
  std::optional<int32_t> version =
      db_->CommitUpload(account_->id, upload, quota, durable, &used_space_, &over_quota);
  if (!durable) log_behind_ = true;
  if (!version && over_quota) {
    Log("path=%s not stored: quota %lld would be exceeded", upload.path.c_str(),
        static_cast<long long>(quota));
    (void)db_->DeleteUpload(upload.id);
    return true;
  }
  if (!version) {
    // A database error keeps the upload for a resume; an upload that
    // expired or was taken over meanwhile is gone, and the client sends the
    // file again.
    Log("path=%s not stored: database error or the transfer is no longer pending; closing",
        upload.path.c_str());
    store_failed_ = true;
    return false;
  }
  Log("path=%s stored as version %d (%lld bytes)", upload.path.c_str(), *version,
      static_cast<long long>(upload.header.file_size));
  return true;
}

}  // namespace nimbal::server
