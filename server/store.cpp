/*
 * Keeps accounts, file versions and block records in SQLite, and the bytes the blocks name in pack
 * files. PackWriter::Append copies bytes into a buffer that threads write and sync, and gives back
 * a location that InsertBlocks files under a blob key. An upload gathers blocks under a content
 * id, which CommitUpload hands to a new file version without moving data. DeletePaths drops rows,
 * and the collectors then remove blobs no block names and pack files left without blobs. Bytes
 * must be synced before rows pointing at them are committed, or a crash can leave rows without
 * data.
 */
#include "server/store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

namespace nimbal::server {

namespace {

// A prepared statement that finalizes itself. Every value reaches SQL through
// a bound parameter.
class Stmt {
 public:
  // A failed prepare leaves stmt_ null. Binds then do nothing and Step answers SQLITE_ERROR, so
  // callers can chain binds and check only the result of the step.
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Stmt& Bind(int i, int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may be
    // passed.
    if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const void* p, size_t n) {
    if (stmt_) sqlite3_bind_blob(stmt_, i, p, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindNull(int i) {
    if (stmt_) sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // True only when the statement ran to its end. An UPDATE that matches no row also ends with
  // SQLITE_DONE, so callers that care look at sqlite3_changes as well.
  bool Run() { return Step() == SQLITE_DONE; }
  // Must come between two runs of the same statement. Clearing the bindings keeps a value of the
  // last run from slipping into the next one.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // Copies the column, text or blob, so the result outlives the next Step. The length is asked for
  // after the pointer, because fetching the value may convert it. NULL and a zero-length blob both
  // come back as an empty string; IsNull tells them apart.
  std::string Text(int col) {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  salt BLOB NOT NULL,
  pw_hash BLOB NOT NULL,
  iterations INTEGER NOT NULL,
  quota INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  key_check BLOB,
  machine TEXT NOT NULL DEFAULT '',
  backup_set INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS files(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  path TEXT NOT NULL,
  UNIQUE(account_id, path));
CREATE TABLE IF NOT EXISTS contents(id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS versions(
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES files(id),
  version INTEGER NOT NULL,
  size INTEGER NOT NULL,
  ctime TEXT NOT NULL,
  mtime TEXT NOT NULL,
  no_compression INTEGER NOT NULL,
  content_id INTEGER NOT NULL,
  backup_set INTEGER NOT NULL,
  created INTEGER NOT NULL,
  UNIQUE(file_id, version));
CREATE TABLE IF NOT EXISTS uploads(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  ctime TEXT NOT NULL,
  mtime TEXT NOT NULL,
  size INTEGER NOT NULL,
  no_compression INTEGER NOT NULL,
  version_no_compression INTEGER NOT NULL,
  resumable INTEGER NOT NULL,
  backup_set INTEGER NOT NULL,
  content_id INTEGER NOT NULL,
  UNIQUE(account_id, path));
CREATE TABLE IF NOT EXISTS blocks(
  content_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  raw_length INTEGER NOT NULL,
  sent_length INTEGER NOT NULL,
  weak INTEGER NOT NULL,
  md5 BLOB NOT NULL,
  byte_sum INTEGER NOT NULL,
  sent_weak INTEGER NOT NULL,
  file_offset INTEGER NOT NULL,
  blob BLOB NOT NULL,
  PRIMARY KEY(content_id, seq)) WITHOUT ROWID;
DROP INDEX IF EXISTS blocks_by_blob;
CREATE TABLE IF NOT EXISTS blobs(
  hash BLOB PRIMARY KEY,
  pack INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  length INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS blobs_by_pack ON blobs(pack);
CREATE TABLE IF NOT EXISTS packs(id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS log_marks(id INTEGER PRIMARY KEY, n INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS central_log(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  received INTEGER NOT NULL,
  header_time TEXT NOT NULL,
  numbers TEXT NOT NULL,
  count INTEGER NOT NULL,
  entries BLOB NOT NULL);
)sql";

// Brings a database written by an earlier version of the server up to
// date. Version 1: blob keys were 32-byte SHA-256 hashes, now 16 bytes. A
// key only names a blob (new blobs are compared byte for byte before they
// share one), so the old keys keep their first 16 bytes.
bool Migrate(sqlite3* db) {
  int version = 0;
  {
    // The inner scope finalizes this read before the write transaction below begins.
    Stmt v(db, "PRAGMA user_version;");
    if (v.Step() != SQLITE_ROW) return false;
    version = static_cast<int>(v.Int(0));
  }
  if (version >= 1) return true;
  if (!Exec(db, "BEGIN IMMEDIATE;")) return false;
  // The new version number is set inside the same transaction as the shortened keys, so a crash
  // leaves both or neither. A new database also starts at version 0: the updates find no rows and
  // it is simply marked as 1.
  bool ok = Exec(db, "UPDATE blobs SET hash = substr(hash, 1, 16) WHERE length(hash) = 32;") &&
            Exec(db, "UPDATE blocks SET blob = substr(blob, 1, 16) WHERE length(blob) = 32;") &&
            Exec(db, "PRAGMA user_version = 1;") && Exec(db, "COMMIT;");
  if (!ok) Exec(db, "ROLLBACK;");
  return ok;
}

// Gives an empty string when the generator fails, so callers must check the size before using the
// bytes.
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    return {};
  }
  return s;
}

// Reads eight columns in a row, starting with raw_length at index first, in the order of
// kBlockColumns. An md5 or blob key of the wrong length is not copied, and the field keeps the
// value it had.
void ReadBlock(Stmt& s, int first, StoredBlock* b) {
  b->record.description.raw_length = static_cast<int32_t>(s.Int(first));
  b->record.description.sent_length = static_cast<int32_t>(s.Int(first + 1));
  b->record.description.weak_checksum = static_cast<uint32_t>(s.Int(first + 2));
  std::string md5 = s.Text(first + 3);
  if (md5.size() == 16) std::memcpy(b->record.description.md5.data(), md5.data(), 16);
  b->record.description.byte_sum = static_cast<uint32_t>(s.Int(first + 4));
  b->record.description.sent_weak_checksum = static_cast<uint32_t>(s.Int(first + 5));
  b->record.file_offset = s.Int(first + 6);
  std::string blob = s.Text(first + 7);
  if (blob.size() == b->blob.size()) std::memcpy(b->blob.data(), blob.data(), blob.size());
}

// seq is column 0, which is why callers pass 1 as the first column to ReadBlock. The order here
// and the offsets there must change together.
constexpr const char* kBlockColumns =
    "seq, raw_length, sent_length, weak, md5, byte_sum, sent_weak, file_offset, blob";

VersionRecord ReadVersion(Stmt& s) {
  VersionRecord v;
  v.id = s.Int(0);
  v.version = static_cast<int32_t>(s.Int(1));
  v.size = s.Int(2);
  v.creation_time = s.Text(3);
  v.modification_time = s.Text(4);
  v.no_compression = s.Int(5) != 0;
  v.content = s.Int(6);
  v.backup_set = s.Int(7);
  return v;
}

// Ends after the path condition with a space, so a caller can append an ORDER BY or a further AND.
// Parameters ?1 and ?2 are taken; an added condition starts at ?3. The column order is the one
// ReadVersion expects.
constexpr const char* kVersionSelect =
    "SELECT v.id, v.version, v.size, v.ctime, v.mtime, v.no_compression, v.content_id, "
    "v.backup_set FROM versions v JOIN files f ON f.id = v.file_id "
    "WHERE f.account_id = ?1 AND f.path = ?2 ";

}  // namespace

// Derives 32 bytes with PBKDF2-HMAC-SHA256, or gives an empty string on failure. The result
// depends on the iteration count, so the count is stored with each account and CheckPassword uses
// that one, which lets accounts with different counts live side by side.
std::string HashPassword(const std::string& password, const std::string& salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return {};
  }
  return out;
}

// ---------------------------------------------------------------- BlobStore

BlobStore::BlobStore(std::string folder) : folder_(std::move(folder)) {}

std::string BlobStore::PackPath(int64_t pack) const {
  return folder_ + "/pack-" + std::to_string(pack) + ".dat";
}

// Opens the pack for each call and uses pread, so concurrent reads share no file position. On
// false, *out already has its full length but only part of it may be filled.
bool BlobStore::Read(const BlobLocation& where, std::string* out) const {
  int fd = ::open(PackPath(where.pack).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->resize(static_cast<size_t>(where.length));
  size_t done = 0;
  bool ok = true;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done,
                        static_cast<off_t>(where.offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // A zero here means the file ends before the blob does, which counts as a failure just like a
    // read error.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// A pack being written may have no blob rows yet and would look empty to the collectors. The open
// set keeps them from removing it. The mutex is needed because packs are marked closed on
// PackWriter's sync thread while a collector asks on another.
void BlobStore::MarkOpen(int64_t pack) {
  std::lock_guard<std::mutex> lock(open_mutex_);
  open_packs_.insert(pack);
}

void BlobStore::MarkClosed(int64_t pack) {
  std::lock_guard<std::mutex> lock(open_mutex_);
  open_packs_.erase(pack);
}

bool BlobStore::IsOpen(int64_t pack) {
  std::lock_guard<std::mutex> lock(open_mutex_);
  return open_packs_.count(pack) != 0;
}

// --------------------------------------------------------------- PackWriter

namespace {
// Append checks this before it adds a blob, and a blob is not split over two packs, so a pack may
// pass the limit by the length of its last blob.
constexpr int64_t kMaxPackSize = 1LL << 30;
// One buffer is filled while the others wait for the disk.
constexpr size_t kStageSize = 4 << 20;
// With 4 MiB each, a writer holds at most 32 MiB of buffers, however far the disk falls behind.
constexpr size_t kStageBuffers = 8;
// Writes in flight at once: the disk does more with two than with one.
constexpr int kWriters = 2;
// Offsets, lengths and buffer addresses of writes past the page cache are
// multiples of this.
constexpr size_t kAlignment = 4096;

// Works because kAlignment is a power of two: 4096 stays 4096, while 5000 becomes 8192.
size_t RoundUp(size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }

// Writes all n bytes at offset at, going on after short writes and interrupted calls.
bool WriteAll(int fd, const char* p, size_t n, int64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EINVAL) {
      // The file system wants another alignment: write through the cache.
      int flags = ::fcntl(fd, F_GETFL);
      // Clearing O_DIRECT changes the open file itself, so later writes to the pack go through the
      // cache as well. If EINVAL comes back once the flag is gone, this test fails and the write
      // counts as failed instead of being tried forever.
      if (flags >= 0 && (flags & O_DIRECT) && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) {
        continue;
      }
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}
}  // namespace

// Hashes the bytes with probe as the seed, so another probe gives the same bytes another key. The
// canonical form has a fixed byte order, which keeps stored keys the same on any machine.
BlobHash BlobKey(std::string_view data, int probe) {
  XXH128_hash_t h = XXH3_128bits_withSeed(data.data(), data.size(), static_cast<XXH64_hash_t>(probe));
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  BlobHash key;
  static_assert(sizeof c.digest == sizeof key);
  std::memcpy(key.data(), c.digest, key.size());
  return key;
}

// Gives nothing when no random bytes are to be had, so that a half-made or all-zero key is not
// filed.
std::optional<BlobHash> RandomBlobKey() {
  BlobHash key{};
  std::string r = RandomBytes(key.size());
  if (r.size() != key.size()) return std::nullopt;
  std::memcpy(key.data(), r.data(), key.size());
  return key;
}

// Only the job queue and what the threads share is guarded by mutex_. The stage, the pack position
// and dirty_ are used without it, so Append, Sync and Read must not run at the same time on one
// writer.
PackWriter::PackWriter(BlobStore* store, Database* db) : store_(store), db_(db) {}

// ClosePack queues the last bytes and the close before stop_ is set, and the writers empty the
// queue before they leave. They are joined first, because the last one to leave lets the sync
// thread end. The buffers are freed only when no thread can still be writing from them.
PackWriter::~PackWriter() {
  (void)ClosePack();
  if (sync_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
    sync_thread_.join();
  }
  for (char* b : buffers_) std::free(b);
}

// Jobs are taken strictly in the order they are queued. Writers, the sync thread and callers all
// wait on changed_ for different things, so every change wakes all of them.
void PackWriter::Queue(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

// Returns when no write is queued or in flight. It says nothing about syncs, which may still be
// running, nor about success, which the caller reads from failed_.
void PackWriter::WaitWritten() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    for (const Job& j : jobs_) {
      if (j.kind == Job::Kind::kWrite) return false;
    }
    return writing_.empty();
  });
}

// Buffers are allocated one at a time as they are needed. Once all eight exist the caller waits
// until a writer gives one back, which slows Append down to the speed of the disk. Null means an
// allocation failed.
char* PackWriter::TakeBuffer() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (free_.empty() && buffers_.size() < kStageBuffers) {
    char* b = static_cast<char*>(std::aligned_alloc(kAlignment, kStageSize));
    if (b) buffers_.push_back(b);
    return b;
  }
  changed_.wait(lock, [&] { return !free_.empty(); });
  char* b = free_.back();
  free_.pop_back();
  return b;
}

// Hands the stage to the writers and goes on in a fresh buffer. With 10000 bytes staged at offset
// 0, 12288 are written, zeros filling the end; the last 1808 bytes are copied to the next buffer,
// which then starts at offset 8192.
bool PackWriter::SubmitStage() {
  char* next = TakeBuffer();
  if (!next) {
    // The bytes in the stage cannot be written: nothing may count as durable.
    failed_ = true;
    return false;
  }
  // A full buffer ends on an aligned offset; a partly filled one is written
  // up to the next aligned offset, and its last unaligned bytes start the
  // next buffer, which is written over them.
  size_t length = RoundUp(stage_used_);
  size_t keep = stage_used_ % kAlignment;
  std::memset(stage_ + stage_used_, 0, length - stage_used_);
  // This copy has to be made before the job is queued: from then on the buffer belongs to a
  // writer, which may finish with it and put it up for reuse.
  std::memcpy(next, stage_ + (stage_used_ - keep), keep);
  Job write;
  write.fd = fd_;
  write.pack = pack_;
  write.offset = stage_offset_;
  write.buffer = stage_;
  write.length = length;
  Queue(std::move(write));
  stage_offset_ += static_cast<int64_t>(stage_used_ - keep);
  stage_ = next;
  stage_used_ = keep;
  // The bytes kept in the new stage are also part of the write just queued, so nothing is waiting
  // to be submitted until Append adds more.
  stage_pending_ = false;
  return true;
}

// Called with mutex_ held. Only the front job is looked at, so a job that has to wait also holds
// back those behind it, which keeps writes from overtaking a sync or a close.
bool PackWriter::FrontReady() const {
  if (jobs_.empty()) return false;
  const Job& front = jobs_.front();
  // A sync or close waits for every write before it to end; a write waits
  // for an earlier one over the same bytes (the rewritten tail of a
  // partly filled buffer).
  if (front.kind != Job::Kind::kWrite) return writing_.empty();
  // The ranges are half open, so neighbours such as [0, 4194304) and the write starting at 4194304
  // run side by side, while [0, 12288) holds back one starting at 8192. Were those two swapped,
  // the older zero padding could end up over newer data.
  for (const Job* w : writing_) {
    if (w->fd == front.fd && w->offset < front.offset + static_cast<int64_t>(front.length) &&
        front.offset < w->offset + static_cast<int64_t>(w->length)) {
      return false;
    }
  }
  return true;
}

// The loop of each writer thread. It holds the lock except during the disk write itself, and
// leaves only when stop_ is set and the queue is empty.
void PackWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return (stop_ && jobs_.empty()) || FrontReady(); });
    if (!FrontReady()) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job.kind != Job::Kind::kWrite) {
      // Every write before it has ended: the sync goes on while the writes
      // after it are carried out.
      syncs_.push_back(std::move(job));
      changed_.notify_all();
      continue;
    }
    // The list points at this thread's local job, which is valid because the entry is taken out
    // again before job goes out of scope.
    writing_.push_back(&job);
    const bool failed = failed_;
    lock.unlock();
    // After a failure, queued writes are skipped, but each still passes through here.
    bool ok = failed || WriteAll(job.fd, job.buffer, job.length, job.offset);
    lock.lock();
    writing_.erase(std::find(writing_.begin(), writing_.end(), &job));
    if (!ok) failed_ = true;
    // The buffer goes back whether or not the write worked; otherwise TakeBuffer could wait
    // forever after an error.
    free_.push_back(job.buffer);
    changed_.notify_all();
  }
  // Only writers add to syncs_, so once the last one leaves the sync thread knows that no more
  // will come.
  if (--writers_ == 0) syncs_done_ = true;
  changed_.notify_all();
}

// Takes syncs and closes one by one on a thread of its own, so writers need not stop for
// fdatasync. Since the order is kept and a failure is recorded before the next job is taken, a
// sync that reports true also vouches for the syncs before it.
void PackWriter::RunSyncs() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return syncs_done_ || !syncs_.empty(); });
    if (syncs_.empty()) return;
    Job job = std::move(syncs_.front());
    syncs_.pop_front();
    // A failed write before the sync counts against it.
    const bool failed = failed_;
    lock.unlock();
    // A close after the last sync has nothing to make durable.
    const bool sync = job.kind == Job::Kind::kSync || job.dirty;
    bool ok = !failed && (!sync || ::fdatasync(job.fd) == 0);
    if (job.kind == Job::Kind::kClose) {
      ::close(job.fd);
      // The pack is marked closed before the result is handed out, so whoever has waited for a
      // close finds the pack open to collection.
      store_->MarkClosed(job.pack);
    }
    job.done.set_value(ok);
    lock.lock();
    // Nothing here clears failed_ again: after one failed write or sync, this writer accepts no
    // more appends and reports every later sync as failed.
    if (!ok) failed_ = true;
    changed_.notify_all();
  }
}

