#include "engine/transfer/block_compression.h"

#include <zlib.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#ifdef NIMBAL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace nimbal {
namespace {

constexpr int kLevel = 1;

#ifdef NIMBAL_HAVE_LIBDEFLATE
struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The compressor's state is large; each thread keeps one and reuses it for
// every block.
libdeflate_compressor* ThreadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kLevel));
  return compressor.get();
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* ThreadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}
#endif

// Data that does not compress (random bytes, media, archives under other
// names) costs the deflate search its full time and comes out a little
// larger than it went in. A sample of the block's start tells it apart: when
// neither its byte frequencies nor repeated strings in it would let it shrink
// by at least 1/kSampleGain, the block goes into stored deflate blocks, which
// every zlib decoder reads, at the cost of a copy and a checksum. Both are
// estimated without compressing: deflating the sample took as long as
// encrypting and checksumming the whole block.
constexpr size_t kSampleSize = 4096;
constexpr size_t kSampleGain = 32;
// Below this a block is compressed outright: the sample would be most of it.
constexpr size_t kSampleMinimum = 3 * kSampleSize;
// Matches shorter than this are not worth their length and distance codes.
constexpr size_t kMinimumMatch = 4;
constexpr int kMatchHashBits = 12;
static_assert(kSampleSize % 4 == 0 && kSampleSize < 65535);
constexpr size_t kStoredBlockMax = 65535;

uint32_t Adler32(const void* data, size_t length) {
#ifdef NIMBAL_HAVE_LIBDEFLATE
  return libdeflate_adler32(1, data, length);
#else
  uLong a = adler32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (length > 0) {
    const uInt piece = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    a = adler32(a, p, piece);
    p += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(a);
#endif
}

}  // namespace

size_t StoredStreamLength(size_t length) {
  const size_t blocks = length == 0 ? 1 : (length + kStoredBlockMax - 1) / kStoredBlockMax;
  return 2 + 5 * blocks + length + 4;
}

int StoreBlock(const void* source, size_t source_length, void* destination,
               size_t* destination_length) {
  if (StoredStreamLength(source_length) > *destination_length) return kCompressionFailed;
  const auto* in = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(destination);
  // 0x78 0x01: deflate with a 32 KiB window, no dictionary, fastest level;
  // 0x7801 is a multiple of 31 as the header check requires.
  *out++ = 0x78;
  *out++ = 0x01;
  size_t left = source_length;
  do {
    const size_t n = left < kStoredBlockMax ? left : kStoredBlockMax;
    const bool last = n == left;
    *out++ = last ? 1 : 0;  // BFINAL, BTYPE 00 (stored), padded to the byte
    *out++ = static_cast<unsigned char>(n);
    *out++ = static_cast<unsigned char>(n >> 8);
    *out++ = static_cast<unsigned char>(~n);
    *out++ = static_cast<unsigned char>(~n >> 8);
    if (n > 0) std::memcpy(out, in, n);
    out += n;
    in += n;
    left -= n;
  } while (left > 0);
  const uint32_t check = Adler32(source, source_length);
  *out++ = static_cast<unsigned char>(check >> 24);
  *out++ = static_cast<unsigned char>(check >> 16);
  *out++ = static_cast<unsigned char>(check >> 8);
  *out++ = static_cast<unsigned char>(check);
  *destination_length = static_cast<size_t>(out - static_cast<unsigned char*>(destination));
  return kCompressionOk;
}

