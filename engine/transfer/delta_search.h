// The delta search: which stretches of a local file the server already
// holds as blocks of its earlier copy, and which must be sent as literal
// data.
//
// The search walks the file in aligned mode, one 30720-byte block at a time,
// and looks each block up among the server's blocks. After a block that the
// server does not hold it slides a 30720-byte window on byte by byte, rolling
// the weak checksum, until the window matches a server block or a whole
// block's worth of bytes has passed (those go as literal data); then it goes
// back to aligned mode. The window and the bytes after it sit in one
// contiguous buffer that is refilled from the file in large reads, so the
// slide takes every byte from memory.
//
// A candidate matches a server block when the weak checksum, the length and
// the byte sum agree and then the MD5 of its bytes equals the block's; the
// MD5 is computed only in that case. Among server blocks with the same weak
// checksum, only the first received whose length and byte sum agree is
// compared.
//
// The search has no network in it: it reports what it finds to a DeltaSink,
// which sends the records (SendIncrementalFile) or collects them (tests,
// benchmarks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/transfer/transfer_records.h"
#include "platform/files.h"

namespace nimbal {

// Regions shorter than this are never looked up.
inline constexpr int32_t kSmallestLookedUpRegion = 2048;

// The server's blocks, keyed by the weak checksum.
class ChecksumTable {
 public:
  ChecksumTable() = default;
  ChecksumTable(const ChecksumTable&) = delete;
  ChecksumTable& operator=(const ChecksumTable&) = delete;

  // Adds a record after those inserted before it.
  void Insert(const ChecksumRecord& record);
  void Clear();
  [[nodiscard]] size_t size() const { return records_.size(); }

  // The first record inserted with this weak checksum whose length and byte
  // sum both agree; null when there is none.
  [[nodiscard]] const ChecksumRecord* Find(uint32_t weak, int32_t length, uint32_t byte_sum);

  // False when no record has this weak checksum (true may be a false alarm).
  // Valid after a Find or Prepare.
  [[nodiscard]] bool MayHold(uint32_t weak) const {
    const uint32_t h = (weak * 0x9E3779B1u) >> filter_shift_;
    return (filter_[h >> 6] >> (h & 63)) & 1;
  }
  // Builds the lookup structures for the records inserted so far.
  void Prepare();

 private:
  std::vector<ChecksumRecord> records_;
  bool prepared_ = false;
  // Open addressing: the slot of a weak checksum holds the index of its
  // first record; next_ chains the later ones in arrival order.
  std::vector<int32_t> slots_;
  std::vector<uint32_t> slot_keys_;
  std::vector<int32_t> next_;
  uint32_t slot_mask_ = 0;
  // One bit per hash of a weak checksum, so that most positions of a slide
  // are rejected with one memory read.
  std::vector<uint64_t> filter_ = std::vector<uint64_t>(1, 0);
  uint32_t filter_shift_ = 26;
};

// Where a record of the delta comes from; decides its trace and result code
// when it cannot be sent, and whether the bandwidth pause comes before it.
enum class DeltaStep {
  kAlignedMatch,    // an aligned block the server holds
  kAlignedLiteral,  // an aligned block sent whole (NeedFullBackup, "dmp" files)
  kShortMatch,      // the region before a sliding match, held by the server
  kShortLiteral,    // the region before a sliding match, sent
  kRollingMatch,    // the window of a sliding match
  kRolling30KB,     // a whole block's worth slid over without a match
  kEndBlock,        // end of file while sliding: the first piece
  kEndBlockRoll,    // end of file while sliding: the rest
  kTailMatch,       // the last block (aligned), held by the server
  kTailLiteral,     // the last block (aligned), sent
};

// What the search reports to. Each call returns 0 to go on, or a result that
// ends the search (the search returns it).
class DeltaSink {
 public:
  virtual ~DeltaSink() = default;
  // Before each aligned block that is not the last: the cancel, pause and
  // slider checks.
  virtual int32_t BeforeAlignedBlock() = 0;
  // A server block at `offset`; `raw_length` is the record's field (the
  // region's length for a short region, else 0); `region_length` is the
  // number of file bytes it stands for.
  virtual int32_t Match(DeltaStep step, int32_t block_id, int64_t offset, int32_t raw_length,
                        int32_t region_length) = 0;
  // Literal data: n bytes at `offset` (n may be 0 for an empty file).
  virtual int32_t Literal(DeltaStep step, int64_t offset, const unsigned char* bytes,
                          size_t n) = 0;
};

// Options of one search.
struct DeltaOptions {
  // The server asked for every block as literal data (NeedFullBackup).
  bool need_full = false;
  // No sliding search ("dmp" files): a block not held goes whole.
  bool no_sliding = false;
};

// The search's own results besides the sink's.
inline constexpr int32_t kDeltaReadError = 1;  // the file could not be read

// Runs the search over the first `size` bytes of `file` (fewer when the file
// turns out shorter: a short read is its end). 0 when the whole file was
// reported; kDeltaReadError; or the first nonzero result of the sink.
[[nodiscard]] int32_t RunDeltaSearch(platform::File* file, int64_t size, ChecksumTable* table,
                                     const DeltaOptions& options, DeltaSink* sink);

}  // namespace nimbal
