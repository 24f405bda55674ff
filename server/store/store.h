// The server's storage, as the session and the housekeeping see it.
//
// A `Store` is opened once per server process and shared by its
// connections; each connection's thread talks to it through a
// `StoreConnection` of its own. Nothing that matters lives in one process
// only: the one-backup-per-account rule and the collector's hold on blobs go
// through the connection too, so a backend shared by several processes can
// keep them with its own locks.
//
// Durability, whatever the backend: blob bytes are durable (a writer's
// sync has ended) before the rows that name them are written; what a
// client is answered for is durable before the answer (a `durable` write,
// or SyncLog() after writes that were not).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store/types.h"
#include "server/wire.h"

namespace nimbal::server {

// Appends blobs for one connection, in packs of its own.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  [[nodiscard]] virtual bool Append(std::string_view data, BlobLocation* where) = 0;
  // Makes everything appended so far durable, in the background, so that
  // appending can go on meanwhile; the result tells whether it succeeded.
  [[nodiscard]] virtual std::shared_future<bool> SyncInBackground() = 0;
  [[nodiscard]] bool Sync() { return SyncInBackground().get(); }
  // Reads a blob, also one this writer appended and has not written yet.
  [[nodiscard]] virtual bool Read(const BlobLocation& where, std::string* out) = 0;
};

// Accounts and the machine each is bound to.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  [[nodiscard]] virtual bool AddAccount(const std::string& name, const std::string& password,
                                        int64_t quota, int iterations, std::string* error) = 0;
  [[nodiscard]] virtual bool SetPassword(const std::string& name, const std::string& password,
                                         int iterations) = 0;
  [[nodiscard]] virtual bool SetQuota(const std::string& name, int64_t quota) = 0;
  [[nodiscard]] virtual bool SetState(const std::string& name, int32_t state) = 0;
  [[nodiscard]] virtual std::optional<AccountRecord> FindAccount(const std::string& name) = 0;
  [[nodiscard]] virtual std::vector<AccountRecord> ListAccounts() = 0;
  [[nodiscard]] virtual bool CheckPassword(int64_t account, const std::string& password) = 0;
  // Fixes the account's key check data unless it is fixed already; answers
  // the data the account has now (the first one stored wins).
  [[nodiscard]] virtual std::optional<std::string> SetKeyCheck(int64_t account,
                                                               const std::string& data) = 0;
  [[nodiscard]] virtual bool SetMachine(int64_t account, const std::string& machine) = 0;
  // Starts a new backup set of the account and answers its number.
  [[nodiscard]] virtual std::optional<int64_t> NextBackupSet(int64_t account) = 0;
  // Sum of the sizes of every stored version of the account.
  [[nodiscard]] virtual int64_t UsedSpace(int64_t account) = 0;
  // Stores a restore report; the account's oldest reports are removed while
  // its reports take more than `max_bytes`.
  [[nodiscard]] virtual bool AddCentralLog(int64_t account, const CentralizedLogHeader& header,
                                           int32_t count, const std::string& entries,
                                           int64_t max_bytes) = 0;
};

// Files, their versions and the transfers (uploads) that become versions.
class VersionStore {
 public:
  virtual ~VersionStore() = default;
  [[nodiscard]] virtual std::optional<VersionRecord> LatestVersion(int64_t account,
                                                                   const std::string& path) = 0;
  [[nodiscard]] virtual std::optional<VersionRecord> FindVersion(int64_t account,
                                                                 const std::string& path,
                                                                 int32_t version) = 0;
  [[nodiscard]] virtual std::vector<VersionRecord> Versions(int64_t account,
                                                            const std::string& path) = 0;
  [[nodiscard]] virtual std::vector<ListingEntry> LatestVersions(int64_t account) = 0;

  [[nodiscard]] virtual std::optional<UploadRecord> FindUpload(int64_t account,
                                                               const std::string& path) = 0;
  // Starts a transfer of the path, replacing one left unfinished.
  [[nodiscard]] virtual std::optional<UploadRecord> CreateUpload(
      int64_t account, const std::string& path, const FileHeaderRecord& header,
      int64_t backup_set, bool resumable, bool version_no_compression, bool durable = true) = 0;
  [[nodiscard]] virtual bool DeleteUpload(int64_t upload) = 0;
  // The transfer is resumed: it expires that much later.
  [[nodiscard]] virtual bool TouchUpload(int64_t upload) = 0;
  // Turns an upload into the next version of its file, unless that would
  // take the account's used space over `quota`. With `used` pointing at the
  // used space known from an earlier call (or at -1 to count it), the sum
  // over every version of the account is not counted again; it is updated.
  // `over_quota` (when given) tells a refusal for the quota from a failure
  // of the store.
  [[nodiscard]] virtual std::optional<int32_t> CommitUpload(int64_t account,
                                                            const UploadRecord& upload,
                                                            int64_t quota, bool durable = true,
                                                            int64_t* used = nullptr,
                                                            bool* over_quota = nullptr) = 0;
  // Removes every version of each path (or of every file below a folder
  // path), durably. Answers the number of files removed; `released` (when
  // given) gets the keys of the blobs the removed blocks named, which may
  // be named by nothing now.
  [[nodiscard]] virtual std::optional<int64_t> DeletePaths(
      int64_t account, const std::vector<std::string>& paths,
      std::vector<BlobHash>* released = nullptr) = 0;
};

