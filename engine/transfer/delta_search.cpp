#include "engine/transfer/delta_search.h"

#include <algorithm>
#include <cstring>

#include "engine/transfer/checksums.h"

namespace nimbal {
namespace {

constexpr int64_t kBlock = kTransferBlockSize;
// The file is read into the search's buffer this much at a time; a slide
// needs the window and the block after it (2 x 30720 bytes) in one piece.
constexpr size_t kWindowBufferSize = size_t{1} << 20;
static_assert(kWindowBufferSize >= 2 * kBlock);

uint32_t HashWeak(uint32_t weak) { return weak * 0x9E3779B1u; }

// The bytes of the file around the search position, in one buffer.
class FileWindow {
 public:
  FileWindow(platform::File* file, int64_t size)
      : file_(file), size_(size), buffer_(new unsigned char[kWindowBufferSize]) {}

  // The end of the file as far as the search knows it: the size it was
  // given, or where a read found the file ending sooner.
  [[nodiscard]] int64_t size() const { return size_; }

  // The bytes from `pos`: at least min(n, size() - pos) of them (*avail),
  // valid until the next call. Null when the file could not be read.
  const unsigned char* Get(int64_t pos, size_t n, size_t* avail) {
    if (pos < base_ || pos + static_cast<int64_t>(n) > base_ + static_cast<int64_t>(length_)) {
      if (pos >= base_ && pos <= base_ + static_cast<int64_t>(length_)) {
        const size_t keep = static_cast<size_t>(base_ + static_cast<int64_t>(length_) - pos);
        std::memmove(buffer_.get(), buffer_.get() + (pos - base_), keep);
        length_ = keep;
      } else {
        length_ = 0;
      }
      base_ = pos;
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(kWindowBufferSize, std::max<int64_t>(0, size_ - pos)));
      while (length_ < want) {
        size_t got = 0;
        if (!file_->ReadAt(base_ + static_cast<int64_t>(length_), buffer_.get() + length_,
                           want - length_, &got)) {
          return nullptr;
        }
        if (got == 0) {
          // The file ended before the size it had: it shrank while read.
          size_ = base_ + static_cast<int64_t>(length_);
          break;
        }
        length_ += got;
      }
    }
    *avail = static_cast<size_t>(base_ + static_cast<int64_t>(length_) - pos);
    return buffer_.get() + (pos - base_);
  }

 private:
  platform::File* file_;
  int64_t size_;
  std::unique_ptr<unsigned char[]> buffer_;
  int64_t base_ = 0;
  size_t length_ = 0;
};

// The server block that `n` bytes match, or null.
const ChecksumRecord* Lookup(ChecksumTable* table, const unsigned char* bytes, size_t n,
                             uint32_t weak, uint32_t byte_sum) {
  if (!table->MayHold(weak)) return nullptr;
  const ChecksumRecord* record = table->Find(weak, static_cast<int32_t>(n), byte_sum);
  if (record == nullptr) return nullptr;
  return ComputeMd5(bytes, n) == record->md5 ? record : nullptr;
}

const ChecksumRecord* Lookup(ChecksumTable* table, const unsigned char* bytes, size_t n) {
  const WeakChecksum sum = ComputeWeakChecksum(bytes, n);
  return Lookup(table, bytes, n, sum.weak, sum.byte_sum);
}

}  // namespace

void ChecksumTable::Insert(const ChecksumRecord& record) {
  records_.push_back(record);
  prepared_ = false;
}

void ChecksumTable::Clear() {
  records_.clear();
  slots_.clear();
  slot_keys_.clear();
  next_.clear();
  slot_mask_ = 0;
  filter_.assign(1, 0);
  filter_shift_ = 26;
  prepared_ = false;
}

void ChecksumTable::Prepare() {
  if (prepared_) return;
  prepared_ = true;
  const size_t n = records_.size();
  size_t capacity = 1024;
  while (capacity < 2 * n) capacity *= 2;
  slots_.assign(capacity, -1);
  slot_keys_.assign(capacity, 0);
  next_.assign(n, -1);
  slot_mask_ = static_cast<uint32_t>(capacity - 1);
  // About 16 filter bits per record, between 2^10 and 2^26 bits.
  uint32_t bits = 10;
  while (bits < 26 && (size_t{1} << bits) < 16 * n) ++bits;
  filter_shift_ = 32 - bits;
  filter_.assign(((size_t{1} << bits) + 63) / 64, 0);
  std::vector<int32_t> tails(capacity, -1);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t weak = records_[i].weak_checksum;
    const uint32_t h = HashWeak(weak);
    filter_[(h >> filter_shift_) >> 6] |= uint64_t{1} << ((h >> filter_shift_) & 63);
    uint32_t slot = h & slot_mask_;
    while (slots_[slot] >= 0 && slot_keys_[slot] != weak) slot = (slot + 1) & slot_mask_;
    if (slots_[slot] < 0) {
      slots_[slot] = static_cast<int32_t>(i);
      slot_keys_[slot] = weak;
    } else {
      next_[static_cast<size_t>(tails[slot])] = static_cast<int32_t>(i);
    }
    tails[slot] = static_cast<int32_t>(i);
  }
}