namespace {

uint32_t Load32(const unsigned char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// c * log2(c) for every count a sample's byte can reach.
struct CountBits {
  std::array<float, kSampleSize + 1> bits{};
  CountBits() {
    for (size_t c = 1; c <= kSampleSize; ++c) {
      bits[c] = static_cast<float>(static_cast<double>(c) * std::log2(static_cast<double>(c)));
    }
  }
};

// The bits per byte an ideal code of the sample's byte frequencies takes:
// log2(n) - sum(c * log2(c)) / n over the counts c of the byte values.
double ByteEntropy(const unsigned char* p) {
  static const CountBits table;
  // Four tables of counts, so that a run of one byte value does not wait on
  // its own last increment.
  uint16_t counts[4][256] = {};
  for (size_t i = 0; i < kSampleSize; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  double sum = 0;
  for (size_t b = 0; b < 256; ++b) {
    sum += table.bits[size_t{counts[0][b]} + counts[1][b] + counts[2][b] + counts[3][b]];
  }
  return std::log2(static_cast<double>(kSampleSize)) - sum / static_cast<double>(kSampleSize);
}

// How many bytes of the sample repeat a string seen before in it, found as
// a fast deflate finds them: one earlier position remembered per hash of
// kMinimumMatch bytes, a match taken greedily and skipped over.
size_t RepeatedBytes(const unsigned char* p, size_t n) {
  uint16_t last[size_t{1} << kMatchHashBits] = {};  // position + 1; 0: none
  size_t repeated = 0;
  size_t i = 0;
  while (i + kMinimumMatch <= n) {
    const uint32_t v = Load32(p + i);
    const uint32_t h = (v * 2654435761u) >> (32 - kMatchHashBits);
    const size_t before = last[h];
    last[h] = static_cast<uint16_t>(i + 1);
    if (before != 0 && Load32(p + before - 1) == v) {
      size_t length = kMinimumMatch;
      while (i + length < n && p[before - 1 + length] == p[i + length]) ++length;
      repeated += length;
      i += length;
    } else {
      ++i;
    }
  }
  return repeated;
}

}  // namespace

bool LooksIncompressible(const void* source, size_t source_length) {
  if (source_length < kSampleMinimum) return false;
  const auto* sample = static_cast<const unsigned char*>(source);
  // A gain of 1/kSampleGain by coding the bytes alone needs under 7.75 bits
  // a byte; with a margin for the code tables and an imperfect code, a
  // sample under 7.5 is compressed.
  if (ByteEntropy(sample) < 7.5) return false;
  return RepeatedBytes(sample, kSampleSize) < kSampleSize / kSampleGain;
}

size_t CompressionCapacity(size_t length) {
  const double n = static_cast<double>(length);
  return static_cast<size_t>(n + n * 0.001 + 50);
}

int CompressBlockWithZlib(const void* source, size_t source_length, void* destination,
                          size_t* destination_length) {
  if (source_length > ULONG_MAX || *destination_length > ULONG_MAX) return kCompressionFailed;
  uLongf out_length = static_cast<uLongf>(*destination_length);
  if (compress2(static_cast<Bytef*>(destination), &out_length,
                static_cast<const Bytef*>(source), static_cast<uLong>(source_length),
                kLevel) != Z_OK) {
    return kCompressionFailed;
  }
  *destination_length = out_length;
  return kCompressionOk;
}

int CompressBlockWithLibdeflate(const void* source, size_t source_length, void* destination,
                                size_t* destination_length) {
#ifdef NIMBAL_HAVE_LIBDEFLATE
  libdeflate_compressor* compressor = ThreadCompressor();
  if (compressor == nullptr) return kCompressionFailed;
  const size_t out_length = libdeflate_zlib_compress(compressor, source, source_length,
                                                     destination, *destination_length);
  if (out_length == 0) return kCompressionFailed;
  *destination_length = out_length;
  return kCompressionOk;
#else
  return kCompressionFailed;
#endif
}

int CompressBlock(const void* source, size_t source_length, void* destination,
                  size_t* destination_length) {
  if (LooksIncompressible(source, source_length)) {
    return StoreBlock(source, source_length, destination, destination_length);
  }
#ifdef NIMBAL_HAVE_LIBDEFLATE
  return CompressBlockWithLibdeflate(source, source_length, destination, destination_length);
#else
  return CompressBlockWithZlib(source, source_length, destination, destination_length);
#endif
}

int UncompressBlock(const void* source, size_t source_length, void* destination,
                    size_t capacity, size_t* produced) {
#ifdef NIMBAL_HAVE_LIBDEFLATE
  // The same zlib format, checksum included, decoded about twice as fast.
  if (libdeflate_decompressor* d = ThreadDecompressor()) {
    size_t out_length = 0;
    if (libdeflate_zlib_decompress(d, source, source_length, destination, capacity,
                                   &out_length) != LIBDEFLATE_SUCCESS) {
      return kCompressionFailed;
    }
    *produced = out_length;
    return kCompressionOk;
  }
#endif
  if (source_length > ULONG_MAX || capacity > ULONG_MAX) return kCompressionFailed;
  uLongf out_length = static_cast<uLongf>(capacity);
  // zlib wants a non-null destination even when nothing is to be written.
  Bytef spare = 0;
  Bytef* out = destination != nullptr ? static_cast<Bytef*>(destination) : &spare;
  if (uncompress(out, &out_length, static_cast<const Bytef*>(source),
                 static_cast<uLong>(source_length)) != Z_OK) {
    return kCompressionFailed;
  }
  *produced = out_length;
  return kCompressionOk;
}

int UncompressBlock(const void* source, size_t source_length, void* destination,
                    size_t expected_length) {
  size_t produced = 0;
  if (UncompressBlock(source, source_length, destination, expected_length, &produced) !=
          kCompressionOk ||
      produced != expected_length) {
    return kCompressionFailed;
  }
  return kCompressionOk;
}

}  // namespace nimbal
