/*
 * Turns the transfer records into their fixed wire bytes and back. Each EncodeTo that takes a
 * string fills a local buffer at fixed offsets and appends it, so records can be gathered in one
 * string. The matching DecodeFrom checks the length first, then reads the same offsets.
 * BlockRecord and DeltaRecord hand their 40-byte description to BlockDescription, which has no
 * length check of its own and relies on theirs.
 */
#include "engine/transfer/transfer_records.h"

#include <cstring>

#include "engine/protocol/coding.h"

namespace nimbal {

// These sums tie each record's field sizes to its kEncodedSize, here 2 * 20 + 8 + 1 + 7 = 56. The
// offsets written as plain numbers below are not covered, so a layout change must be made in the
// assertion, the encoder and the decoder together.
static_assert(2 * FileHeaderRecord::kTimeTextSize + 8 + 1 + 7 == FileHeaderRecord::kEncodedSize);
static_assert(4 + 4 + 4 + 4 + 16 + 4 + 4 == BlockDescription::kEncodedSize);
static_assert(BlockDescription::kEncodedSize + 8 == BlockRecord::kEncodedSize);
static_assert(4 + 4 + 4 + 4 + 16 + 4 + 4 == ChecksumRecord::kEncodedSize);
static_assert(4 + 4 + 8 + BlockDescription::kEncodedSize == DeltaRecord::kEncodedSize);

void FileHeaderRecord::EncodeTo(std::string* dst) const {
  // Zeroing the buffer supplies the padding at 49 to 55, which no later line writes.
  char buf[kEncodedSize] = {};
  coding::EncodeTextField(buf, kTimeTextSize, creation_time);
  coding::EncodeTextField(buf + 20, kTimeTextSize, modification_time);
  coding::EncodeFixed64(buf + 40, static_cast<uint64_t>(file_size));
  buf[48] = no_compression ? 1 : 0;
  dst->append(buf, sizeof buf);
}

bool FileHeaderRecord::DecodeFrom(const char* src, size_t n, FileHeaderRecord* out) {
  // Longer input is accepted and only the first kEncodedSize bytes are read; on short input *out
  // keeps its old values.
  if (n < kEncodedSize) return false;
  out->creation_time = coding::DecodeTextField(src, kTimeTextSize);
  out->modification_time = coding::DecodeTextField(src + 20, kTimeTextSize);
  out->file_size = coding::DecodeInt64(src + 40);
  out->no_compression = src[48] != 0;
  return true;
}

void BlockDescription::EncodeTo(char* dst) const {
  coding::EncodeFixed32(dst, static_cast<uint32_t>(raw_length));
  coding::EncodeFixed32(dst + 4, static_cast<uint32_t>(sent_length));
  coding::EncodeFixed32(dst + 8, weak_checksum);
  // Written explicitly because callers pass buffers that are not zeroed. The decoder skips these
  // four bytes.
  coding::EncodeFixed32(dst + 12, 0);
  std::memcpy(dst + 16, md5.data(), md5.size());
  coding::EncodeFixed32(dst + 32, byte_sum);
  coding::EncodeFixed32(dst + 36, sent_weak_checksum);
}

BlockDescription BlockDescription::DecodeFrom(const char* src) {
  BlockDescription d;
  d.raw_length = coding::DecodeInt32(src);
  d.sent_length = coding::DecodeInt32(src + 4);
  d.weak_checksum = coding::DecodeFixed32(src + 8);
  std::memcpy(d.md5.data(), src + 16, d.md5.size());
  d.byte_sum = coding::DecodeFixed32(src + 32);
  d.sent_weak_checksum = coding::DecodeFixed32(src + 36);
  return d;
}

void BlockRecord::EncodeTo(std::string* dst) const {
  char buf[kEncodedSize];
  description.EncodeTo(buf);
  coding::EncodeFixed64(buf + 40, static_cast<uint64_t>(file_offset));
  dst->append(buf, sizeof buf);
}

bool BlockRecord::DecodeFrom(const char* src, size_t n, BlockRecord* out) {
  if (n < kEncodedSize) return false;
  out->description = BlockDescription::DecodeFrom(src);
  out->file_offset = coding::DecodeInt64(src + 40);
  return true;
}

void ChecksumRecord::EncodeTo(std::string* dst) const {
  char buf[kEncodedSize];
  coding::EncodeFixed32(buf, static_cast<uint32_t>(block_id));
  coding::EncodeFixed32(buf + 4, static_cast<uint32_t>(raw_length));
  coding::EncodeFixed32(buf + 8, server_word8);
  coding::EncodeFixed32(buf + 12, weak_checksum);
  std::memcpy(buf + 16, md5.data(), md5.size());
  coding::EncodeFixed32(buf + 32, byte_sum);
  coding::EncodeFixed32(buf + 36, server_word36);
  dst->append(buf, sizeof buf);
}

bool ChecksumRecord::DecodeFrom(const char* src, size_t n, ChecksumRecord* out) {
  if (n < kEncodedSize) return false;
  out->block_id = coding::DecodeInt32(src);
  out->raw_length = coding::DecodeInt32(src + 4);
  // The two server words are kept because operator== compares them, and IsNeedFullBackup depends
  // on that comparison.
  out->server_word8 = coding::DecodeFixed32(src + 8);
  out->weak_checksum = coding::DecodeFixed32(src + 12);
  std::memcpy(out->md5.data(), src + 16, out->md5.size());
  out->byte_sum = coding::DecodeFixed32(src + 32);
  out->server_word36 = coding::DecodeFixed32(src + 36);
  return true;
}

// Built by decoding the ten words, so it equals field for field what DecodeFrom makes of the same
// bytes off the wire. Word 0 becomes block_id -240, and words 4 to 7 land in the MD5.
ChecksumRecord ChecksumRecord::NeedFullBackup() {
  static constexpr uint32_t kWords[10] = {0xFFFFFF10u, 0,           0,           0x11111111u,
                                          0x11111111u, 0x43B11111u, 0x11111111u, 0x43B11111u,
                                          0x11111111u, 0x11111111u};
  char buf[kEncodedSize];
  for (int i = 0; i < 10; ++i) coding::EncodeFixed32(buf + 4 * i, kWords[i]);
  ChecksumRecord r;
  (void)DecodeFrom(buf, sizeof buf, &r);
  return r;
}

void DeltaRecord::EncodeTo(std::string* dst) const {
  char buf[kEncodedSize];
  coding::EncodeFixed32(buf, static_cast<uint32_t>(block_id));
  coding::EncodeFixed32(buf + 4, 0);
  coding::EncodeFixed64(buf + 8, static_cast<uint64_t>(file_offset));
  description.EncodeTo(buf + 16);
  dst->append(buf, sizeof buf);
}

bool DeltaRecord::DecodeFrom(const char* src, size_t n, DeltaRecord* out) {
  if (n < kEncodedSize) return false;
  out->block_id = coding::DecodeInt32(src);
  out->file_offset = coding::DecodeInt64(src + 8);
  out->description = BlockDescription::DecodeFrom(src + 16);
  return true;
}

}  // namespace nimbal
