// CTransferEngine: the engine object that sends files to the server.
//
// One per command run, created by the command handler with the run's client
// object and block cipher, both borrowed. It sends one file per call, whole
// (SendFullFile), as a delta against the server's copy (SendIncrementalFile)
// or resumed after a broken connection (RestartFile), and paces, pauses and
// cancels those transfers between blocks (bandwidth percent, idle machine,
// cancel requests). Besides sending files it carries the exchanges that need
// the cipher or that belong to a backup's lists: the key-choice message of
// the log-in, the unchanged-file list (600), the backed-up status query, the
// file path records and the deletion request.
//
// A transfer reports to the job's display through a TransferProgress; a
// null display means a run without one (no pause, no slider, no cancel
// button; cancel requests then come only from the scheduler).
//
// Used by the command's thread only. A transfer may use worker threads of
// its own to read and prepare blocks ahead; they end before the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/protocol_client.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/delta_search.h"
#include "engine/transfer/transfer_codes.h"
#include "engine/transfer/transfer_progress.h"
#include "engine/transfer/transfer_records.h"
#include "platform/files.h"

namespace nimbal {

// The size of one backed-up status record the server answers per file.
inline constexpr size_t kBackedUpStatusRecordSize = 64;
// The date text sent after the unchanged-file list: MM-DD-YYYY HH:MM:SS and
// its zero byte.
inline constexpr size_t kBackupDateTextSize = 20;

// The machine's cores, at most 4.
[[nodiscard]] int DefaultPrepareThreads();
// Workers for a transfer of `bytes` bytes: none for a file of a few blocks,
// where starting threads costs more than it saves.
[[nodiscard]] int PrepareThreadsFor(int configured, int64_t bytes);

class FilesAhead;
class PrepareWorkers;

class CTransferEngine {
 public:
  CTransferEngine(protocol::CProtocolClient* client, CBlockCipher* cipher);
  ~CTransferEngine();
  CTransferEngine(const CTransferEngine&) = delete;
  CTransferEngine& operator=(const CTransferEngine&) = delete;

  // Replaces the client object after a reconnection (before RestartFile).
  void SetChannel(protocol::CProtocolClient* client) { client_ = client; }
  [[nodiscard]] protocol::CProtocolClient* client() { return client_; }
  [[nodiscard]] CBlockCipher* cipher() { return cipher_; }

  // ---- Sending files ----
  //
  // `path` is the file's Windows-form path; `account_folder` ends in a
  // backslash (schedulerStatus.txt is read there); `scheduled` is 1 for a
  // run started by the scheduler (idle pause and scheduler stop requests),
  // anything else otherwise. Results are the codes of transfer_codes.h.

  // Sends a file the server does not hold: 400, the header, 500, then per
  // block its length and encrypted bytes and its BlockRecord, then 0.
  // 0 sent; kTransferFileNotRead (-5) the file could not be opened or read
  // and the server was told; kTransferCancelled (-414) cancelled or
  // bandwidth 0; -604 .. -609 a send failed. The records of the blocks sent
  // stay in the engine for a RestartFile of the same file.
  [[nodiscard]] int32_t SendFullFile(const std::string& path, const std::string& account_folder,
                                     int32_t scheduled, TransferProgress* progress);

  // Sends a file the server holds a version of: reads the server's block
  // checksums, then the header and a delta of match and literal records,
  // then an all-zero record. `status_record` is the file's 64-byte backed-up
  // status record (its byte 56 decides whether literal data is compressed).
  // Every byte count reported to the display is also added to
  // *backed_up_bytes. >= 0 sent, the number of literal bytes; -1 the count
  // not received; -5 the file not opened or read and the server told; -414
  // cancelled; -602 the server has no delta to offer; -604, -605, -610 ..
  // -614 an exchange failed (-610 also for a checksum count beyond
  // kMaxChecksumRecords, after which the connection is closed).
  [[nodiscard]] int32_t SendIncrementalFile(const std::string& path, const char* status_record,
                                            int64_t* backed_up_bytes,
                                            const std::string& account_folder,
                                            TransferProgress* progress);

