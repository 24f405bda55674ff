// One connection of the shared store: a PostgreSQL connection of its own,
// used by one thread. A failure of the database (a lost connection, a
// refused statement) makes a call answer its failure value; it is logged.
#pragma once

#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/store/shared/pg.h"
#include "server/store/shared/shared_store.h"

namespace nimbal::server::shared {

// Holds the collector's lock for its scope, when it can be had at once.
class CollectorLock {
 public:
  explicit CollectorLock(pqxx::connection& db) : db_(db) {
    try {
      pqxx::nontransaction q(db_);
      held_ = q.exec_params1("SELECT pg_try_advisory_lock($1, $2)", kLockClass, kCollectorLock)[0]
                  .as<bool>();
    } catch (const std::exception&) {
      held_ = false;
      failed_ = true;
    }
  }
  ~CollectorLock() {
    if (!held_) return;
    try {
      pqxx::nontransaction q(db_);
      q.exec_params("SELECT pg_advisory_unlock($1, $2)", kLockClass, kCollectorLock);
    } catch (const std::exception&) {
      // A lost connection has let go of the lock.
    }
  }
  bool held() const { return held_; }
  // The lock could not be asked for (the database failed), as opposed to
  // being held by someone else.
  bool failed() const { return failed_; }

 private:
  pqxx::connection& db_;
  bool held_ = false;
  bool failed_ = false;
};

class SharedConnection : public StoreConnection {
 public:
  [[nodiscard]] static std::unique_ptr<SharedConnection> Open(SharedStore* store,
                                                              const std::string& database,
                                                              std::string* error);
  ~SharedConnection() override;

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

  // Versions and transfers.
  [[nodiscard]] std::optional<VersionRecord> LatestVersion(int64_t account,
                                                           const std::string& path) override;
  [[nodiscard]] std::optional<VersionRecord> FindVersion(int64_t account, const std::string& path,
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
                                                         bool durable) override;
  [[nodiscard]] bool DeleteUpload(int64_t upload) override;
  [[nodiscard]] bool TouchUpload(int64_t upload) override;
  // Removes the pending transfers last started or resumed before `cutoff`
  // and collects the blobs only they named; an account whose backup runs
  // on any server is left for a later time.
  [[nodiscard]] std::optional<int64_t> ExpireUploads(int64_t cutoff);
  [[nodiscard]] std::optional<int32_t> CommitUpload(int64_t account, const UploadRecord& upload,
                                                    int64_t quota, bool durable, int64_t* used,
                                                    bool* over_quota) override;
  [[nodiscard]] std::optional<int64_t> DeletePaths(int64_t account,
                                                   const std::vector<std::string>& paths,
                                                   std::vector<BlobHash>* released) override;

  // Blocks and blobs.
  [[nodiscard]] int64_t CountBlocks(int64_t content) override;
  [[nodiscard]] bool ForEachBlock(int64_t content,
                                  const std::function<bool(const StoredBlock&)>& fn) override;
  [[nodiscard]] std::optional<StoredBlock> BlockAt(int64_t content, int32_t seq) override;
  [[nodiscard]] std::optional<BlobLocation> FindBlob(const BlobHash& hash) override;
  void EndLookups() override {}
  [[nodiscard]] bool InsertBlocks(const std::vector<StoredBlock>& blocks,
                                  const std::vector<std::pair<BlobHash, BlobLocation>>& blobs,
                                  bool durable, std::map<BlobHash, BlobHash>* rekeyed) override;
  [[nodiscard]] std::unique_ptr<BlobWriter> NewBlobWriter() override;
  [[nodiscard]] bool ReadBlob(const BlobLocation& where, std::string* out) override;

  // Collection.
  void HoldBlobs() override;
  void ReleaseBlobs() override;
  [[nodiscard]] bool HoldsBlobs() const override { return holds_blobs_; }
  void CollectReleased(std::vector<BlobHash> candidates) override;
  // Removes blobs no block names and packs without blobs that no writer
  // can still be filling, then pack objects that no row names.
  void CollectGarbage();
  // One round of compaction (see Store::Compact), under the collector's
  // lock, which no transfer or restore of any server holds meanwhile.
  [[nodiscard]] std::optional<CompactionCounts> Compact(const CompactionSettings& settings);

  [[nodiscard]] bool SyncLog() override;
  [[nodiscard]] bool AcquireBackup(int64_t account, bool takeover,
                                   std::function<void()> cut) override;
  void ReleaseBackup(int64_t account) override;

  // A new pack's number (a row of the packs table).
  [[nodiscard]] std::optional<int64_t> NewPack();

 private:
  SharedConnection(SharedStore* store, std::unique_ptr<pqxx::connection> db)
      : store_(store), db_(std::move(db)) {}

  // Runs fn in a transaction and commits it; false (logged) when fn answers
  // false or the database fails. A commit that is not `durable` does not
  // wait for the log: it survives a crash of this process, and one of the
  // database once a later durable commit or SyncLog() has ended.
  [[nodiscard]] bool Transaction(const std::function<bool(pqxx::work&)>& fn, bool durable = true);
  void Failed(const char* what, const std::exception& e);
  // Removes the packs (rows and objects) that hold no blob; under the
  // collector's lock.
  void RemoveEmptyPacks(const std::vector<int64_t>& packs);
  // Removes the pack objects that no row names; answers how many went.
  // Under the collector's lock.
  int64_t RemoveLeftoverPacks();
  // Collects the blobs whose keys deletions released (the released table);
  // `touched` gets the packs they were in. Under the collector's lock.
  [[nodiscard]] bool SweepReleased(std::vector<int64_t>* touched);
  // Removes the packs (rows, then objects) of a compaction that ended
  // before its switch committed; answers how many went. Under the
  // collector's lock, which that compaction held while it ran.
  int64_t RemoveUnfinishedCompactions();
  void PrepareStatements();

  SharedStore* store_;
  std::unique_ptr<pqxx::connection> db_;
  bool holds_blobs_ = false;
  std::set<int64_t> backups_;  // accounts whose backup this connection holds
};

}  // namespace nimbal::server::shared
