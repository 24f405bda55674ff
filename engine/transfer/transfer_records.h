// The fixed records of a file transfer, as they travel on the wire.
//
// Every record is encoded field by field with the little-endian helpers of
// coding.h; nothing is copied from struct memory, so the layout below is
// exactly the bytes sent and received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/transfer/checksums.h"

namespace nimbal {

// The size of one block of file data.
inline constexpr int32_t kTransferBlockSize = 30720;

// FileHeaderRecord, 56 bytes, sent after 400 (or after the backup set number
// of a restart):
//
//   offset size field
//    0     20   creation time, "MM-DD-YYYY HH:MM:SS" and a zero byte
//   20     20   modification time, the same form
//   40      8   file size (int64); -2: the file could not be opened
//   48      1   1 = the file's blocks are sent uncompressed
//   49      7   zero
struct FileHeaderRecord {
  static constexpr size_t kEncodedSize = 56;
  static constexpr size_t kTimeTextSize = 20;
  static constexpr int64_t kNotOpened = -2;

  std::string creation_time;
  std::string modification_time;
  int64_t file_size = 0;
  bool no_compression = false;

  void EncodeTo(std::string* dst) const;
  // Reads kEncodedSize bytes; false when fewer are given.
  [[nodiscard]] static bool DecodeFrom(const char* src, size_t n, FileHeaderRecord* out);
  friend bool operator==(const FileHeaderRecord&, const FileHeaderRecord&) = default;
};

// What describes a block's content, 40 bytes; the first part of a
// BlockRecord and bytes 16..55 of a literal DeltaRecord:
//
//   offset size field
//    0      4   raw length: file bytes in the block
//    4      4   sent length: bytes sent for it (compressed and encrypted)
//    8      4   weak checksum of the file bytes
//   12      4   zero
//   16     16   MD5 of the file bytes
//   32      4   byte sum of the file bytes
//   36      4   weak checksum of the bytes sent
struct BlockDescription {
  static constexpr size_t kEncodedSize = 40;

  int32_t raw_length = 0;
  int32_t sent_length = 0;
  uint32_t weak_checksum = 0;
  Md5Digest md5{};
  uint32_t byte_sum = 0;
  uint32_t sent_weak_checksum = 0;

  void EncodeTo(char* dst) const;
  [[nodiscard]] static BlockDescription DecodeFrom(const char* src);
  friend bool operator==(const BlockDescription&, const BlockDescription&) = default;
};

// BlockRecord, 48 bytes, after each block of a full or resumed transfer:
// the description, then the block's position in the file (int64) at 40.
struct BlockRecord {
  static constexpr size_t kEncodedSize = 48;

  BlockDescription description;
  int64_t file_offset = 0;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static bool DecodeFrom(const char* src, size_t n, BlockRecord* out);
  friend bool operator==(const BlockRecord&, const BlockRecord&) = default;
};

// ChecksumRecord, 40 bytes, what the server holds of one block of its copy:
//
//   offset size field
//    0      4   block id, echoed in match records
//    4      4   raw length
//    8      4   (the server's own)
//   12      4   weak checksum
//   16     16   MD5
//   32      4   byte sum
//   36      4   (the server's own)
struct ChecksumRecord {
  static constexpr size_t kEncodedSize = 40;

  int32_t block_id = 0;
  int32_t raw_length = 0;
  uint32_t server_word8 = 0;
  uint32_t weak_checksum = 0;
  Md5Digest md5{};
  uint32_t byte_sum = 0;
  uint32_t server_word36 = 0;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static bool DecodeFrom(const char* src, size_t n, ChecksumRecord* out);
  // The single record by which the server asks for every block as literal
  // data: the words -240, 0, 0, 0x11111111, 0x11111111, 0x43B11111,
  // 0x11111111, 0x43B11111, 0x11111111, 0x11111111.
  [[nodiscard]] static ChecksumRecord NeedFullBackup();
  [[nodiscard]] bool IsNeedFullBackup() const { return *this == NeedFullBackup(); }
  friend bool operator==(const ChecksumRecord&, const ChecksumRecord&) = default;
};

// DeltaRecord, 56 bytes, one per region of a delta:
//
//   offset size field
//    0      4   block id of the server block matched; -1 for literal data
//    4      4   zero
//    8      8   position of the region in the file (int64)
//   16     40   a BlockDescription: for literal data the region's; for a
//               match only the raw length of a short region, else zero
//
// Literal data follows its record as a 32-bit length and the bytes. An
// all-zero record ends the file.
struct DeltaRecord {
  static constexpr size_t kEncodedSize = 56;
  static constexpr int32_t kLiteral = -1;

  int32_t block_id = 0;
  int64_t file_offset = 0;
  BlockDescription description;

  void EncodeTo(std::string* dst) const;
  [[nodiscard]] static bool DecodeFrom(const char* src, size_t n, DeltaRecord* out);
  friend bool operator==(const DeltaRecord&, const DeltaRecord&) = default;
};

// The file's backed-up status record: 64 bytes per file, from the server.
inline constexpr size_t kStatusRecordSize = 64;
// Byte 0: 1 when the server holds a version of the file.
inline constexpr size_t kStatusHeldOffset = 0;
// Byte 56: nonzero when the held copy's blocks are stored uncompressed.
inline constexpr size_t kStatusNoCompressionOffset = 56;

}  // namespace nimbal
