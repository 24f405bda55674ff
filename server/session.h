// The server's side of one client connection: the log-in handshake, then
// the commands the client sends until it ends the session or disconnects.
//
// The client never says which file a transfer belongs to: after the status
// request of a backup the files arrive in the order of that request, so the
// session keeps the list and the index of the file that comes next.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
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
  [[nodiscard]] bool ReceiveBlocks(UploadRecord* upload, bool commit_allowed);
  [[nodiscard]] bool AddBlock(const BlockRecord& record, std::string_view data, int32_t seq);
  [[nodiscard]] bool AddExistingBlock(const StoredBlock& block);
  [[nodiscard]] bool Flush(int64_t content, bool durable = true);
  [[nodiscard]] bool Commit(UploadRecord* upload);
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

  // Blocks and blobs received but not yet written to the database.
  std::vector<StoredBlock> pending_blocks_;
  std::vector<std::pair<BlobHash, BlobLocation>> pending_blobs_;
  std::unordered_set<BlobHash, HashOf> pending_hashes_;
  int64_t pending_bytes_ = 0;
};

}  // namespace nimbal::server
