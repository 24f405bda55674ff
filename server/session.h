// The server's side of one client connection: the log-in handshake, then
// the commands the client sends until it ends the session or disconnects.
//
// The client never says which file a transfer belongs to: after the status
// request of a backup the files arrive in the order of that request, so the
// session keeps the list and the index of the file that comes next.
#pragma once

#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/connection.h"
#include "server/server.h"
#include "server/store.h"
#include "server/wire.h"

namespace nimbal::server {

class Session {
 public:
  Session(Server* server, Connection* connection, int id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run();

 private:
  struct HashOf {
    size_t operator()(const BlobHash& h) const {
      size_t v;
      static_assert(sizeof(v) <= sizeof(BlobHash));
      std::memcpy(&v, h.data(), sizeof(v));
      return v;
    }
  };

  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  [[nodiscard]] bool Handshake();
  [[nodiscard]] bool GetPortIp();
  [[nodiscard]] bool Authenticate();
  [[nodiscard]] bool Dispatch(int32_t code);

  // Backup.
  [[nodiscard]] bool FilePathsBackup();
  [[nodiscard]] bool BackupSetNumber();
  [[nodiscard]] bool ReadStatusList();
  [[nodiscard]] bool SendChecksumsForNextFile();
  [[nodiscard]] bool FileHeader();
  [[nodiscard]] bool ReceiveFull(const std::string& path, const FileHeaderRecord& header);
  [[nodiscard]] bool ReceiveDelta(const std::string& path, const FileHeaderRecord& header);
  [[nodiscard]] bool RestartFile();
  // Receives blocks until the end marker. False when the connection failed
  // or the client broke the stream's rules; what arrived whole is kept.
  // With `defer_commit` the version is committed once its last blocks are on
  // disk, while the next file arrives (nothing is answered to the client in
  // between); every other command waits for that commit first.
  [[nodiscard]] bool ReceiveBlocks(UploadRecord* upload, bool commit_allowed,
                                   bool defer_commit = false);
  [[nodiscard]] bool AddBlock(const BlockRecord& record, std::string_view data,
                              const BlobHash& hash, int32_t seq);
  [[nodiscard]] bool AddExistingBlock(const StoredBlock& block);
  [[nodiscard]] bool BatchFull() const;
  // Hands the received blocks to a background sync of the pack; their rows
  // are written once it ends (FinishSyncing). Acknowledges nothing.
  [[nodiscard]] bool StartFlush(int64_t content);
  // Writes the rows of the batch whose sync has ended (or, with `wait`,
  // waits for it). On a failure every batch not yet written is dropped, so
  // the rows stay a gap-free prefix of the file.
  [[nodiscard]] bool FinishSyncing(bool wait);
  // Makes every received block durable and writes its rows.
  [[nodiscard]] bool Flush(int64_t content);
  [[nodiscard]] bool Commit(UploadRecord* upload);
  // What remains of a commit once the blocks are written.
  void CommitVersion(const UploadRecord& upload);
  // Finishes a deferred commit of `path`, so that it can be read or written.
  [[nodiscard]] bool SettlePath(const std::string& path);
  // Finishes the work in the background and stops holding blobs.
  [[nodiscard]] bool Settle();
  // Keeps the collector of unreferenced blobs out while this session may
  // name blobs it has not committed.
  void HoldBlobs();
  void DropPending();

  // Other commands.
  [[nodiscard]] bool Restore();
  [[nodiscard]] bool BackupSetList(bool raw);
  [[nodiscard]] bool RemoteContent();
  [[nodiscard]] bool GetVersions();
  [[nodiscard]] bool DeleteFiles();
  [[nodiscard]] bool CentralizedLog();
  [[nodiscard]] bool ReregisterMachine();

  // Reads a packed list: order A (count; Z, U, bytes when count > 0) or
  // order B (count, U, Z, bytes). Bounds every length first.
  [[nodiscard]] bool ReadPackedList(bool order_b, int32_t* count, std::string* plain,
                                    bool count_only_when_empty);
  [[nodiscard]] bool AcquireBackupLock(bool takeover);

  Server* server_;
  Connection* conn_;
  int id_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<PackWriter> pack_;

  std::optional<AccountRecord> account_;
  bool machine_bound_ = false;
  bool holds_backup_ = false;
  int64_t backup_set_ = 0;

  // The files of the current status request and the next one to arrive.
  std::vector<std::string> send_list_;
  std::vector<BackedUpStatusRecord> statuses_;
  size_t cursor_ = 0;
  // The version whose checksums were sent for the next file, if any.
  std::optional<VersionRecord> delta_base_;
  int64_t delta_base_blocks_ = 0;

  // Blocks and the blobs they introduce, not yet written to the database.
  struct Batch {
    std::vector<StoredBlock> blocks;
    std::vector<std::pair<BlobHash, BlobLocation>> blobs;
    std::unordered_set<BlobHash, HashOf> hashes;
    int64_t bytes = 0;
    void Clear() {
      blocks.clear();
      blobs.clear();
      hashes.clear();
      bytes = 0;
    }
  };
  // Being received.
  Batch pending_;
  // Received before that; its rows are written when `syncing_done_` says
  // its blobs are on disk.
  Batch syncing_;
  int64_t syncing_content_ = 0;
  std::shared_future<bool> syncing_done_;
  // The file whose end marker arrived with `syncing_` as its last batch.
  std::optional<UploadRecord> committing_;
  std::shared_lock<std::shared_mutex> blobs_held_;
};

}  // namespace nimbal::server