// Returns without waiting. The result tells only whether the last buffer could be submitted;
// whether the bytes reached the disk is learned from last_sync_. The close is queued even after a
// failed submit, so the descriptor is still closed.
bool PackWriter::ClosePack() {
  if (fd_ < 0) return true;
  bool ok = !stage_pending_ || SubmitStage();
  // The pack is synced and closed behind its last writes; a sync asked for
  // later waits for that too.
  Job close;
  close.kind = Job::Kind::kClose;
  close.fd = fd_;
  close.pack = pack_;
  close.dirty = dirty_;
  // The future must be taken before the job, with its promise, is moved into the queue.
  last_sync_ = close.done.get_future().share();
  Queue(std::move(close));
  fd_ = -1;
  dirty_ = false;
  return ok;
}

// Called when the first pack is opened. One writer is enough to go on. If not even one starts, the
// sync thread is told to end and is joined, which leaves it not joinable, so the next OpenNewPack
// tries again from the start.
bool PackWriter::StartThreads() {
  try {
    sync_thread_ = std::thread([this] { RunSyncs(); });
  } catch (const std::system_error&) {
    return false;
  }
  for (int i = 0; i < kWriters; ++i) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      break;  // fewer writers do as well, only slower
    }
    ++writers_;  // the new writer waits for the lock before it counts down
  }
  if (!threads_.empty()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_done_ = true;
  }
  changed_.notify_all();
  sync_thread_.join();
  return false;
}

