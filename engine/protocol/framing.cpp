/*
 * Turns protocol values into bytes appended to a caller's string and reads them back from the
 * front of a string view. The encoders only append, so a message is built by calling them in wire
 * order. The decoders move the caller's view only once a value is complete, so a short read can be
 * tried again from the same place with more input. Packed lists pass through zlib between plain
 * and compressed form, and both list orders end their decoding in one shared step.
 */
#include "engine/protocol/framing.h"

#include <zlib.h>

#include "engine/protocol/coding.h"

namespace nimbal::protocol {

void PutInteger(std::string* dst, int32_t value) { coding::PutInt32(dst, value); }

void PutLongInteger(std::string* dst, int64_t value) { coding::PutInt64(dst, value); }

// The announced length counts the closing zero byte, so an empty text still goes out as length 1
// and one byte.
void PutCountedText(std::string* dst, std::string_view text) {
  PutInteger(dst, static_cast<int32_t>(text.size() + 1));
  dst->append(text);
  dst->push_back('\0');
}

void PutCountedBytes(std::string* dst, std::string_view bytes) {
  PutInteger(dst, static_cast<int32_t>(bytes.size()));
  dst->append(bytes);
}

DecodeStatus GetInteger(std::string_view* input, int32_t* value) {
  // DecodeInt32 reads four bytes without checking any length, so this test must come first.
  if (input->size() < kIntegerSize) return DecodeStatus::kShortInput;
  *value = coding::DecodeInt32(input->data());
  input->remove_prefix(kIntegerSize);
  return DecodeStatus::kOk;
}

DecodeStatus GetLongInteger(std::string_view* input, int64_t* value) {
  if (input->size() < kLongIntegerSize) return DecodeStatus::kShortInput;
  *value = coding::DecodeInt64(input->data());
  input->remove_prefix(kLongIntegerSize);
  return DecodeStatus::kOk;
}

DecodeStatus GetCountedBytes(std::string_view* input, std::string* bytes, int32_t max_length) {
  if (input->size() < kIntegerSize) return DecodeStatus::kShortInput;
  int32_t length = coding::DecodeInt32(input->data());
  // Tested before looking for the body, so an excessive length is refused at once instead of being
  // reported as input still to come.
  if (length < 0 || length > max_length) return DecodeStatus::kBadLength;
  // The subtraction cannot wrap, because the first check found at least kIntegerSize bytes.
  if (input->size() - kIntegerSize < static_cast<size_t>(length)) return DecodeStatus::kShortInput;
  bytes->assign(input->data() + kIntegerSize, static_cast<size_t>(length));
  input->remove_prefix(kIntegerSize + static_cast<size_t>(length));
  return DecodeStatus::kOk;
}

DecodeStatus GetCountedText(std::string_view* input, std::string* text, int32_t max_length) {
  std::string body;
  DecodeStatus status = GetCountedBytes(input, &body, max_length);
  // On failure the caller's text keeps its old value.
  if (status == DecodeStatus::kOk) *text = TextFromCountedBody(body);
  return status;
}

std::string TextFromCountedBody(std::string_view body) {
  // Without a zero byte, find returns npos and substr takes the whole body.
  return std::string(body.substr(0, body.find('\0')));
}

// Pack sizes its buffer with this and PackedLengthsAreConsistent uses it as a limit, so changing
// the formula also changes which received lists are accepted.
size_t CompressBufferCapacity(size_t plain_length) {
  double n = static_cast<double>(plain_length);
  return static_cast<size_t>(n + n * 0.001 + 50);
}

bool PackedList::Pack(int32_t count, std::string_view plain, PackedList* out) {
  if (plain.size() > static_cast<size_t>(kMaxPackedListBytes)) return false;
  std::string buffer(CompressBufferCapacity(plain.size()), '\0');
  // Holds the buffer's capacity going into compress and the compressed size coming out, which is
  // why the buffer is cut to it below.
  uLongf length = static_cast<uLongf>(buffer.size());
  if (compress(reinterpret_cast<Bytef*>(buffer.data()), &length,
               reinterpret_cast<const Bytef*>(plain.data()),
               static_cast<uLong>(plain.size())) != Z_OK) {
    return false;
  }
  // The buffer is larger than the plain list, so a list near the limit could compress to more than
  // a length field can hold.
  if (length > static_cast<uLongf>(kMaxPackedListBytes)) return false;
  buffer.resize(length);
  out->count = count;
  out->plain_length = static_cast<int32_t>(plain.size());
  out->compressed = std::move(buffer);
  return true;
}

bool PackedList::Unpack(std::string* plain) const {
  // Checked before the allocation below, so an implausible plain_length reserves no memory.
  if (!PackedLengthsAreConsistent(plain_length, static_cast<int64_t>(compressed.size()))) {
    return false;
  }
  std::string buffer(static_cast<size_t>(plain_length), '\0');
  uLongf length = static_cast<uLongf>(buffer.size());
  // A longer stream fails in uncompress for lack of room; a shorter one succeeds with a smaller
  // length, which only the comparison catches.
  if (uncompress(reinterpret_cast<Bytef*>(buffer.data()), &length,
                 reinterpret_cast<const Bytef*>(compressed.data()),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      length != buffer.size()) {
    return false;
  }
  *plain = std::move(buffer);
  return true;
}

void PackedList::EncodeOrderA(std::string* dst) const {
  PutInteger(dst, count);
  // DecodeOrderA stops on the same condition; if the two differed, the reader would lose its place
  // in the stream.
  if (count <= 0) return;
  PutInteger(dst, static_cast<int32_t>(compressed.size()));
  PutInteger(dst, plain_length);
  dst->append(compressed);
}

void PackedList::EncodeOrderB(std::string* dst) const {
  PutInteger(dst, count);
  PutInteger(dst, plain_length);
  PutInteger(dst, static_cast<int32_t>(compressed.size()));
  dst->append(compressed);
}

namespace {

// Reads Z bytes once both lengths passed their bounds.
DecodeStatus FinishPackedList(std::string_view rest, size_t consumed_lengths,
                              std::string_view* input, int32_t count, int32_t plain_length,
                              int32_t compressed_length, PackedList* out) {
  if (!PackedLengthsAreConsistent(plain_length, compressed_length)) {
    return DecodeStatus::kBadLength;
  }
  if (rest.size() < static_cast<size_t>(compressed_length)) return DecodeStatus::kShortInput;
  out->count = count;
  out->plain_length = plain_length;
  out->compressed.assign(rest.data(), static_cast<size_t>(compressed_length));
  // `rest` is already past the header but `input` still stands at the count, so both parts are
  // removed: 12 header bytes and 10 compressed ones make 22.
  input->remove_prefix(consumed_lengths + static_cast<size_t>(compressed_length));
  return DecodeStatus::kOk;
}

}  // namespace

DecodeStatus PackedList::DecodeOrderA(std::string_view* input, PackedList* out) {
  // Reads go through a copy, so running short at a later field leaves the caller's view untouched.
  std::string_view rest = *input;
  int32_t count = 0, compressed_length = 0, plain_length = 0;
  if (GetInteger(&rest, &count) != DecodeStatus::kOk) return DecodeStatus::kShortInput;
  if (count <= 0) {
    *out = PackedList{count, 0, {}};
    input->remove_prefix(kIntegerSize);
    return DecodeStatus::kOk;
  }
  if (GetInteger(&rest, &compressed_length) != DecodeStatus::kOk ||
      GetInteger(&rest, &plain_length) != DecodeStatus::kOk) {
    return DecodeStatus::kShortInput;
  }
  // The plain length is passed first although order A reads it last; both are int32_t, so the
  // compiler would not notice a swap.
  return FinishPackedList(rest, 3 * kIntegerSize, input, count, plain_length, compressed_length,
                          out);
}

DecodeStatus PackedList::DecodeOrderB(std::string_view* input, PackedList* out) {
  std::string_view rest = *input;
  int32_t count = 0, compressed_length = 0, plain_length = 0;
  // The || operators run left to right, which keeps these reads in wire order.
  if (GetInteger(&rest, &count) != DecodeStatus::kOk ||
      GetInteger(&rest, &plain_length) != DecodeStatus::kOk ||
      GetInteger(&rest, &compressed_length) != DecodeStatus::kOk) {
    return DecodeStatus::kShortInput;
  }
  return FinishPackedList(rest, 3 * kIntegerSize, input, count, plain_length, compressed_length,
                          out);
}

}  // namespace nimbal::protocol
