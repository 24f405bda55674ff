// CRestoreEngine: receives the files of a restore, one after another, on
// the connection that asked for them, and writes each where the restore
// destination settings say.
//
// A restored file never replaces what is on disk until it is whole: its
// bytes go to a new private file in the target's folder, which is synced and
// renamed over the target only after the file's last block, then given the
// time of the list and the permissions of the file it replaces. A broken
// connection, a cancel, a full disk or bad data from the server leave the
// target as it was.
//
// One per restore command, created with the command's client object (not
// owned). Used by the command's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/logging/session_logs.h"
#include "engine/protocol/framing.h"
#include "engine/protocol/protocol_client.h"
#include "engine/restore/restore_paths.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/transfer_progress.h"
#include "platform/files.h"

namespace nimbal {

// Results of DoFullRestore.
inline constexpr int32_t kRestoreOk = 0;
// The connection broke: the file may be asked for again.
inline constexpr int32_t kRestoreBroken = -1;
inline constexpr int32_t kRestoreCancelled = -414;
inline constexpr int32_t kRestoreDriveNotReady = -600;
inline constexpr int32_t kRestoreNotWritable = -602;
inline constexpr int32_t kRestoreFolderNotFound = -1001;
inline constexpr int32_t kRestoreNameTooLong = -1002;
// The server's data for the file cannot be right (a length out of bounds, a
// block that does not decrypt or uncompress to its length, a block that a
// private-key account cannot have written): asking again would give the same
// bytes, so the file is given up. The connection is out of step afterwards.
inline constexpr int32_t kRestoreDataRefused = -1003;

// Longest target path that still fails as "cannot be opened" rather than
// "name too long".
inline constexpr size_t kMaxOpenablePathLength = 258;

// The compression flag that says nothing follows for a file.
inline constexpr int32_t kRestoreNothingFollows = -1;
inline constexpr int32_t kRestoreBlocksCompressed = 0;

class CRestoreEngine {
 public:
  using CipherFactory = std::function<std::unique_ptr<CBlockCipher>()>;

  explicit CRestoreEngine(protocol::CProtocolClient* client);
  // Waits until every file handed over is in place or removed.
  virtual ~CRestoreEngine();
  CRestoreEngine(const CRestoreEngine&) = delete;
  CRestoreEngine& operator=(const CRestoreEngine&) = delete;

  // The user's logs the failure lines of a file go to (the session object
  // of the run; not owned). Without them only the process's session log is
  // written.
  void SetLogs(CSessionLogs* logs) { logs_ = logs; }

  // The destination settings of the run, read once by the caller. Without
  // them each file reads restdestdir.txt of the exchange folder again.
  void SetDestination(RestoreDestination destination) { destination_ = std::move(destination); }

  // The cipher of the files comes from this factory (default: the
  // component with its normal key derivation cost); one serves every file
  // while the key stays the same.
  void SetCipherFactory(CipherFactory factory) {
    cipher_factory_ = std::move(factory);
    cipher_.reset();
  }

  // A file that DoFullRestore received whole (result 0) is put in the
  // target's place afterwards, on the engine's own thread: its bytes are
  // made durable, then it is renamed over the target, in the order the files
  // were received. Each such file has a ticket (last_ticket() right after the
  // call). TakeCommits answers the outcomes reached since the last call, in
  // ticket order: true when the file replaced its target, false when it
  // could not be made durable or put in place (the target is then as it
  // was and the received file is gone). With wait, it first waits for every
  // file handed over.
  [[nodiscard]] uint64_t last_ticket() const { return last_ticket_; }

  // How received files are made durable: file_system syncs the whole file
  // system holding a file (every file received so far with it), file syncs
  // one file; each false on a failure. Tests replace them to make syncs
  // fail; the default calls the system.
  struct FileSyncs {
    std::function<bool(platform::File&)> file_system;
    std::function<bool(platform::File&)> file;
  };
  static FileSyncs DefaultFileSyncs();
  void SetFileSyncs(FileSyncs syncs);
  [[nodiscard]] std::vector<std::pair<uint64_t, bool>> TakeCommits(bool wait);

  // Waits for every file handed over and makes the names of the files put
  // in place durable: the folders holding them are synced once here, at the
  // end of a run, rather than once per file.
  void SyncFolders();

  // Whether the caller asked to stop (cancel.txt), looked up at most once
  // every kCancelPollMs: between two looks the last answer stands. Files and
  // blocks come far faster than a user can ask, and each look is a system
  // call. progress may be null (never cancelled).
  static constexpr int64_t kCancelPollMs = 50;
  [[nodiscard]] bool CancelRequested(TransferProgress* progress);
  // Another interval between looks (0: every time).
  void SetCancelPollInterval(int64_t milliseconds) { cancel_poll_ms_ = milliseconds; }

  // Sends the restore request (601 and the packed list). 0 when it all went
  // out, -1 otherwise.
  [[nodiscard]] int32_t GetFileStatus(const protocol::PackedList& request);

  // Receives one file of the reply and writes it.
  //   final_path: set to the target path once it is known;
  //   path: the source path as listed; on return the versioned path;
  //   key_choice: "NOENC", "DEF" or the private key of DLLInput.txt;
  //   restored_bytes: raised by each block written;
  //   time_text: MM-DD-YYYY HH:MM:SS of the list, local time;
  //   progress: asked for pause and cancel, told of each block (may be null).
  // Returns one of the results above.
  [[nodiscard]] int32_t DoFullRestore(std::string* final_path, std::string* path,
                                      const std::string& user_name,
                                      const std::string& key_choice, int32_t version,
                                      int64_t* restored_bytes, const std::string& time_text,
                                      const std::string& exchange_folder,
                                      TransferProgress* progress);

  // Decrypts one block and, when the flag is 0, uncompresses it to exactly
  // plain_length bytes into *output; *length becomes the bytes it yields. A
  // block in default-key form is refused when the session settled on a
  // private key, since anyone can make one. 0 or -1.
  [[nodiscard]] static int32_t DecodeRestoreBlock(const char* data, int32_t data_length,
                                                  int32_t plain_length, std::string* output,
                                                  int32_t* length, int32_t compression_flag,
                                                  CBlockCipher& cipher);

 private:
  protocol::CProtocolClient* client_;
  CSessionLogs* logs_ = nullptr;
  CSessionLogs no_logs_;
  CipherFactory cipher_factory_;
  std::unique_ptr<CBlockCipher> cipher_;
  std::string cipher_key_;  // the key text cipher_ was given
  class Committer;
  std::unique_ptr<Committer> committer_;
  std::optional<RestoreDestination> destination_;
  // The folder the last file went to, and what it was made from: the next
  // file of the same folder (most of them) does not walk and check the
  // folders on the way again.
  struct MadeFolder {
    std::string key;  // empty: none
    std::string folder;
    uint64_t volume_id = 0;
    uint64_t file_id = 0;
  };
  MadeFolder last_folder_;
  uint64_t last_ticket_ = 0;
  int64_t cancel_poll_ms_ = kCancelPollMs;
  int64_t next_cancel_look_ms_ = 0;  // steady clock; 0: look at once
  bool last_cancel_answer_ = false;
  std::set<std::string> folders_to_sync_;
  std::string data_;    // one block as received
  std::string output_;  // one block as written
};

}  // namespace nimbal