// The blocks of each content and the blobs that hold their bytes.
class BlockStore {
 public:
  virtual ~BlockStore() = default;
  [[nodiscard]] virtual int64_t CountBlocks(int64_t content) = 0;
  // Calls fn for each block of a content in order; stops when fn is false.
  [[nodiscard]] virtual bool ForEachBlock(int64_t content,
                                          const std::function<bool(const StoredBlock&)>& fn) = 0;
  [[nodiscard]] virtual std::optional<StoredBlock> BlockAt(int64_t content, int32_t seq) = 0;
  // Calls fn for each block of a content in order with where its blob is
  // (null when no blob has its key); stops when fn is false. A backend that
  // can find both in one query per content overrides this.
  [[nodiscard]] virtual bool ForEachBlockAndBlob(
      int64_t content, const std::function<bool(const StoredBlock&, const BlobLocation*)>& fn) {
    return ForEachBlock(content, [&](const StoredBlock& b) {
      std::optional<BlobLocation> where = FindBlob(b.blob);
      return fn(b, where ? &*where : nullptr);
    });
  }
  // Looks a blob up. The lookups of a transfer may see the store as it was
  // at the first of them, until a write or EndLookups(): a blob committed
  // meanwhile by another connection may be missed (and stored again).
  [[nodiscard]] virtual std::optional<BlobLocation> FindBlob(const BlobHash& hash) = 0;
  virtual void EndLookups() = 0;
  // Writes blocks (each of its own content) and the blobs they introduce,
  // at once. `durable` makes the write durable before it returns; a
  // transfer's batches acknowledge nothing and may skip that. A blob whose
  // key another connection took meanwhile is filed under a random key,
  // which the batch's blocks name; `rekeyed` (when given) gets each such
  // old key and its new one, for blocks not written yet.
  [[nodiscard]] virtual bool InsertBlocks(
      const std::vector<StoredBlock>& blocks,
      const std::vector<std::pair<BlobHash, BlobLocation>>& blobs, bool durable = true,
      std::map<BlobHash, BlobHash>* rekeyed = nullptr) = 0;
  // A writer of new blobs for this connection; null when none can start.
  [[nodiscard]] virtual std::unique_ptr<BlobWriter> NewBlobWriter() = 0;
  // Reads a committed blob. False when its bytes cannot be read.
  [[nodiscard]] virtual bool ReadBlob(const BlobLocation& where, std::string* out) = 0;
};

// Removal of blobs that nothing names any more.
class Collection {
 public:
  virtual ~Collection() = default;
  // Keeps the collector out while this connection may name blobs it has not
  // committed (a transfer in progress). Held until ReleaseBlobs().
  virtual void HoldBlobs() = 0;
  virtual void ReleaseBlobs() = 0;
  [[nodiscard]] virtual bool HoldsBlobs() const = 0;
  // Removes those of `candidates` that nothing names any more, and the
  // packs left without a blob. Does nothing while a transfer holds blobs.
  virtual void CollectReleased(std::vector<BlobHash> candidates) = 0;
};

// One connection's way into the store; belongs to one thread.
class StoreConnection : public AccountStore,
                        public VersionStore,
                        public BlockStore,
                        public Collection {
 public:
  // Makes every write of this connection durable.
  [[nodiscard]] virtual bool SyncLog() = 0;

  // Runs fn, whose writes (InsertBlocks, CommitUpload, DeleteUpload) the store may keep as
  // one transaction, `durable` or not as for CommitUpload: each of them
  // still succeeds or fails alone, and a failed one undoes only itself.
  // False when the group could not be kept as a whole; then none of its
  // writes were kept, whatever each of them answered. The default runs fn
  // with each write on its own.
  [[nodiscard]] virtual bool Grouped(const std::function<void()>& fn, bool /*durable*/) {
    fn();
    return true;
  }

  // One backup per account at a time. A session that starts a backup asks
  // without takeover and is refused while another connection holds the
  // account. A session that resumes a broken backup asks with takeover:
  // the holder is then a connection that broke, which is cut (its `cut`
  // is called, or its store connection ended) so that the resume can go
  // on. The hold ends with ReleaseBackup() or with this connection.
  [[nodiscard]] virtual bool AcquireBackup(int64_t account, bool takeover,
                                           std::function<void()> cut) = 0;
  virtual void ReleaseBackup(int64_t account) = 0;
};