  // Resumes the last full transfer of `path` on a new connection: 570, the
  // path, the server's status, the backup set number and header, the held
  // length; then the records of the blocks held and the rest of the file.
  // 0 the file is complete on the server; -5 not opened, read or positioned
  // (the server told), or the server cannot open its copy; -6 the server
  // holds a complete version; -414 cancelled; -603, -604, -615 .. -623 an
  // exchange failed; kRestartNotResumable (-624) the server's partial copy
  // does not fit what this engine sent (or the file changed since): the
  // server was told to drop it and the file is to be sent again whole.
  [[nodiscard]] int32_t RestartFile(const std::string& path, const std::string& account_folder,
                                    int32_t scheduled, int32_t backup_set_number,
                                    TransferProgress* progress);

  // Names the next file the caller will send whole, in the order of its
  // SendFullFile calls: small files are read and prepared ahead, on a thread
  // of their own, while earlier ones are sent (files_ahead.h). The bytes on
  // the wire are the same. A SendFullFile of another file than the next one
  // named stops reading ahead until ForgetExpectedFiles. The cipher must be
  // keyed before the first call.
  void ExpectFullFile(const std::string& path);
  // Drops the files named and those read ahead (the caller's list changed,
  // or its run of files ended).
  void ForgetExpectedFiles();
  // How many files SendFullFile took read ahead.
  [[nodiscard]] int64_t files_read_ahead() const { return files_read_ahead_; }

  // The records of the blocks sent of the current file, in order.
  [[nodiscard]] const std::vector<BlockRecord>& block_records() const { return block_records_; }
  // The header of the current file as last built.
  [[nodiscard]] const FileHeaderRecord& file_header() const { return header_; }

  // Threads that read and prepare (checksums, compression, encryption) the
  // next blocks of a full or resumed transfer while the current one is sent;
  // 0: the sending thread does it all. The bytes on the wire are the same
  // either way. Default: the machine's cores, at most 4.
  void SetPrepareThreads(int threads);

  // ---- Pacing and cancellation ----

  // The bandwidth percent to pace at, 0..100 (the job's setting). Values
  // above 100 count as 100, negative ones as 1; 0 ends the next full
  // transfer at its bandwidth check.
  void SetBandwidthPercent(int32_t percent);
  [[nodiscard]] int32_t bandwidth_percent() const { return bandwidth_percent_; }
  // 1 when the job is to stop: the user asked (the display's cancel
  // request), the scheduler asked earlier in the run, or (scheduled == 1)
  // schedulerStatus.txt of the account folder starts with the line "5",
  // which is answered by writing "3" over its first character. Else 0.
  [[nodiscard]] int32_t CheckCancel(const std::string& account_folder, TransferProgress* progress,
                                    int32_t scheduled);
  // Recomputes the pause after each block from the display's estimate of
  // the time left and the bytes still to send.
  void ApplyBandwidth(TransferProgress* progress);
  // Sleeps the pause after a block in 1 ms steps; every 1000 steps it reads
  // the slider (a move recomputes the pause and ends this one) and the
  // cancel request (which ends it, for the next check to act on).
  void WaitBandwidthPause(TransferProgress* progress);
  // The number of 1 ms sleeps after each block.
  [[nodiscard]] int32_t pause_count() const { return pause_count_; }

  // Replaces every sleep of the engine (idle wait, bandwidth pause, the
  // scheduler's grace second). For tests, which count and shorten them.
  using SleepFunction = std::function<void(int32_t milliseconds)>;
  void SetSleepFunction(SleepFunction sleep) { sleep_ = std::move(sleep); }

  // ---- Exchanges of the backup's lists ----

  // The key-choice message of the log-in: "NOENC", "DEFAULT" for "DEF", or
  // the user name encrypted with the private key. OK/-1.
  [[nodiscard]] int32_t SendEncryptedPassphrase(const std::string& key_choice,
                                                const std::string& user_name);
  // 600 with the unchanged-file list (packed list, order A), the backup set
  // number in reply, then the date text. 0; -1; -415 (ERROR_DB_SERVER).
  [[nodiscard]] int32_t SendFullFileList(const char* compressed, int32_t compressed_length,
                                         int32_t plain_length, int32_t count,
                                         int32_t* backup_set_number);
  // The same, with the date text given (tests fix the clock this way).
  [[nodiscard]] int32_t SendFullFileList(const char* compressed, int32_t compressed_length,
                                         int32_t plain_length, int32_t count,
                                         int32_t* backup_set_number,
                                         const std::string& date_text);

