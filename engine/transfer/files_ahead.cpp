#include "engine/transfer/files_ahead.h"

#include "engine/transfer/transfer_engine.h"
#include "engine/transfer/transfer_records.h"

namespace nimbal {

FilesAhead::FilesAhead(const CBlockCipher& cipher)
    : cipher_(cipher.Clone()), thread_([this] { Work(); }) {}

FilesAhead::~FilesAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

bool FilesAhead::CanRead() const {
  return !named_.empty() && read_.size() < kAheadFiles && read_bytes_ < kAheadBytes;
}

bool FilesAhead::WorthWakingReader() const {
  if (stop_) return true;
  if (!CanRead()) return false;
  // Short of files read: the sending thread may soon wait for them.
  if (read_.size() < kAheadBatch) return true;
  return named_.size() >= kAheadBatch && read_.size() + kAheadBatch <= kAheadFiles &&
         read_bytes_ <= kAheadBytes / 2;
}

bool FilesAhead::WorthWakingTaker() const {
  return !read_.empty() && (read_.size() >= kAheadBatch || reader_waiting_);
}

void FilesAhead::Expect(const std::string& path) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    named_.push_back(path);
    order_.push_back(path);
    wake = reader_waiting_ && WorthWakingReader();
  }
  if (wake) work_.notify_all();
}

std::string FilesAhead::NextExpected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_.empty() ? std::string() : order_.front();
}

AheadFile FilesAhead::Take() {
  AheadFile f;
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (read_.empty()) {
      // The file named first is in named_ or being read: a reading thread
      // that waits is woken for it.
      if (reader_waiting_ && WorthWakingReader()) work_.notify_all();
      taker_waiting_ = true;
      ready_.wait(lock, [&] { return WorthWakingTaker(); });
      taker_waiting_ = false;
    }
    f = std::move(read_.front());
    read_.pop_front();
    order_.pop_front();
    read_bytes_ -= f.bytes;
    wake = reader_waiting_ && WorthWakingReader();
  }
  if (wake) work_.notify_all();
  return f;
}

void FilesAhead::Work() {
  while (true) {
    AheadFile f;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) return;
      if (!CanRead()) {
        reader_waiting_ = true;
        // A sending thread waiting for fewer files than a batch gets what
        // there is: no more come until it takes some.
        if (taker_waiting_ && WorthWakingTaker()) ready_.notify_all();
        work_.wait(lock, [&] { return WorthWakingReader(); });
        reader_waiting_ = false;
        if (stop_) return;
      }
      f.path = std::move(named_.front());
      named_.pop_front();
    }
    Read(&f);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      read_bytes_ += f.bytes;
      read_.push_back(std::move(f));
      wake = taker_waiting_ && WorthWakingTaker();
    }
    if (wake) ready_.notify_all();
  }
}

void FilesAhead::Read(AheadFile* f) {
  const std::string extension = GetFileExtension(f->path);
  // Exclusive opens are kept as short as the sending thread makes them.
  if (f->path.size() >= 3 && f->path.compare(f->path.size() - 3, 3, "pst") == 0) return;
  std::optional<platform::FileInfo> info = platform::GetFileInfo(f->path);
  // A file written in this second is left to the sending thread, which
  // reads it once the second is over (LookUpToSend).
  if (!info || info->is_directory() ||
      info->size > static_cast<uint64_t>(kAheadMaxBlocks) * kTransferBlockSize ||
      WrittenThisSecond(*info)) {
    return;
  }
  f->info = *info;
  // Regular files only, and never waiting: a file that became a FIFO since
  // it was listed must not hold this thread (and with it the backup) up; the
  // sending thread meets it in its turn and names it as not opened.
  f->file = platform::File::OpenRegular(f->path, platform::Access::kRead,
                                        platform::Share::kReadWrite);
  if (!f->file.is_open()) return;
  {
    BlockPipeline pipeline(&f->file, 0, !IsCompressedExtension(extension), cipher_.get(), 0);
    while (true) {
      PreparedBlock block = pipeline.Next();
      // A failure is the sending thread's to meet and report; a file that
      // grew past the limit meanwhile is left to it as well.
      if (block.read_error || block.prepare_failed ||
          f->blocks.size() >= static_cast<size_t>(kAheadMaxBlocks)) {
        f->blocks.clear();
        f->bytes = 0;
        break;
      }
      const bool last = block.at_end || block.description.raw_length == 0;
      f->bytes += block.wire_length;
      f->blocks.push_back(std::move(block));
      if (last) {
        f->prepared = true;
        break;
      }
    }
  }
  if (!f->prepared) f->file = platform::File();
}

}  // namespace nimbal
