// The transfer records byte for byte: each field at its offset, little-endian,
// padding zero; decoding gives the values back and refuses cut input.
#include "engine/transfer/transfer_records.h"

#include "engine/protocol/coding.h"
#include "gtest/gtest.h"

namespace nimbal {
namespace {

std::string I32(uint32_t v) {
  std::string s;
  coding::PutFixed32(&s, v);
  return s;
}
std::string I64(int64_t v) {
  std::string s;
  coding::PutInt64(&s, v);
  return s;
}
// Consecutive values make a shifted or reordered digest byte visible. Starting at 0xF0, the 16
// bytes run up to 0xFF without wrapping.
Md5Digest Digest(unsigned char first) {
  Md5Digest d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(first + i);
  return d;
}
std::string DigestBytes(unsigned char first) {
  Md5Digest d = Digest(first);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Every field has a different value, so two fields swapped in the encoder would change the bytes.
BlockDescription SampleDescription() {
  BlockDescription d;
  d.raw_length = 30720;
  d.sent_length = 1234;
  d.weak_checksum = 0xA1B2C3D4u;
  d.md5 = Digest(0xF0);
  d.byte_sum = 0x01020304u;
  d.sent_weak_checksum = 0x99887766u;
  return d;
}
// Spelled out separately from BlockDescription::EncodeTo, including the zero word at offset 12, so
// the expected bytes do not come from the code under test.
std::string SampleDescriptionBytes() {
  return I32(30720) + I32(1234) + I32(0xA1B2C3D4u) + I32(0) + DigestBytes(0xF0) +
         I32(0x01020304u) + I32(0x99887766u);
}

TEST(TransferRecords, FileHeaderLayout) {
  FileHeaderRecord h;
  h.creation_time = "03-10-2008 11:10:46";
  // A text shorter than its field: one character, then 19 zero bytes to fill the 20.
  h.modification_time = "0";
  h.file_size = -2;
  h.no_compression = true;
  std::string bytes;
  h.EncodeTo(&bytes);
  // The length 20 is given because the literal holds a zero byte, where a plain C string would
  // end: 19 characters plus the terminator.
  EXPECT_EQ(bytes, std::string("03-10-2008 11:10:46\0", 20) + std::string("0", 1) +
                       std::string(19, '\0') + I64(-2) + std::string("\1", 1) +
                       std::string(7, '\0'));
  FileHeaderRecord back;
  ASSERT_TRUE(FileHeaderRecord::DecodeFrom(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back, h);
  EXPECT_FALSE(FileHeaderRecord::DecodeFrom(bytes.data(), 55, &back));
}

TEST(TransferRecords, BlockRecordLayout) {
  // The offset needs more than 32 bits; if its upper half were lost, it would come back as 7.
  BlockRecord r{SampleDescription(), (int64_t{5} << 32) + 7};
  std::string bytes;
  r.EncodeTo(&bytes);
  EXPECT_EQ(bytes, SampleDescriptionBytes() + I64((int64_t{5} << 32) + 7));
  BlockRecord back;
  ASSERT_TRUE(BlockRecord::DecodeFrom(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back, r);
  EXPECT_FALSE(BlockRecord::DecodeFrom(bytes.data(), 47, &back));
}

TEST(TransferRecords, ChecksumRecordLayoutAndTheNeedFullBackupMarker) {
  std::string bytes = I32(7) + I32(30720) + I32(0xDEADBEEFu) + I32(0x12345678u) +
                      DigestBytes(0x10) + I32(0x00FFFF00u) + I32(0xCAFEBABEu);
  ChecksumRecord r;
  ASSERT_TRUE(ChecksumRecord::DecodeFrom(bytes.data(), bytes.size(), &r));
  EXPECT_EQ(r.block_id, 7);
  EXPECT_EQ(r.raw_length, 30720);
  EXPECT_EQ(r.weak_checksum, 0x12345678u);
  EXPECT_EQ(r.md5, Digest(0x10));
  EXPECT_EQ(r.byte_sum, 0x00FFFF00u);
  // Encoding again also covers the two server words, which have no checks of their own above.
  std::string again;
  r.EncodeTo(&again);
  EXPECT_EQ(again, bytes);
  EXPECT_FALSE(r.IsNeedFullBackup());
  EXPECT_FALSE(ChecksumRecord::DecodeFrom(bytes.data(), 39, &r));

  std::string marker = I32(0xFFFFFF10u) + I32(0) + I32(0) + I32(0x11111111u) + I32(0x11111111u) +
                       I32(0x43B11111u) + I32(0x11111111u) + I32(0x43B11111u) +
                       I32(0x11111111u) + I32(0x11111111u);
  ASSERT_TRUE(ChecksumRecord::DecodeFrom(marker.data(), marker.size(), &r));
  EXPECT_TRUE(r.IsNeedFullBackup());
  // 0xFFFFFF10 read as a signed 32-bit value is -240.
  EXPECT_EQ(r.block_id, -240);
  std::string encoded;
  ChecksumRecord::NeedFullBackup().EncodeTo(&encoded);
  EXPECT_EQ(encoded, marker);
  // One word off is an ordinary record.
  marker[39] = 0x12;
  // Byte 39 is the high byte of the last little-endian word, so server_word36 becomes 0x12111111
  // while every other field still matches the marker.
  ASSERT_TRUE(ChecksumRecord::DecodeFrom(marker.data(), marker.size(), &r));
  EXPECT_FALSE(r.IsNeedFullBackup());
}

TEST(TransferRecords, DeltaRecordLayoutForLiteralMatchAndEnd) {
  // 61440 is 2 * 30720, the start of a file's third full block.
  DeltaRecord literal{DeltaRecord::kLiteral, 61440, SampleDescription()};
  std::string bytes;
  literal.EncodeTo(&bytes);
  EXPECT_EQ(bytes, I32(0xFFFFFFFFu) + I32(0) + I64(61440) + SampleDescriptionBytes());
  DeltaRecord back;
  ASSERT_TRUE(DeltaRecord::DecodeFrom(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back, literal);
  EXPECT_FALSE(DeltaRecord::DecodeFrom(bytes.data(), 55, &back));

  // The description fields left at their defaults must encode as zeros: 4 + 4 + 8 bytes come
  // before the raw length, and the 36 zero bytes after it complete the 56.
  DeltaRecord match;
  match.block_id = 3;
  match.file_offset = 1;
  match.description.raw_length = 2048;
  std::string m;
  match.EncodeTo(&m);
  EXPECT_EQ(m, I32(3) + I32(0) + I64(1) + I32(2048) + std::string(36, '\0'));

  std::string end;
  // A default DeltaRecord is the end record, so giving any of its fields a nonzero default would
  // break the end of a file's delta.
  DeltaRecord{}.EncodeTo(&end);
  EXPECT_EQ(end, std::string(56, '\0'));
}

}  // namespace
}  // namespace nimbal
