/*
 * Opens one folder as a store: an SQLite database plus a folder of pack files. Each client or
 * housekeeping call gets a Database connection of its own, which points back to the store for the
 * pack files and for the table of running backups. That table, guarded by mutex_, gives each
 * account at most one holding connection at a time.
 */
#include "server/store/embedded/embedded_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace nimbal::server {

EmbeddedStore::EmbeddedStore(std::string folder)
    : folder_(std::move(folder)), blobs_(folder_ + "/blobs") {}

std::unique_ptr<EmbeddedStore> EmbeddedStore::Open(const std::string& folder, std::string* error,
                                                   bool read_only) {
  std::unique_ptr<EmbeddedStore> store(new EmbeddedStore(folder));
  store->read_only_ = read_only;
  if (read_only) return store;
  // The database is created (or brought up to date) here, once, rather
  // than by the first connections at once.
  std::string db_error;
  // Opened without the store and closed again at once: only the schema and migration work is
  // wanted here.
  if (!Database::Open(store->database_path(), &db_error)) {
    if (error) *error = "cannot open " + store->database_path() + ": " + db_error;
    return nullptr;
  }
  if (::mkdir(store->blobs_.folder().c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + store->blobs_.folder() + ": " + std::strerror(errno);
    return nullptr;
  }
  return store;
}

std::unique_ptr<StoreConnection> EmbeddedStore::Connect(std::string* error) {
  if (read_only_) {
    if (error) *error = "the store is open for inspection only";
    return nullptr;
  }
  // The connection keeps a raw pointer to this store and uses it in its destructor, so the store
  // must outlive it.
  return Database::Open(database_path(), error, this);
}

void EmbeddedStore::CollectGarbage() {
  if (read_only_) return;
  std::string error;
  if (std::unique_ptr<Database> db = Database::Open(database_path(), &error, this)) {
    db->CollectGarbage(&blobs_);
  }
}

std::optional<int64_t> EmbeddedStore::ExpireUploads(int64_t cutoff) {
  if (read_only_) return std::nullopt;
  std::string error;
  std::unique_ptr<Database> db = Database::Open(database_path(), &error, this);
  if (!db) return std::nullopt;
  std::vector<BlobHash> released;
  // With takeover false, an account that another connection is backing up is refused at once, not
  // cut off.
  std::optional<int64_t> removed = db->ExpireUploads(
      cutoff, [&](int64_t account) { return db->AcquireBackup(account, false, nullptr); },
      [&](int64_t account) { db->ReleaseBackup(account); }, &released);
  db->CollectReleased(std::move(released));
  return removed;
}

std::optional<CompactionCounts> EmbeddedStore::Compact(const CompactionSettings& settings) {
  if (read_only_) return std::nullopt;
  std::string error;
  std::unique_ptr<Database> db = Database::Open(database_path(), &error, this);
  if (!db) return std::nullopt;
  return db->Compact(&blobs_, settings);
}

bool EmbeddedStore::AcquireBackup(int64_t account, const Database* holder, bool takeover,
                                  std::function<void()> cut) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = backups_.find(account);
  // A holder that asks again succeeds and replaces its cut callback.
  if (it == backups_.end() || it->second.connection == holder) {
    backups_[account] = Holder{holder, std::move(cut)};
    return true;
  }
  if (!takeover) return false;
  // Runs with mutex_ held, so cut must not call ReleaseBackup itself; the old holder can release
  // only once the wait below unlocks the mutex.
  if (it->second.cut) it->second.cut();
  bool freed = released_.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return backups_.find(account) == backups_.end(); });
  if (!freed) return false;
  // Looked up afresh, since the release erased the entry that the iterator named.
  backups_[account] = Holder{holder, std::move(cut)};
  return true;
}

void EmbeddedStore::ReleaseBackup(int64_t account, const Database* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = backups_.find(account);
  // A connection that is not the current holder cannot end another's backup.
  if (it != backups_.end() && it->second.connection == holder) {
    backups_.erase(it);
    released_.notify_all();
  }
}

}  // namespace nimbal::server
