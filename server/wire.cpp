/*
 * Converts the connection's records to and from fixed byte layouts, and packs and unpacks lists of
 * NUL-terminated texts. Encoders append to the caller's string; decoders read from a bare pointer
 * and check no length, so the caller must have the record's full kEncodedSize bytes at hand.
 * BlockRecord and DeltaRecord embed the encoded BlockDescription, while ChecksumRecord lays out
 * the same fields itself. Compressed lists are opened piece by piece with ListInflater or in one
 * go with UncompressList, and the plain bytes can then be split by SplitNulList or NulList.
 */
#include "server/wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "engine/protocol/coding.h"

namespace nimbal::server {

using coding::DecodeFixed32;
using coding::DecodeInt32;
using coding::DecodeInt64;
using coding::PutFixed32;
using coding::PutInt32;
using coding::PutInt64;

// These tie the field widths to the declared sizes. They do not cover the offsets written out in
// the functions below, which must be changed by hand along with a layout.
static_assert(20 + 20 + 8 + 1 + 7 == FileHeaderRecord::kEncodedSize);
static_assert(4 + 4 + 4 + 4 + 16 + 4 + 4 == BlockDescription::kEncodedSize);
static_assert(BlockDescription::kEncodedSize + 8 == BlockRecord::kEncodedSize);
static_assert(4 + 4 + 8 + BlockDescription::kEncodedSize == DeltaRecord::kEncodedSize);

void FileHeaderRecord::EncodeTo(std::string* dst) const {
  // Zeroed first so that the padding at bytes 49 to 55 goes out as zeros and not as stack
  // contents.
  char buf[kEncodedSize] = {};
  coding::EncodeTextField(buf, 20, creation_time);
  coding::EncodeTextField(buf + 20, 20, modification_time);
  coding::EncodeFixed64(buf + 40, static_cast<uint64_t>(file_size));
  buf[48] = no_compression ? 1 : 0;
  dst->append(buf, kEncodedSize);
}

FileHeaderRecord FileHeaderRecord::DecodeFrom(const char* src) {
  FileHeaderRecord r;
  r.creation_time = coding::DecodeTextField(src, 20);
  r.modification_time = coding::DecodeTextField(src + 20, 20);
  r.file_size = DecodeInt64(src + 40);
  r.no_compression = src[48] != 0;
  return r;
}

void BlockDescription::EncodeTo(std::string* dst) const {
  PutInt32(dst, raw_length);
  PutInt32(dst, sent_length);
  PutFixed32(dst, weak_checksum);
  // The reserved word at offset 12 puts md5 at 16; DecodeFrom skips it.
  PutFixed32(dst, 0);
  dst->append(reinterpret_cast<const char*>(md5.data()), md5.size());
  PutFixed32(dst, byte_sum);
  PutFixed32(dst, sent_weak_checksum);
}

BlockDescription BlockDescription::DecodeFrom(const char* src) {
  BlockDescription d;
  d.raw_length = DecodeInt32(src);
  d.sent_length = DecodeInt32(src + 4);
  d.weak_checksum = DecodeFixed32(src + 8);
  std::memcpy(d.md5.data(), src + 16, 16);
  d.byte_sum = DecodeFixed32(src + 32);
  d.sent_weak_checksum = DecodeFixed32(src + 36);
  return d;
}

void BlockRecord::EncodeTo(std::string* dst) const {
  description.EncodeTo(dst);
  PutInt64(dst, file_offset);
}

BlockRecord BlockRecord::DecodeFrom(const char* src) {
  BlockRecord r;
  r.description = BlockDescription::DecodeFrom(src);
  r.file_offset = DecodeInt64(src + 40);
  return r;
}

// Looks at the raw bytes, not at decoded fields, so a nonzero reserved byte also makes a record
// count as not zero.
static bool AllZero(const char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (src[i] != 0) return false;
  }
  return true;
}

bool BlockRecord::IsAllZero(const char* src) { return AllZero(src, kEncodedSize); }

// Written field by field because this layout has no reserved word: the block id takes up those 4
// bytes, and md5 still starts at 16. Calling description.EncodeTo after the id would give 44 bytes
// instead of 40.
void ChecksumRecord::EncodeTo(std::string* dst) const {
  PutInt32(dst, block_id);
  PutInt32(dst, description.raw_length);
  PutInt32(dst, description.sent_length);
  PutFixed32(dst, description.weak_checksum);
  dst->append(reinterpret_cast<const char*>(description.md5.data()), 16);
  PutFixed32(dst, description.byte_sum);
  PutFixed32(dst, description.sent_weak_checksum);
}

