// The server's storage: one SQLite database for accounts, files, versions
// and block metadata, and a folder of append-only pack files for block data.
//
// Block data is kept exactly as the client sent it (compressed and encrypted
// by the client; the server never looks inside) and is addressed by a hash
// of its bytes, so a block stored by any account is stored once.
//
// Durability: a pack file is synced before the rows that name its blobs are
// committed, and what a client is answered for (a deletion, an account
// change, the versions stored before the answer) is durable through a
// synchronous WAL commit before the answer goes out. A transfer in progress
// is flushed in batches, so after a crash it resumes from the last flushed
// block.
//
// Threads: `BlobStore` is shared by all connections. A `Database` is one
// SQLite connection and belongs to one thread.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/wire.h"

namespace nimbal::server {

// A blob's key: a 128-bit hash of its bytes. The hash is fast, not
// cryptographic, so a blob found under a key is shared only once its stored
// bytes proved equal to the new ones; when they differ, the key of the next
// probe is tried, and past the last probe the blob gets a random key that no
// content maps to (it is stored, just not shared).
using BlobHash = std::array<unsigned char, 16>;
inline constexpr int kBlobKeyProbes = 8;
[[nodiscard]] BlobHash BlobKey(std::string_view data, int probe);
[[nodiscard]] std::optional<BlobHash> RandomBlobKey();

// Where a blob's bytes lie.
struct BlobLocation {
  int64_t pack = 0;
  int64_t offset = 0;
  int32_t length = 0;
};

class Database;

// The pack files. Each writer appends to a pack of its own, so connections
// never interleave their writes.
class BlobStore {
 public:
  explicit BlobStore(std::string folder);
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  const std::string& folder() const { return folder_; }
  [[nodiscard]] std::string PackPath(int64_t pack) const;

  // Reads a blob into *out. False when the pack cannot be read.
  [[nodiscard]] bool Read(const BlobLocation& where, std::string* out) const;

  // Held shared by every transfer while it may reference blobs it has not
  // committed yet; the collector of unreferenced blobs takes it exclusively.
  std::shared_mutex& gc_mutex() { return gc_mutex_; }

  // Packs that a writer still appends to are never removed.
  void MarkOpen(int64_t pack);
  void MarkClosed(int64_t pack);
  [[nodiscard]] bool IsOpen(int64_t pack);

 private:
  std::string folder_;
  std::shared_mutex gc_mutex_;
  std::mutex open_mutex_;
  std::set<int64_t> open_packs_;
};

// Appends blobs to one pack, starting a new pack when it grows large.
//
// Appended bytes are gathered in aligned buffers that a thread of the
// writer's own writes out, past the page cache where the file system allows
// it: nothing reads the blobs again soon, and copying them into the cache
// and writing them back from it costs as much processor time as receiving
// them. A sync point writes the partly filled buffer rounded up to the
// alignment; the next write starts again at the aligned offset below the
// end and writes those bytes once more together with what follows.
class PackWriter {
 public:
  PackWriter(BlobStore* store, Database* db);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  [[nodiscard]] bool Append(std::string_view data, BlobLocation* where);
  // Makes everything appended so far durable.
  [[nodiscard]] bool Sync();
  // Makes everything appended so far durable on the writer's thread, so that
  // appending can go on meanwhile; the result tells whether it succeeded.
  [[nodiscard]] std::shared_future<bool> SyncInBackground();
  // Reads a blob, also one this writer appended and has not written yet.
  [[nodiscard]] bool Read(const BlobLocation& where, std::string* out);

 private:
  struct Job {
    enum class Kind { kWrite, kSync, kClose };
    Kind kind = Kind::kWrite;
    int fd = -1;
    int64_t pack = 0;
    int64_t offset = 0;
    char* buffer = nullptr;
    size_t length = 0;
    bool dirty = true;        // of a close: written to since the last sync
    std::promise<bool> done;  // of a sync or close
  };

  [[nodiscard]] bool OpenNewPack();
  // Starts the syncing thread and the writers; false when none can start.
  [[nodiscard]] bool StartThreads();
  // Queues the pack's last writes and its close.
  [[nodiscard]] bool ClosePack();
  // Queues the buffer being filled for writing and starts a new one.
  [[nodiscard]] bool SubmitStage();
  [[nodiscard]] char* TakeBuffer();
  void Queue(Job job);
  // Waits until every queued write has been carried out.
  void WaitWritten();
  // Whether the first queued job may start now.
  [[nodiscard]] bool FrontReady() const;
  // The writers' threads: write in the order queued, and hand each sync or
  // close on to the syncing thread once the writes before it have ended.
  void Run();
  void RunSyncs();