// Ends the current pack, then takes a number for the next one from the database, which names the
// file. The pack is marked open before any blob can point into it.
bool PackWriter::OpenNewPack() {
  if (!ClosePack()) return false;
  if (!sync_thread_.joinable() && !StartThreads()) return false;
  if (!stage_ && !(stage_ = TakeBuffer())) return false;
  auto pack = db_->NewPack();
  if (!pack) return false;
  store_->MarkOpen(*pack);
  const std::string path = store_->PackPath(*pack);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0600);
  // Some file systems refuse O_DIRECT with EINVAL; the pack is then written through the page
  // cache.
  if (fd < 0 && errno == EINVAL) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  // The row made by NewPack stays behind. It has no blobs and is no longer marked open, so
  // CollectGarbage can drop it.
  if (fd < 0) {
    store_->MarkClosed(*pack);
    return false;
  }
  // The new name must survive a crash as well as the data in it.
  int dir = ::open(store_->folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  fd_ = fd;
  pack_ = *pack;
  // Remembers every pack this writer has filled, including closed ones, because Read must wait for
  // writes to those that are still queued.
  packs_.insert(pack_);
  // Forgets any tail left in the stage. Those bytes belong to the pack before and were already
  // part of its last write.
  size_ = 0;
  stage_offset_ = 0;
  stage_used_ = 0;
  stage_pending_ = false;
  return true;
}

// On true, *where tells where the bytes will be, but they may still be in memory until a sync
// succeeds. On false, *where may have been filled in and must not be used.
bool PackWriter::Append(std::string_view data, BlobLocation* where) {
  if (fd_ < 0 || size_ >= kMaxPackSize) {
    if (!OpenNewPack()) return false;
  }
  if (failed_) return false;
  where->pack = pack_;
  where->offset = size_;
  where->length = static_cast<int32_t>(data.size());
  size_t done = 0;
  // The stage is submitted as soon as it is full, so each round finds room in it. Starting from an
  // empty stage, 10 MiB fill and submit two buffers and leave 2 MiB in the third.
  while (done < data.size()) {
    size_t n = std::min(data.size() - done, kStageSize - stage_used_);
    std::memcpy(stage_ + stage_used_, data.data() + done, n);
    stage_used_ += n;
    done += n;
    stage_pending_ = true;
    if (stage_used_ == kStageSize && !SubmitStage()) return false;
  }
  size_ += static_cast<int64_t>(data.size());
  dirty_ = true;
  return true;
}

bool PackWriter::Sync() { return SyncInBackground().get(); }

