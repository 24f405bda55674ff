#include "engine/transfer/block_pipeline.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/protocol/coding.h"

#include "engine/transfer/block_compression.h"

namespace nimbal {

void PrepareBlock(CBlockCipher* cipher, const unsigned char* raw, size_t n, bool compress,
                  PreparedBlock* out, const Md5Digest* md5) {
  const WeakChecksum weak = ComputeWeakChecksum(raw, n);
  out->description.raw_length = static_cast<int32_t>(n);
  out->description.weak_checksum = weak.weak;
  out->description.byte_sum = weak.byte_sum;
  out->description.md5 = md5 != nullptr ? *md5 : ComputeMd5(raw, n);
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
    : file_(file), start_(start_offset), size_(file->Size()),
      expected_blocks_(std::max<int64_t>(
          1, (size_ - start_offset + kTransferBlockSize - 1) / kTransferBlockSize)),
      compress_(compress), cipher_(cipher) {
  if (workers <= 0) {
    buffer_.reset(new unsigned char[kTransferBlockSize]);
    return;
  }
  // Each worker encrypts with a cipher of its own (a cipher object serves
  // one thread), keyed as the engine's.
  const size_t depth = static_cast<size_t>((workers + 1) * kWorkerBatch);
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

PreparedBlock BlockPipeline::ReadBlock(int64_t index, unsigned char* buffer) {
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
  block.description.raw_length = static_cast<int32_t>(got);
  if (got == 0) return block;
  const int64_t end = block.file_offset + static_cast<int64_t>(got);
  block.at_end = got < static_cast<size_t>(kTransferBlockSize) || end >= size_;
  return block;
}

PreparedBlock BlockPipeline::ReadAndPrepare(int64_t index, CBlockCipher* cipher,
                                            unsigned char* buffer) {
  PreparedBlock block = ReadBlock(index, buffer);
  if (block.read_error || block.description.raw_length == 0) return block;
  PrepareBlock(cipher, buffer, static_cast<size_t>(block.description.raw_length), compress_,
               &block);
  return block;
}

// The last block a file can give: after it nothing is read.
static bool EndsTheFile(const PreparedBlock& b) {
  return b.read_error || b.prepare_failed || b.at_end || b.description.raw_length == 0;
}

void BlockPipeline::Work(CBlockCipher* cipher) {
  std::unique_ptr<unsigned char[]> buffers(
      new unsigned char[static_cast<size_t>(kWorkerBatch) * kTransferBlockSize]);
  PreparedBlock blocks[kWorkerBatch];
  const unsigned char* raw[kWorkerBatch];
  size_t lengths[kWorkerBatch];
  Md5Digest digests[kWorkerBatch];
  const auto depth = static_cast<int64_t>(slots_.size());
  while (true) {
    int64_t first = 0;
    int64_t count = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A whole batch of blocks, or the rest of the file when that is less,
      // once there are slots for them. Past the size the file had (it may
      // have grown) blocks are claimed one at a time, until one ends it.
      const auto wanted = [&] {
        return std::clamp<int64_t>(expected_blocks_ - next_claim_, 1, kWorkerBatch);
      };
      space_.wait(lock, [&] {
        return stop_ || next_claim_ >= end_index_ || next_take_ + depth - next_claim_ >= wanted();
      });
      if (stop_ || next_claim_ >= end_index_) return;
      count = std::min(wanted(), end_index_ - next_claim_);
      first = next_claim_;
      next_claim_ += count;
    }
    // Read them all, up to one that ends the file.
    int64_t read = 0;
    bool ended = false;
    while (read < count && !ended) {
      unsigned char* buffer = buffers.get() + read * kTransferBlockSize;
      blocks[read] = ReadBlock(first + read, buffer);
      const PreparedBlock& b = blocks[read];
      ended = b.read_error || b.at_end || b.description.raw_length == 0;
      raw[read] = buffer;
      lengths[read] = static_cast<size_t>(b.description.raw_length);
      ++read;
    }
    if (ended) {
      std::lock_guard<std::mutex> lock(mutex_);
      end_index_ = std::min(end_index_, first + read);
    }
    // The digests side by side, of the blocks that have bytes.
    const int64_t with_bytes =
        blocks[read - 1].read_error || lengths[read - 1] == 0 ? read - 1 : read;
    ComputeMd5Batch(raw, lengths, static_cast<size_t>(with_bytes), digests);
    for (int64_t i = 0; i < read; ++i) {
      PreparedBlock& block = blocks[i];
      if (i < with_bytes) {
        PrepareBlock(cipher, raw[i], lengths[i], compress_, &block, &digests[i]);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (EndsTheFile(block)) end_index_ = std::min(end_index_, first + i + 1);
        Slot& slot = slots_[static_cast<size_t>(first + i) % slots_.size()];
        slot.block = std::move(block);
        slot.ready = true;
      }
      ready_.notify_all();
    }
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
