// Compression of file blocks and of other buffers that travel packed.
//
// Blocks are compressed in the zlib format (RFC 1950) at level 1, so any
// zlib decoder on the server reads them. Level 1 saves the most bytes per
// second of compression on mixed data; the higher levels save about one
// percent of the data more at well under two thirds of the rate
// (`nimbal_send_bench levels` prints the table). The compressor is libdeflate when
// the build found it (several times faster than zlib's and a little smaller),
// else zlib's own; decompression is zlib's `uncompress`.
//
// Unlike zlib's calls, these report every failure: a caller never uses bytes
// that were not produced.
#pragma once

#include <cstddef>

namespace nimbal {

inline constexpr int kCompressionOk = 0;
// The output did not fit the destination (CompressBlock), or the input is
// not a whole zlib stream, or it does not fit the destination or (exact form)
// does not yield the expected length (UncompressBlock).
inline constexpr int kCompressionFailed = -1;

// Capacity of a compression buffer for `length` input bytes:
// length + length * 0.001 + 50, computed in double precision and truncated.
// 30720 bytes -> 30800.
[[nodiscard]] size_t CompressionCapacity(size_t length);

// Compresses `source` into `destination`. On entry *destination_length is
// the destination's capacity (CompressionCapacity(source_length) always
// suffices, even for data that does not compress); on success it becomes the
// length of the zlib stream. On failure *destination_length is left as it was.
[[nodiscard]] int CompressBlock(const void* source, size_t source_length, void* destination,
                                size_t* destination_length);

// A block whose start does not compress is put into stored deflate blocks
// by CompressBlock instead of being searched for matches; the stream is
// still one any zlib decoder reads.
//
// Whether the sample at the start of `source` would gain too little to be
// worth compressing the block, judged from its byte frequencies and the
// strings repeated in it (never for blocks under 12 KiB).
[[nodiscard]] bool LooksIncompressible(const void* source, size_t source_length);
// The length of the stored-blocks stream of `length` bytes.
[[nodiscard]] size_t StoredStreamLength(size_t length);
// Writes `source` as a zlib stream of stored blocks; the same contract as
// CompressBlock.
[[nodiscard]] int StoreBlock(const void* source, size_t source_length, void* destination,
                             size_t* destination_length);

// Uncompresses a zlib stream into `destination`, which holds `capacity`
// bytes; on success *produced is the length it yielded. For packed lists.
[[nodiscard]] int UncompressBlock(const void* source, size_t source_length, void* destination,
                                  size_t capacity, size_t* produced);

// Uncompresses a block whose plain length is known: fails unless the stream
// yields exactly `expected_length` bytes. For restored blocks.
[[nodiscard]] int UncompressBlock(const void* source, size_t source_length, void* destination,
                                  size_t expected_length);

// The compressors themselves, for measuring one against the other.
[[nodiscard]] int CompressBlockWithZlib(const void* source, size_t source_length,
                                        void* destination, size_t* destination_length);
// Returns kCompressionFailed when the build has no libdeflate.
[[nodiscard]] int CompressBlockWithLibdeflate(const void* source, size_t source_length,
                                              void* destination, size_t* destination_length);

}  // namespace nimbal