// The future covers all bytes appended so far, those in earlier packs included. stage_pending_ is
// false when the last append exactly filled a buffer; then only the sync itself is queued.
std::shared_future<bool> PackWriter::SyncInBackground() {
  if (failed_ || (dirty_ && stage_pending_ && !SubmitStage())) {
    std::promise<bool> done;
    done.set_value(false);
    return done.get_future().share();
  }
  if (dirty_) {
    Job sync;
    sync.kind = Job::Kind::kSync;
    sync.fd = fd_;
    last_sync_ = sync.done.get_future().share();
    Queue(std::move(sync));
    dirty_ = false;
    return last_sync_;
  }
  // With nothing new, the last sync or close still counts: it may be running, and its result is
  // the one the caller needs. Only a writer that has appended nothing gets an immediate true.
  if (last_sync_.valid()) return last_sync_;
  std::promise<bool> done;
  done.set_value(true);
  return done.get_future().share();
}

// Bytes of this writer's own packs may not be in the file yet. If the blob reaches past
// stage_offset_ the stage is submitted first: with the stage at 8192, a blob ending at 8100 needs
// no submit, one ending at 8200 does. Packs of other writers are read straight from disk.
bool PackWriter::Read(const BlobLocation& where, std::string* out) {
  if (packs_.count(where.pack)) {
    if (where.pack == pack_ && stage_pending_ && where.offset + where.length > stage_offset_ &&
        !SubmitStage()) {
      return false;
    }
    WaitWritten();
    if (failed_) return false;
  }
  return store_->Read(where, out);
}

// ----------------------------------------------------------------- Database

std::unique_ptr<Database> Database::Open(const std::string& path, std::string* error) {
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's lock on the connection, so a Database may be used by
  // only one thread at a time.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open database";
    // A failed open can still leave a handle that needs closing. The message is copied out first,
    // as it belongs to the handle.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 30000);
  // The foreign key and synchronous settings belong to the connection and not to the file, so they
  // are set at each open. FULL is the resting state that Transaction returns to. The schema comes
  // before Migrate, which needs the tables to exist.
  if (!Exec(db, "PRAGMA journal_mode=WAL;") || !Exec(db, "PRAGMA synchronous=FULL;") ||
      !Exec(db, "PRAGMA foreign_keys=ON;") || !Exec(db, kSchema) || !Migrate(db)) {
    if (error) *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  // Block rows and blob hashes are looked up and inserted by random keys:
  // keeping more pages cached saves a read call per page touched, and a
  // longer log between checkpoints writes each such page back once for
  // many batches. (Tuning only; a failure leaves the defaults.)
  Exec(db, "PRAGMA cache_size=-16384;");
  Exec(db, "PRAGMA wal_autocheckpoint=8192;");
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<Database>(new Database(db));
}

// SQLite refuses to close a connection that still has a prepared statement, so the kept lookup is
// finalized first.
Database::~Database() {
  EndLookups();
  sqlite3_finalize(find_blob_);
  sqlite3_close(db_);
}

// Ends the read transaction that FindBlob keeps open. Without this, a following BEGIN would fail,
// and a single write would join the open transaction and stay uncommitted until it ended.
void Database::EndLookups() {
  if (lookups_open_) {
    Exec(db_, "COMMIT;");
    lookups_open_ = false;
  }
}

namespace {

// The connections of this server take the database's write lock in turn,
// first come first served. SQLite's own wait for a busy database retries
// after sleeps of up to 100 ms, so a connection that writes transaction
// after transaction (a long deletion) would take the lock again and again
// before a waiting one woke up, and the waiting one's commits would fail
// at the busy time-out.
class WriteTurns {
 public:
  // Each caller draws a number and waits for it. If 3 is being served and next_ is 5, the caller
  // gets 5 and goes after 3 and 4 have given their turns back.
  void Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t mine = next_++;
    turn_.wait(lock, [&] { return serving_ == mine; });
  }
  void Give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++serving_;
    }
    // All waiters are woken because each waits for a number of its own, and waking just one could
    // hit the wrong one.
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

// One queue for the whole process, shared by every Database. Writes made outside Transaction, such
// as SetQuota or NewPack, do not queue here and rely on the busy time-out.
WriteTurns& Turns() {
  static WriteTurns turns;
  return turns;
}

}  // namespace

// Runs fn between BEGIN IMMEDIATE and COMMIT, and rolls back when fn returns false. fn must not
// call Transaction again: it would wait for a turn that only its own caller can give back. Values
// fn stores outside itself count only if this returns true, since the commit can still fail.
bool Database::Transaction(const std::function<bool()>& fn, bool durable) {
  EndLookups();
  Turns().Take();
  // Gives the turn back on every way out, an exception from fn included; otherwise all later
  // writers would wait forever.
  struct GiveBack {
    ~GiveBack() { Turns().Give(); }
  } give_back;
  // A commit that skips the log sync still survives a crash of the process,
  // and after a crash of the machine the log keeps a prefix of the commits.
  if (!durable) Exec(db_, "PRAGMA synchronous=NORMAL;");
  bool ok = Exec(db_, "BEGIN IMMEDIATE;");
  if (ok && !fn()) {
    Exec(db_, "ROLLBACK;");
    ok = false;
  }
  if (ok && !Exec(db_, "COMMIT;")) {
    // A COMMIT that fails, for example on a busy database, can leave the transaction open, and the
    // next BEGIN would then fail.
    Exec(db_, "ROLLBACK;");
    ok = false;
  }
  // Switched back only after the transaction has ended, because SQLite does not change this
  // setting inside one.
  if (!durable) Exec(db_, "PRAGMA synchronous=FULL;");
  return ok;
}

bool Database::SyncLog() {
  // A synchronous commit syncs the log up to its end, and with it every
  // commit before it.
  return Transaction([&] {
    // The commit has to change something, as a transaction that writes no page adds nothing to the
    // log and so syncs nothing. One counter row serves, so the table does not grow.
    return Exec(db_,
                "INSERT INTO log_marks(id, n) VALUES(1, 1) "
                "ON CONFLICT(id) DO UPDATE SET n = n + 1;");
  });
}

