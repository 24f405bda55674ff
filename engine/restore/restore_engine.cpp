#include "engine/restore/restore_engine.h"

#include <chrono>
#include <algorithm>
#include <set>
#include <mutex>
#include <deque>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "engine/entry/run_context.h"
#include "engine/logging/session_logs.h"
#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/restore/restore_block_header.h"
#include "engine/restore/restore_paths.h"
#include "engine/transfer/block_compression.h"
#include "platform/crypto/aes_cipher.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace nimbal {
namespace {

constexpr int kPausePollMs = 500;

// The folder part of a path, without its last "\".
std::string FolderOf(const std::string& path) {
  size_t at = path.rfind('\\');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The file a restore writes before it becomes the target: created new and
// private in the target's folder, so that nothing else can be writing it,
// and removed unless Commit() put it in the target's place.
class PendingFile {
 public:
  explicit PendingFile(std::string target) : target_(std::move(target)) {}
  ~PendingFile() { Abandon(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the file; false with *error set when no name could be created.
  bool Create(int* error) {
    // Seeded once per thread: a random device per file costs a system call
    // or more, and the name only needs to be unlikely to exist already (the
    // create is exclusive and tries again).
    thread_local std::mt19937 random{std::random_device{}()};
    std::string folder = FolderOf(target_);
    for (int attempt = 0; attempt < 16; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, ".~restore-%08x", static_cast<unsigned>(random()));
      path_ = folder + "\\" + name;
      file_ = platform::File::CreatePrivate(path_, error);
      if (file_.is_open()) return true;
      if (*error != platform::kErrorFileExists) break;
    }
    path_.clear();
    return false;
  }

  bool Write(const char* bytes, size_t n) { return n == 0 || file_.Write(bytes, n); }

  // Gives the file the time of the list and the permissions of the file it
  // replaces (a new file's default ones otherwise). Its bytes are made
  // durable afterwards, together with other files (see Committer).
  void SetMetadata(std::optional<int64_t> write_time, unsigned default_mode) {
    // A link in the target's place is replaced, never followed: its
    // permissions are not the ones a file there had.
    std::optional<platform::PathStatus> replaced = platform::GetPathStatus(target_);
    (void)file_.SetPermissions(replaced && !replaced->is_link ? replaced->permissions
                                                               : default_mode);
    // A time that cannot be set leaves the file as written; it is whole.
    if (write_time) (void)file_.SetTimes(0, *write_time);
  }

  [[nodiscard]] platform::File& file() { return file_; }

  // Puts the durable file in the target's place. False when the target was
  // left as it was.
  bool Replace() {
    file_.Close();
    int error = platform::MoveFilePath(path_, target_);
    if (error != 0) {
      Trace("Restored file could not replace the target: %d", error);
      return false;
    }
    path_.clear();
    return true;
  }

  [[nodiscard]] const std::string& target() const { return target_; }

  void Abandon() {
    file_.Close();
    if (!path_.empty()) {
      int error = platform::DeleteFilePath(path_);
      if (error != 0) Trace("Not able to delete cancelled file : %d", error);
      path_.clear();
    }
  }

 private:
  std::string target_;
  std::string path_;
  platform::File file_;
};

}  // namespace

// Replaces targets by their finished files on a thread of its own, so that
// the wait for the files' bytes to reach the disk overlaps the receiving of
// the next files. The files handed over meanwhile are made durable together,
// by one sync of their file system rather than one sync each: a sync of a
// single new file also writes its folder and its inode, each a write of its
// own the disk waits for, and a batch takes them all in one pass. Only when
// that sync reports a failure are the files of the batch synced one by one,
// to find the ones whose bytes did not reach the disk; those never replace
// their targets. Files are put in place strictly in the order they were
// handed over, so the later of two files for one target wins as it would one
// by one.
class CRestoreEngine::Committer {
 public:
  Committer()
      : default_mode_(platform::DefaultFilePermissions()),
        max_in_flight_(std::clamp<uint64_t>(platform::OpenFilesLimit() / 4, 16, kMaxInFlight)) {
    thread_ = std::thread([this] { Work(); });
  }
  ~Committer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
  }

  void SetSyncs(FileSyncs syncs) {
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_ = std::move(syncs);
  }

  uint64_t Submit(std::unique_ptr<PendingFile> file, std::optional<int64_t> write_time) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitSettled(lock, [&] { return next_ticket_ - next_to_replace_ < max_in_flight_; });
    uint64_t ticket = next_ticket_++;
    jobs_.push_back({ticket, std::move(file), write_time});
    // Woken for the first file of a batch and when the batch is full.
    if (jobs_.size() == 1 || jobs_.size() >= kBatchFiles) work_.notify_one();
    return ticket;
  }

