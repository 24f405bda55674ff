#include "engine/account/server_records.h"

#include <algorithm>

#include "engine/protocol/framing.h"
#include "engine/transfer/block_compression.h"

namespace nimbal {
namespace {

unsigned char UpperByte(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - ('a' - 'A')) : b;
}

// a < b by their upper-case forms, byte by byte as unsigned characters.
bool UpperLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = UpperByte(a[i]);
    unsigned char y = UpperByte(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

std::vector<std::string_view> SplitServerRecords(std::string_view plain, int32_t count) {
  std::vector<std::string_view> records;
  if (count <= 0) return records;
  size_t pos = 0;
  while (records.size() < static_cast<size_t>(count) && pos < plain.size()) {
    size_t end = plain.find('\0', pos);
    if (end == std::string_view::npos) end = plain.size();
    records.push_back(plain.substr(pos, end - pos));
    pos = end + 1;
  }
  return records;
}

void SortByUpperCase(std::vector<std::string_view>* records) {
  // Compared in place, without upper-case copies: a listing may hold
  // millions of records.
  std::stable_sort(records->begin(), records->end(), UpperLess);
}

namespace {

// Appends the bytes with every line feed stored as carriage return and line
// feed, copying the runs between line feeds whole.
void AppendTextMode(std::string* out, std::string_view bytes) {
  size_t pos = 0;
  for (size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', pos)) {
    out->append(bytes.substr(pos, lf - pos));
    out->append("\r\n");
    pos = lf + 1;
  }
  out->append(bytes.substr(pos));
}

}  // namespace

std::string TextModeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  AppendTextMode(&out, bytes);
  return out;
}

std::string RecordLines(const std::vector<std::string_view>& records, size_t shortest_left_out) {
  size_t total = 0;
  for (std::string_view r : records) total += r.size() + 2;
  std::string out;
  out.reserve(total);
  for (std::string_view r : records) {
    if (shortest_left_out > 0 && r.size() <= shortest_left_out) continue;
    AppendTextMode(&out, r);
    out += "\r\n";
  }
  return out;
}

bool UncompressListing(std::string_view compressed, int32_t plain_length, std::string* plain) {
  plain->clear();
  // The compressed bytes have arrived whole: a plain length they cannot
  // make is refused before it is allocated.
  if (!protocol::PackedLengthsAreConsistent(plain_length,
                                            static_cast<int64_t>(compressed.size()))) {
    return false;
  }
  std::string buffer(static_cast<size_t>(plain_length), '\0');
  size_t produced = 0;
  if (UncompressBlock(compressed.data(), compressed.size(), buffer.data(), buffer.size(),
                      &produced) != kCompressionOk) {
    return false;
  }
  buffer.resize(produced);
  *plain = std::move(buffer);
  return true;
}

}  // namespace nimbal