bool Database::AddAccount(const std::string& name, const std::string& password, int64_t quota,
                          int iterations, std::string* error) {
  std::string salt = RandomBytes(16);
  std::string hash = HashPassword(password, salt, iterations);
  if (salt.empty() || hash.empty()) {
    if (error) *error = "cannot derive the password hash";
    return false;
  }
  Stmt s(db_,
         "INSERT INTO accounts(name, salt, pw_hash, iterations, quota) VALUES(?1,?2,?3,?4,?5)");
  s.Bind(1, name).BindBlob(2, salt.data(), salt.size()).BindBlob(3, hash.data(), hash.size());
  s.Bind(4, iterations).Bind(5, quota);
  // A name already in use fails here on the UNIQUE constraint, and the error text is SQLite's.
  if (!s.Run()) {
    if (error) *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool Database::SetPassword(const std::string& name, const std::string& password,
                           int iterations) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  std::string salt = RandomBytes(16);
  std::string hash = HashPassword(password, salt, iterations);
  if (salt.empty() || hash.empty()) return false;
  Stmt s(db_, "UPDATE accounts SET salt=?2, pw_hash=?3, iterations=?4 WHERE name=?1");
  s.Bind(1, name).BindBlob(2, salt.data(), salt.size()).BindBlob(3, hash.data(), hash.size());
  s.Bind(4, iterations);
  // An unknown name updates no row, which still ends without an error; the count of changed rows
  // turns that into false.
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool Database::SetQuota(const std::string& name, int64_t quota) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(db_, "UPDATE accounts SET quota=?2 WHERE name=?1");
  s.Bind(1, name).Bind(2, quota);
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool Database::SetState(const std::string& name, int32_t state) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(db_, "UPDATE accounts SET state=?2 WHERE name=?1");
  s.Bind(1, name).Bind(2, state);
  return s.Run() && sqlite3_changes(db_) == 1;
}

// Expects the column order of the two SELECTs below, FindAccount and ListAccounts; all three must
// change together.
static AccountRecord ReadAccount(Stmt& s) {
  AccountRecord a;
  a.id = s.Int(0);
  a.name = s.Text(1);
  a.quota = s.Int(2);
  a.state = static_cast<int32_t>(s.Int(3));
  if (!s.IsNull(4)) a.key_check = s.Text(4);
  a.machine = s.Text(5);
  a.backup_set = s.Int(6);
  return a;
}

std::optional<AccountRecord> Database::FindAccount(const std::string& name) {
  Stmt s(db_,
         "SELECT id, name, quota, state, key_check, machine, backup_set FROM accounts "
         "WHERE name=?1");
  s.Bind(1, name);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return ReadAccount(s);
}

std::vector<AccountRecord> Database::ListAccounts() {
  std::vector<AccountRecord> out;
  Stmt s(db_,
         "SELECT id, name, quota, state, key_check, machine, backup_set FROM accounts "
         "ORDER BY name");
  while (s.Step() == SQLITE_ROW) out.push_back(ReadAccount(s));
  return out;
}

bool Database::CheckPassword(int64_t account, const std::string& password) {
  Stmt s(db_, "SELECT salt, pw_hash, iterations FROM accounts WHERE id=?1");
  s.Bind(1, account);
  if (s.Step() != SQLITE_ROW) return false;
  std::string salt = s.Text(0);
  std::string stored = s.Text(1);
  std::string hash = HashPassword(password, salt, static_cast<int>(s.Int(2)));
  // An empty hash means the derivation failed and must not match anything. CRYPTO_memcmp takes the
  // same time wherever the first difference lies, so the time of an answer does not tell how much
  // of the hash was right.
  return !hash.empty() && hash.size() == stored.size() &&
         CRYPTO_memcmp(hash.data(), stored.data(), hash.size()) == 0;
}

// The first value stored wins: the UPDATE touches only a NULL key_check. The return value is what
// is on record afterwards, so a caller whose data differs from it learns that another value was
// set before. Nothing comes back for an unknown account or a database error.
std::optional<std::string> Database::SetKeyCheck(int64_t account, const std::string& data) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(db_, "UPDATE accounts SET key_check=?2 WHERE id=?1 AND key_check IS NULL");
  s.Bind(1, account).BindBlob(2, data.data(), data.size());
  if (!s.Run()) return std::nullopt;
  Stmt now(db_, "SELECT key_check FROM accounts WHERE id=?1 AND key_check IS NOT NULL");
  now.Bind(1, account);
  if (now.Step() != SQLITE_ROW) return std::nullopt;
  return now.Text(0);
}

bool Database::SetMachine(int64_t account, const std::string& machine) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(db_, "UPDATE accounts SET machine=?2 WHERE id=?1");
  s.Bind(1, account).Bind(2, machine);
  return s.Run();
}

// The count goes up and is read back in one transaction, so two connections cannot get the same
// number. The first set of an account is 1. For an unknown account the SELECT finds no row and the
// transaction is rolled back.
std::optional<int64_t> Database::NextBackupSet(int64_t account) {
  std::optional<int64_t> result;
  bool ok = Transaction([&] {
    Stmt u(db_, "UPDATE accounts SET backup_set = backup_set + 1 WHERE id=?1");
    u.Bind(1, account);
    if (!u.Run()) return false;
    Stmt s(db_, "SELECT backup_set FROM accounts WHERE id=?1");
    s.Bind(1, account);
    if (s.Step() != SQLITE_ROW) return false;
    result = s.Int(0);
    return true;
  });
  if (!ok) return std::nullopt;
  return result;
}