  // Outcomes of the files put in place (or failed) since the last call, in
  // order; with wait, after every file handed over is done.
  std::vector<std::pair<uint64_t, bool>> Take(bool wait, std::set<std::string>* folders) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) WaitSettled(lock, [&] { return next_to_replace_ == next_ticket_; });
    std::vector<std::pair<uint64_t, bool>> out;
    out.swap(outcomes_);
    folders->insert(folders_.begin(), folders_.end());
    folders_.clear();
    return out;
  }

 private:
  // Files received and not yet in place, each holding its descriptor: the
  // most one sync takes together. While a sync waits for the disk the
  // receiving goes on until this many files wait; fewer when the process
  // may not hold that many files open (a quarter of what it may).
  static constexpr uint64_t kMaxInFlight = 2048;
  // A batch is synced once this many files are there, or this long after
  // its first file came: each sync of the file system costs a walk of all
  // of it, whatever the number of files, and holds up the receiving thread
  // besides: it writes back the file being received too, whose next write
  // then waits for that write-back, and its renames lock the folders the
  // next files are created in. Fewer, larger batches (512 files or 100 ms
  // rather than 64 or 20 ms) made a restore of 12,000 files about a fifth
  // faster.
  static constexpr size_t kBatchFiles = 512;
  static constexpr std::chrono::milliseconds kGatherTime{100};

  // Waits on settled_ until ready(), telling the worker not to gather more
  // files meanwhile.
  template <typename Ready>
  void WaitSettled(std::unique_lock<std::mutex>& lock, Ready ready) {
    if (ready()) return;
    ++waiting_;
    work_.notify_one();
    settled_.wait(lock, ready);
    --waiting_;
  }

  struct Job {
    uint64_t ticket;
    std::unique_ptr<PendingFile> file;
    std::optional<int64_t> write_time;
  };

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      // More files make the batch while the receiving goes on, unless the
      // receiving thread waits for this one.
      work_.wait_for(lock, kGatherTime, [&] {
        return stopping_ || waiting_ > 0 || jobs_.size() >= kBatchFiles;
      });
      std::vector<Job> batch;
      while (!jobs_.empty()) {
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      const FileSyncs syncs = syncs_;
      lock.unlock();

      for (Job& job : batch) job.file->SetMetadata(job.write_time, default_mode_);
      const std::vector<bool> durable = MakeDurable(batch, syncs);
      std::vector<std::pair<uint64_t, bool>> outcomes;
      std::vector<std::string> folders;
      for (size_t i = 0; i < batch.size(); ++i) {
        const bool replaced = durable[i] && batch[i].file->Replace();
        if (replaced) folders.push_back(FolderOf(batch[i].file->target()));
        batch[i].file.reset();  // removes the file when it was not put in place
        outcomes.emplace_back(batch[i].ticket, replaced);
      }

      lock.lock();
      outcomes_.insert(outcomes_.end(), outcomes.begin(), outcomes.end());
      folders_.insert(folders.begin(), folders.end());
      next_to_replace_ += batch.size();
      settled_.notify_all();
    }
  }

  // Which files of the batch are durable. One sync per file system, through
  // the file of the batch opened first there: it reports any write-back
  // failure on that file system since, so also one of any later file of
  // the batch.
  static std::vector<bool> MakeDurable(std::vector<Job>& batch, const FileSyncs& syncs) {
    std::vector<bool> durable(batch.size(), false);
    std::vector<std::pair<uint64_t, std::vector<size_t>>> volumes;
    for (size_t i = 0; i < batch.size(); ++i) {
      std::optional<uint64_t> volume = batch[i].file->file().VolumeId();
      if (!volume) {
        durable[i] = SyncOne(batch[i], syncs);
        continue;
      }
      auto same = std::find_if(volumes.begin(), volumes.end(),
                               [&](const auto& v) { return v.first == *volume; });
      if (same == volumes.end()) {
        volumes.push_back({*volume, {i}});
      } else {
        same->second.push_back(i);
      }
    }
    for (const auto& [volume, files] : volumes) {
      if (syncs.file_system(batch[files.front()].file->file())) {
        for (size_t i : files) durable[i] = true;
        continue;
      }
      Trace("Restored files could not be synced together; syncing %zu one by one", files.size());
      for (size_t i : files) durable[i] = SyncOne(batch[i], syncs);
    }
    return durable;
  }

  static bool SyncOne(Job& job, const FileSyncs& syncs) {
    platform::File& file = job.file->file();
    if (syncs.file(file)) return true;
    Trace("Restored file could not be synced: %d", file.last_error());
    return false;
  }

  // The permissions of a file that replaces none, from the process's mask
  // (read once: reading it means setting it).
  const unsigned default_mode_;
  const uint64_t max_in_flight_;
  std::mutex mutex_;
  // The worker waits on work_, the receiving thread on settled_.
  std::condition_variable work_;
  std::condition_variable settled_;
  std::deque<Job> jobs_;
  std::vector<std::pair<uint64_t, bool>> outcomes_;
  std::set<std::string> folders_;
  FileSyncs syncs_ = DefaultFileSyncs();
  uint64_t next_ticket_ = 0;
  uint64_t next_to_replace_ = 0;
  int waiting_ = 0;  // receiving-thread calls waiting on settled_
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

