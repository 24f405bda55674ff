#include "engine/account/server_records.h"

#include <algorithm>
#include <numeric>

#include "engine/protocol/framing.h"
#include "engine/transfer/block_compression.h"

namespace nimbal {
namespace {

unsigned char UpperByte(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - ('a' - 'A')) : b;
}

std::string UpperForm(const std::string& text) {
  std::string out(text.size(), '\0');
  std::transform(text.begin(), text.end(), out.begin(),
                 [](char c) { return static_cast<char>(UpperByte(c)); });
  return out;
}

}  // namespace

std::vector<std::string> SplitServerRecords(std::string_view plain, int32_t count) {
  std::vector<std::string> records;
  if (count <= 0) return records;
  size_t pos = 0;
  while (records.size() < static_cast<size_t>(count) && pos < plain.size()) {
    size_t end = plain.find('\0', pos);
    if (end == std::string_view::npos) end = plain.size();
    records.emplace_back(plain.substr(pos, end - pos));
    pos = end + 1;
  }
  return records;
}

void SortByUpperCase(std::vector<std::string>* records) {
  // The upper-case keys are made once: a listing may hold hundreds of
  // thousands of records.
  std::vector<std::string> keys;
  keys.reserve(records->size());
  for (const std::string& r : *records) keys.push_back(UpperForm(r));
  std::vector<size_t> order(records->size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::string compares its bytes as unsigned characters (char_traits<char>
  // compares through unsigned char), which is the order wanted here.
  std::stable_sort(order.begin(), order.end(),
                   [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string> sorted;
  sorted.reserve(records->size());
  for (size_t i : order) sorted.push_back(std::move((*records)[i]));
  *records = std::move(sorted);
}

std::string TextModeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  for (char c : bytes) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string RecordLines(const std::vector<std::string>& records, size_t shortest_left_out) {
  std::string out;
  for (const std::string& r : records) {
    if (shortest_left_out > 0 && r.size() <= shortest_left_out) continue;
    out += TextModeBytes(r);
    out += "\r\n";
  }
  return out;
}

bool UncompressListing(std::string_view compressed, int32_t plain_length, std::string* plain) {
  plain->clear();
  if (!protocol::IsAcceptableListLength(plain_length)) return false;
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
