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

void FilesAhead::Expect(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    named_.push_back(path);
    order_.push_back(path);
  }
  work_.notify_all();
}

std::string FilesAhead::NextExpected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_.empty() ? std::string() : order_.front();
}

AheadFile FilesAhead::Take() {
  AheadFile f;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !read_.empty(); });
    f = std::move(read_.front());
    read_.pop_front();
    order_.pop_front();
    read_bytes_ -= f.bytes;
  }
  work_.notify_all();
  return f;
}

void FilesAhead::Work() {
  while (true) {
    AheadFile f;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] {
        return stop_ || (!named_.empty() && read_.size() < kAheadFiles &&
                         read_bytes_ < kAheadBytes);
      });
      if (stop_) return;
      f.path = std::move(named_.front());
      named_.pop_front();
    }
    Read(&f);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      read_bytes_ += f.bytes;
      read_.push_back(std::move(f));
    }
    ready_.notify_all();
  }
}

void FilesAhead::Read(AheadFile* f) {
  const std::string extension = GetFileExtension(f->path);
  // Exclusive opens are kept as short as the sending thread makes them.
  if (f->path.size() >= 3 && f->path.compare(f->path.size() - 3, 3, "pst") == 0) return;
  std::optional<platform::FileInfo> info = platform::GetFileInfo(f->path);
  if (!info || info->is_directory() ||
      info->size > static_cast<uint64_t>(kAheadMaxBlocks) * kTransferBlockSize) {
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