const ChecksumRecord* ChecksumTable::Find(uint32_t weak, int32_t length, uint32_t byte_sum) {
  Prepare();
  uint32_t slot = HashWeak(weak) & slot_mask_;
  while (slots_[slot] >= 0 && slot_keys_[slot] != weak) slot = (slot + 1) & slot_mask_;
  for (int32_t i = slots_[slot]; i >= 0; i = next_[static_cast<size_t>(i)]) {
    const ChecksumRecord& r = records_[static_cast<size_t>(i)];
    if (r.raw_length == length && r.byte_sum == byte_sum) return &r;
  }
  return nullptr;
}

int32_t RunDeltaSearch(platform::File* file, int64_t size, ChecksumTable* table,
                       const DeltaOptions& options, DeltaSink* sink) {
  table->Prepare();
  FileWindow window(file, size < 0 ? 0 : size);
  int64_t p = 0;
  size_t avail = 0;
  while (p + kBlock < window.size()) {
    if (int32_t r = sink->BeforeAlignedBlock()) return r;
    const unsigned char* block = window.Get(p, 2 * kBlock, &avail);
    if (block == nullptr) return kDeltaReadError;
    if (avail < static_cast<size_t>(kBlock)) break;  // the file shrank: this is its tail
    if (options.need_full) {
      if (int32_t r = sink->Literal(DeltaStep::kAlignedLiteral, p, block, kBlock)) return r;
      p += kBlock;
      continue;
    }
    // The block's sums in one pass; the rolling state starts from them (the
    // digest depends only on the low 16 bits of each sum).
    const WeakChecksum sums = ComputeWeakChecksum(block, kBlock);
    RollingChecksum roll;
    roll.count = kBlock;
    roll.s1 = sums.weak & 0xFFFFu;
    roll.s2 = sums.weak >> 16;
    roll.byte_sum = sums.byte_sum;
    if (const ChecksumRecord* held = Lookup(table, block, kBlock, roll.Digest(), roll.byte_sum)) {
      if (int32_t r = sink->Match(DeltaStep::kAlignedMatch, held->block_id, p, 0, kBlock)) {
        return r;
      }
      p += kBlock;
      continue;
    }
    if (options.no_sliding) {
      if (int32_t r = sink->Literal(DeltaStep::kAlignedLiteral, p, block, kBlock)) return r;
      p += kBlock;
      continue;
    }
    // Sliding: the window starts at s + i, the literal region is [s, s + i).
    // The buffer holds [s, s + 2 x 30720) or up to the end of the file, so
    // the incoming byte at s + i + 30720 is always in it.
    const int64_t s = p;
    const unsigned char* base = block;
    const int64_t end = window.size();
    bool back_to_aligned = false;
    for (int64_t i = 0; !back_to_aligned; ++i) {
      const int64_t e = s + i + kBlock;
      if (e >= end) {
        // End of the file while sliding: everything from s goes as literal
        // data, a block and then the rest.
        const int64_t first = std::min<int64_t>(kBlock, end - s);
        if (int32_t r = sink->Literal(DeltaStep::kEndBlock, s, base, static_cast<size_t>(first))) {
          return r;
        }
        if (end - s > first) {
          if (int32_t r = sink->Literal(DeltaStep::kEndBlockRoll, s + first, base + first,
                                        static_cast<size_t>(end - s - first))) {
            return r;
          }
        }
        return 0;
      }
      roll.Rotate(base[i], base[i + kBlock]);
      const uint32_t weak = roll.Digest();
      if (table->MayHold(weak)) {
        const ChecksumRecord* held = Lookup(table, base + i + 1, kBlock, weak, roll.byte_sum);
        if (held != nullptr) {
          const int64_t r_len = i + 1;
          const ChecksumRecord* region = nullptr;
          if (r_len >= kSmallestLookedUpRegion && r_len < kBlock) {
            region = Lookup(table, base, static_cast<size_t>(r_len));
          }
          int32_t r = region != nullptr
                          ? sink->Match(DeltaStep::kShortMatch, region->block_id, s,
                                        static_cast<int32_t>(r_len), static_cast<int32_t>(r_len))
                          : sink->Literal(DeltaStep::kShortLiteral, s, base,
                                          static_cast<size_t>(r_len));
          if (r != 0) return r;
          r = sink->Match(DeltaStep::kRollingMatch, held->block_id, s + r_len, 0, kBlock);
          if (r != 0) return r;
          if (e + 1 == end) return 0;
          p = s + r_len + kBlock;
          back_to_aligned = true;
          continue;
        }
      }
      if (i + 1 == kBlock) {
        if (int32_t r = sink->Literal(DeltaStep::kRolling30KB, s, base, kBlock)) return r;
        p = s + kBlock;
        back_to_aligned = true;
      }
    }
  }
  // The tail: what is left from p, a block or less, possibly nothing.
  const int64_t n = std::max<int64_t>(0, window.size() - p);
  const unsigned char* tail = nullptr;
  if (n > 0) {
    tail = window.Get(p, static_cast<size_t>(n), &avail);
    if (tail == nullptr) return kDeltaReadError;
  }
  const int64_t m = std::max<int64_t>(0, window.size() - p);  // less if the file shrank
  if (m >= kSmallestLookedUpRegion) {
    if (const ChecksumRecord* held = Lookup(table, tail, static_cast<size_t>(m))) {
      return sink->Match(DeltaStep::kTailMatch, held->block_id, p, 0, static_cast<int32_t>(m));
    }
  }
  return sink->Literal(DeltaStep::kTailLiteral, p, tail, static_cast<size_t>(m));
}

}  // namespace nimbal
