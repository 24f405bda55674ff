#include "engine/transfer/block_pipeline.h"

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
  std::unique_ptr<unsigned char[]> packed;
  if (compress) {
    size_t capacity = CompressionCapacity(n);
    packed.reset(new unsigned char[capacity]);
    if (CompressBlock(raw, n, packed.get(), &capacity) != kCompressionOk) {
      out->prepare_failed = true;
      return;
    }
    plain = packed.get();
    plain_length = capacity;
  }
  CipherBuffer encrypted;
  size_t encrypted_length = 0;
  (void)cipher->EncryptBlockAES(plain, plain_length, &encrypted, &encrypted_length);
  if (encrypted == nullptr) {
    out->prepare_failed = true;
    return;
  }
  out->description.sent_length = static_cast<int32_t>(encrypted_length);
  out->description.sent_weak_checksum = ComputeWeakChecksum(encrypted.get(), encrypted_length).weak;
  out->data = std::move(encrypted);
  out->data_length = encrypted_length;
}

BlockPipeline::BlockPipeline(platform::File* file, int64_t start_offset, bool compress,
                             CBlockCipher* cipher)
    : file_(file),
      position_(start_offset),
      compress_(compress),
      cipher_(cipher),
      buffer_(new unsigned char[kTransferBlockSize]) {}

BlockPipeline::~BlockPipeline() = default;

PreparedBlock BlockPipeline::Next() {
  PreparedBlock block;
  block.file_offset = position_;
  size_t got = 0;
  // A short read is the end of the file: read on until the block is full or
  // the file has no more bytes.
  while (got < static_cast<size_t>(kTransferBlockSize)) {
    size_t n = 0;
    if (!file_->ReadAt(position_ + static_cast<int64_t>(got), buffer_.get() + got,
                       kTransferBlockSize - got, &n)) {
      block.read_error = true;
      return block;
    }
    if (n == 0) break;
    got += n;
  }
  position_ += static_cast<int64_t>(got);
  if (got == 0) return block;
  block.at_end = got < static_cast<size_t>(kTransferBlockSize) || position_ >= file_->Size();
  PrepareBlock(cipher_, buffer_.get(), got, compress_, &block);
  return block;
}

}  // namespace nimbal