  // The list of files to send (packed list, order B) and one 64-byte status
  // record per file in reply. OK/-1.
  [[nodiscard]] int32_t SendBackedUpStatus(const char* compressed, int32_t compressed_length,
                                           int32_t plain_length, int32_t count,
                                           std::string* records);

  // The list of entries (packed list, order B, count = entries) and one
  // 64-byte record per entry in reply. OK/-1.
  [[nodiscard]] int32_t ExchangeFilePathRecords(const char* compressed,
                                                int32_t compressed_length, int32_t plain_length,
                                                const std::vector<std::string>& entries,
                                                std::string* records);

  // 608 with the list of paths (packed list, order A); 0 when the server
  // answered 403 (and 444 was sent), else -1.
  [[nodiscard]] int32_t DeleteRemoteFiles(const char* compressed, int32_t compressed_length,
                                          int32_t plain_length, int32_t count);

 private:
  // The file being sent, opened as a transfer opens it.
  struct OpenFile {
    platform::File file;
    platform::FileInfo info;
    bool found = false;  // the lookup succeeded
    int error = 0;       // the system error of the lookup or the open
  };
  class DeltaSender;
  [[nodiscard]] bool OpenForTransfer(const std::string& path, bool refuse_sys, OpenFile* file);
  void BuildHeader(const OpenFile& file);
  void Sleep(int32_t milliseconds);
  // Takes the slider's percent; recomputes the pause when it moved.
  void ReadSlider(TransferProgress* progress);
  // The idle wait of a scheduled run before a block: 0 go on, -414 cancelled.
  [[nodiscard]] int32_t WaitWhileNotIdle(const std::string& account_folder,
                                         TransferProgress* progress, bool trace);
  [[nodiscard]] int32_t SendHeader();
  // Sends the records of blocks 0..last of the list and a zero record (-1:
  // the zero record alone). 0 or -1.
  int32_t ResendBlockRecords(int64_t last);
  [[nodiscard]] int32_t SendNotOpenedHeader();
  // The engine's prepare threads, started at the first transfer that uses
  // them and kept until the engine ends; null when a transfer of `workers`
  // runs without them.
  [[nodiscard]] PrepareWorkers* Workers(int workers);

  protocol::CProtocolClient* client_;
  CBlockCipher* cipher_;

  FileHeaderRecord header_;
  std::string extension_;
  std::vector<BlockRecord> block_records_;
  // The file the block list belongs to, and its header when it was sent.
  std::string full_path_;
  FileHeaderRecord full_header_;
  ChecksumTable checksum_table_;

  int32_t bandwidth_percent_ = 100;
  int32_t previous_percent_ = 100;
  int32_t pause_count_ = 0;
  int32_t block_counter_ = 0;
  bool scheduler_stop_ = false;
  SleepFunction sleep_;
  int prepare_threads_ = DefaultPrepareThreads();
  std::unique_ptr<PrepareWorkers> workers_;
  std::unique_ptr<FilesAhead> ahead_;
  bool ahead_stopped_ = false;  // a call came out of the named order
  int64_t files_read_ahead_ = 0;
};

// The text after the last dot of the path ("" without a dot).
[[nodiscard]] std::string GetFileExtension(const std::string& path);
// Whether blocks of files with this extension are sent uncompressed (an
// exact, case-sensitive comparison with gzip, cab, zip, bz2, gz, z, jpg, gif).
[[nodiscard]] bool IsCompressedExtension(const std::string& extension);

// Whether the file was last written in the current second. Its
// time goes to the server in whole seconds, and the next backup takes a
// file of unchanged size and time for unchanged: contents read now could
// still be written over within this second without changing either, and
// that change would never be backed up.
[[nodiscard]] bool WrittenThisSecond(const platform::FileInfo& info);

// The file's information for reading it to send: one written in the current
// second is looked up again once that second is over (at most twice, for a
// file that is written all the time), so that what is read is what its
// time stands for.
[[nodiscard]] std::optional<platform::FileInfo> LookUpToSend(const std::string& path, int* error);


// The date text of a backup: the local time as MM-DD-YYYY HH:MM:SS.
[[nodiscard]] std::string BackupDateText();

}  // namespace nimbal