  BlobStore* store_;
  Database* db_;
  int fd_ = -1;
  int64_t pack_ = 0;
  int64_t size_ = 0;          // where the next blob goes
  bool dirty_ = false;        // appended since the last queued sync
  char* stage_ = nullptr;     // the buffer being filled
  int64_t stage_offset_ = 0;  // the pack offset of its first byte (aligned)
  size_t stage_used_ = 0;
  bool stage_pending_ = false;  // holds bytes not queued for writing
  std::set<int64_t> packs_;     // every pack this writer wrote to
  std::shared_future<bool> last_sync_;

  // Shared with the writer's threads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::deque<Job> syncs_;
  std::vector<char*> buffers_;
  std::vector<char*> free_;
  std::vector<const Job*> writing_;  // in flight
  int writers_ = 0;
  // A write or sync failed: nothing later counts as durable. Read without
  // the lock for each blob appended.
  std::atomic<bool> failed_ = false;
  bool stop_ = false;
  bool syncs_done_ = false;  // the writers have ended: no more syncs come
  std::vector<std::thread> threads_;
  std::thread sync_thread_;
};

struct AccountRecord {
  int64_t id = 0;
  std::string name;
  int64_t quota = 0;
  int32_t state = 0;  // 0 = active, else the log-in status to answer
  std::optional<std::string> key_check;
  std::string machine;
  int64_t backup_set = 0;
};

struct VersionRecord {
  int64_t id = 0;
  int32_t version = 0;
  int64_t size = 0;
  std::string creation_time;
  std::string modification_time;
  bool no_compression = false;
  int64_t content = 0;
  int64_t backup_set = 0;
};

struct StoredBlock {
  int64_t content = 0;
  int32_t seq = 0;
  BlockRecord record;
  BlobHash blob{};
};

// A file in transfer: its header and the blocks flushed so far.
struct UploadRecord {
  int64_t id = 0;
  int64_t content = 0;
  std::string path;
  FileHeaderRecord header;
  int64_t backup_set = 0;
  bool resumable = false;
  bool version_no_compression = false;
  int32_t blocks = 0;        // blocks flushed
  int64_t held_length = 0;   // sum of their sent lengths
  int64_t next_offset = 0;   // file offset after the last flushed block
};

struct ListingEntry {
  std::string path;
  int32_t version = 0;
  int64_t size = 0;
  std::string modification_time;
};

class Database {
 public:
  // Opens (and on first use creates) the database file.
  [[nodiscard]] static std::unique_ptr<Database> Open(const std::string& path,
                                                      std::string* error);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() { return db_; }

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back when fn fails.
  // A commit that is not `durable` skips the log sync: it survives a crash
  // of the process, and one of the machine once a later durable commit or
  // SyncLog() has ended.
  [[nodiscard]] bool Transaction(const std::function<bool()>& fn, bool durable = true);
  [[nodiscard]] bool SyncLog();

  // Accounts.
  [[nodiscard]] bool AddAccount(const std::string& name, const std::string& password,
                                int64_t quota, int iterations, std::string* error);
  [[nodiscard]] bool SetPassword(const std::string& name, const std::string& password,
                                 int iterations);
  [[nodiscard]] bool SetQuota(const std::string& name, int64_t quota);
  [[nodiscard]] bool SetState(const std::string& name, int32_t state);
  [[nodiscard]] std::optional<AccountRecord> FindAccount(const std::string& name);
  [[nodiscard]] std::vector<AccountRecord> ListAccounts();
  [[nodiscard]] bool CheckPassword(int64_t account, const std::string& password);
  // Fixes the account's key check data unless it is fixed already; answers
  // the data the account has now (the first one stored wins).
  [[nodiscard]] std::optional<std::string> SetKeyCheck(int64_t account, const std::string& data);
  [[nodiscard]] bool SetMachine(int64_t account, const std::string& machine);
  // Starts a new backup set of the account and answers its number.
  [[nodiscard]] std::optional<int64_t> NextBackupSet(int64_t account);
  // Sum of the sizes of every stored version of the account.
  [[nodiscard]] int64_t UsedSpace(int64_t account);

