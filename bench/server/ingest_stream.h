// The block stream of full transfers that the ingest benchmarks send: files
// of distinct random blocks, made a few blocks at a time.
#pragma once

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/protocol/coding.h"
#include "server/wire.h"

namespace nimbal::bench {

// A block after the client's cipher framing.
inline constexpr int kBlockData = server::kBlockSize + 46;

// The block stream of one file: length, data, record per block, end marker.
// Produced a few blocks at a time so that memory stays small.
class StreamMaker {
 public:
  StreamMaker() : noise_(4 << 20, '\0') {
    RAND_bytes(reinterpret_cast<unsigned char*>(noise_.data()), static_cast<int>(noise_.size()));
  }
  // Appends `blocks` blocks of file `file` starting at block `first`.
  void Blocks(int64_t file, int64_t first, int blocks, std::string* out) {
    for (int i = 0; i < blocks; ++i) {
      int64_t n = first + i;
      size_t at = static_cast<size_t>((n * 7919 + file * 104729) % (noise_.size() - kBlockData));
      std::string data = noise_.substr(at, kBlockData);
      coding::EncodeFixed64(data.data(), static_cast<uint64_t>(file));  // every block distinct
      coding::EncodeFixed64(data.data() + 8, static_cast<uint64_t>(n));
      coding::PutInt32(out, kBlockData);
      out->append(data);
      server::BlockRecord r;
      r.description.raw_length = server::kBlockSize;
      r.description.sent_length = kBlockData;
      r.file_offset = n * server::kBlockSize;
      r.EncodeTo(out);
    }
  }

 private:
  std::string noise_;
};

// Writes `files` full transfers of `blocks_per_file` blocks through `write`,
// with the contents of files `first`, `first` + 1, ...
template <typename Write>
bool SendFiles(StreamMaker* maker, int files, int64_t blocks_per_file, Write write,
               int first = 0) {
  std::string out;
  for (int f = 0; f < files; ++f) {
    out.clear();
    coding::PutInt32(&out, server::kCommandFileHeader);
    server::FileHeaderRecord h;
    h.creation_time = h.modification_time = "01-02-2008 10:00:00";
    h.file_size = blocks_per_file * server::kBlockSize;
    h.EncodeTo(&out);
    coding::PutInt32(&out, server::kCommandFullData);
    for (int64_t b = 0; b < blocks_per_file; b += 32) {
      int n = static_cast<int>(std::min<int64_t>(32, blocks_per_file - b));
      maker->Blocks(first + f, b, n, &out);
      if (!write(out)) return false;
      out.clear();
    }
    coding::PutInt32(&out, server::kEndMarker);
    if (!write(out)) return false;
  }
  return true;
}

}  // namespace nimbal::bench
