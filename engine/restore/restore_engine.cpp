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
  // replaces (a new file's default ones otherwise) and makes its bytes
  // durable. False when they could not be.
  bool Finish(std::optional<int64_t> write_time, unsigned default_mode) {
    std::optional<unsigned> mode;
    if (!platform::IsSymbolicLink(target_)) mode = platform::GetPermissions(target_);
    (void)platform::SetPermissions(path_, mode.value_or(default_mode));
    // A time that cannot be set leaves the file as written; it is whole.
    if (write_time) (void)platform::SetFileTimes(path_, 0, *write_time);
    if (!file_.Sync()) {
      Trace("Restored file could not be synced: %d", file_.last_error());
      return false;
    }
    file_.Close();
    return true;
  }

  // Puts the finished file in the target's place. False when the target was
  // left as it was.
  bool Replace() {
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

// Replaces targets by their finished files on threads of its own, so that
// the wait for a file's bytes to reach the disk overlaps the receiving of the
// next files, and the waits of several files overlap: their writes, their
// metadata and the disk's cache flushes are taken together instead of one
// file at a time. Files are synced in any order but put in place strictly
// in the order they were handed over, so the later of two files for one
// target wins as it would one by one.
class CRestoreEngine::Committer {
 public:
  Committer() : default_mode_(platform::DefaultFilePermissions()) {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Committer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  uint64_t Submit(std::unique_ptr<PendingFile> file, std::optional<int64_t> write_time) {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [&] { return next_ticket_ - next_to_replace_ < kMaxInFlight; });
    uint64_t ticket = next_ticket_++;
    jobs_.push_back({ticket, std::move(file), write_time, false, false});
    work_.notify_one();
    return ticket;
  }

  // Outcomes of the files put in place (or failed) since the last call, in
  // order; with wait, after every file handed over is done.
  std::vector<std::pair<uint64_t, bool>> Take(bool wait, std::set<std::string>* folders) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) settled_.wait(lock, [&] { return next_to_replace_ == next_ticket_; });
    std::vector<std::pair<uint64_t, bool>> out;
    out.swap(outcomes_);
    folders->insert(folders_.begin(), folders_.end());
    folders_.clear();
    return out;
  }

 private:
  // Syncs in flight at once. Small files are mostly a wait for the disk,
  // and the disk is far better at many of them together: on a virtual disk
  // eight threads made the syncs of small files about twice as cheap per
  // file as four.
  static constexpr int kThreads = 8;
  // Files received and not yet in place (each holds two descriptors).
  static constexpr uint64_t kMaxInFlight = 128;

  struct Job {
    uint64_t ticket;
    std::unique_ptr<PendingFile> file;
    std::optional<int64_t> write_time;
    bool taken;
    bool finished_ok;
  };

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      auto job = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.taken; });
      if (job == jobs_.end()) {
        if (stopping_) return;
        work_.wait(lock);
        continue;
      }
      job->taken = true;
      uint64_t ticket = job->ticket;
      PendingFile* file = job->file.get();
      std::optional<int64_t> time = job->write_time;
      lock.unlock();
      bool ok = file->Finish(time, default_mode_);
      lock.lock();
      auto mine = std::find_if(jobs_.begin(), jobs_.end(),
                               [&](const Job& j) { return j.ticket == ticket; });
      mine->finished_ok = ok;
      mine->write_time.reset();
      mine->taken = true;
      done_.insert(ticket);
      // Whoever finishes the next file in order puts the run of finished
      // files in place.
      while (!jobs_.empty() && done_.count(jobs_.front().ticket) != 0) {
        Job front = std::move(jobs_.front());
        jobs_.pop_front();
        done_.erase(front.ticket);
        bool replaced = front.finished_ok && front.file->Replace();
        if (replaced) folders_.insert(FolderOf(front.file->target()));
        front.file.reset();  // removes the file when it was not put in place
        outcomes_.emplace_back(front.ticket, replaced);
        ++next_to_replace_;
      }
      settled_.notify_all();
    }
  }

  // The permissions of a file that replaces none, from the process's mask
  // (read once: reading it means setting it).
  const unsigned default_mode_;
  std::mutex mutex_;
  // Idle workers wait on work_, the receiving thread on settled_: a file
  // handed over wakes one worker, not all of them.
  std::condition_variable work_;
  std::condition_variable settled_;
  std::deque<Job> jobs_;
  std::set<uint64_t> done_;
  std::vector<std::pair<uint64_t, bool>> outcomes_;
  std::set<std::string> folders_;
  uint64_t next_ticket_ = 0;
  uint64_t next_to_replace_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

namespace {

// The target of a file by its restore mode; creates the folders it needs.
// 0, or the failing DoFullRestore result after its lines are written.
// Whether the folder made for the last file is still that folder, reached
// without a link: a folder below a chosen destination is only reused when
// nothing was put in its place since.
template <typename Made>
bool StillTheFolderMade(const Made& made) {
  std::optional<platform::FileInfo> info = platform::GetFileInfo(made.folder);
  return info && info->is_directory() && info->volume_id == made.volume_id &&
         info->file_id == made.file_id && !platform::IsSymbolicLink(made.folder);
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
      std::optional<platform::FileInfo> info;
      if (below_destination) info = platform::GetFileInfo(folder);
      if (!below_destination || (info && info->is_directory())) {
        last->key = key;
        last->folder = folder;
        if (info) {
          last->volume_id = info->volume_id;
          last->file_id = info->file_id;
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

  std::unique_ptr<CBlockCipher> cipher =
      cipher_factory_ ? cipher_factory_() : std::make_unique<CBlockCipher>();
  try {
    cipher->SetKey(RestoreCipherKey(key_choice, user_name, EncryptionKeyMode),
                   CBlockCipher::kKeyBits);
  } catch (const CipherError& e) {
    Trace("SetKey Error : %d", e.code());
    logs->LogRestored("(RESTORE)Restored data could not be decoded ", versioned, version, false);
    return kRestoreDataRefused;
  }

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
                           &length, flag, *cipher) != 0) {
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
