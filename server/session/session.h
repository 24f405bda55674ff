// The server's side of one client connection: the log-in handshake, then
// the commands the client sends until it ends the session or disconnects.
// The commands are grouped in files as the client groups its exchanges:
// login.cpp, backup.cpp (with transfers.cpp, how what arrives is stored),
// restore.cpp, listings.cpp and account.cpp.
//
// The client never says which file a transfer belongs to: after the status
// request of a backup the files arrive in the order of that request, so the
// session keeps the list and the index of the file that comes next.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/connection.h"
#include "server/server.h"
#include "server/store/store.h"
#include "server/wire.h"
#include "server/wire_reader.h"

namespace nimbal::server {

class Session {
 public:
  Session(Server* server, Connection* connection, int id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run();

 private:
  using HashOf = BlobHashOf;

  // Replies are written in pieces of about this size.
  static constexpr size_t kWriteChunk = 256 * 1024;
  // How often a session waiting for the network looks at its syncs.
  static constexpr std::chrono::milliseconds kSyncPoll{20};

  static std::string TextUpToNul(const std::string& bytes);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Ends the session's work: stores what arrived and lets the account's
  // backup go. The pack writer is closed apart (CloseWriter): once every
  // blob is synced, only its threads and buffers are left to end.
  void Finish();
  void CloseWriter();

  [[nodiscard]] bool Handshake();
  [[nodiscard]] bool GetPortIp();
  [[nodiscard]] bool Authenticate();
  [[nodiscard]] bool Dispatch(int32_t code);
  // The next command code, from the reader when it has read on.
  [[nodiscard]] bool NextCommand(int32_t* code);

  // Backup.
  [[nodiscard]] bool FilePathsBackup();
  [[nodiscard]] bool BackupSetNumber();
  [[nodiscard]] bool ReadStatusList();
  [[nodiscard]] bool SendChecksumsForNextFile();
  [[nodiscard]] bool FileHeader();
  [[nodiscard]] bool ReceiveFull(const std::string& path, const FileHeaderRecord& header);
  [[nodiscard]] bool ReceiveDelta(const std::string& path, const FileHeaderRecord& header);
  [[nodiscard]] bool RestartFile();
  // Starts reading a full transfer's blocks; with `read_on` the reader goes
  // on into the files after it that are sent whole.
  void StartReader(bool read_on);
  // The reader's next item. While none comes, batches whose sync has ended
  // are written, so that a crash finds them, and finished files are made
  // durable when they are due (KeepCommitsDue). False when storing failed.
  [[nodiscard]] bool AwaitItem(WireItem* item);
  // A finished full transfer is not answered, so the client counts it as
  // backed up at once; its commit waits for company (a batch shares one
  // sync) at most kCommitDelay. Once that has passed, this hands the
  // waiting files to a sync and, when their versions are written, syncs the
  // database's log. Called often while the session waits or reads on.
  // False when storing failed.
  [[nodiscard]] bool KeepCommitsDue();
  // Receives blocks until the end marker. False when the connection failed
  // or the client broke the stream's rules; what arrived whole is kept.
  // With `defer_commit` the version is committed once its last blocks are on
  // disk, while the next file arrives (nothing is answered to the client in
  // between); every other command waits for that commit first.
  [[nodiscard]] bool ReceiveBlocks(UploadRecord* upload, bool commit_allowed,
                                   bool defer_commit = false);
  // Stores a received block, sharing a blob with the same bytes when one is
  // stored.
  [[nodiscard]] bool AddBlock(int64_t content, const BlockRecord& record, std::string_view data,
                              int32_t seq);
  // Where the blob under `key` lies, whether committed or not yet.
  [[nodiscard]] std::optional<BlobLocation> LocateBlob(const BlobHash& key);
  [[nodiscard]] bool StoreBlob(const BlobHash& key, std::string_view data);
  [[nodiscard]] bool AddExistingBlock(const StoredBlock& block);
  [[nodiscard]] bool BatchFull() const;
  // Hands the received blocks to a background sync of the pack; their rows
  // are written once it ends (FinishSyncing). Acknowledges nothing.
  [[nodiscard]] bool StartFlush();
  // Writes the rows of the batches whose sync has ended (or, with `wait`,
  // waits for every one). On a failure every batch not yet written is
  // dropped, so the rows stay a gap-free prefix of the file.
  [[nodiscard]] bool FinishSyncing(bool wait);
  // Writes the rows of the oldest batch once its sync has ended.
  [[nodiscard]] bool FinishOldest();
  // Makes every received block durable, writes its rows and commits the
  // files finished.
  [[nodiscard]] bool Flush();
  [[nodiscard]] bool Commit(UploadRecord* upload);
  // What remains of a commit once the blocks are written. A version beyond
  // the quota is not stored and its upload is dropped (the listing does not
  // show it); a failure of the database keeps the upload, for a resume, and
  // answers false: the session then ends without answering anything more.
  [[nodiscard]] bool CommitVersion(const UploadRecord& upload, bool durable = true);
  // Finishes a deferred commit of `path`, so that it can be read or written.
  [[nodiscard]] bool SettlePath(const std::string& path);
  // Finishes the work in the background, makes every commit durable and
  // stops holding blobs: what comes before an answer to the client.
  [[nodiscard]] bool Settle();
  // Keeps the collector of unreferenced blobs out while this session may
  // name blobs it has not committed.
  void HoldBlobs();
  // Forgets the blocks of an abandoned transfer that are not written yet.
  void DropBlocksOf(int64_t content);

  // Other commands.
  [[nodiscard]] bool Restore();
  [[nodiscard]] bool BackupSetList(bool raw);
  [[nodiscard]] bool RemoteContent();
  [[nodiscard]] bool GetVersions();
  [[nodiscard]] bool UsedSpace();
  [[nodiscard]] bool TotalSpace();
  [[nodiscard]] bool DeleteFiles();
  [[nodiscard]] bool CentralizedLog();
  [[nodiscard]] bool ReregisterMachine();

  // Reads a packed list: order A (count; Z, U, bytes when count > 0) or
  // order B (count, U, Z, bytes). Bounds every length first, and takes
  // the list's memory from the server's budget for lists into *hold (the
  // caller keeps it as long as it keeps the list).
  [[nodiscard]] bool ReadPackedList(bool order_b, int32_t* count, std::string* plain,
                                    bool count_only_when_empty, ListHold* hold);
  [[nodiscard]] bool AcquireBackupLock(bool takeover);

  Server* server_;
  Connection* conn_;
  // Reading a run of full transfers; the 400 and header it read of the
  // file that comes next.
  std::unique_ptr<WireReader> reader_;
  std::optional<WireItem> ahead_header_;
  int id_;
  std::unique_ptr<StoreConnection> db_;
  std::unique_ptr<BlobWriter> pack_;

  std::optional<AccountRecord> account_;
  bool machine_bound_ = false;
  bool holds_backup_ = false;
  int64_t backup_set_ = 0;

  // The files of the current status request and the next one to arrive.
  NulList send_list_;
  std::vector<BackedUpStatusRecord> statuses_;
  ListHold send_list_hold_;
  size_t cursor_ = 0;
  // The version whose checksums were sent for the next file, if any.
  std::optional<VersionRecord> delta_base_;
  int64_t delta_base_blocks_ = 0;

  // Blocks and the blobs they introduce, not yet written to the database.
  struct Batch {
    std::vector<StoredBlock> blocks;
    std::vector<std::pair<BlobHash, BlobLocation>> blobs;
    std::unordered_map<BlobHash, BlobLocation, HashOf> locations;
    int64_t bytes = 0;
    // Files whose end marker arrived with this batch as their last.
    std::vector<UploadRecord> commits;
    bool Empty() const { return blocks.empty() && blobs.empty() && commits.empty(); }
    void Clear() {
      blocks.clear();
      blobs.clear();
      locations.clear();
      bytes = 0;
      commits.clear();
    }
  };
  // Being received.
  Batch pending_;
  // Received before that, each waiting for the sync that makes its blobs
  // durable; their rows are written in this order once it has ended.
  struct Syncing {
    Batch batch;
    std::shared_future<bool> done;
  };
  std::deque<Syncing> syncing_;
  // Every batch not written yet, oldest first.
  std::vector<const Batch*> Batches() const;
  // Commits were made that did not sync the database's log.
  bool log_behind_ = false;
  // When the oldest finished full transfer not yet durable is due.
  std::optional<std::chrono::steady_clock::time_point> commit_due_;
  // Storing failed: nothing more may count as stored on this connection.
  bool store_failed_ = false;
  // The account's used space as of the last commit, or -1 (not counted).
  int64_t used_space_ = -1;
};

}  // namespace nimbal::server
