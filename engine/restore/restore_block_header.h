// RestoreBlockHeader: the 8 bytes ahead of every block of a restored file.
//
//   offset  width  field
//   0       4      plain length: bytes the block yields in the file
//   4       4      data length: bytes of block data that follow
//
// Both little-endian int32. A header whose two lengths are 0 ends the file.
// The server is not trusted with these numbers: IsValid() bounds them before
// anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbal {

// The largest block length, plain or sent, a restore accepts. Blocks are cut
// at 30720 bytes when backed up; anything far beyond that is not a block of
// ours and would only make us allocate what the server chose.
inline constexpr int32_t kMaxRestoreBlockLength = 16 << 20;

struct RestoreBlockHeader {
  static constexpr size_t kEncodedSize = 8;

  int32_t plain_length = 0;
  int32_t data_length = 0;

  void EncodeTo(std::string* dst) const;
  // Reads kEncodedSize bytes; the caller guarantees they are there.
  [[nodiscard]] static RestoreBlockHeader DecodeFrom(const char* src);
  // The long integer the header arrives as (plain length in the low half).
  [[nodiscard]] static RestoreBlockHeader FromLongInteger(int64_t value);

  [[nodiscard]] bool IsEndOfFile() const { return plain_length == 0 && data_length == 0; }
  // Both lengths between 0 and kMaxRestoreBlockLength, and data to decode
  // whenever the block yields bytes.
  [[nodiscard]] bool IsValid() const;
};

}  // namespace nimbal
