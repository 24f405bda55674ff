// The embedded store's database: one SQLite file for accounts, files,
// versions and block metadata. A `Database` is one SQLite connection and
// belongs to one thread.
//
// Durability: a pack file is synced before the rows that name its blobs are
// committed, and what a client is answered for (a deletion, an account
// change, the versions stored before the answer) is durable through a
// synchronous WAL commit before the answer goes out. A transfer in progress
// is flushed in batches, so after a crash it resumes from the last flushed
// block.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/embedded/sqlite_util.h"
#include "server/store/store.h"

namespace nimbal::server {

class BlobStore;
class EmbeddedStore;

class Database : public StoreConnection {
 public:
  // Opens (and on first use creates) the database file. Without `store`
  // the connection serves accounts, versions and block rows only: it has
  // no pack files to write or read, and no backup or blob holds.
  [[nodiscard]] static std::unique_ptr<Database> Open(const std::string& path,
                                                      std::string* error,
                                                      EmbeddedStore* store = nullptr);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() { return db_; }

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back when fn fails.
  // A commit that is not `durable` skips the log sync: it survives a crash
  // of the process, and one of the machine once a later durable commit or
  // SyncLog() has ended.
  // Inside Grouped(), a transaction is a savepoint of the group's one.
  [[nodiscard]] bool Transaction(const std::function<bool()>& fn, bool durable = true);
  [[nodiscard]] bool SyncLog() override;
  [[nodiscard]] bool Grouped(const std::function<void()>& fn, bool durable) override;

  // Accounts.
  [[nodiscard]] bool AddAccount(const std::string& name, const std::string& password,
                                int64_t quota, int iterations, std::string* error) override;
  [[nodiscard]] bool SetPassword(const std::string& name, const std::string& password,
                                 int iterations) override;
  [[nodiscard]] bool SetQuota(const std::string& name, int64_t quota) override;
  [[nodiscard]] bool SetState(const std::string& name, int32_t state) override;
  [[nodiscard]] std::optional<AccountRecord> FindAccount(const std::string& name) override;
  [[nodiscard]] std::vector<AccountRecord> ListAccounts() override;
  [[nodiscard]] bool CheckPassword(int64_t account, const std::string& password) override;
  [[nodiscard]] std::optional<std::string> SetKeyCheck(int64_t account,
                                                       const std::string& data) override;
  [[nodiscard]] bool SetMachine(int64_t account, const std::string& machine) override;
  [[nodiscard]] std::optional<int64_t> NextBackupSet(int64_t account) override;
  [[nodiscard]] int64_t UsedSpace(int64_t account) override;
  [[nodiscard]] bool AddCentralLog(int64_t account, const CentralizedLogHeader& header,
                                   int32_t count, const std::string& entries,
                                   int64_t max_bytes) override;

  // Versions and uploads.
  [[nodiscard]] std::optional<VersionRecord> LatestVersion(int64_t account,
                                                           const std::string& path) override;
  [[nodiscard]] std::optional<VersionRecord> FindVersion(int64_t account,
                                                         const std::string& path,
                                                         int32_t version) override;
  [[nodiscard]] std::vector<VersionRecord> Versions(int64_t account,
                                                    const std::string& path) override;
  [[nodiscard]] std::vector<ListingEntry> LatestVersions(int64_t account) override;
  [[nodiscard]] std::optional<UploadRecord> FindUpload(int64_t account,
                                                       const std::string& path) override;
  [[nodiscard]] std::optional<UploadRecord> CreateUpload(int64_t account, const std::string& path,
                                                         const FileHeaderRecord& header,
                                                         int64_t backup_set, bool resumable,
                                                         bool version_no_compression,
                                                         bool durable = true) override;
  [[nodiscard]] bool DeleteUpload(int64_t upload) override;
  [[nodiscard]] bool TouchUpload(int64_t upload) override;
  // Removes the pending transfers last started or resumed before `cutoff`
  // (seconds since the epoch), those of one account at a time while
  // hold(account) keeps its backups out; answers how many. `released`
  // gets the keys of the blobs their blocks named.
  [[nodiscard]] std::optional<int64_t> ExpireUploads(int64_t cutoff,
                                                     const std::function<bool(int64_t)>& hold,
                                                     const std::function<void(int64_t)>& release,
                                                     std::vector<BlobHash>* released);
  [[nodiscard]] std::optional<int32_t> CommitUpload(int64_t account, const UploadRecord& upload,
                                                    int64_t quota, bool durable = true,
                                                    int64_t* used = nullptr,
                                                    bool* over_quota = nullptr) override;
  // A few dozen files per transaction, so that other connections' commits
  // get their turn; one log sync at the end.
  [[nodiscard]] std::optional<int64_t> DeletePaths(
      int64_t account, const std::vector<std::string>& paths,
      std::vector<BlobHash>* released = nullptr) override;