// The target of a file by its restore mode; creates the folders it needs.
// 0, or the failing DoFullRestore result after its lines are written.
// Whether the folder made for the last file is still that folder, reached
// without a link: a folder below a chosen destination is only reused when
// nothing was put in its place since.
template <typename Made>
bool StillTheFolderMade(const Made& made) {
  std::optional<platform::PathStatus> status = platform::GetPathStatus(made.folder);
  return status && status->is_directory && status->volume_id == made.volume_id &&
         status->file_id == made.file_id;
}

// made: what the folders of the last file were made from and the folder
// they gave; a file of the same folder reuses it, and a file whose folders
// are made here records them.
template <typename Made>
int32_t ResolveTarget(const RestoreDestination& settings, const std::string& source,
                      const std::string& versioned, int32_t version, CSessionLogs* logs,
                      std::string* target, Made* last) {
  const std::string d = settings.destination.empty() ? versioned : settings.destination;
  const std::string name = FileNameOf(source);
  std::string folder;
  int32_t r = kFoldersNoTarget;
  std::string named = versioned;  // the target named in the failure lines
  const std::string key = std::to_string(settings.mode) + '\n' + FolderOf(d) + '\n' +
                          (settings.mode == kRestoreMirror || settings.mode == kRestoreRelative
                               ? d + '\n' + settings.base + '\n' + FolderOf(source)
                               : std::string());
  const bool below_destination =
      settings.mode == kRestoreMirror || settings.mode == kRestoreRelative;
  const bool made = !last->key.empty() && key == last->key &&
                    (!below_destination || StillTheFolderMade(*last));
  switch (settings.mode) {
    case kRestoreMirror:
      r = made ? kFoldersCreated : CreateMirrorFolders(d, source, &folder);
      if (made) folder = last->folder;
      if (r == kFoldersCreated) *target = folder + "\\" + name;
      named = d + "\\" + name;
      break;
    case kRestoreVersioned:
      r = made ? 0 : CreateFolderPath(d);
      if (r == 0) r = kFoldersCreated;
      *target = versioned;
      named = versioned;
      break;
    case kRestoreInPlace:
      r = made ? 0 : CreateFolderPath(d);
      if (r == 0) r = kFoldersCreated;
      *target = FolderOf(versioned) + "\\" + name;
      named = *target;
      break;
    case kRestoreRelative: {
      r = made ? kFoldersCreated : CreateRelativeFolders(d, source, settings.base, &folder);
      if (made) folder = last->folder;
      if (r == kFoldersCreated) *target = folder + "\\" + name;
      std::string below = source.size() > settings.base.size()
                              ? source.substr(settings.base.size())
                              : std::string();
      named = d + below;
      break;
    }
    default:
      Trace("Restore mode %d has no target rule", settings.mode);
      break;
  }
  if (r == kFoldersCreated) {
    if (!made) {
      *last = Made{};
      std::optional<platform::PathStatus> status;
      if (below_destination) status = platform::GetPathStatus(folder);
      if (!below_destination || (status && status->is_directory)) {
        last->key = key;
        last->folder = folder;
        if (status) {
          last->volume_id = status->volume_id;
          last->file_id = status->file_id;
        }
      }
    }
    return 0;
  }
  *last = Made{};
  if (r == kFoldersDriveNotReady) {
    logs->LogRestored("(RESTORE)Floppy/CD Drive not functioning", named, version, false);
    Trace("[NOT SUCCESS]Floppy/CD Drive not functioning %s", named.c_str());
    return kRestoreDriveNotReady;
  }
  if (r == kFoldersPathNotFound) {
    logs->LogRestored("(RESTORE)System cannot find the path specified ", named, version, false);
    Trace("[NOT SUCCESS]System cannot find the path specified %s", named.c_str());
    return kRestoreFolderNotFound;
  }
  logs->LogRestored("(RESTORE)No restore location for this file ", source, version, false);
  Trace("[NOT SUCCESS]No restore location for %s", source.c_str());
  return kRestoreNotWritable;
}

}  // namespace

