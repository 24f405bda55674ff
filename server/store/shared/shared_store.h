// The shared store: accounts, files, versions, transfers and block rows in
// PostgreSQL, pack data in an S3-compatible object store. Any number of
// server processes, on one machine or many, serve the same accounts from
// one database and one bucket at once; nothing that matters lives in one
// process:
//
// - the one backup of an account is a session advisory lock of the
//   database, held by the store connection of the session that runs it and
//   released by the database when that connection ends, however it ends
//   (the take-over of a broken connection's transfer ends the holder's
//   database connection when it is in another process);
// - the collector's exclusion of transfers in progress is an advisory lock
//   too, taken shared by every transfer and exclusively by the collector;
// - a pack is an object written once, whole, when its writer syncs: its
//   bytes are in the store before the rows that name them are committed.
//
// Threads: the SharedStore is shared by every connection of the process;
// a SharedConnection is one database connection and belongs to one thread.
#pragma once

#include <pqxx/connection>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/store/shared/object_store.h"
#include "server/store/store.h"

namespace nimbal::server::shared {

class SharedConnection;

class SharedStore : public Store {
 public:
  // Connects to the database (bringing its tables up to date) and checks
  // that the bucket can be reached; nullptr with *error when either fails.
  // With `read_only` the tables are not created or brought up to date.
  [[nodiscard]] static std::unique_ptr<SharedStore> Open(const std::string& database,
                                                         const ObjectStoreConfig& objects,
                                                         std::string* error,
                                                         bool read_only = false);

  [[nodiscard]] std::unique_ptr<StoreConnection> Connect(std::string* error) override;
  void CollectGarbage() override;
  [[nodiscard]] std::optional<int64_t> ExpireUploads(int64_t cutoff) override;
  [[nodiscard]] std::optional<CompactionCounts> Compact(
      const CompactionSettings& settings) override;
  [[nodiscard]] bool Check(bool read_data, const std::function<void(const std::string&)>& problem,
                           CheckCounts* counts, std::string* error) override;

  ObjectStore* objects() { return objects_.get(); }
  static std::string PackName(int64_t pack) { return "pack-" + std::to_string(pack); }
  // The pack objects of the bucket that no row of the packs table names,
  // sorted by number: left by a crash between the removal of a pack's row
  // and that of its object. A pack's row is committed before its object is
  // put, so an object listed here cannot be one a writer is putting or
  // has put for rows still to come. Objects not named as packs are none of
  // the store's and are never listed. False (with *error) when the bucket
  // or the database cannot be read.
  [[nodiscard]] bool FindLeftoverPacks(pqxx::connection& db, std::vector<std::string>* names,
                                       std::string* error);

  // Packs a writer of this process fills or puts; never collected.
  void MarkOpen(int64_t pack);
  void MarkClosed(int64_t pack);
  [[nodiscard]] bool IsOpen(int64_t pack);

  // The sessions of this process that hold an account's backup, so that a
  // take-over from this process cuts its holder the gentle way (the
  // holder flushes what it received) before its lock is waited for.
  void RegisterHolder(int64_t account, const SharedConnection* holder, std::function<void()> cut);
  void UnregisterHolder(int64_t account, const SharedConnection* holder);
  // Calls the cut of this process's holder of the account; false when the
  // holder is not in this process.
  [[nodiscard]] bool CutLocalHolder(int64_t account, const SharedConnection* asking);

 private:
  SharedStore(std::string database, std::unique_ptr<ObjectStore> objects)
      : database_(std::move(database)), objects_(std::move(objects)) {}

  std::string database_;
  std::unique_ptr<ObjectStore> objects_;
  std::mutex mutex_;
  std::set<int64_t> open_packs_;
  struct Holder {
    const SharedConnection* connection = nullptr;
    std::function<void()> cut;
  };
  std::map<int64_t, Holder> holders_;
};

// Gathers appended blobs in memory and puts them as one pack object when
// synced or when the pack is full; the object's bytes never change after.
// Puts run on threads of their own while appending goes on.
class ObjectPackWriter : public BlobWriter {
 public:
  ObjectPackWriter(SharedStore* store, SharedConnection* connection);
  ~ObjectPackWriter() override;

  [[nodiscard]] bool Append(std::string_view data, BlobLocation* where) override;
  [[nodiscard]] std::shared_future<bool> SyncInBackground() override;
  [[nodiscard]] bool Read(const BlobLocation& where, std::string* out) override;

 private:
  struct Pack {
    int64_t id = 0;
    std::string bytes;
    std::shared_future<bool> put;
  };
  // Starts the put of the pack being filled.
  [[nodiscard]] bool Seal();
  // Forgets packs whose put has ended well; waits while too many are out.
  void Trim(size_t keep);

  SharedStore* store_;
  SharedConnection* connection_;
  std::shared_ptr<Pack> current_;
  std::deque<std::shared_ptr<Pack>> sealed_;
  bool failed_ = false;
};

// Opens the shared store that the options name: checks the settings, reads
// the object store's secret key from its file (relative names are taken in
// the server's folder; the file must not be readable by other users).
[[nodiscard]] std::unique_ptr<Store> OpenSharedStore(const StoreOptions& options,
                                                     std::string* error);

}  // namespace nimbal::server::shared
