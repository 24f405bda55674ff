#include "server/store/embedded/packs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "server/store/embedded/database.h"

namespace nimbal::server {

// ---------------------------------------------------------------- BlobStore

BlobStore::BlobStore(std::string folder) : folder_(std::move(folder)) {}

std::string BlobStore::PackPath(int64_t pack) const {
  return folder_ + "/pack-" + std::to_string(pack) + ".dat";
}

bool ReadPackBytes(int fd, int64_t offset, std::string* out) {
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool BlobStore::Read(const BlobLocation& where, std::string* out) const {
  int fd = ::open(PackPath(where.pack).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->resize(static_cast<size_t>(where.length));
  const bool ok = ReadPackBytes(fd, where.offset, out);
  ::close(fd);
  return ok;
}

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
constexpr int64_t kMaxPackSize = 1LL << 30;
// One buffer is filled while the others wait for the disk.
constexpr size_t kStageSize = 4 << 20;
constexpr size_t kStageBuffers = 8;
// Writes in flight at once: the disk does more with two than with one.
constexpr int kWriters = 2;
// Offsets, lengths and buffer addresses of writes past the page cache are
// multiples of this.
constexpr size_t kAlignment = 4096;
// The size of a huge page on the machines the server runs on; the stage
// buffers are a multiple of it.
constexpr size_t kHugePage = 2 << 20;
static_assert(kStageSize % kHugePage == 0);

size_t RoundUp(size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }

bool WriteAll(int fd, const char* p, size_t n, int64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EINVAL) {
      // The file system wants another alignment: write through the cache.
      int flags = ::fcntl(fd, F_GETFL);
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

PackWriter::PackWriter(BlobStore* store, Database* db) : store_(store), db_(db) {}

PackWriter::~PackWriter() {
  (void)ClosePack();
  if (sync_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    job_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    sync_thread_.join();
  }
  for (char* b : buffers_) std::free(b);
}

void PackWriter::Queue(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  job_ready_.notify_one();
}

void PackWriter::WaitWritten() {
  std::unique_lock<std::mutex> lock(mutex_);
  written_.wait(lock, [&] {
    for (const Job& j : jobs_) {
      if (j.kind == Job::Kind::kWrite) return false;
    }
    return writing_.empty();
  });
}

char* PackWriter::TakeBuffer() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (free_.empty() && buffers_.size() < kStageBuffers) {
    // On huge pages where the system has them: a write past the page cache
    // pins every page of its buffer and hands the device a segment per
    // page, so 4 KiB pages make a 4 MiB write a thousand pins and several
    // requests (and as many completions).
    char* b = static_cast<char*>(std::aligned_alloc(kHugePage, kStageSize));
    if (b) {
      (void)::madvise(b, kStageSize, MADV_HUGEPAGE);
      buffers_.push_back(b);
    }
    return b;
  }
  written_.wait(lock, [&] { return !free_.empty(); });
  char* b = free_.back();
  free_.pop_back();
  return b;
}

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
  stage_pending_ = false;
  return true;
}

bool PackWriter::FrontReady() const {
  if (jobs_.empty()) return false;
  const Job& front = jobs_.front();
  // A sync or close waits for every write before it to end; a write waits
  // for an earlier one over the same bytes (the rewritten tail of a
  // partly filled buffer).
  if (front.kind != Job::Kind::kWrite) return writing_.empty();
  for (const Job* w : writing_) {
    if (w->fd == front.fd && w->offset < front.offset + static_cast<int64_t>(front.length) &&
        front.offset < w->offset + static_cast<int64_t>(w->length)) {
      return false;
    }
  }
  return true;
}

void PackWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    job_ready_.wait(lock, [&] { return (stop_ && jobs_.empty()) || FrontReady(); });
    if (!FrontReady()) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job.kind != Job::Kind::kWrite) {
      // Every write before it has ended: the sync goes on while the writes
      // after it are carried out.
      syncs_.push_back(std::move(job));
      sync_ready_.notify_one();
      continue;
    }
    writing_.push_back(&job);
    // The next job may be able to start beside this one: another writer
    // takes it.
    if (FrontReady()) job_ready_.notify_one();
    const bool failed = failed_;
    lock.unlock();
    bool ok = failed || WriteAll(job.fd, job.buffer, job.length, job.offset);
    lock.lock();
    writing_.erase(std::find(writing_.begin(), writing_.end(), &job));
    if (!ok) failed_ = true;
    free_.push_back(job.buffer);
    // The appender may wait for the buffer; a job this write held back
    // (over the same bytes, or a sync behind it) is taken by this writer
    // as it looks again.
    written_.notify_all();
  }
  if (--writers_ == 0) syncs_done_ = true;
  sync_ready_.notify_one();
  job_ready_.notify_all();
}

void PackWriter::RunSyncs() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    sync_ready_.wait(lock, [&] { return syncs_done_ || !syncs_.empty(); });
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
      store_->MarkClosed(job.pack);
    }
    job.done.set_value(ok);
    lock.lock();
    if (!ok) failed_ = true;
  }
}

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
  last_sync_ = close.done.get_future().share();
  Queue(std::move(close));
  fd_ = -1;
  dirty_ = false;
  return ok;
}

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
  sync_ready_.notify_one();
  sync_thread_.join();
  return false;
}

bool PackWriter::OpenNewPack() {
  if (!ClosePack()) return false;
  if (!sync_thread_.joinable() && !StartThreads()) return false;
  if (!stage_ && !(stage_ = TakeBuffer())) return false;
  auto pack = db_->NewPack();
  if (!pack) return false;
  store_->MarkOpen(*pack);
  const std::string path = store_->PackPath(*pack);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0600);
  if (fd < 0 && errno == EINVAL) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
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
  packs_.insert(pack_);
  size_ = 0;
  stage_offset_ = 0;
  stage_used_ = 0;
  stage_pending_ = false;
  return true;
}

bool PackWriter::Append(std::string_view data, BlobLocation* where) {
  if (fd_ < 0 || size_ >= kMaxPackSize) {
    if (!OpenNewPack()) return false;
  }
  if (failed_) return false;
  where->pack = pack_;
  where->offset = size_;
  where->length = static_cast<int32_t>(data.size());
  size_t done = 0;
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
  if (last_sync_.valid()) return last_sync_;
  std::promise<bool> done;
  done.set_value(true);
  return done.get_future().share();
}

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

}  // namespace nimbal::server
