/*
 * Keeps path texts in buckets chosen by a signed hash. Both insertion and lookup compare texts
 * exactly as given, so callers must bring them into the same key form first.
 */
#include "engine/selection/path_set.h"

#include <cstdint>

namespace nimbal {

int PathHash(std::string_view text) {
  // The cast to int8_t gives the same sum whether plain char is signed or not.
  int64_t sum = 0;
  for (char c : text) sum += static_cast<int8_t>(c);
  // C++ division truncates toward zero, so the remainder keeps the sign.
  return static_cast<int>(sum % 1024);
}

void MakeUpperAscii(std::string* text) {
  for (char& c : *text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  MakeUpperAscii(&out);
  return out;
}

void MakePathKey(std::string* text) {
  // "c:\Foo" becomes "C:\Foo"; a text without a drive letter is unchanged.
  if (text->size() >= 2 && (*text)[1] == ':' && (*text)[0] >= 'a' && (*text)[0] <= 'z') {
    (*text)[0] = static_cast<char>((*text)[0] - 'a' + 'A');
  }
}

std::string ToPathKey(std::string_view text) {
  std::string out(text);
  MakePathKey(&out);
  return out;
}

namespace {
// Shifts -1023 ... 1023 to the indexes 0 ... 2046; a negative hash would otherwise become a huge
// index.
constexpr int kHashOffset = 1023;
}  // namespace

void PathSet::Insert(std::string text) {
  // The bucket is chosen before the text is moved away.
  auto& bucket = buckets_[static_cast<size_t>(PathHash(text) + kHashOffset)];
  if (bucket.insert(std::move(text)).second) ++size_;
}

bool PathSet::Contains(const std::string& text) const {
  const auto& bucket = buckets_[static_cast<size_t>(PathHash(text) + kHashOffset)];
  return !bucket.empty() && bucket.count(text) != 0;
}

}  // namespace nimbal
