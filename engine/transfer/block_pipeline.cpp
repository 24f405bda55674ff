#include "engine/transfer/block_pipeline.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/protocol/coding.h"

#include "engine/transfer/block_compression.h"
#include "engine/transfer/checksums.h"

namespace nimbal {

void PrepareBlock(CBlockCipher* cipher, const unsigned char* raw, size_t n, bool compress,
                  PreparedBlock* out) {
  const WeakChecksum weak = ComputeWeakChecksum(raw, n);
  out->description.raw_length = static_cast<int32_t>(n);
  out->description.weak_checksum = weak.weak;
  out->description.byte_sum = weak.byte_sum;
  out->description.md5 = ComputeMd5(raw, n);
  out->compressed = compress;
  const unsigned char* plain = raw;
  size_t plain_length = n;
  // One compression buffer per thread, reused for every block it prepares.
  thread_local std::vector<unsigned char> packed;
  if (compress) {
    size_t capacity = CompressionCapacity(n);
    if (packed.size() < capacity) packed.resize(capacity);
    if (CompressBlock(raw, n, packed.data(), &capacity) != kCompressionOk) {
      out->prepare_failed = true;
      return;
    }
    plain = packed.data();
    plain_length = capacity;
  }
  const size_t encrypted_length = CBlockCipher::EncryptedLength(plain_length);
  const size_t wire_length = 4 + encrypted_length + BlockRecord::kEncodedSize;
  auto wire = std::make_unique_for_overwrite<unsigned char[]>(wire_length);
  unsigned char* encrypted = wire.get() + 4;
  if (!cipher->EncryptInto(plain, plain_length, encrypted)) {
    out->prepare_failed = true;
    return;
  }
  coding::EncodeFixed32(reinterpret_cast<char*>(wire.get()),
                        static_cast<uint32_t>(encrypted_length));
  out->description.sent_length = static_cast<int32_t>(encrypted_length);
  out->description.sent_weak_checksum = ComputeWeakChecksum(encrypted, encrypted_length).weak;
  std::string record;
  BlockRecord{out->description, out->file_offset}.EncodeTo(&record);
  std::memcpy(encrypted + encrypted_length, record.data(), BlockRecord::kEncodedSize);
  out->wire = std::move(wire);
  out->wire_length = wire_length;
  out->data_length = encrypted_length;
}

PrepareWorkers::PrepareWorkers(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Loop(i); });
}

PrepareWorkers::~PrepareWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void PrepareWorkers::Run(int count, std::function<void(int)> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = std::move(task);
    count_ = std::min(count, size());
    running_ = count_;
    ++generation_;
  }
  start_.notify_all();
}

void PrepareWorkers::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
}

void PrepareWorkers::Loop(int index) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    start_.wait(lock, [&] { return stop_ || (generation_ != seen && index < count_); });
    if (stop_) return;
    seen = generation_;
    // task_ stays as it is until every worker of this task has returned.
    lock.unlock();
    task_(index);
    lock.lock();
    if (--running_ == 0) done_.notify_all();
  }
}

BlockPipeline::BlockPipeline(platform::File* file, int64_t start_offset, bool compress,
                             CBlockCipher* cipher, int workers, PrepareWorkers* pool)
    : file_(file), start_(start_offset), size_(file->Size()), compress_(compress),
      cipher_(cipher) {
  if (workers <= 0) {
    buffer_.reset(new unsigned char[kTransferBlockSize]);
    return;
  }
  // Each worker encrypts with a cipher of its own (a cipher object serves
  // one thread), keyed as the engine's.
  const size_t depth = static_cast<size_t>(2 * workers + 2);
  slots_.resize(depth);
  for (int i = 0; i < workers; ++i) worker_ciphers_.push_back(cipher_->Clone());
  if (pool == nullptr || pool->size() < workers) {
    own_pool_ = std::make_unique<PrepareWorkers>(workers);
    pool = own_pool_.get();
  }
  pool_ = pool;
  pool_->Run(workers, [this](int i) { Work(worker_ciphers_[static_cast<size_t>(i)].get()); });
}

BlockPipeline::~BlockPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  space_.notify_all();
  if (pool_ != nullptr) pool_->Wait();
}

PreparedBlock BlockPipeline::ReadAndPrepare(int64_t index, CBlockCipher* cipher,
                                            unsigned char* buffer) {
  PreparedBlock block;
  block.file_offset = start_ + index * kTransferBlockSize;
  size_t got = 0;
  // A short read is the end of the file: read on until the block is full or
  // the file has no more bytes. Up to the size the file had at the start,
  // exactly the bytes left are asked for, so that reaching that size takes
  // no further read to find the end (the block then ends the transfer).
  while (got < static_cast<size_t>(kTransferBlockSize)) {
    const int64_t at = block.file_offset + static_cast<int64_t>(got);
    size_t want = kTransferBlockSize - got;
    if (at < size_ && size_ - at < static_cast<int64_t>(want)) want = static_cast<size_t>(size_ - at);
    size_t n = 0;
    if (!file_->ReadAt(at, buffer + got, want, &n)) {
      block.read_error = true;
      return block;
    }
    if (n == 0) break;
    got += n;
    if (at + static_cast<int64_t>(n) >= size_) break;
  }
  if (got == 0) return block;
  const int64_t end = block.file_offset + static_cast<int64_t>(got);
  block.at_end = got < static_cast<size_t>(kTransferBlockSize) || end >= size_;
  PrepareBlock(cipher, buffer, got, compress_, &block);
  return block;
}

// The last block a file can give: after it nothing is read.
static bool EndsTheFile(const PreparedBlock& b) {
  return b.read_error || b.prepare_failed || b.at_end || b.description.raw_length == 0;
}

void BlockPipeline::Work(CBlockCipher* cipher) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kTransferBlockSize]);
  while (true) {
    int64_t index = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      space_.wait(lock, [&] {
        return stop_ || next_claim_ >= end_index_ ||
               next_claim_ < next_take_ + static_cast<int64_t>(slots_.size());
      });
      if (stop_ || next_claim_ >= end_index_) return;
      index = next_claim_++;
    }
    PreparedBlock block = ReadAndPrepare(index, cipher, buffer.get());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (EndsTheFile(block)) end_index_ = std::min(end_index_, index + 1);
      Slot& slot = slots_[static_cast<size_t>(index) % slots_.size()];
      slot.block = std::move(block);
      slot.ready = true;
    }
    ready_.notify_all();
    space_.notify_all();
  }
}

PreparedBlock BlockPipeline::Next() {
  if (pool_ == nullptr) {
    PreparedBlock block = ReadAndPrepare(next_take_++, cipher_, buffer_.get());
    return block;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  Slot& slot = slots_[static_cast<size_t>(next_take_) % slots_.size()];
  ready_.wait(lock, [&] { return slot.ready; });
  PreparedBlock block = std::move(slot.block);
  slot.ready = false;
  ++next_take_;
  lock.unlock();
  space_.notify_all();
  return block;
}

}  // namespace nimbal
