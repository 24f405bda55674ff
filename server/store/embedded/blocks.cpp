#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "server/store/embedded/database.h"
#include "server/store/embedded/sqlite_util.h"

namespace nimbal::server {

namespace {

using sqlite::Exec;
using sqlite::Stmt;

void ReadBlock(Stmt& s, int first, StoredBlock* b) {
  b->record.description.raw_length = static_cast<int32_t>(s.Int(first));
  b->record.description.sent_length = static_cast<int32_t>(s.Int(first + 1));
  b->record.description.weak_checksum = static_cast<uint32_t>(s.Int(first + 2));
  std::string md5 = s.Text(first + 3);
  if (md5.size() == 16) std::memcpy(b->record.description.md5.data(), md5.data(), 16);
  b->record.description.byte_sum = static_cast<uint32_t>(s.Int(first + 4));
  b->record.description.sent_weak_checksum = static_cast<uint32_t>(s.Int(first + 5));
  b->record.file_offset = s.Int(first + 6);
  std::string blob = s.Text(first + 7);
  if (blob.size() == b->blob.size()) std::memcpy(b->blob.data(), blob.data(), blob.size());
}

constexpr const char* kBlockColumns =
    "seq, raw_length, sent_length, weak, md5, byte_sum, sent_weak, file_offset, blob";

}  // namespace

int64_t Database::CountBlocks(int64_t content) {
  Stmt s(stmts_, "SELECT COUNT(*) FROM blocks WHERE content_id=?1");
  s.Bind(1, content);
  return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

bool Database::ForEachBlock(int64_t content, const std::function<bool(const StoredBlock&)>& fn) {
  Stmt s(stmts_, (std::string("SELECT ") + kBlockColumns +
               " FROM blocks WHERE content_id=?1 ORDER BY seq")
                  .c_str());
  s.Bind(1, content);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    StoredBlock b;
    b.content = content;
    b.seq = static_cast<int32_t>(s.Int(0));
    ReadBlock(s, 1, &b);
    if (!fn(b)) return false;
  }
  return rc == SQLITE_DONE;
}

bool Database::ForEachBlockAndBlob(
    int64_t content, const std::function<bool(const StoredBlock&, const BlobLocation*)>& fn) {
  // A restore, which holds the blobs, asks for file after file: they share
  // one read transaction, ended by the session.
  if (HoldsBlobs()) BeginLookups();
  Stmt s(stmts_, (std::string("SELECT blocks.seq, blocks.raw_length, blocks.sent_length, "
                           "blocks.weak, blocks.md5, blocks.byte_sum, blocks.sent_weak, "
                           "blocks.file_offset, blocks.blob, blobs.pack, blobs.offset, "
                           "blobs.length FROM blocks LEFT JOIN blobs ON blobs.hash = blocks.blob "
                           "WHERE blocks.content_id=?1 ORDER BY blocks.seq"))
                  .c_str());
  s.Bind(1, content);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    StoredBlock b;
    b.content = content;
    b.seq = static_cast<int32_t>(s.Int(0));
    ReadBlock(s, 1, &b);
    std::optional<BlobLocation> where;
    if (!s.IsNull(9)) {
      where = BlobLocation{s.Int(9), s.Int(10), static_cast<int32_t>(s.Int(11))};
    }
    if (!fn(b, where ? &*where : nullptr)) return false;
  }
  return rc == SQLITE_DONE;
}

std::optional<StoredBlock> Database::BlockAt(int64_t content, int32_t seq) {
  Stmt s(stmts_, (std::string("SELECT ") + kBlockColumns +
               " FROM blocks WHERE content_id=?1 AND seq=?2")
                  .c_str());
  s.Bind(1, content).Bind(2, seq);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  StoredBlock b;
  b.content = content;
  b.seq = seq;
  ReadBlock(s, 1, &b);
  return b;
}

