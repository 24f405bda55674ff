// Turning file bytes into what goes on the wire for them: the block's
// checksums, then its bytes compressed (unless the file is exempt) and
// encrypted.
//
// BlockPipeline reads a file block after block from a starting position and
// hands out the blocks prepared, in file order. The wire sees exactly one
// block at a time; reading and preparing may run ahead on worker threads, a
// bounded number of blocks, so the memory a transfer takes does not depend on
// the size of the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/transfer/block_cipher.h"
#include "engine/transfer/checksums.h"
#include "engine/transfer/transfer_records.h"
#include "platform/files.h"

namespace nimbal {

// Blocks a worker thread reads and prepares at a time.
inline constexpr int kWorkerBatch = 8;

// One block ready to send.
struct PreparedBlock {
  int64_t file_offset = 0;
  // Raw checksums and lengths; sent_length and sent_weak_checksum are those
  // of `data` once prepared.
  BlockDescription description;
  // What goes on the wire for the block, in one piece so that it leaves in
  // one write: the length of the block's bytes (4 bytes), the compressed and
  // encrypted bytes, and the block's record (BlockRecord of `description`
  // and `file_offset`).
  CipherBuffer wire;
  size_t wire_length = 0;
  size_t data_length = 0;  // the encrypted bytes, at wire + 4
  [[nodiscard]] const unsigned char* data() const { return wire.get() + 4; }
  // Set when the file could not be read here (the transfer reports -3).
  bool read_error = false;
  // Set when compression or encryption failed (the block counts as not sent).
  bool prepare_failed = false;
  // Whether the block was compressed before encryption.
  bool compressed = false;
  // Set when this block ends the file (the read position reached its end).
  bool at_end = false;
};

// Describes, compresses (when `compress`) and encrypts `n` bytes read at
// out->file_offset, and lays out the block's wire bytes. On failure sets
// out->prepare_failed and leaves out->wire empty.
// With `md5`, that digest of the bytes is taken instead of computing it.
void PrepareBlock(CBlockCipher* cipher, const unsigned char* raw, size_t n, bool compress,
                  PreparedBlock* out, const Md5Digest* md5 = nullptr);

// Threads kept from one transfer to the next for reading and preparing
// blocks. A backup sends thousands of files just over the size that is read
// ahead; starting and ending threads for each of them, and making each
// thread's compressor and digest state again, cost more than the blocks
// gained.
class PrepareWorkers {
 public:
  explicit PrepareWorkers(int threads);
  // Joins the threads; no task may be running.
  ~PrepareWorkers();
  PrepareWorkers(const PrepareWorkers&) = delete;
  PrepareWorkers& operator=(const PrepareWorkers&) = delete;

  [[nodiscard]] int size() const { return static_cast<int>(threads_.size()); }
  // Runs task(i) on workers 0 .. count - 1 (count <= size()) and returns at
  // once. One task at a time: Wait() must have returned before the next Run.
  void Run(int count, std::function<void(int)> task);
  // Waits until every worker of the last Run has returned from its task.
  void Wait();

 private:
  void Loop(int index);

  std::mutex mutex_;
  std::condition_variable start_;  // a task was given, or stop
  std::condition_variable done_;   // the last worker of a task returned
  std::function<void(int)> task_;
  uint64_t generation_ = 0;  // counts the tasks given
  int count_ = 0;            // workers of the current task
  int running_ = 0;          // of those, not yet returned
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class BlockPipeline {
 public:
  // Reads `file` from `start_offset`. The file and the cipher are borrowed
  // and must outlive the pipeline. With `workers` > 0 that many threads read
  // and prepare the next blocks, each kWorkerBatch consecutive blocks at a
  // time so that their MD5s are computed side by side (at most
  // (workers + 1) x kWorkerBatch blocks ahead of the one taken), each thread
  // with a copy of the cipher; with 0 every block is read and prepared by
  // Next() itself. The threads are those of `pool` when it has
  // enough of them (borrowed; one pipeline at a time may use it), else
  // threads of the pipeline's own.
  BlockPipeline(platform::File* file, int64_t start_offset, bool compress, CBlockCipher* cipher,
                int workers = 0, PrepareWorkers* pool = nullptr);
  // Stops the workers and waits for them.
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // The next block in file order. A block with raw length 0 means the end of
  // the file was reached without bytes (an empty file, or one that shrank).
  // After a block with read_error, prepare_failed or at_end, or one of 0
  // bytes, Next() must not be called again.
  [[nodiscard]] PreparedBlock Next();

 private:
  struct Slot {
    PreparedBlock block;
    bool ready = false;
  };
  // Reads block `index` into `buffer` (kTransferBlockSize bytes): the block
  // as far as reading makes it (offset, raw length, read_error, at_end).
  [[nodiscard]] PreparedBlock ReadBlock(int64_t index, unsigned char* buffer);
  [[nodiscard]] PreparedBlock ReadAndPrepare(int64_t index, CBlockCipher* cipher,
                                             unsigned char* buffer);
  void Work(CBlockCipher* cipher);

  platform::File* file_;
  int64_t start_;
  // The file's size when the pipeline started: a block that reaches it ends
  // the transfer (a file that shrank ends at its first short read).
  int64_t size_;
  // The blocks up to that size; no worker claims blocks past them.
  int64_t expected_blocks_;
  bool compress_;
  CBlockCipher* cipher_;
  std::unique_ptr<unsigned char[]> buffer_;  // the sequential form's block

  // The threaded form: block i is prepared into slots_[i % size].
  std::vector<std::unique_ptr<CBlockCipher>> worker_ciphers_;
  std::unique_ptr<PrepareWorkers> own_pool_;
  PrepareWorkers* pool_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;  // a slot was filled
  std::condition_variable space_;  // a slot was taken, or the end is known
  std::vector<Slot> slots_;
  int64_t next_claim_ = 0;
  int64_t next_take_ = 0;
  int64_t end_index_ = INT64_MAX;  // blocks from here on are past the end
  bool stop_ = false;
};

}  // namespace nimbal