CRestoreEngine::CRestoreEngine(protocol::CProtocolClient* client)
    : client_(client), committer_(std::make_unique<Committer>()) {}

CRestoreEngine::~CRestoreEngine() = default;

CRestoreEngine::FileSyncs CRestoreEngine::DefaultFileSyncs() {
  return {[](platform::File& f) { return f.SyncFileSystem(); },
          [](platform::File& f) { return f.Sync(); }};
}

void CRestoreEngine::SetFileSyncs(FileSyncs syncs) { committer_->SetSyncs(std::move(syncs)); }

std::vector<std::pair<uint64_t, bool>> CRestoreEngine::TakeCommits(bool wait) {
  return committer_->Take(wait, &folders_to_sync_);
}

void CRestoreEngine::SyncFolders() {
  for (const auto& outcome : committer_->Take(true, &folders_to_sync_)) (void)outcome;
  for (const std::string& folder : folders_to_sync_) (void)platform::SyncFolder(folder);
  folders_to_sync_.clear();
}

bool CRestoreEngine::CancelRequested(TransferProgress* progress) {
  if (progress == nullptr) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (next_cancel_look_ms_ != 0 && now < next_cancel_look_ms_) return last_cancel_answer_;
  next_cancel_look_ms_ = now + cancel_poll_ms_;
  last_cancel_answer_ = progress->IsCancelRequested();
  return last_cancel_answer_;
}

