#include "engine/transfer/block_compression.h"

#include <zlib.h>

#include <climits>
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
#endif

}  // namespace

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
#ifdef NIMBAL_HAVE_LIBDEFLATE
  return CompressBlockWithLibdeflate(source, source_length, destination, destination_length);
#else
  return CompressBlockWithZlib(source, source_length, destination, destination_length);
#endif
}

int UncompressBlock(const void* source, size_t source_length, void* destination,
                    size_t capacity, size_t* produced) {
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
