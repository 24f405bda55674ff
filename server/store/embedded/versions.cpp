/*
 * Keeps each account's file versions and pending transfers in SQLite tables. A transfer is tied to
 * a content number, under which its blocks are filed; CommitUpload drops the transfer's row and
 * gives the same number to a new version, so no block is touched. A transfer that need not be
 * durable is first queued in unwritten_ under a negative id, and UploadRowId turns that id into a
 * row id once the row is written. Expiry and path deletion remove blocks with their owners and
 * report the blob hashes those blocks named. The queue, the id map and the reserved content
 * numbers are state of the Database object.
 */
#include <algorithm>
#include <cstring>
#include <ctime>

#include "server/store/embedded/database.h"
#include "server/store/embedded/sqlite_util.h"
#include "server/store/version_steps.h"

namespace nimbal::server {

namespace {

using sqlite::Exec;
using sqlite::Stmt;

// Reads columns by position, so the order here must stay that of the select list in
// kVersionSelect.
VersionRecord ReadVersion(Stmt& s) {
  VersionRecord v;
  v.id = s.Int(0);
  v.version = static_cast<int32_t>(s.Int(1));
  v.size = s.Int(2);
  v.creation_time = s.Text(3);
  v.modification_time = s.Text(4);
  v.no_compression = s.Int(5) != 0;
  v.content = s.Int(6);
  v.backup_set = s.Int(7);
  return v;
}

// The text ends in a space and inside its WHERE clause, so a caller may append either another AND
// condition or an ORDER BY. Parameters ?1 and ?2 are taken; an added condition starts at ?3.
constexpr const char* kVersionSelect =
    "SELECT v.id, v.version, v.size, v.ctime, v.mtime, v.no_compression, v.content_id, "
    "v.backup_set FROM versions v JOIN files f ON f.id = v.file_id "
    "WHERE f.account_id = ?1 AND f.path = ?2 ";

}  // namespace

// The highest version number decides, not a time stamp. A path without versions gives nullopt, and
// a transfer still pending is not seen here.
std::optional<VersionRecord> Database::LatestVersion(int64_t account, const std::string& path) {
  Stmt s(stmts_, (std::string(kVersionSelect) + "ORDER BY v.version DESC LIMIT 1").c_str());
  s.Bind(1, account).Bind(2, path);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return ReadVersion(s);
}

std::optional<VersionRecord> Database::FindVersion(int64_t account, const std::string& path,
                                                   int32_t version) {
  // Asked for each file a restore names, which holds the blobs: the
  // files share one read transaction, ended by the session.
  if (HoldsBlobs()) BeginLookups();
  Stmt s(stmts_, (std::string(kVersionSelect) + "AND v.version = ?3").c_str());
  s.Bind(1, account).Bind(2, path).Bind(3, version);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return ReadVersion(s);
}

// Oldest version first; an unknown path gives an empty list.
std::vector<VersionRecord> Database::Versions(int64_t account, const std::string& path) {
  std::vector<VersionRecord> out;
  Stmt s(stmts_, (std::string(kVersionSelect) + "ORDER BY v.version").c_str());
  s.Bind(1, account).Bind(2, path);
  while (s.Step() == SQLITE_ROW) out.push_back(ReadVersion(s));
  return out;
}

std::vector<ListingEntry> Database::LatestVersions(int64_t account) {
  std::vector<ListingEntry> out;
  // The subquery picks the highest version number of each file, so a file with versions 1, 2 and 5
  // is listed once, with 5. A file row without versions drops out through the join.
  Stmt s(stmts_,
         "SELECT f.path, v.version, v.size, v.mtime FROM files f JOIN versions v "
         "ON v.file_id = f.id WHERE f.account_id=?1 AND v.version = "
         "(SELECT MAX(version) FROM versions WHERE file_id = f.id) ORDER BY f.path");
  s.Bind(1, account);
  while (s.Step() == SQLITE_ROW) {
    out.push_back(ListingEntry{s.Text(0), static_cast<int32_t>(s.Int(1)), s.Int(2), s.Text(3)});
  }
  return out;
}

// Finds the pending transfer of a path together with what is needed to resume it. Queued transfers
// are only in memory, so an empty transaction is run first to get their rows written; the record
// returned therefore carries a real row id, not a negative one.
std::optional<UploadRecord> Database::FindUpload(int64_t account, const std::string& path) {
  // A transfer this connection began is found like any other.
  if (!unwritten_.empty() && !Transaction([] { return true; }, false)) return std::nullopt;
  // The progress figures are computed from the blocks at each call. Blocks at file offset 0 with
  // raw length 100 and at 100 with raw length 50 give a next_offset of 150, while held_length adds
  // up the sent lengths and can differ. Without blocks, COALESCE turns both into 0.
  Stmt s(stmts_,
         "SELECT u.id, u.content_id, u.ctime, u.mtime, u.size, u.no_compression, u.backup_set, "
         "u.resumable, u.version_no_compression, "
         "(SELECT COUNT(*) FROM blocks b WHERE b.content_id=u.content_id), "
         "(SELECT COALESCE(SUM(sent_length),0) FROM blocks b WHERE b.content_id=u.content_id), "
         "(SELECT COALESCE(MAX(file_offset + raw_length),0) FROM blocks b "
         " WHERE b.content_id=u.content_id) "
         "FROM uploads u WHERE u.account_id=?1 AND u.path=?2");
  s.Bind(1, account).Bind(2, path);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  UploadRecord u;
  u.id = s.Int(0);
  u.content = s.Int(1);
  u.path = path;
  u.header.creation_time = s.Text(2);
  u.header.modification_time = s.Text(3);
  u.header.file_size = s.Int(4);
  u.header.no_compression = s.Int(5) != 0;
  u.backup_set = s.Int(6);
  u.resumable = s.Int(7) != 0;
  u.version_no_compression = s.Int(8) != 0;
  u.blocks = static_cast<int32_t>(s.Int(9));
  u.held_length = s.Int(10);
  u.next_offset = s.Int(11);
  return u;
}

// Hands out content numbers from a reserved range, so that most calls need no transaction. The
// range is half open: next_content_ is the next number to give, end_content_ the first one not
// reserved, and equal values mean that it is used up.
std::optional<int64_t> Database::NewContent() {
  if (next_content_ == end_content_) {
    // Numbers are reserved as rows, many in one transaction: they are
    // consecutive (each new row takes the highest number plus one, and
    // the write lock is held), and counted to be sure.
    constexpr int64_t kReserve = 256;
    int64_t first = 0;
    bool ok = Transaction([&] {
      Stmt add(stmts_,
               "INSERT INTO contents(id) WITH RECURSIVE n(i) AS "
               "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) SELECT NULL FROM n");
      add.Bind(1, kReserve);
      if (!add.Run()) return false;
      // The insert's last row has the highest number. If that is 1256, first is 1256 - 256 + 1 =
      // 1001, and the count below must find all 256 rows from 1001 to 1256.
      first = sqlite3_last_insert_rowid(db_) - kReserve + 1;
      Stmt count(stmts_, "SELECT COUNT(*) FROM contents WHERE id BETWEEN ?1 AND ?2");
      count.Bind(1, first).Bind(2, first + kReserve - 1);
      return count.Step() == SQLITE_ROW && count.Int(0) == kReserve;
    }, false);
    if (!ok) return std::nullopt;
    // The range is set only after the transaction succeeded; a failed reservation leaves it empty
    // and the next call tries again.
    next_content_ = first;
    end_content_ = first + kReserve;
  }
  return next_content_++;
}

// Writes the rows of the queued transfers, in the order they were created. It opens no transaction
// itself, and false can come after some rows were written, so the caller must roll back. The queue
// is not emptied here. When a path is queued twice, the second entry finds the row of the first
// and replaces it.
bool Database::WriteUnwrittenUploads() {
  if (unwritten_.empty()) return true;
  Stmt old(stmts_, "SELECT content_id FROM uploads WHERE account_id=?1 AND path=?2");
  Stmt drop_blocks(stmts_, "DELETE FROM blocks WHERE content_id=?1");
  Stmt drop(stmts_, "DELETE FROM uploads WHERE account_id=?1 AND path=?2");
  Stmt add(stmts_,
           "INSERT INTO uploads(account_id, path, ctime, mtime, size, no_compression, "
           "version_no_compression, resumable, backup_set, content_id, touched) "
           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
  for (const UnwrittenUpload& u : unwritten_) {
    // A transfer of the path left unfinished is replaced, as when the row
    // is written at once.
    old.Bind(1, u.account).Bind(2, u.path);
    const bool replaces = old.Step() == SQLITE_ROW;
    // The content number is copied out before the reset, which ends the row. The reset is needed
    // before the statement can be bound for the next transfer.
    const int64_t old_content = replaces ? old.Int(0) : 0;
    old.Reset();
    if (replaces) {
      drop_blocks.Bind(1, old_content);
      drop.Bind(1, u.account).Bind(2, u.path);
      if (!drop_blocks.Run() || !drop.Run()) return false;
      drop_blocks.Reset();
      drop.Reset();
    }
    add.Bind(1, u.account).Bind(2, u.path).Bind(3, u.header.creation_time);
    add.Bind(4, u.header.modification_time).Bind(5, u.header.file_size);
    add.Bind(6, u.header.no_compression ? 1 : 0).Bind(7, u.version_no_compression ? 1 : 0);
    add.Bind(8, u.resumable ? 1 : 0).Bind(9, u.backup_set).Bind(10, u.content);
    add.Bind(11, u.touched);
    if (!add.Run()) return false;
    add.Reset();
    // From here on the negative id of this transfer leads to its row. The key is the positive
    // content number.
    written_uploads_[u.content] = sqlite3_last_insert_rowid(db_);
    written_now_.push_back(u.content);
  }
  return true;
}

// Ids from 0 up are row ids already. A negative id is minus the content number: -1001 looks up
// 1001 in written_uploads_, and gives nullopt when no row is recorded for it.
std::optional<int64_t> Database::UploadRowId(int64_t upload) const {
  if (upload >= 0) return upload;
  auto it = written_uploads_.find(-upload);
  if (it == written_uploads_.end()) return std::nullopt;
  return it->second;
}

// Starts a transfer of a path, replacing one left unfinished there along with its blocks. With
// `durable` the row exists on return; otherwise the record is only queued and its failures show up
// in a later transaction.
std::optional<UploadRecord> Database::CreateUpload(int64_t account, const std::string& path,
                                                   const FileHeaderRecord& header,
                                                   int64_t backup_set, bool resumable,
                                                   bool version_no_compression, bool durable) {
  UploadRecord u;
  u.path = path;
  u.header = header;
  u.backup_set = backup_set;
  u.resumable = resumable;
  u.version_no_compression = version_no_compression;
  if (!durable) {
    // Nothing is answered for it: its row is written with this
    // connection's next transaction, before anything that names it.
    std::optional<int64_t> content = NewContent();
    if (!content) return std::nullopt;
    u.content = *content;
    // The content number is known before the row is, so its negative serves as the id until then.
    // It cannot be mistaken for a row id, as those are not negative.
    u.id = -*content;
    // The time is taken now and not when the row is written, so the transfer's age for expiry
    // counts from its creation.
    unwritten_.push_back(UnwrittenUpload{account, path, header, backup_set, resumable,
                                         version_no_compression, *content,
                                         static_cast<int64_t>(std::time(nullptr))});
    return u;
  }
  bool ok = Transaction([&] {
    Stmt old(stmts_, "SELECT content_id FROM uploads WHERE account_id=?1 AND path=?2");
    old.Bind(1, account).Bind(2, path);
    if (old.Step() == SQLITE_ROW) {
      Stmt d(stmts_, "DELETE FROM blocks WHERE content_id=?1");
      d.Bind(1, old.Int(0));
      if (!d.Run()) return false;
      Stmt du(stmts_, "DELETE FROM uploads WHERE account_id=?1 AND path=?2");
      du.Bind(1, account).Bind(2, path);
      if (!du.Run()) return false;
    }
    Stmt c(stmts_, "INSERT INTO contents DEFAULT VALUES");
    if (!c.Run()) return false;
    u.content = sqlite3_last_insert_rowid(db_);
    Stmt s(stmts_,
           "INSERT INTO uploads(account_id, path, ctime, mtime, size, no_compression, "
           "version_no_compression, resumable, backup_set, content_id, touched) "
           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
    s.Bind(1, account).Bind(2, path).Bind(3, header.creation_time);
    s.Bind(4, header.modification_time).Bind(5, header.file_size);
    s.Bind(6, header.no_compression ? 1 : 0).Bind(7, version_no_compression ? 1 : 0);
    s.Bind(8, resumable ? 1 : 0).Bind(9, backup_set).Bind(10, u.content);
    s.Bind(11, static_cast<int64_t>(std::time(nullptr)));
    if (!s.Run()) return false;
    u.id = sqlite3_last_insert_rowid(db_);
    return true;
  }, durable);
  if (!ok) return std::nullopt;
  return u;
}

// Renews the time that ExpireUploads compares with its cutoff. The id is used as a row id without
// UploadRowId, and an update that matches no row also returns true, so true does not prove that
// the transfer still exists.
bool Database::TouchUpload(int64_t upload) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(stmts_, "UPDATE uploads SET touched = ?2 WHERE id = ?1");
  s.Bind(1, upload).Bind(2, static_cast<int64_t>(std::time(nullptr)));
  return s.Run();
}

// Removes the transfers last touched before `cutoff`, with one transaction per account. A failure
// returns nullopt, but the accounts finished before it stay expired. The hashes in `released` are
// not checked against other contents, so a blob listed there can still be in use.
std::optional<int64_t> Database::ExpireUploads(int64_t cutoff,
                                               const std::function<bool(int64_t)>& hold,
                                               const std::function<void(int64_t)>& release,
                                               std::vector<BlobHash>* released) {
  EndLookups();
  std::vector<std::pair<int64_t, int64_t>> expired;  // account, upload
  {
    // The order by account puts the transfers of one account side by side, which the grouping
    // below relies on. The block ends the read before the first write transaction begins.
    Stmt s(stmts_, "SELECT account_id, id FROM uploads WHERE touched < ?1 ORDER BY account_id");
    s.Bind(1, cutoff);
    while (s.Step() == SQLITE_ROW) expired.emplace_back(s.Int(0), s.Int(1));
  }
  int64_t removed = 0;
  for (size_t i = 0; i < expired.size();) {
    const int64_t account = expired[i].first;
    size_t end = i;
    while (end < expired.size() && expired[end].first == account) ++end;
    // A backup of the account may be about to resume one of them: its
    // transfers wait for a time when none runs.
    if (hold(account)) {
      bool ok = Transaction([&] {
        // The list was read before the account was held, so a transfer may have been touched
        // since. All three statements test the cutoff again and then leave it alone.
        Stmt blobs(stmts_,
                   "SELECT b.blob FROM blocks b JOIN uploads u ON u.content_id = b.content_id "
                   "WHERE u.id = ?1 AND u.touched < ?2");
        Stmt db(stmts_,
                "DELETE FROM blocks WHERE content_id = "
                "(SELECT content_id FROM uploads WHERE id = ?1 AND touched < ?2)");
        Stmt du(stmts_, "DELETE FROM uploads WHERE id = ?1 AND touched < ?2");
        for (size_t k = i; k < end; ++k) {
          blobs.Bind(1, expired[k].second).Bind(2, cutoff);
          while (blobs.Step() == SQLITE_ROW) {
            std::string key = blobs.Text(0);
            BlobHash h{};
            if (released && key.size() == h.size()) {
              std::memcpy(h.data(), key.data(), h.size());
              released->push_back(h);
            }
          }
          blobs.Reset();
          db.Bind(1, expired[k].second).Bind(2, cutoff);
          du.Bind(1, expired[k].second).Bind(2, cutoff);
          // The blocks go first, because their deletion finds the content number through the
          // uploads row. The uploads deletion runs last, so sqlite3_changes below counts
          // transfers, 0 or 1, and not blocks.
          if (!db.Run() || !du.Run()) return false;
          removed += sqlite3_changes(db_);
          db.Reset();
          du.Reset();
        }
        return true;
      });
      // Called before the result is looked at, so that a failed transaction does not leave the
      // account held.
      release(account);
      if (!ok) return std::nullopt;
    }
    i = end;
  }
  if (released) {
    // Several blocks may name the same blob. Sorting brings equal hashes together, as std::unique
    // drops only neighbours: A, B, A becomes A, A, B and then A, B.
    std::sort(released->begin(), released->end());
    released->erase(std::unique(released->begin(), released->end()), released->end());
  }
  return removed;
}

// Removes a pending transfer and its blocks. One that is already gone counts as success, so the
// call can be repeated.
bool Database::DeleteUpload(int64_t upload) {
  return Transaction([&] {
    // Looked up inside the transaction, since a queued transfer gets its row, and with it an entry
    // in the id map, only when a transaction writes the queue.
    std::optional<int64_t> row = UploadRowId(upload);
    if (!row) return true;
    Stmt s(stmts_, "SELECT content_id FROM uploads WHERE id=?1");
    s.Bind(1, *row);
    if (s.Step() != SQLITE_ROW) return true;
    Stmt d(stmts_, "DELETE FROM blocks WHERE content_id=?1");
    d.Bind(1, s.Int(0));
    if (!d.Run()) return false;
    Stmt du(stmts_, "DELETE FROM uploads WHERE id=?1");
    du.Bind(1, *row);
    return du.Run();
  });
}

// Turns a pending transfer into the next version of its path, in one transaction: the quota check,
// the removal of the transfer and the new version take effect together or not at all. Nullopt
// stands for any failure, including a transfer that is no longer pending.
std::optional<int32_t> Database::CommitUpload(int64_t account, const UploadRecord& upload,
                                              int64_t quota, bool durable, int64_t* used,
                                              bool* over_quota) {
  std::optional<int32_t> version;
  CommitQuota space(used, over_quota, upload.header.file_size, quota);
  bool ok = Transaction([&] {
    // The sum runs over every version of the account, so it is made only when the quota object
    // asks for it. Pending transfers are not part of it.
    if (space.NeedsCount()) {
      Stmt sum(stmts_,
               "SELECT COALESCE(SUM(v.size),0) FROM versions v JOIN files f ON f.id=v.file_id "
               "WHERE f.account_id=?1");
      sum.Bind(1, account);
      if (sum.Step() != SQLITE_ROW) return false;
      space.Count(sum.Int(0));
    }
    if (!space.Fits()) return false;
    // The transfer must still be pending: one expired meanwhile (its blocks
    // removed) or replaced by a new transfer of the path is not turned into
    // a version.
    std::optional<int64_t> row = UploadRowId(upload.id);
    if (!row) return false;
    // SQLite may give the id of a deleted row to a later one, so the content number must match
    // too. Exactly one deleted row proves that this very transfer was still pending.
    Stmt d(stmts_, "DELETE FROM uploads WHERE id=?1 AND content_id=?2");
    d.Bind(1, *row).Bind(2, upload.content);
    if (!d.Run() || sqlite3_changes(db_) != 1) return false;
    // For a path that already has a row the insert does nothing, and the last insert id would then
    // be of no use; the id is therefore selected afterwards.
    Stmt f(stmts_, "INSERT OR IGNORE INTO files(account_id, path) VALUES(?1,?2)");
    f.Bind(1, account).Bind(2, upload.path);
    if (!f.Run()) return false;
    Stmt fid(stmts_,
             "SELECT f.id, COALESCE((SELECT MAX(version) FROM versions WHERE file_id=f.id),0) "
             "FROM files f WHERE account_id=?1 AND path=?2");
    fid.Bind(1, account).Bind(2, upload.path);
    if (fid.Step() != SQLITE_ROW) return false;
    int64_t file_id = fid.Int(0);
    // A file without versions yields 0 and so gets version 1; one with versions 1, 2 and 4 gets 5,
    // and gaps are not filled.
    int32_t next = static_cast<int32_t>(fid.Int(1)) + 1;
    Stmt v(stmts_,
           "INSERT INTO versions(file_id, version, size, ctime, mtime, no_compression, "
           "content_id, backup_set, created) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    v.Bind(1, file_id).Bind(2, next).Bind(3, upload.header.file_size);
    v.Bind(4, upload.header.creation_time).Bind(5, upload.header.modification_time);
    // The version takes over the content number, and with it the blocks already stored under that
    // number. Its compression flag is the transfer's version_no_compression, not the one in the
    // header.
    v.Bind(6, upload.version_no_compression ? 1 : 0).Bind(7, upload.content);
    v.Bind(8, upload.backup_set).Bind(9, static_cast<int64_t>(std::time(nullptr)));
    if (!v.Run()) return false;
    version = next;
    return true;
  }, durable);
  space.Finish(ok);
  // The row is gone, so its entry in the id map is dropped. After a failure the entry stays,
  // because the row was rolled back into place and the id must still lead to it.
  if (ok && upload.id < 0) written_uploads_.erase(upload.content);
  if (!ok) return std::nullopt;
  return version;
}

// Deletes files with all their versions and returns the number of files, not of versions. The work
// is split into small transactions, so after a nullopt part of the files may already be gone.
// Pending transfers of the paths are left as they are.
std::optional<int64_t> Database::DeletePaths(int64_t account,
                                             const std::vector<std::string>& paths,
                                             std::vector<BlobHash>* released) {
  constexpr int64_t kFilesPerTransaction = 64;
  int64_t removed = 0;
  for (const std::string& path : paths) {
    // The path itself, or every file below it when it names a folder.
    const FolderRange below_path = FolderRangeOf(path);
    while (true) {
      // Each round looks for what is left, so no position is kept between rounds. A folder with
      // 150 files below it takes rounds of 64, 64 and 22, and a fourth finds nothing and ends the
      // loop. The limit does not count a file at the path itself.
      std::vector<int64_t> ids;
      {
        Stmt one(stmts_, "SELECT id FROM files WHERE account_id=?1 AND path=?2");
        one.Bind(1, account).Bind(2, path);
        if (one.Step() == SQLITE_ROW) ids.push_back(one.Int(0));
        Stmt below(stmts_,
                   "SELECT id FROM files WHERE account_id=?1 AND path>=?2 AND path<?3 LIMIT ?4");
        below.Bind(1, account).Bind(2, below_path.first).Bind(3, below_path.past);
        below.Bind(4, kFilesPerTransaction);
        while (below.Step() == SQLITE_ROW) ids.push_back(below.Int(0));
      }
      if (ids.empty()) break;
      // Each removal skips the log sync; one at the end makes them all
      // durable before the client is answered.
      bool ok = Transaction([&] {
        // The order matters: the hashes are read while the blocks exist, and both that query and
        // the deletion of the blocks find the content numbers through the versions, which must go
        // after them.
        Stmt blobs(stmts_,
                   "SELECT b.blob FROM blocks b JOIN versions v ON b.content_id = v.content_id "
                   "WHERE v.file_id=?1");
        Stmt db(stmts_,
                "DELETE FROM blocks WHERE content_id IN "
                "(SELECT content_id FROM versions WHERE file_id=?1)");
        Stmt dv(stmts_, "DELETE FROM versions WHERE file_id=?1");
        Stmt df(stmts_, "DELETE FROM files WHERE id=?1");
        for (int64_t id : ids) {
          if (released) {
            blobs.Bind(1, id);
            while (blobs.Step() == SQLITE_ROW) {
              BlobHash h{};
              if (ReadBlobKey(blobs.Text(0), &h)) released->push_back(h);
            }
            blobs.Reset();
          }
          db.Bind(1, id);
          dv.Bind(1, id);
          df.Bind(1, id);
          if (!db.Run() || !dv.Run() || !df.Run()) return false;
          db.Reset();
          dv.Reset();
          df.Reset();
        }
        return true;
      }, false);
      if (!ok) return std::nullopt;
      removed += static_cast<int64_t>(ids.size());
    }
  }
  // With nothing removed there is nothing to make durable. If the sync fails the caller gets
  // nullopt, although the deletions have been carried out.
  if (removed > 0 && !SyncLog()) return std::nullopt;
  SortReleased(released);
  return removed;
}

}  // namespace nimbal::server