int64_t Database::UsedSpace(int64_t account) {
  Stmt s(db_,
         "SELECT COALESCE(SUM(v.size),0) FROM versions v JOIN files f ON f.id=v.file_id "
         "WHERE f.account_id=?1");
  s.Bind(1, account);
  return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

std::optional<VersionRecord> Database::LatestVersion(int64_t account, const std::string& path) {
  // The joined string is a temporary that lasts until the end of this declaration, long enough
  // because Stmt uses the text only while it prepares.
  Stmt s(db_, (std::string(kVersionSelect) + "ORDER BY v.version DESC LIMIT 1").c_str());
  s.Bind(1, account).Bind(2, path);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return ReadVersion(s);
}

std::optional<VersionRecord> Database::FindVersion(int64_t account, const std::string& path,
                                                   int32_t version) {
  Stmt s(db_, (std::string(kVersionSelect) + "AND v.version = ?3").c_str());
  s.Bind(1, account).Bind(2, path).Bind(3, version);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return ReadVersion(s);
}

std::vector<VersionRecord> Database::Versions(int64_t account, const std::string& path) {
  std::vector<VersionRecord> out;
  Stmt s(db_, (std::string(kVersionSelect) + "ORDER BY v.version").c_str());
  s.Bind(1, account).Bind(2, path);
  while (s.Step() == SQLITE_ROW) out.push_back(ReadVersion(s));
  return out;
}

// The subquery keeps only the highest version of each file. A file without versions has no maximum
// and does not appear.
std::vector<ListingEntry> Database::LatestVersions(int64_t account) {
  std::vector<ListingEntry> out;
  Stmt s(db_,
         "SELECT f.path, v.version, v.size, v.mtime FROM files f JOIN versions v "
         "ON v.file_id = f.id WHERE f.account_id=?1 AND v.version = "
         "(SELECT MAX(version) FROM versions WHERE file_id = f.id) ORDER BY f.path");
  s.Bind(1, account);
  while (s.Step() == SQLITE_ROW) {
    out.push_back(ListingEntry{s.Text(0), static_cast<int32_t>(s.Int(1)), s.Int(2), s.Text(3)});
  }
  return out;
}

int64_t Database::CountBlocks(int64_t content) {
  Stmt s(db_, "SELECT COUNT(*) FROM blocks WHERE content_id=?1");
  s.Bind(1, content);
  return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

// Hands the blocks to fn in seq order, one row at a time, so even a large file is not held in
// memory. False means that fn stopped the walk or that reading failed; the caller must tell the
// two apart itself.
bool Database::ForEachBlock(int64_t content, const std::function<bool(const StoredBlock&)>& fn) {
  Stmt s(db_, (std::string("SELECT ") + kBlockColumns +
               " FROM blocks WHERE content_id=?1 ORDER BY seq")
                  .c_str());
  s.Bind(1, content);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    StoredBlock b;
    b.content = content;
    b.seq = static_cast<int32_t>(s.Int(0));
    ReadBlock(s, 1, &b);
    if (!fn(b)) return false;
  }
  return rc == SQLITE_DONE;
}

std::optional<StoredBlock> Database::BlockAt(int64_t content, int32_t seq) {
  Stmt s(db_, (std::string("SELECT ") + kBlockColumns +
               " FROM blocks WHERE content_id=?1 AND seq=?2")
                  .c_str());
  s.Bind(1, content).Bind(2, seq);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  StoredBlock b;
  b.content = content;
  b.seq = seq;
  ReadBlock(s, 1, &b);
  return b;
}

// While the shared read transaction lasts, lookups see the database as it was at its first read. A
// blob committed since by another connection is not found, and InsertBlocks deals with the key
// clash that can follow.
std::optional<BlobLocation> Database::FindBlob(const BlobHash& hash) {
  // Asked once per block received, so the statement is kept, and the
  // lookups share one read transaction until the next write or
  // EndLookups(), instead of taking the log's read lock one by one.
  if (!lookups_open_ && sqlite3_get_autocommit(db_) && Exec(db_, "BEGIN;")) lookups_open_ = true;
  if (!find_blob_ &&
      sqlite3_prepare_v2(db_, "SELECT pack, offset, length FROM blobs WHERE hash=?1", -1,
                         &find_blob_, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  // SQLITE_STATIC spares a copy: hash outlives the step, and the binding is cleared before
  // returning.
  sqlite3_bind_blob(find_blob_, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
  std::optional<BlobLocation> where;
  if (sqlite3_step(find_blob_) == SQLITE_ROW) {
    where = BlobLocation{sqlite3_column_int64(find_blob_, 0), sqlite3_column_int64(find_blob_, 1),
                         static_cast<int32_t>(sqlite3_column_int64(find_blob_, 2))};
  }
  sqlite3_reset(find_blob_);
  sqlite3_clear_bindings(find_blob_);
  return where;
}

// Progress is worked out from the stored blocks and not kept in the upload row, so it cannot
// disagree with what was committed. Blocks of 1000 bytes at offset 0 and 500 at offset 1000 give
// next_offset 1500. An upload without blocks gives zeros.
std::optional<UploadRecord> Database::FindUpload(int64_t account, const std::string& path) {
  Stmt s(db_,
         "SELECT u.id, u.content_id, u.ctime, u.mtime, u.size, u.no_compression, u.backup_set, "
         "u.resumable, u.version_no_compression, "
         "(SELECT COUNT(*) FROM blocks b WHERE b.content_id=u.content_id), "
         "(SELECT COALESCE(SUM(sent_length),0) FROM blocks b WHERE b.content_id=u.content_id), "
         "(SELECT COALESCE(MAX(file_offset + raw_length),0) FROM blocks b "
         " WHERE b.content_id=u.content_id) "
         "FROM uploads u WHERE u.account_id=?1 AND u.path=?2");
  s.Bind(1, account).Bind(2, path);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  UploadRecord u;
  u.id = s.Int(0);
  u.content = s.Int(1);
  u.path = path;
  u.header.creation_time = s.Text(2);
  u.header.modification_time = s.Text(3);
  u.header.file_size = s.Int(4);
  u.header.no_compression = s.Int(5) != 0;
  u.backup_set = s.Int(6);
  u.resumable = s.Int(7) != 0;
  u.version_no_compression = s.Int(8) != 0;
  u.blocks = static_cast<int32_t>(s.Int(9));
  u.held_length = s.Int(10);
  u.next_offset = s.Int(11);
  return u;
}

// Replaces any unfinished upload of the same path, as an account may have only one per path. The
// old blocks are deleted but their blobs stay, since other blocks may name them; the collectors
// settle that.
std::optional<UploadRecord> Database::CreateUpload(int64_t account, const std::string& path,
                                                   const FileHeaderRecord& header,
                                                   int64_t backup_set, bool resumable,
                                                   bool version_no_compression, bool durable) {
  UploadRecord u;
  bool ok = Transaction([&] {
    Stmt old(db_, "SELECT content_id FROM uploads WHERE account_id=?1 AND path=?2");
    old.Bind(1, account).Bind(2, path);
    if (old.Step() == SQLITE_ROW) {
      Stmt d(db_, "DELETE FROM blocks WHERE content_id=?1");
      d.Bind(1, old.Int(0));
      if (!d.Run()) return false;
      Stmt du(db_, "DELETE FROM uploads WHERE account_id=?1 AND path=?2");
      du.Bind(1, account).Bind(2, path);
      if (!du.Run()) return false;
    }
    Stmt c(db_, "INSERT INTO contents DEFAULT VALUES");
    if (!c.Run()) return false;
    // Must be read right after its insert, because the next INSERT on this connection, the one
    // into uploads, replaces the value.
    u.content = sqlite3_last_insert_rowid(db_);
    Stmt s(db_,
           "INSERT INTO uploads(account_id, path, ctime, mtime, size, no_compression, "
           "version_no_compression, resumable, backup_set, content_id) "
           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    s.Bind(1, account).Bind(2, path).Bind(3, header.creation_time);
    s.Bind(4, header.modification_time).Bind(5, header.file_size);
    s.Bind(6, header.no_compression ? 1 : 0).Bind(7, version_no_compression ? 1 : 0);
    s.Bind(8, resumable ? 1 : 0).Bind(9, backup_set).Bind(10, u.content);
    if (!s.Run()) return false;
    u.id = sqlite3_last_insert_rowid(db_);
    return true;
  }, durable);
  if (!ok) return std::nullopt;
  u.path = path;
  u.header = header;
  u.backup_set = backup_set;
  u.resumable = resumable;
  u.version_no_compression = version_no_compression;
  return u;
}

bool Database::DeleteUpload(int64_t upload) {
  return Transaction([&] {
    Stmt s(db_, "SELECT content_id FROM uploads WHERE id=?1");
    s.Bind(1, upload);
    // An upload that is already gone counts as deleted, so the call can be repeated.
    if (s.Step() != SQLITE_ROW) return true;
    Stmt d(db_, "DELETE FROM blocks WHERE content_id=?1");
    d.Bind(1, s.Int(0));
    if (!d.Run()) return false;
    Stmt du(db_, "DELETE FROM uploads WHERE id=?1");
    du.Bind(1, upload);
    return du.Run();
  });
}

// Files the locations of new blobs and then the blocks naming them, in one transaction. Only rows
// are written, so a caller that needs a durable result must have a successful PackWriter sync of
// the bytes behind it first.
bool Database::InsertBlocks(const std::vector<StoredBlock>& blocks,
                            const std::vector<std::pair<BlobHash, BlobLocation>>& blobs,
                            bool durable, std::map<BlobHash, BlobHash>* rekeyed_out) {
  std::map<BlobHash, BlobHash> rekeyed;
  bool ok = Transaction([&] {
    // A key taken meanwhile by another connection's blob may name other
    // bytes (the keys are fast hashes, compared only with committed or own
    // blobs): such a blob is filed under a random key instead, and so are
    // this batch's blocks that name it.
    rekeyed.clear();
    Stmt b(db_, "INSERT OR IGNORE INTO blobs(hash, pack, offset, length) VALUES(?1,?2,?3,?4)");
    for (const auto& [hash, where] : blobs) {
      BlobHash key = hash;
      for (int attempt = 0;; ++attempt) {
        b.BindBlob(1, key.data(), key.size()).Bind(2, where.pack).Bind(3, where.offset);
        b.Bind(4, where.length);
        if (!b.Run()) return false;
        b.Reset();
        // INSERT OR IGNORE succeeds even if the key exists; only the change count shows whether
        // the row went in.
        if (sqlite3_changes(db_) == 1) break;
        std::optional<BlobHash> fresh = RandomBlobKey();
        // Gives up after the wanted key and three random ones were all taken.
        if (!fresh || attempt == 3) return false;
        key = *fresh;
      }
      if (key != hash) rekeyed[hash] = key;
    }
    Stmt s(db_,
           "INSERT INTO blocks(content_id, seq, raw_length, sent_length, weak, md5, byte_sum, "
           "sent_weak, file_offset, blob) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    for (const StoredBlock& blk : blocks) {
      const BlockDescription& d = blk.record.description;
      auto it = rekeyed.find(blk.blob);
      const BlobHash& key = it == rekeyed.end() ? blk.blob : it->second;
      s.Bind(1, blk.content).Bind(2, blk.seq).Bind(3, d.raw_length).Bind(4, d.sent_length);
      s.Bind(5, d.weak_checksum).BindBlob(6, d.md5.data(), 16).Bind(7, d.byte_sum);
      s.Bind(8, d.sent_weak_checksum).Bind(9, blk.record.file_offset);
      s.BindBlob(10, key.data(), key.size());
      if (!s.Run()) return false;
      s.Reset();
    }
    return true;
  }, durable);
  // Maps each key asked for to the one really used. It is passed on only after the commit, since a
  // rollback leaves none of these keys stored.
  if (ok && rekeyed_out) *rekeyed_out = std::move(rekeyed);
  return ok;
}

// Turns a finished upload into the next version of its file. A value of zero or more in *used is
// taken as the space in use and spares the sum; a negative one, or a null pointer, has it worked
// out here.
std::optional<int32_t> Database::CommitUpload(int64_t account, const UploadRecord& upload,
                                              int64_t quota, bool durable, int64_t* used,
                                              bool* over_quota) {
  std::optional<int32_t> version;
  int64_t used_before = used ? *used : -1;
  bool beyond = false;
  bool ok = Transaction([&] {
    // The quota covers every stored version, counted by file size as the
    // client counts it before it sends.
    if (used_before < 0) {
      Stmt sum(db_,
               "SELECT COALESCE(SUM(v.size),0) FROM versions v JOIN files f ON f.id=v.file_id "
               "WHERE f.account_id=?1");
      sum.Bind(1, account);
      if (sum.Step() != SQLITE_ROW) return false;
      used_before = sum.Int(0);
    }
    // Reaching the quota exactly is allowed: with 900 used and a quota of 1000, a file of 100
    // passes and one of 101 does not. The flag tells this refusal from a database error, since
    // both roll back.
    if (used_before + upload.header.file_size > quota) {
      beyond = true;
      return false;
    }
    Stmt f(db_, "INSERT OR IGNORE INTO files(account_id, path) VALUES(?1,?2)");
    f.Bind(1, account).Bind(2, upload.path);
    if (!f.Run()) return false;
    Stmt fid(db_,
             "SELECT f.id, COALESCE((SELECT MAX(version) FROM versions WHERE file_id=f.id),0) "
             "FROM files f WHERE account_id=?1 AND path=?2");
    fid.Bind(1, account).Bind(2, upload.path);
    if (fid.Step() != SQLITE_ROW) return false;
    int64_t file_id = fid.Int(0);
    // A new file has no maximum, which COALESCE turns into 0, so its first version is 1.
    int32_t next = static_cast<int32_t>(fid.Int(1)) + 1;
    Stmt v(db_,
           "INSERT INTO versions(file_id, version, size, ctime, mtime, no_compression, "
           "content_id, backup_set, created) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    v.Bind(1, file_id).Bind(2, next).Bind(3, upload.header.file_size);
    v.Bind(4, upload.header.creation_time).Bind(5, upload.header.modification_time);
    v.Bind(6, upload.version_no_compression ? 1 : 0).Bind(7, upload.content);
    v.Bind(8, upload.backup_set).Bind(9, static_cast<int64_t>(std::time(nullptr)));
    if (!v.Run()) return false;
    // Only the upload row goes. Its blocks stay under the content id that the new version now
    // holds.
    Stmt d(db_, "DELETE FROM uploads WHERE id=?1");
    d.Bind(1, upload.id);
    if (!d.Run()) return false;
    version = next;
    return true;
  }, durable);
  // The new file is counted only after a commit, so the value can be passed to the next call as it
  // is.
  if (used) *used = used_before >= 0 && ok ? used_before + upload.header.file_size : used_before;
  if (over_quota) *over_quota = !ok && beyond;
  if (!ok) return std::nullopt;
  return version;
}

// Works in batches, each committed by itself, so a failure can leave earlier batches deleted.
// Blobs are not removed here, as other files may share them; their keys go to *released for
// CollectReleased to check.
std::optional<int64_t> Database::DeletePaths(int64_t account,
                                             const std::vector<std::string>& paths,
                                             std::vector<BlobHash>* released) {
  constexpr int64_t kFilesPerTransaction = 64;
  int64_t removed = 0;
  for (const std::string& path : paths) {
    // The path itself, or every file below it when it names a folder: the
    // paths from "folder\" up to, not including, "folder]" (the character
    // after the backslash), a range of the index of paths. The bounds are
    // compared byte by byte, so no character of the path acts as a pattern.
    std::string folder = path;
    if (folder.empty() || folder.back() != '\\') folder += '\\';
    std::string past = folder;
    // For "docs" the range runs from "docs\" to "docs]". It takes in "docs\a.txt" but not
    // "docs2\a.txt", because '2' sorts before the backslash.
    past.back() = static_cast<char>('\\' + 1);
    // Each round looks again for what is left, at most 64 files below the folder, until nothing is
    // found. Between rounds other connections get their turn to write.
    while (true) {
      std::vector<int64_t> ids;
      {
        // The inner scope finalizes both reads before the transaction, so no open read is in the
        // way when it asks for the write lock.
        Stmt one(db_, "SELECT id FROM files WHERE account_id=?1 AND path=?2");
        one.Bind(1, account).Bind(2, path);
        if (one.Step() == SQLITE_ROW) ids.push_back(one.Int(0));
        Stmt below(db_,
                   "SELECT id FROM files WHERE account_id=?1 AND path>=?2 AND path<?3 LIMIT ?4");
        below.Bind(1, account).Bind(2, folder).Bind(3, past).Bind(4, kFilesPerTransaction);
        while (below.Step() == SQLITE_ROW) ids.push_back(below.Int(0));
      }
      if (ids.empty()) break;
      // Each removal skips the log sync; one at the end makes them all
      // durable before the client is answered.
      bool ok = Transaction([&] {
        Stmt blobs(db_,
                   "SELECT b.blob FROM blocks b JOIN versions v ON b.content_id = v.content_id "
                   "WHERE v.file_id=?1");
        Stmt db(db_,
                "DELETE FROM blocks WHERE content_id IN "
                "(SELECT content_id FROM versions WHERE file_id=?1)");
        Stmt dv(db_, "DELETE FROM versions WHERE file_id=?1");
        Stmt df(db_, "DELETE FROM files WHERE id=?1");
        for (int64_t id : ids) {
          // The keys must be collected before the blocks that hold them are deleted.
          if (released) {
            blobs.Bind(1, id);
            while (blobs.Step() == SQLITE_ROW) {
              std::string key = blobs.Text(0);
              BlobHash h{};
              if (key.size() == h.size()) {
                std::memcpy(h.data(), key.data(), h.size());
                released->push_back(h);
              }
            }
            blobs.Reset();
          }
          db.Bind(1, id);
          dv.Bind(1, id);
          df.Bind(1, id);
          // The order matters: the blocks are found through the versions, and the versions refer
          // to the file row by a foreign key.
          if (!db.Run() || !dv.Run() || !df.Run()) return false;
          db.Reset();
          dv.Reset();
          df.Reset();
        }
        return true;
      }, false);
      if (!ok) return std::nullopt;
      removed += static_cast<int64_t>(ids.size());
    }
  }
  if (removed > 0 && !SyncLog()) return std::nullopt;
  if (released) {
    // Files often share blobs, and one file may name a blob more than once, so repeated keys are
    // dropped.
    std::sort(released->begin(), released->end());
    released->erase(std::unique(released->begin(), released->end()), released->end());
  }
  return removed;
}

// Removes every blob no block names and then each pack without blobs. Space comes back only by
// whole packs: one named blob keeps its entire pack on disk.
void Database::CollectGarbage(BlobStore* blobs) {
  std::unique_lock<std::shared_mutex> lock(blobs->gc_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;  // a transfer may name blobs not yet committed
  std::vector<int64_t> empty_packs;
  bool ok = Transaction([&] {
    // One pass over the blocks marks what is named. (An index of blocks by
    // blob would spare the pass but cost every block stored a random insert;
    // deletions are rare, blocks are many.)
    if (!Exec(db_, "DELETE FROM blobs WHERE hash NOT IN (SELECT blob FROM blocks);")) {
      return false;
    }
    Stmt s(db_,
           "SELECT id FROM packs p WHERE NOT EXISTS (SELECT 1 FROM blobs b WHERE b.pack = p.id)");
    while (s.Step() == SQLITE_ROW) {
      // A pack still being written may have no rows yet although its bytes are on the way.
      if (!blobs->IsOpen(s.Int(0))) empty_packs.push_back(s.Int(0));
    }
    Stmt d(db_, "DELETE FROM packs WHERE id=?1");
    for (int64_t p : empty_packs) {
      d.Bind(1, p);
      if (!d.Run()) return false;
      d.Reset();
    }
    return true;
  });
  if (!ok) return;
  // Files go only after the commit. A crash in between leaves a stray file, whereas the other
  // order could leave rows naming a file that is gone.
  for (int64_t p : empty_packs) ::unlink(blobs->PackPath(p).c_str());
}

// Does the work of CollectGarbage for a known list of keys, without holding the write lock during
// the pass over all blocks. The lock on gc_mutex is kept to the end, so what the pass found still
// holds when the deletions run.
void Database::CollectReleased(BlobStore* blobs, std::vector<BlobHash> candidates) {
  if (candidates.empty()) return;
  std::unique_lock<std::shared_mutex> lock(blobs->gc_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;  // a transfer may name blobs not yet committed
  EndLookups();
  // Sorted so that each block's key can be looked up by binary search; named runs parallel to this
  // order.
  std::sort(candidates.begin(), candidates.end());
  // One pass over the blocks in a read transaction: the log lets other
  // connections commit meanwhile, and while the collector holds its lock no
  // transfer of this server names a blob it has not committed.
  std::vector<bool> named(candidates.size(), false);
  {
    if (!Exec(db_, "BEGIN;")) return;
    Stmt s(db_, "SELECT blob FROM blocks");
    int rc;
    BlobHash h{};
    while ((rc = s.Step()) == SQLITE_ROW) {
      std::string key = s.Text(0);
      if (key.size() != h.size()) continue;
      std::memcpy(h.data(), key.data(), h.size());
      auto it = std::lower_bound(candidates.begin(), candidates.end(), h);
      if (it != candidates.end() && *it == h) named[static_cast<size_t>(it - candidates.begin())] = true;
    }
    Exec(db_, "COMMIT;");
    // A pass cut short may have missed blocks that name a candidate, so nothing is deleted on the
    // strength of it.
    if (rc != SQLITE_DONE) return;
  }
  std::vector<BlobHash> unnamed;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!named[i]) unnamed.push_back(candidates[i]);
  }
  std::set<int64_t> touched;
  constexpr size_t kBlobsPerTransaction = 512;
  // Small transactions let other writers in between: 1200 keys go as 512, 512 and 176. If one
  // fails, the blobs already removed stay removed, and packs emptied by it are left for
  // CollectGarbage, which looks at all packs.
  for (size_t at = 0; at < unnamed.size(); at += kBlobsPerTransaction) {
    bool ok = Transaction([&] {
      Stmt pack(db_, "SELECT pack FROM blobs WHERE hash=?1");
      Stmt d(db_, "DELETE FROM blobs WHERE hash=?1");
      for (size_t i = at; i < std::min(unnamed.size(), at + kBlobsPerTransaction); ++i) {
        pack.BindBlob(1, unnamed[i].data(), unnamed[i].size());
        // The pack is noted before the row that names it is deleted. Only these packs can have
        // become empty, so only they are checked below.
        if (pack.Step() == SQLITE_ROW) touched.insert(pack.Int(0));
        pack.Reset();
        d.BindBlob(1, unnamed[i].data(), unnamed[i].size());
        if (!d.Run()) return false;
        d.Reset();
      }
      return true;
    });
    if (!ok) return;
  }
  std::vector<int64_t> empty_packs;
  bool ok = Transaction([&] {
    Stmt any(db_, "SELECT 1 FROM blobs WHERE pack=?1 LIMIT 1");
    Stmt d(db_, "DELETE FROM packs WHERE id=?1");
    for (int64_t p : touched) {
      any.Bind(1, p);
      bool used = any.Step() == SQLITE_ROW;
      any.Reset();
      if (used || blobs->IsOpen(p)) continue;
      d.Bind(1, p);
      if (!d.Run()) return false;
      d.Reset();
      empty_packs.push_back(p);
    }
    return true;
  });
  if (!ok) return;
  for (int64_t p : empty_packs) ::unlink(blobs->PackPath(p).c_str());
}

bool Database::AddCentralLog(int64_t account, const CentralizedLogHeader& header, int32_t count,
                             const std::string& entries, int64_t max_bytes) {
  return Transaction([&] {
    Stmt s(db_,
           "INSERT INTO central_log(account_id, received, header_time, numbers, count, entries) "
           "VALUES(?1,?2,?3,?4,?5,?6)");
    // Joined with commas, so the numbers 3, 5 and 8 are stored as "3,5,8".
    std::string numbers;
    for (size_t i = 0; i < header.numbers.size(); ++i) {
      if (i) numbers += ',';
      numbers += std::to_string(header.numbers[i]);
    }
    s.Bind(1, account).Bind(2, static_cast<int64_t>(std::time(nullptr))).Bind(3, header.time_text);
    s.Bind(4, numbers).Bind(5, count).BindBlob(6, entries.data(), entries.size());
    if (!s.Run()) return false;
    // The newest reports are kept; an account cannot fill the disk with them.
    Stmt trim(db_,
              "DELETE FROM central_log WHERE account_id=?1 AND id IN (SELECT c.id FROM "
              "central_log c WHERE c.account_id=?1 AND (SELECT SUM(length(d.entries)) FROM "
              "central_log d WHERE d.account_id=?1 AND d.id >= c.id) > ?2)");
    // For each report the lengths from it up to the newest are added, and it goes if the sum
    // passes max_bytes. With a limit of 100 and reports of 50, 40 and 30 bytes, oldest first, the
    // sums are 120, 70 and 30, so the first goes. A report longer than the limit does not survive
    // its own insert.
    trim.Bind(1, account).Bind(2, max_bytes);
    return trim.Run();
  });
}

// The row is committed before the pack file is created, so the number is already reserved when
// OpenNewPack builds the file name from it.
std::optional<int64_t> Database::NewPack() {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(db_, "INSERT INTO packs DEFAULT VALUES");
  if (!s.Run()) return std::nullopt;
  return sqlite3_last_insert_rowid(db_);
}

}  // namespace nimbal::server