  // Versions.
  [[nodiscard]] std::optional<VersionRecord> LatestVersion(int64_t account,
                                                           const std::string& path);
  [[nodiscard]] std::optional<VersionRecord> FindVersion(int64_t account,
                                                         const std::string& path,
                                                         int32_t version);
  [[nodiscard]] std::vector<VersionRecord> Versions(int64_t account, const std::string& path);
  [[nodiscard]] std::vector<ListingEntry> LatestVersions(int64_t account);
  [[nodiscard]] int64_t CountBlocks(int64_t content);
  // Calls fn for each block of a content in order; stops when fn is false.
  [[nodiscard]] bool ForEachBlock(int64_t content,
                                  const std::function<bool(const StoredBlock&)>& fn);
  [[nodiscard]] std::optional<StoredBlock> BlockAt(int64_t content, int32_t seq);
  // Looks a blob up. The lookups of a transfer see the database as it was
  // at the first of them, until a write or EndLookups(): a blob committed
  // meanwhile by another connection may be missed (and stored again).
  [[nodiscard]] std::optional<BlobLocation> FindBlob(const BlobHash& hash);
  void EndLookups();

  // Uploads.
  [[nodiscard]] std::optional<UploadRecord> FindUpload(int64_t account, const std::string& path);
  [[nodiscard]] std::optional<UploadRecord> CreateUpload(int64_t account, const std::string& path,
                                                         const FileHeaderRecord& header,
                                                         int64_t backup_set, bool resumable,
                                                         bool version_no_compression,
                                                         bool durable = true);
  [[nodiscard]] bool DeleteUpload(int64_t upload);
  // Writes blocks (each of its own content) and the blobs they introduce,
  // in one transaction. `durable` makes the commit synchronous; a
  // transfer's batches acknowledge nothing and skip the log sync (the rows
  // still survive a crash of the process, and the blobs were synced first).
  // A blob whose key another connection took meanwhile is filed under a
  // random key, which the batch's blocks name; `rekeyed` (when given) gets
  // each such old key and its new one, for blocks not written yet.
  [[nodiscard]] bool InsertBlocks(const std::vector<StoredBlock>& blocks,
                                  const std::vector<std::pair<BlobHash, BlobLocation>>& blobs,
                                  bool durable = true,
                                  std::map<BlobHash, BlobHash>* rekeyed = nullptr);
  // Turns an upload into the next version of its file, unless that would
  // take the account's used space over `quota`. With `used` pointing at the
  // used space known from an earlier call (or at -1 to count it), the sum
  // over every version of the account is not counted again; it is updated.
  // `over_quota` (when given) tells a refusal for the quota from a failure
  // of the database.
  [[nodiscard]] std::optional<int32_t> CommitUpload(int64_t account, const UploadRecord& upload,
                                                    int64_t quota, bool durable = true,
                                                    int64_t* used = nullptr,
                                                    bool* over_quota = nullptr);

  // Deletion: removes every version of each path (or of every file below a
  // folder path), a few dozen files per transaction so that other
  // connections' commits get their turn. Answers the number of files
  // removed; `released` (when given) gets the keys of the blobs the removed
  // blocks named, which may be named by nothing now.
  [[nodiscard]] std::optional<int64_t> DeletePaths(int64_t account,
                                                   const std::vector<std::string>& paths,
                                                   std::vector<BlobHash>* released = nullptr);
  // Removes blobs that nothing names and packs that hold no blob, in one
  // pass over every block (at start, when nothing else runs).
  void CollectGarbage(BlobStore* blobs);
  // Removes those of `candidates` that nothing names any more, and packs
  // left empty. The blocks are read outside any write transaction and the
  // blobs removed a few hundred at a time, so that other connections'
  // commits go on meanwhile.
  void CollectReleased(BlobStore* blobs, std::vector<BlobHash> candidates);

  // Stores a restore report; the account's oldest reports are removed while
  // its reports take more than `max_bytes`.
  [[nodiscard]] bool AddCentralLog(int64_t account, const CentralizedLogHeader& header,
                                   int32_t count, const std::string& entries, int64_t max_bytes);
  [[nodiscard]] std::optional<int64_t> NewPack();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  sqlite3_stmt* find_blob_ = nullptr;
  bool lookups_open_ = false;
};

// Password hashing (PBKDF2-HMAC-SHA256 with a random 16-byte salt).
inline constexpr int kDefaultPasswordIterations = 600000;
[[nodiscard]] std::string HashPassword(const std::string& password, const std::string& salt,
                                       int iterations);

}  // namespace nimbal::server
