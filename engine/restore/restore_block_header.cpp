#include "engine/restore/restore_block_header.h"

#include "engine/protocol/coding.h"

namespace nimbal {

void RestoreBlockHeader::EncodeTo(std::string* dst) const {
  coding::PutFixed32(dst, static_cast<uint32_t>(plain_length));
  coding::PutFixed32(dst, static_cast<uint32_t>(data_length));
}

RestoreBlockHeader RestoreBlockHeader::DecodeFrom(const char* src) {
  RestoreBlockHeader h;
  h.plain_length = coding::DecodeInt32(src);
  h.data_length = coding::DecodeInt32(src + 4);
  return h;
}

RestoreBlockHeader RestoreBlockHeader::FromLongInteger(int64_t value) {
  char buf[kEncodedSize];
  coding::EncodeFixed64(buf, static_cast<uint64_t>(value));
  return DecodeFrom(buf);
}

bool RestoreBlockHeader::IsValid() const {
  if (plain_length < 0 || plain_length > kMaxRestoreBlockLength) return false;
  if (data_length < 0 || data_length > kMaxRestoreBlockLength) return false;
  // A block that yields bytes from no data cannot be decoded: every stored
  // block carries at least the cipher's header and tag.
  return !(data_length == 0 && plain_length != 0);
}

}  // namespace nimbal
