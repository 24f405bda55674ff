// Files, their versions, and the transfers that become versions.
#include <pqxx/nontransaction>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "server/store/shared/connection.h"
#include "server/store/shared/pg.h"
#include "server/store/version_steps.h"

namespace nimbal::server::shared {

namespace {

// The columns are read by position in ReadVersion, so both must change together. The text ends
// inside the WHERE clause with a trailing space: callers append either an ORDER BY or a further
// AND condition, whose parameter is then $3.
constexpr const char* kVersionSelect =
    "SELECT v.id, v.version, v.size, v.ctime, v.mtime, v.no_compression, v.content_id, "
    "v.backup_set FROM versions v JOIN files f ON f.id = v.file_id "
    "WHERE f.account_id = $1 AND f.path = $2 ";

VersionRecord ReadVersion(const pqxx::row& r) {
  VersionRecord v;
  v.id = r[0].as<int64_t>();
  v.version = r[1].as<int32_t>();
  v.size = r[2].as<int64_t>();
  v.creation_time = ReadBytes(r[3]);
  v.modification_time = ReadBytes(r[4]);
  v.no_compression = r[5].as<bool>();
  v.content = r[6].as<int64_t>();
  v.backup_set = r[7].as<int64_t>();
  return v;
}

}  // namespace

// Sorts the path's versions from the highest number down and takes one. Null stands both for a
// path without versions and for a failed query; only the failure goes through Failed().
std::optional<VersionRecord> SharedConnection::LatestVersion(int64_t account,
                                                             const std::string& path) {
  try {
    pqxx::nontransaction q(*db_);
    pqxx::result r = q.exec_params(std::string(kVersionSelect) + "ORDER BY v.version DESC LIMIT 1",
                                   account, Bytes(path));
    if (r.empty()) return std::nullopt;
    return ReadVersion(r[0]);
  } catch (const std::exception& e) {
    Failed("latest version", e);
    return std::nullopt;
  }
}

// As with LatestVersion, null covers both a version that does not exist and a failed query.
std::optional<VersionRecord> SharedConnection::FindVersion(int64_t account,
                                                           const std::string& path,
                                                           int32_t version) {
  try {
    pqxx::nontransaction q(*db_);
    pqxx::result r = q.exec_params(std::string(kVersionSelect) + "AND v.version = $3", account,
                                   Bytes(path), version);
    if (r.empty()) return std::nullopt;
    return ReadVersion(r[0]);
  } catch (const std::exception& e) {
    Failed("version", e);
    return std::nullopt;
  }
}

// Answers the versions in ascending order, oldest number first; a path that is not stored gives an
// empty list.
std::vector<VersionRecord> SharedConnection::Versions(int64_t account, const std::string& path) {
  std::vector<VersionRecord> out;
  try {
    pqxx::nontransaction q(*db_);
    for (const pqxx::row& r :
         q.exec_params(std::string(kVersionSelect) + "ORDER BY v.version", account, Bytes(path))) {
      out.push_back(ReadVersion(r));
    }
  } catch (const std::exception& e) {
    Failed("versions", e);
  }
  return out;
}

std::vector<ListingEntry> SharedConnection::LatestVersions(int64_t account) {
  std::vector<ListingEntry> out;
  try {
    pqxx::nontransaction q(*db_);
    // DISTINCT ON keeps the first row of each path in the sort order. Sorting versions downwards
    // makes that the latest one: of versions 1, 2 and 3 of a path, only 3 is listed. PostgreSQL
    // requires the ORDER BY to begin with the DISTINCT ON column.
    for (const pqxx::row& r : q.exec_params(
             "SELECT DISTINCT ON (f.path) f.path, v.version, v.size, v.mtime FROM files f "
             "JOIN versions v ON v.file_id = f.id WHERE f.account_id=$1 "
             "ORDER BY f.path, v.version DESC",
             account)) {
      out.push_back(ListingEntry{ReadBytes(r[0]), r[1].as<int32_t>(), r[2].as<int64_t>(),
                                 ReadBytes(r[3])});
    }
  } catch (const std::exception& e) {
    Failed("listing", e);
    // A listing cut short would look like an account with fewer files, so an error empties it.
    out.clear();
  }
  return out;
}

std::optional<UploadRecord> SharedConnection::FindUpload(int64_t account,
                                                         const std::string& path) {
  try {
    pqxx::nontransaction q(*db_);
    // The progress of a transfer is not stored in its row but worked out from its blocks, so it
    // cannot drift from what was really kept. COALESCE turns the null that SUM and MAX give for a
    // transfer without blocks into 0.
    pqxx::result r = q.exec_params(
        "SELECT u.id, u.content_id, u.ctime, u.mtime, u.size, u.no_compression, u.backup_set, "
        "u.resumable, u.version_no_compression, "
        "(SELECT COUNT(*) FROM blocks b WHERE b.content_id=u.content_id), "
        "(SELECT COALESCE(SUM(sent_length),0)::bigint FROM blocks b "
        " WHERE b.content_id=u.content_id), "
        "(SELECT COALESCE(MAX(file_offset + raw_length),0)::bigint FROM blocks b "
        " WHERE b.content_id=u.content_id) "
        "FROM uploads u WHERE u.account_id=$1 AND u.path=$2",
        account, Bytes(path));
    if (r.empty()) return std::nullopt;
    const pqxx::row& s = r[0];
    UploadRecord u;
    u.id = s[0].as<int64_t>();
    u.content = s[1].as<int64_t>();
    u.path = path;
    u.header.creation_time = ReadBytes(s[2]);
    u.header.modification_time = ReadBytes(s[3]);
    u.header.file_size = s[4].as<int64_t>();
    u.header.no_compression = s[5].as<bool>();
    u.backup_set = s[6].as<int64_t>();
    u.resumable = s[7].as<bool>();
    u.version_no_compression = s[8].as<bool>();
    u.blocks = s[9].as<int32_t>();
    // The held length adds up the blocks as sent, while the next offset is the furthest end in the
    // raw file. Blocks at 0 and 100 with raw lengths 100 and 50, sent as 60 and 30 bytes, give a
    // held length of 90 and a next offset of 150.
    u.held_length = s[10].as<int64_t>();
    u.next_offset = s[11].as<int64_t>();
    return u;
  } catch (const std::exception& e) {
    Failed("pending transfer", e);
    return std::nullopt;
  }
}

// Replaces a pending transfer of the path and starts the new one in a single transaction, so a
// failure is not meant to leave the path with half of each. The record answered is built from the
// arguments plus the two ids the database assigned; its block counters keep their initial values,
// as no block exists yet.
std::optional<UploadRecord> SharedConnection::CreateUpload(int64_t account,
                                                           const std::string& path,
                                                           const FileHeaderRecord& header,
                                                           int64_t backup_set, bool resumable,
                                                           bool version_no_compression,
                                                           bool durable) {
  UploadRecord u;
  bool ok = Transaction(
      [&](pqxx::work& tx) {
        pqxx::result old = tx.exec_params(
            "DELETE FROM uploads WHERE account_id=$1 AND path=$2 RETURNING content_id", account,
            Bytes(path));
        // Blocks hang on the content id, not on the upload row, so they are deleted through the id
        // the removed row returned. The blobs they named are not collected here.
        for (const pqxx::row& r : old) {
          tx.exec_params("DELETE FROM blocks WHERE content_id=$1", r[0].as<int64_t>());
        }
        // Each transfer gets a fresh content id from the sequence, so its blocks cannot mix with
        // those of the one it replaces. A sequence does not roll back: a failed insert leaves a
        // gap in the ids, which is harmless.
        pqxx::row r = tx.exec_params1(
            "INSERT INTO uploads(account_id, path, ctime, mtime, size, no_compression, "
            "version_no_compression, resumable, backup_set, content_id, created) "
            "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,nextval('contents'),$10) "
            "RETURNING id, content_id",
            account, Bytes(path), Bytes(header.creation_time), Bytes(header.modification_time),
            header.file_size, header.no_compression, version_no_compression, resumable,
            backup_set, static_cast<int64_t>(std::time(nullptr)));
        u.id = r[0].as<int64_t>();
        u.content = r[1].as<int64_t>();
        return true;
      },
      durable);
  if (!ok) return std::nullopt;
  u.path = path;
  u.header = header;
  u.backup_set = backup_set;
  u.resumable = resumable;
  u.version_no_compression = version_no_compression;
  return u;
}

// Removes the transfer with its blocks in one transaction. An id that is already gone deletes
// nothing and still counts as success.
bool SharedConnection::DeleteUpload(int64_t upload) {
  return Transaction([&](pqxx::work& tx) {
    for (const pqxx::row& r :
         tx.exec_params("DELETE FROM uploads WHERE id=$1 RETURNING content_id", upload)) {
      tx.exec_params("DELETE FROM blocks WHERE content_id=$1", r[0].as<int64_t>());
    }
    return true;
  });
}

// The created column doubles as the time of the last resume, and ExpireUploads compares it with
// its cutoff. An id without a row changes nothing and is not reported.
bool SharedConnection::TouchUpload(int64_t upload) {
  return Transaction([&](pqxx::work& tx) {
    tx.exec_params("UPDATE uploads SET created=$2 WHERE id=$1", upload,
                   static_cast<int64_t>(std::time(nullptr)));
    return true;
  });
}

// Works in three stages: list the candidates without any lock, delete them account by account
// under that account's backup hold, then hand the freed blob keys to the collector. The result
// counts transfers, not blocks or blobs.
std::optional<int64_t> SharedConnection::ExpireUploads(int64_t cutoff) {
  std::vector<std::pair<int64_t, int64_t>> expired;  // account, upload
  try {
    pqxx::nontransaction q(*db_);
    // The loop below finds each account's transfers as one consecutive run, which depends on this
    // order.
    for (const pqxx::row& r : q.exec_params(
             "SELECT account_id, id FROM uploads WHERE created < $1 ORDER BY account_id",
             cutoff)) {
      expired.emplace_back(r[0].as<int64_t>(), r[1].as<int64_t>());
    }
  } catch (const std::exception& e) {
    Failed("expiry", e);
    return std::nullopt;
  }
  int64_t removed = 0;
  std::vector<BlobHash> released;
  // Each round handles the run from i up to end. For accounts 7, 7, 9 the first round covers
  // entries 0 and 1 and the second entry 2.
  for (size_t i = 0; i < expired.size();) {
    const int64_t account = expired[i].first;
    size_t end = i;
    while (end < expired.size() && expired[end].first == account) ++end;
    // A backup of the account (on any server) may be about to resume one
    // of them: its transfers wait for a time when none runs.
    const bool held = backups_.count(account) != 0;
    // Asked without takeover, so a running backup is not cut. When the hold is refused, the
    // account is passed over and its transfers remain for a later call.
    if (held || AcquireBackup(account, false, nullptr)) {
      bool ok = Transaction([&](pqxx::work& tx) {
        for (size_t k = i; k < end; ++k) {
          // The age is tested again because the list was read before the hold was taken: a
          // transfer resumed in between has a newer time and must stay. Only rows really deleted
          // here are counted.
          pqxx::result gone = tx.exec_params(
              "DELETE FROM uploads WHERE id=$1 AND created < $2 RETURNING content_id",
              expired[k].second, cutoff);
          for (const pqxx::row& c : gone) {
            for (const pqxx::row& b : tx.exec_params(
                     "DELETE FROM blocks WHERE content_id=$1 RETURNING blob", c[0].as<int64_t>())) {
              BlobHash h{};
              if (ReadBlobKey(ReadBytes(b[0]), &h)) released.push_back(h);
            }
            ++removed;
          }
        }
        return true;
      });
      // Released before the result is looked at, so a failed transaction does not leave the
      // account held.
      if (!held) ReleaseBackup(account);
      if (!ok) return std::nullopt;
    }
    i = end;
  }
  // Runs after the deletions, since a blob counts as unnamed only once the block rows naming it
  // are gone. Other contents may still name some of these keys; the collector removes only those
  // that nothing names.
  CollectReleased(std::move(released));
  return removed;
}

// Turns a pending transfer into a version in one transaction: check the quota, lock the file's
// row, number the version, remove the upload row, insert the version. Null means that nothing was
// committed as a version; over_quota, when given, tells a refusal for space from the other causes.
std::optional<int32_t> SharedConnection::CommitUpload(int64_t account, const UploadRecord& upload,
                                                      int64_t quota, bool durable, int64_t* used,
                                                      bool* over_quota) {
  std::optional<int32_t> version;
  CommitQuota space(used, over_quota, upload.header.file_size, quota);
  bool ok = Transaction(
      [&](pqxx::work& tx) {
        // Summing every version of the account is costly, so it is done only when no earlier sum
        // is at hand.
        if (space.NeedsCount()) {
          space.Count(tx.exec_params1("SELECT COALESCE(SUM(v.size),0)::bigint FROM versions v "
                                      "JOIN files f ON f.id=v.file_id WHERE f.account_id=$1",
                                      account)[0]
                          .as<int64_t>());
        }
        // Refused before any row is written, so an upload over the quota does not even create the
        // file's row.
        if (!space.Fits()) return false;
        // The file's row is locked to the end of the transaction, so two
        // commits of one path (from any servers) number their versions in
        // turn.
        tx.exec_params(
            "INSERT INTO files(account_id, path) VALUES($1,$2) ON CONFLICT DO NOTHING", account,
            Bytes(upload.path));
        // The insert does nothing for a path that exists and would return no id then, so the id is
        // read separately. The same query takes the row lock.
        pqxx::row f = tx.exec_params1(
            "SELECT id FROM files WHERE account_id=$1 AND path=$2 FOR UPDATE", account,
            Bytes(upload.path));
        const int64_t file_id = f[0].as<int64_t>();
        // A file without versions gives 0 + 1 = 1, and one whose highest version is 4 gives 5. The
        // row lock must already be held, or two commits could read the same maximum. After
        // DeletePaths has removed a file, its numbering starts again at 1.
        const int32_t next =
            tx.exec_params1("SELECT COALESCE(MAX(version),0) FROM versions WHERE file_id=$1",
                            file_id)[0]
                .as<int32_t>() +
            1;
        // The transfer must still be pending: a transfer dropped or taken
        // over meanwhile is not turned into a version.
        if (tx.exec_params("DELETE FROM uploads WHERE id=$1", upload.id).affected_rows() != 1) {
          return false;
        }
        // The version takes over the upload's content id, so the blocks already stored become its
        // blocks without being copied or rewritten. Its compression flag is
        // version_no_compression, not the one in the transfer's header.
        tx.exec_params(
            "INSERT INTO versions(file_id, version, size, ctime, mtime, no_compression, "
            "content_id, backup_set, created) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9)",
            file_id, next, upload.header.file_size, Bytes(upload.header.creation_time),
            Bytes(upload.header.modification_time), upload.version_no_compression,
            upload.content, upload.backup_set, static_cast<int64_t>(std::time(nullptr)));
        version = next;
        return true;
      },
      durable);
  space.Finish(ok);
  // version may be set although the transaction then failed to commit, so ok decides, not version.
  if (!ok) return std::nullopt;
  return version;
}

// Deletes in batches, each its own transaction, so a large folder does not hold its locks through
// one long one. On failure null is answered, but batches committed before it stay deleted; calling
// again carries on with what is left.
std::optional<int64_t> SharedConnection::DeletePaths(int64_t account,
                                                     const std::vector<std::string>& paths,
                                                     std::vector<BlobHash>* released) {
  constexpr int64_t kFilesPerTransaction = 64;
  int64_t removed = 0;
  for (const std::string& path : paths) {
    // The path itself, or every file below it when it names a folder.
    const FolderRange below_path = FolderRangeOf(path);
    while (true) {
      int64_t batch = 0;
      bool ok = Transaction(
          [&](pqxx::work& tx) {
            // The first half finds the path as a file, the second the files below it as a folder;
            // the upper bound is exclusive, and the limit applies to the second half only. A
            // folder of 150 files goes in batches of 64, 64 and 22, and a fourth, empty one ends
            // the loop.
            pqxx::result ids = tx.exec_params(
                "(SELECT id FROM files WHERE account_id=$1 AND path=$2) UNION ALL "
                "(SELECT id FROM files WHERE account_id=$1 AND path>=$3 AND path<$4 "
                "ORDER BY path LIMIT $5)",
                account, Bytes(path), Bytes(below_path.first), Bytes(below_path.past),
                kFilesPerTransaction);
            batch = static_cast<int64_t>(ids.size());
            for (const pqxx::row& id : ids) {
              const int64_t file = id[0].as<int64_t>();
              // Blocks go first: their contents are found through the version rows, which the next
              // statement removes. Other versions' blocks may name the same blobs, so the returned
              // keys are only candidates for collection.
              pqxx::result keys = tx.exec_params(
                  "DELETE FROM blocks WHERE content_id IN "
                  "(SELECT content_id FROM versions WHERE file_id=$1) RETURNING blob",
                  file);
              if (released) {
                for (const pqxx::row& k : keys) {
                  BlobHash h{};
                  if (ReadBlobKey(ReadBytes(k[0]), &h)) released->push_back(h);
                }
              }
              tx.exec_params("DELETE FROM versions WHERE file_id=$1", file);
              tx.exec_params("DELETE FROM files WHERE id=$1", file);
            }
            return true;
          },
          false);
      if (!ok) return std::nullopt;
      // Each round deletes what it found, so the same query moves on to the next files without an
      // offset. A path listed twice finds nothing the second time.
      if (batch == 0) break;
      removed += batch;
    }
  }
  // The batches are written without waiting for durability, and one sync here covers them all. If
  // it fails, null is answered even though the rows are gone, because the removal cannot be
  // promised to last.
  if (removed > 0 && !SyncLog()) return std::nullopt;
  SortReleased(released);
  return removed;
}

}  // namespace nimbal::server::shared