ChecksumRecord ChecksumRecord::DecodeFrom(const char* src) {
  ChecksumRecord r;
  r.block_id = DecodeInt32(src);
  r.description.raw_length = DecodeInt32(src + 4);
  r.description.sent_length = DecodeInt32(src + 8);
  r.description.weak_checksum = DecodeFixed32(src + 12);
  std::memcpy(r.description.md5.data(), src + 16, 16);
  r.description.byte_sum = DecodeFixed32(src + 32);
  r.description.sent_weak_checksum = DecodeFixed32(src + 36);
  return r;
}

// Ten 4-byte words make 40 bytes, the size of one ChecksumRecord. Decoded as such a record, the
// marker has block_id -240 and both lengths 0.
void EncodeNeedFullBackupMarker(std::string* dst) {
  static constexpr uint32_t kWords[10] = {0xFFFFFF10u, 0,           0,           0x11111111u,
                                          0x11111111u, 0x43B11111u, 0x11111111u, 0x43B11111u,
                                          0x11111111u, 0x11111111u};
  for (uint32_t w : kWords) PutFixed32(dst, w);
}

void DeltaRecord::EncodeTo(std::string* dst) const {
  PutInt32(dst, block_id);
  PutFixed32(dst, 0);
  PutInt64(dst, file_offset);
  description.EncodeTo(dst);
}

DeltaRecord DeltaRecord::DecodeFrom(const char* src) {
  DeltaRecord r;
  r.block_id = DecodeInt32(src);
  r.file_offset = DecodeInt64(src + 8);
  r.description = BlockDescription::DecodeFrom(src + 16);
  return r;
}

// A match at file offset 0 may have nothing but its block id set, so that id must not be 0 or the
// record would read as the end of the file.
bool DeltaRecord::IsAllZero(const char* src) { return AllZero(src, kEncodedSize); }

void BackedUpStatusRecord::EncodeTo(std::string* dst) const {
  char buf[kEncodedSize] = {};
  buf[0] = earlier_version ? 1 : 0;
  buf[56] = no_compression ? 1 : 0;
  dst->append(buf, kEncodedSize);
}

BackedUpStatusRecord BackedUpStatusRecord::DecodeFrom(const char* src) {
  BackedUpStatusRecord r;
  // Only the value 1 counts here, while the flag at byte 56 is set by any nonzero value.
  r.earlier_version = src[0] == 1;
  r.no_compression = src[56] != 0;
  return r;
}

void RestoreBlockHeader::EncodeTo(std::string* dst) const {
  PutInt32(dst, plain_length);
  PutInt32(dst, data_length);
}

RestoreBlockHeader RestoreBlockHeader::DecodeFrom(const char* src) {
  // The values are assigned by position, so the members must stay declared in wire order.
  return RestoreBlockHeader{DecodeInt32(src), DecodeInt32(src + 4)};
}

void CentralizedLogHeader::EncodeTo(std::string* dst) const {
  char buf[40];
  coding::EncodeTextField(buf, 40, time_text);
  dst->append(buf, 40);
  for (int32_t n : numbers) PutInt32(dst, n);
}

CentralizedLogHeader CentralizedLogHeader::DecodeFrom(const char* src) {
  CentralizedLogHeader h;
  h.time_text = coding::DecodeTextField(src, 40);
  for (size_t i = 0; i < 4; ++i) h.numbers[i] = DecodeInt32(src + 40 + 4 * i);
  return h;
}

