// Reading and preparing small files ahead of their turn.
//
// A backup sends most of its files whole, and most of them are small: for
// them the blocks are read, checksummed, compressed and encrypted on one
// thread of their own while earlier files are sent, so that a machine's
// second core works on the next files instead of waiting for the sending
// thread. The caller names the files it will send whole, in the order it
// will send them; SendFullFile takes each from here when it is the next one
// named.
//
// Only files of at most kAheadMaxBlocks blocks are read ahead, at most
// kAheadFiles files and kAheadBytes prepared bytes at a time, so the memory
// taken does not depend on the sizes of the files. Larger files, files that
// cannot be looked up, opened or read, and files opened exclusively are left
// to the sending thread, which reads them (and reports their failures) as
// it always does. A file is read ahead at most some dozens of files before
// its turn: its bytes and its header describe the same moment, as when the
// sending thread reads it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/transfer/block_cipher.h"
#include "engine/transfer/block_pipeline.h"
#include "platform/files.h"

namespace nimbal {

inline constexpr int kAheadMaxBlocks = 4;
inline constexpr size_t kAheadFiles = 32;
inline constexpr size_t kAheadBytes = 4 * 1024 * 1024;
// Either thread, once it waits for the other, is woken for a batch of files
// rather than for each one: waking a thread costs more than preparing a
// small file. The reading thread waits until this many files were named to
// it (and there is room for them) or the files read run short; the sending
// thread, until this many files were read or the reading thread stopped.
inline constexpr size_t kAheadBatch = 8;

// One named file as the reading thread left it.
struct AheadFile {
  std::string path;
  // Set when the file was opened and all its blocks prepared; otherwise the
  // sending thread does it all itself.
  bool prepared = false;
  platform::File file;
  platform::FileInfo info;
  // In file order; the last ends the file (at_end, or 0 bytes).
  std::vector<PreparedBlock> blocks;
  size_t bytes = 0;  // the prepared wire bytes
};

class FilesAhead {
 public:
  // Blocks are encrypted with a copy of `cipher`, keyed as it is.
  explicit FilesAhead(const CBlockCipher& cipher);
  // Stops the reading thread and waits for it; files read ahead are closed.
  ~FilesAhead();
  FilesAhead(const FilesAhead&) = delete;
  FilesAhead& operator=(const FilesAhead&) = delete;

  // Names the next file to be sent whole.
  void Expect(const std::string& path);
  // The path of the next file named and not yet taken; empty when none.
  [[nodiscard]] std::string NextExpected() const;
  // Takes the next file named, waiting until the reading thread has been
  // through it. Only after NextExpected() gave a path.
  [[nodiscard]] AheadFile Take();

 private:
  void Work();
  // Under mutex_: whether the reading thread has a file it may read now,
  // and whether one that waits is worth waking.
  [[nodiscard]] bool CanRead() const;
  [[nodiscard]] bool WorthWakingReader() const;
  // Under mutex_: whether a sending thread that waits in Take() is worth
  // waking.
  [[nodiscard]] bool WorthWakingTaker() const;
  // Opens and prepares one file; leaves it unprepared when anything in it
  // is out of the ordinary.
  void Read(AheadFile* f);

  std::unique_ptr<CBlockCipher> cipher_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // a file was read, or the work ended
  std::condition_variable work_;   // a file was named or taken, or stop
  std::deque<std::string> named_;  // named, not yet read
  std::deque<AheadFile> read_;     // read, not yet taken, in order
  std::deque<std::string> order_;  // named, not yet taken (the taker's view)
  size_t read_bytes_ = 0;
  bool reader_waiting_ = false;
  bool taker_waiting_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nimbal
