#include "engine/selection/path_set.h"

#include <cstdint>

namespace nimbal {

int PathHash(std::string_view text) {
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

void PathSet::Insert(std::string text) {
  int hash = PathHash(text);
  if (buckets_[hash].insert(std::move(text)).second) ++size_;
}

bool PathSet::Contains(const std::string& text) const {
  auto bucket = buckets_.find(PathHash(text));
  return bucket != buckets_.end() && bucket->second.count(text) != 0;
}

}  // namespace nimbal
