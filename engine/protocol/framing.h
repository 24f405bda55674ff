// The value shapes of the server protocol, encoded into and decoded from
// plain byte buffers.
//
// Both ends use these: the engine's client object (protocol_client.h) builds
// its messages with them, the reference server parses and answers with them.
// Values are laid end to end with no message header; the order of an
// exchange says what comes next.
//
//   integer        4 bytes, signed, little-endian
//   long integer   8 bytes, signed, little-endian
//   counted text   integer L, then L bytes: the text and a zero byte
//   counted bytes  integer L, then L bytes
//   packed list A  integer count; if count > 0: integer Z, integer U, Z bytes
//   packed list B  integer count, integer U, integer Z, Z bytes
//
// In a packed list the Z bytes are the zlib-format compression of the U
// bytes of the plain list.
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbal::protocol {

// Bounds on lengths a peer announces for single values, checked before
// anything is allocated: a longer announced length is a failed read.
inline constexpr int32_t kMaxCountedTextBytes = 1 << 20;   // 1 MiB
inline constexpr int32_t kMaxCountedBytes = 64 << 20;      // 64 MiB

// Lists have no fixed bound: an account may hold millions of files. A list
// is as long as its 32-bit length fields allow; what a peer announces for
// one must be consistent (PackedLengthsAreConsistent), and its compressed
// bytes are taken as they arrive, so a length that was a lie costs no more
// memory than the bytes actually sent.
inline constexpr int64_t kMaxPackedListBytes = INT32_MAX;
// deflate never makes more than 1032 plain bytes out of one compressed byte.
inline constexpr int64_t kMaxInflateRatio = 1032;

inline constexpr size_t kIntegerSize = 4;
inline constexpr size_t kLongIntegerSize = 8;

void PutInteger(std::string* dst, int32_t value);
void PutLongInteger(std::string* dst, int64_t value);
// L = text size + 1; the text is followed by its zero byte.
void PutCountedText(std::string* dst, std::string_view text);
void PutCountedBytes(std::string* dst, std::string_view bytes);

enum class DecodeStatus {
  kOk,
  kShortInput,  // the input ends before the value does; nothing was consumed
  kBadLength,   // negative or above the bound; nothing was consumed
};

// Each decoder consumes one value from the front of *input on kOk only.
[[nodiscard]] DecodeStatus GetInteger(std::string_view* input, int32_t* value);
[[nodiscard]] DecodeStatus GetLongInteger(std::string_view* input, int64_t* value);
// The text is taken up to its first zero byte, never beyond L bytes.
[[nodiscard]] DecodeStatus GetCountedText(std::string_view* input, std::string* text,
                                          int32_t max_length = kMaxCountedTextBytes);
[[nodiscard]] DecodeStatus GetCountedBytes(std::string_view* input, std::string* bytes,
                                           int32_t max_length = kMaxCountedBytes);

// The text of a received counted text's L bytes: up to the first zero byte.
[[nodiscard]] std::string TextFromCountedBody(std::string_view body);

// Capacity of a compression buffer for n plain bytes: n + n * 0.001 + 50,
// computed in double precision and truncated.
[[nodiscard]] size_t CompressBufferCapacity(size_t plain_length);

// A list in its compressed form, as one packed list carries it.
struct PackedList {
  int32_t count = 0;         // entries in the list; <= 0 is an empty list
  int32_t plain_length = 0;  // U
  std::string compressed;    // the Z bytes

  // Compresses `plain` (zlib format, default level). False when the plain
  // list or its compressed form is longer than a length field can say, or
  // compression fails.
  [[nodiscard]] static bool Pack(int32_t count, std::string_view plain, PackedList* out);
  // Uncompresses into exactly plain_length bytes. False when plain_length
  // does not fit the compressed bytes in hand or they are not a zlib stream
  // of that length.
  [[nodiscard]] bool Unpack(std::string* plain) const;

  // Order A: count; if count > 0: Z, U, bytes.
  void EncodeOrderA(std::string* dst) const;
  // Order B: count, U, Z, bytes, whatever the count.
  void EncodeOrderB(std::string* dst) const;
  [[nodiscard]] static DecodeStatus DecodeOrderA(std::string_view* input, PackedList* out);
  [[nodiscard]] static DecodeStatus DecodeOrderB(std::string_view* input, PackedList* out);
};

// Whether a plain length and a compressed length can describe one packed
// list: neither negative nor beyond a length field, the compressed bytes
// within the compression buffer of the plain ones, and the plain bytes no
// more than deflate can make of the compressed ones.
[[nodiscard]] inline bool PackedLengthsAreConsistent(int64_t plain_length,
                                                     int64_t compressed_length) {
  return plain_length >= 0 && compressed_length >= 0 && plain_length <= kMaxPackedListBytes &&
         compressed_length <= kMaxPackedListBytes &&
         static_cast<uint64_t>(compressed_length) <=
             CompressBufferCapacity(static_cast<size_t>(plain_length)) &&
         plain_length <= compressed_length * kMaxInflateRatio;
}

}  // namespace nimbal::protocol