std::vector<std::string> SplitNulList(std::string_view plain, size_t count) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Empty texts are kept, and a last text without its NUL runs to the end of the buffer: "a\0\0b"
  // gives "a", "" and "b". The result can be shorter than count, so a caller that needs them all
  // must compare sizes.
  while (out.size() < count && pos < plain.size()) {
    size_t end = plain.find('\0', pos);
    if (end == std::string_view::npos) end = plain.size();
    out.emplace_back(plain.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

NulList::NulList(std::string plain, size_t count) : plain_(std::move(plain)) {
  size_t pos = 0;
  // Each text takes at least one byte, so the buffer's size bounds the reservation: a count of
  // 1,000,000 with 10 bytes reserves 11 places.
  spans_.reserve(std::min(count, plain_.size() / 1 + 1));
  while (spans_.size() < count && pos < plain_.size()) {
    size_t end = plain_.find('\0', pos);
    if (end == std::string::npos) end = plain_.size();
    // Positions are kept in 32 bits, so plain_ must stay below 4 GiB; kMaxListPlainBytes is within
    // that.
    spans_.emplace_back(static_cast<uint32_t>(pos), static_cast<uint32_t>(end - pos));
    pos = end + 1;
  }
}

// Lives on the heap behind a pointer, which also suits zlib: its internal state points back at the
// z_stream, so that must not move. ready tells the destructor whether inflateEnd is due, and
// failed is never cleared once set.
struct ListInflater::State {
  z_stream zs{};
  bool ready = false;
  bool ended = false;
  bool failed = false;
  size_t limit = 0;
  std::string out;
};

ListInflater::ListInflater(size_t plain_length) : state_(std::make_unique<State>()) {
  state_->limit = plain_length;
  // inflateInit reads the allocator fields, which zs{} has set to null to select zlib's own. If it
  // fails, Feed and Finish refuse from the start.
  state_->ready = inflateInit(&state_->zs) == Z_OK;
  state_->failed = !state_->ready;
}

ListInflater::~ListInflater() {
  if (state_->ready) inflateEnd(&state_->zs);
}

bool ListInflater::Feed(std::string_view compressed) {
  State& s = *state_;
  if (s.failed) return false;
  if (compressed.empty()) return true;
  if (s.ended) return s.failed = true, false;  // bytes after the end of the stream
  s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  s.zs.avail_in = static_cast<uInt>(compressed.size());
  // Output lands here first, so that its size is checked against the limit before s.out grows.
  char chunk[64 * 1024];
  while (s.zs.avail_in > 0 && !s.ended) {
    s.zs.next_out = reinterpret_cast<Bytef*>(chunk);
    s.zs.avail_out = sizeof chunk;
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    size_t n = sizeof chunk - s.zs.avail_out;
    if (rc == Z_STREAM_END) {
      s.ended = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && n > 0)) {
      return s.failed = true, false;
    }
    // s.out never exceeds the limit, so the subtraction cannot wrap. With a limit of 100,000 and
    // 65,536 bytes held, 34,464 more pass and 34,465 fail.
    if (n > s.limit - s.out.size()) return s.failed = true, false;
    // The buffer grows with the output, never beyond the announced length.
    if (s.out.size() + n > s.out.capacity()) {
      // Doubling keeps the number of copies low and the limit caps the request: with a capacity of
      // 262,144 and a limit of 300,000 it asks for 300,000, not 524,288.
      s.out.reserve(std::min(s.limit, std::max(s.out.size() + n, s.out.capacity() * 2)));
    }
    s.out.append(chunk, n);
  }
  // Leftover input after the end of the stream fails here when it came in the same piece, as it
  // does above when it comes in a later one.
  if (s.ended && s.zs.avail_in > 0) return s.failed = true, false;
  return true;
}

size_t ListInflater::held() const { return state_->out.capacity(); }

// Meant for one call after the last Feed, since success moves the buffer out. On failure *plain is
// left untouched.
bool ListInflater::Finish(std::string* plain) {
  State& s = *state_;
  if (s.failed || s.out.size() != s.limit) return false;
  // A limit of 0 passes without a finished stream, so an empty list may come with no compressed
  // bytes.
  if (!s.ended && s.limit > 0) return false;
  *plain = std::move(s.out);
  return true;
}

bool UncompressList(std::string_view compressed, size_t plain_length, std::string* plain) {
  // The full announced length is allocated up front, so callers must have bounded it. After a
  // false return the contents of *plain are not meaningful.
  plain->assign(plain_length, '\0');
  uLongf out_len = static_cast<uLongf>(plain_length);
  // zlib needs a non-null destination even for an empty output.
  Bytef dummy = 0;
  Bytef* dst = plain_length == 0 ? &dummy : reinterpret_cast<Bytef*>(plain->data());
  int rc = uncompress(dst, &out_len, reinterpret_cast<const Bytef*>(compressed.data()),
                      static_cast<uLong>(compressed.size()));
  // uncompress also succeeds with less output than there is room for, hence the comparison of
  // lengths.
  return rc == Z_OK && out_len == plain_length;
}

std::string CompressList(std::string_view plain) {
  uLongf cap = compressBound(static_cast<uLong>(plain.size()));
  std::string out(cap, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &cap,
               reinterpret_cast<const Bytef*>(plain.data()),
               static_cast<uLong>(plain.size())) != Z_OK) {
    // Empty can only mean failure, because even empty input compresses to a few bytes of zlib
    // framing.
    return {};
  }
  out.resize(cap);
  return out;
}

}  // namespace nimbal::server