int32_t CRestoreEngine::GetFileStatus(const protocol::PackedList& request) {
  int32_t r = client_->SendRestoreRequest(request.compressed.data(),
                                          static_cast<int32_t>(request.compressed.size()),
                                          request.plain_length, request.count);
  return r == protocol::kOk ? 0 : -1;
}

int32_t CRestoreEngine::DecodeRestoreBlock(const char* data, int32_t data_length,
                                           int32_t plain_length, std::string* output,
                                           int32_t* length, int32_t compression_flag,
                                           CBlockCipher& cipher) {
  // Every copy of the program can make default-key blocks; a private-key
  // account's own blocks are never in that form.
  if (EncryptionKeyMode == 1 && data_length >= 2 &&
      static_cast<uint8_t>(data[1]) == platform::crypto::kKeyKindDefault) {
    Trace("Block in default-key form refused for a private-key account");
    return -1;
  }
  CipherBuffer plain;
  size_t plain_size = 0;
  try {
    cipher.DecryptBlockAES(data, static_cast<size_t>(data_length), &plain, &plain_size);
  } catch (const CipherError& e) {
    Trace("DecryptBlockAES Error : %d", e.code());
    return -1;
  }
  if (compression_flag != kRestoreBlocksCompressed) {
    if (plain_size > static_cast<size_t>(plain_length)) {
      Trace("Decrypted block of %zu bytes is longer than its %d", plain_size, plain_length);
      return -1;
    }
    output->assign(reinterpret_cast<const char*>(plain.get()), plain_size);
    *length = static_cast<int32_t>(plain_size);
    return 0;
  }
  output->resize(static_cast<size_t>(plain_length));
  if (UncompressBlock(plain.get(), plain_size, output->data(), static_cast<size_t>(plain_length)) !=
      kCompressionOk) {
    Trace("Block does not uncompress to %d bytes", plain_length);
    return -1;
  }
  *length = plain_length;
  return 0;
}