// Which backend keeps the data, and where.
struct StoreOptions {
  // "embedded": a database file and pack files in `folder`.
  std::string backend = "embedded";
  std::string folder;
  // For inspection only: nothing is created, brought up to date or written.
  bool read_only = false;
  // "shared": a PostgreSQL database (a libpq connection string; a password
  // belongs in a password file, not here) and an S3-compatible object store
  // for the pack data (see server/store/shared/shared_store.h).
  std::string database;
  std::string object_endpoint;  // http://host:port or https://host
  std::string object_bucket;
  std::string object_region = "us-east-1";
  std::string object_access_key;
  std::string object_secret_key_file;  // its first line is the secret key
  std::string object_prefix;           // put before every object name
  std::string object_ca_file;          // certificates to trust for https
};

// What a check of the store looked at and found.
struct CheckCounts {
  int64_t packs = 0;
  int64_t blobs = 0;
  int64_t blocks = 0;
  int64_t versions = 0;
  int64_t uploads = 0;
  // With the data read: blobs whose bytes were read and matched their key,
  // and blobs read whole but filed under a random key (stored when their
  // content key was taken), which no key can vouch for.
  int64_t blobs_verified = 0;
  int64_t blobs_random_key = 0;
  int64_t problems = 0;
  // Pack files that no row names: left by a crash between the removal of
  // a pack's row and that of its file. Not a fault (nothing names their
  // bytes); the housekeeping removes them.
  std::vector<std::string> leftovers;
};

// How the housekeeping compacts packs whose live part has shrunk.
struct CompactionSettings {
  // A pack is compacted when the blobs still named in it take less than
  // this share of its file.
  int live_below_percent = 50;
  // Live bytes copied at most per round (at least one pack is taken); the
  // collector and new transfers wait for a round to end.
  int64_t bytes_per_round = 64LL << 20;
  // Called at each step of a round, by name; for tests of a crash there.
  std::function<void(const char* step)> at_step;
};

// What a round of compaction did.
struct CompactionCounts {
  bool busy = false;  // a transfer or restore held the blobs: nothing done
  bool more = false;  // packs left for a later round
  int64_t packs = 0;  // packs compacted (their files removed)
  int64_t blobs_moved = 0;
  int64_t bytes_copied = 0;
  int64_t bytes_returned = 0;  // the old files' size less the new files'
  int64_t leftovers_removed = 0;
  // Blobs whose bytes no longer match their key: not copied; each is
  // logged, and its pack is left whole where it is, for the check to show.
  int64_t blobs_damaged = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual std::unique_ptr<StoreConnection> Connect(std::string* error) = 0;
  // Removes blobs that nothing names and packs that hold no blob; run at
  // start, before connections are served.
  virtual void CollectGarbage() = 0;
  // Removes the pending transfers last started or resumed before `cutoff`
  // (seconds since the epoch) and collects the blobs only they named. The
  // transfers of an account whose backup runs are left for a later time.
  // Answers how many were removed.
  [[nodiscard]] virtual std::optional<int64_t> ExpireUploads(int64_t cutoff) = 0;
  // One round of compaction: the live blobs of the packs under the
  // settings' threshold are copied into new packs, which are made durable
  // before the blobs' rows are switched to them in one transaction; the old
  // pack files are removed after that commit. Pack files left by a crash
  // are removed too. Nothing is done while a transfer or a restore holds
  // the blobs (`busy`). Null when the round failed (nothing is lost: the
  // rows still name the old packs) or the backend does not compact.
  [[nodiscard]] virtual std::optional<CompactionCounts> Compact(
      const CompactionSettings& settings) {
    (void)settings;
    return std::nullopt;
  }
  // Verifies that every row names bytes that exist and, with `read_data`,
  // that every blob's bytes are readable and match its key. Calls `problem`
  // with a line for each fault found and changes nothing. False (with
  // *error) when the check itself could not run.
  [[nodiscard]] virtual bool Check(bool read_data,
                                   const std::function<void(const std::string&)>& problem,
                                   CheckCounts* counts, std::string* error) = 0;
};

// Opens (and on first use creates) the store the options name.
[[nodiscard]] std::unique_ptr<Store> OpenStore(const StoreOptions& options, std::string* error);

}  // namespace nimbal::server
