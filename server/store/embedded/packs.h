// The embedded store's pack files: append-only files in one folder that
// hold block data, each blob at an offset the database names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/store/store.h"

namespace nimbal::server {

class Database;

// The numbers of the files named pack-N.dat in a folder.
[[nodiscard]] std::vector<int64_t> PackFileNumbers(const std::string& folder);

// The pack files. Each writer appends to a pack of its own, so connections
// never interleave their writes.
// Reads out->size() bytes of an open pack file from `offset`. False on a
// read error or when the file ends first.
[[nodiscard]] bool ReadPackBytes(int fd, int64_t offset, std::string* out);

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
class PackWriter : public BlobWriter {
 public:
  PackWriter(BlobStore* store, Database* db);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  [[nodiscard]] bool Append(std::string_view data, BlobLocation* where) override;
  // The sync runs on the writer's thread.
  [[nodiscard]] std::shared_future<bool> SyncInBackground() override;
  [[nodiscard]] bool Read(const BlobLocation& where, std::string* out) override;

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

  // Shared with the writer's threads. Each kind of waiter has a condition
  // of its own and is woken only for what it waits for: a queued job wakes
  // one writer, not every thread of the writer.
  std::mutex mutex_;
  std::condition_variable job_ready_;   // the writers: a job may start, or stop
  std::condition_variable sync_ready_;  // the syncing thread: a sync, or the end
  std::condition_variable written_;     // the appender: a write ended, a buffer is free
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

}  // namespace nimbal::server