std::optional<BlobLocation> Database::FindBlob(const BlobHash& hash) {
  // Asked once per block received, so the statement is kept, and the
  // lookups share one read transaction until the next write or
  // EndLookups(), instead of taking the log's read lock one by one.
  BeginLookups();
  if (!find_blob_ &&
      sqlite3_prepare_v2(db_, "SELECT pack, offset, length FROM blobs WHERE hash=?1", -1,
                         &find_blob_, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_blob(find_blob_, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
  std::optional<BlobLocation> where;
  if (sqlite3_step(find_blob_) == SQLITE_ROW) {
    where = BlobLocation{sqlite3_column_int64(find_blob_, 0), sqlite3_column_int64(find_blob_, 1),
                         static_cast<int32_t>(sqlite3_column_int64(find_blob_, 2))};
  }
  sqlite3_reset(find_blob_);
  sqlite3_clear_bindings(find_blob_);
  return where;
}

bool Database::InsertBlocks(const std::vector<StoredBlock>& blocks,
                            const std::vector<std::pair<BlobHash, BlobLocation>>& blobs,
                            bool durable, std::map<BlobHash, BlobHash>* rekeyed_out) {
  std::map<BlobHash, BlobHash> rekeyed;
  bool ok = Transaction([&] {
    // A key taken meanwhile by another connection's blob may name other
    // bytes (the keys are fast hashes, compared only with committed or own
    // blobs): such a blob is filed under a random key instead, and so are
    // this batch's blocks that name it.
    rekeyed.clear();
    // Each blob counts the blocks that name it. A new blob starts with the
    // count of the batch's blocks that name its key (so it never enters the
    // index of unnamed blobs); what differs once the keys taken meanwhile
    // are known, and the blobs stored before, are added afterwards.
    std::unordered_map<BlobHash, int64_t, BlobHashOf> named;
    for (const StoredBlock& blk : blocks) ++named[blk.blob];
    std::unordered_map<BlobHash, int64_t, BlobHashOf> counted;  // what each new blob started with
    std::map<int64_t, int64_t> pack_bytes;
    Stmt b(stmts_,
           "INSERT OR IGNORE INTO blobs(hash, pack, offset, length, refs) "
           "VALUES(?1,?2,?3,?4,?5)");
    // The keys are random: inserted in their order (the index compares
    // them byte by byte, as here), the inserts walk the index forward, each
    // descent through the pages the last one passed (still in the
    // processor's caches) and each leaf changed in one run.
    std::vector<const std::pair<BlobHash, BlobLocation>*> by_key;
    by_key.reserve(blobs.size());
    for (const auto& blob : blobs) by_key.push_back(&blob);
    std::sort(by_key.begin(), by_key.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* blob : by_key) {
      const auto& [hash, where] = *blob;
      auto count = named.find(hash);
      const int64_t refs = count == named.end() ? 0 : count->second;
      BlobHash key = hash;
      for (int attempt = 0;; ++attempt) {
        b.BindBlob(1, key.data(), key.size()).Bind(2, where.pack).Bind(3, where.offset);
        b.Bind(4, where.length).Bind(5, refs);
        if (!b.Run()) return false;
        b.Reset();
        if (sqlite3_changes(db_) == 1) break;
        std::optional<BlobHash> fresh = RandomBlobKey();
        if (!fresh || attempt == 3) return false;
        key = *fresh;
      }
      if (key != hash) rekeyed[hash] = key;
      counted[key] = refs;
      pack_bytes[where.pack] += where.length;
    }
    std::unordered_map<BlobHash, int64_t, BlobHashOf> change;
    for (const StoredBlock& blk : blocks) {
      auto it = rekeyed.find(blk.blob);
      ++change[it == rekeyed.end() ? blk.blob : it->second];
    }
    for (const auto& [key, n] : counted) change[key] -= n;
    // A blob named here must be stored: a block naming a blob that is not
    // would be lost data, so the batch fails instead.
    Stmt refer(stmts_, "UPDATE blobs SET refs = refs + ?2 WHERE hash = ?1");
    for (const auto& [key, n] : change) {
      if (n == 0) continue;
      refer.BindBlob(1, key.data(), key.size()).Bind(2, n);
      if (!refer.Run() || sqlite3_changes(db_) != 1) return false;
      refer.Reset();
    }
    Stmt live(stmts_, "UPDATE packs SET live = live + ?2 WHERE id = ?1");
    for (const auto& [pack, bytes] : pack_bytes) {
      live.Bind(1, pack).Bind(2, bytes);
      if (!live.Run()) return false;
      live.Reset();
    }
    Stmt s(stmts_,
           "INSERT INTO blocks(content_id, seq, raw_length, sent_length, weak, md5, byte_sum, "
           "sent_weak, file_offset, blob) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    for (const StoredBlock& blk : blocks) {
      const BlockDescription& d = blk.record.description;
      auto it = rekeyed.find(blk.blob);
      const BlobHash& key = it == rekeyed.end() ? blk.blob : it->second;
      s.Bind(1, blk.content).Bind(2, blk.seq).Bind(3, d.raw_length).Bind(4, d.sent_length);
      s.Bind(5, d.weak_checksum).BindBlob(6, d.md5.data(), 16).Bind(7, d.byte_sum);
      s.Bind(8, d.sent_weak_checksum).Bind(9, blk.record.file_offset);
      s.BindBlob(10, key.data(), key.size());
      if (!s.Run()) return false;
      s.Reset();
    }
    return true;
  }, durable);
  if (ok && rekeyed_out) *rekeyed_out = std::move(rekeyed);
  return ok;
}

}  // namespace nimbal::server