int32_t CRestoreEngine::DoFullRestore(std::string* final_path, std::string* path,
                                      const std::string& user_name,
                                      const std::string& key_choice, int32_t version,
                                      int64_t* restored_bytes, const std::string& time_text,
                                      const std::string& exchange_folder,
                                      TransferProgress* progress) {
  CSessionLogs* logs = logs_ != nullptr ? logs_ : &no_logs_;

  const std::string source = *path;
  *path = VersionedPath(source, version);
  const std::string versioned = *path;
  Trace("Concate filepath with version");

  // Paths come from the server's listings: one that could climb out of its
  // folders or hide characters is not written anywhere.
  if (!IsSafeSourcePath(source)) {
    logs->LogRestored("(RESTORE)Unsafe file path from the server ", versioned, version, false);
    Trace("[NOT SUCCESS]Unsafe file path from the server");
    return kRestoreNotWritable;
  }

  // The files of a run share one cipher while the key stays the same: a
  // new one costs random bytes and a context of the cipher library per file.
  const std::string key = RestoreCipherKey(key_choice, user_name, EncryptionKeyMode);
  if (!cipher_ || key != cipher_key_) {
    cipher_.reset();
    std::unique_ptr<CBlockCipher> fresh =
        cipher_factory_ ? cipher_factory_() : std::make_unique<CBlockCipher>();
    try {
      fresh->SetKey(key, CBlockCipher::kKeyBits);
    } catch (const CipherError& e) {
      Trace("SetKey Error : %d", e.code());
      logs->LogRestored("(RESTORE)Restored data could not be decoded ", versioned, version, false);
      return kRestoreDataRefused;
    }
    cipher_ = std::move(fresh);
    cipher_key_ = key;
  }
  CBlockCipher& cipher = *cipher_;

  std::optional<RestoreDestination> settings =
      destination_ ? destination_ : ReadRestoreDestination(exchange_folder);
  if (!settings) {
    Trace("File opening error");
    settings = RestoreDestination{};
  }
  Trace("Destination path = %s", settings->destination.c_str());
  Trace("Copied file path from ini file");

  std::string target;
  const bool folder_known = !last_folder_.key.empty();
  int32_t r = ResolveTarget(*settings, source, versioned, version, logs, &target, &last_folder_);
  if (r != 0) return r;

  Trace("Trying to open the restore file ");
  *final_path = target;
  if (progress != nullptr) progress->SetSecondFilePath(target);
  auto pending = std::make_unique<PendingFile>(target);
  int error = 0;
  bool created = pending->Create(&error);
  if (!created && folder_known && !last_folder_.key.empty()) {
    // The folder of the last file may have gone since: make it again.
    last_folder_ = MadeFolder{};
    r = ResolveTarget(*settings, source, versioned, version, logs, &target, &last_folder_);
    if (r != 0) return r;
    created = pending->Create(&error);
  }
  if (!created) {
    Trace("File for restore = %s", target.c_str());
    if (target.size() > kMaxOpenablePathLength) return kRestoreNameTooLong;
    logs->LogRestored("(RESTORE)Error in File open for restore ", target, version, false);
    Trace("[NOT SUCCESS](RESTORE)Error in File open for restore %s", target.c_str());
    return kRestoreNotWritable;
  }

  Trace("Receiving - Compress req or not");
  // The lines of the file so far go out before the wait for the server.
  TraceHold::Flush();
  char flag_bytes[4];
  if (client_->ReceiveBuffer(flag_bytes, 4) != 4) return kRestoreBroken;
  const int32_t flag = coding::DecodeInt32(flag_bytes);
  if (flag == kRestoreNothingFollows) {
    // The server holds no such version. A file already there stays as it
    // is; otherwise an empty one marks the place.
    pending->Abandon();
    if (!platform::FileExists(target) && !platform::IsSymbolicLink(target)) {
      (void)platform::File::Open(target, platform::Access::kWrite, platform::Share::kNone,
                                 platform::Disposition::kCreateNew, nullptr, 0666);
    }
    return kRestoreOk;
  }

  while (true) {
    if (CancelRequested(progress)) return kRestoreCancelled;
    while (progress != nullptr && progress->IsPaused()) {
      TraceHold::Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPausePollMs));
      if (progress->IsCancelRequested()) return kRestoreCancelled;
    }
    int64_t header_value = 0;
    if (client_->ReceiveInt64(&header_value) != protocol::kOk) {
      Trace("Return from Restore");
      return kRestoreBroken;
    }
    RestoreBlockHeader header = RestoreBlockHeader::FromLongInteger(header_value);
    if (header.IsEndOfFile()) break;
    if (!header.IsValid()) {
      Trace("Block lengths %d / %d refused", header.plain_length, header.data_length);
      logs->LogRestored("(RESTORE)Restored data could not be decoded ", target, version, false);
      return kRestoreDataRefused;
    }
    data_.resize(static_cast<size_t>(header.data_length));
    if (client_->ReceiveBuffer(data_.data(), header.data_length) != header.data_length) {
      Trace("Return from Restore1");
      return kRestoreBroken;
    }
    int32_t length = 0;
    if (DecodeRestoreBlock(data_.data(), header.data_length, header.plain_length, &output_,
                           &length, flag, cipher) != 0) {
      Trace("Return from Restore2");
      logs->LogRestored("(RESTORE)Restored data could not be decoded ", target, version, false);
      return kRestoreDataRefused;
    }
    if (progress != nullptr) {
      (void)progress->UpdateProgress(length);
      *restored_bytes += length;
    }
    if (!pending->Write(output_.data(), static_cast<size_t>(length))) {
      Trace("Return from Restore3");
      return kRestoreNotWritable;
    }
  }

  last_ticket_ = committer_->Submit(std::move(pending), FileTimeFromListText(time_text));
  Trace("[SUCCESS](RESTORE)***End of Full Restore***%s", target.c_str());
  return kRestoreOk;
}

}  // namespace nimbal