  // Blocks and blobs.
  [[nodiscard]] int64_t CountBlocks(int64_t content) override;
  [[nodiscard]] bool ForEachBlock(int64_t content,
                                  const std::function<bool(const StoredBlock&)>& fn) override;
  [[nodiscard]] std::optional<StoredBlock> BlockAt(int64_t content, int32_t seq) override;
  // The blocks joined with their blobs: one query per content.
  [[nodiscard]] bool ForEachBlockAndBlob(
      int64_t content,
      const std::function<bool(const StoredBlock&, const BlobLocation*)>& fn) override;
  // The lookups share one read transaction until the next write or
  // EndLookups().
  [[nodiscard]] std::optional<BlobLocation> FindBlob(const BlobHash& hash) override;
  void EndLookups() override;
  [[nodiscard]] bool InsertBlocks(const std::vector<StoredBlock>& blocks,
                                  const std::vector<std::pair<BlobHash, BlobLocation>>& blobs,
                                  bool durable = true,
                                  std::map<BlobHash, BlobHash>* rekeyed = nullptr) override;
  [[nodiscard]] std::unique_ptr<BlobWriter> NewBlobWriter() override;
  [[nodiscard]] bool ReadBlob(const BlobLocation& where, std::string* out) override;
  // A new pack's number, for a writer of this connection.
  [[nodiscard]] std::optional<int64_t> NewPack();

  // Collection.
  void HoldBlobs() override;
  void ReleaseBlobs() override;
  [[nodiscard]] bool HoldsBlobs() const override { return blobs_held_.owns_lock(); }
  // The blocks are read outside any write transaction and the blobs
  // removed a few hundred at a time, so that other connections' commits go
  // on meanwhile.
  void CollectReleased(std::vector<BlobHash> candidates) override;
  // Every unnamed blob, every pack without a blob and every pack file
  // without a row (at start, and in each round of housekeeping).
  void CollectGarbage(BlobStore* blobs);
  // The database's steps of the collector's statements so far, a measure
  // of the rows it visited.
  int64_t collector_steps() const { return collector_steps_; }
  // A round of compaction (see Store::Compact).
  [[nodiscard]] std::optional<CompactionCounts> Compact(BlobStore* blobs,
                                                        const CompactionSettings& settings);

  // Backups.
  [[nodiscard]] bool AcquireBackup(int64_t account, bool takeover,
                                   std::function<void()> cut) override;
  void ReleaseBackup(int64_t account) override;

 private:
  Database(sqlite3* db, EmbeddedStore* store) : db_(db), store_(store) {}
  // Runs one statement of the cache (a transaction's begin or end).
  bool Run(const char* sql);
  // Joins the read transaction the lookups share (see FindBlob), or opens
  // it; nothing is done inside a write transaction. Only for callers that
  // end it (EndLookups), as the session does after each command.
  void BeginLookups();
  // A content number for a new transfer, from numbers reserved (as rows of
  // the contents table, so that no other connection or process takes them)
  // many at a time.
  [[nodiscard]] std::optional<int64_t> NewContent();
  // Writes the rows of the transfers begun without a write of their own;
  // run first in each transaction of this connection.
  [[nodiscard]] bool WriteUnwrittenUploads();
  // The row id of an upload: its own, or for one begun without a write
  // (named by its content number, negated) the id its row got; null when
  // it has no row.
  [[nodiscard]] std::optional<int64_t> UploadRowId(int64_t upload) const;
  // The pack files, or null for a connection opened without its store.
  BlobStore* blobs() const;
  // Under the collector's exclusive hold: removes the blobs that nothing
  // names, a few hundred per transaction, then those of their packs left
  // without a blob.
  [[nodiscard]] bool SweepUnnamed(BlobStore* blobs);
  [[nodiscard]] bool RemoveEmptyPacks(BlobStore* blobs, const std::vector<int64_t>& packs);
  // Removes the pack files no row names; answers how many.
  int64_t RemoveLeftoverPacks(BlobStore* blobs);

  sqlite3* db_;
  EmbeddedStore* store_;
  sqlite::StmtCache stmts_{db_};
  sqlite3_stmt* find_blob_ = nullptr;
  bool lookups_open_ = false;
  bool grouped_ = false;  // inside Grouped()
  std::shared_lock<std::shared_mutex> blobs_held_;
  // While the blobs are held no pack file can go, so the last pack read
  // stays open for the next read (a restore reads a file's blobs from one
  // or a few packs); closed when the hold ends.
  int read_fd_ = -1;
  int64_t read_pack_ = 0;
  std::set<int64_t> backups_held_;
  // Transfers begun without a write of their own (a full transfer, which
  // nothing answers): their rows are written with this connection's next
  // transaction, which for a small file is the one that commits it, so a
  // file costs no transaction of its own when it starts. Until then the
  // upload is named by its content number, negated.
  struct UnwrittenUpload {
    int64_t account = 0;
    std::string path;
    FileHeaderRecord header;
    int64_t backup_set = 0;
    bool resumable = false;
    bool version_no_compression = false;
    int64_t content = 0;
    int64_t touched = 0;
  };
  std::vector<UnwrittenUpload> unwritten_;
  // Content number -> row id, of those rows written since.
  std::map<int64_t, int64_t> written_uploads_;
  // Written by the transaction under way (forgotten when it fails).
  std::vector<int64_t> written_now_;
  // Reserved content numbers not used yet: [next, end).
  int64_t next_content_ = 0;
  int64_t end_content_ = 0;
  int64_t collector_steps_ = 0;
};

// Whether `key` is one the store gives these bytes: the key of one of the
// probes, or (for blobs stored by the first version of the store) the
// first 16 bytes of their SHA-256 hash.
[[nodiscard]] bool KeyFits(const std::string& key, std::string_view data);

}  // namespace nimbal::server
