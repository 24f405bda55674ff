// A set of path keys for membership tests: the paths already listed (for the
// automatic selection) and the server's records (for the comparison). Members are grouped by PathHash, so a test costs one hash and
// one lookup in a small bucket, never a scan of the whole list.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

namespace nimbal {

// The sum of the text's characters taken as signed 8-bit values, reduced to
// the remainder of division by 1024 with the sign of the sum (-1023 ... 1023).
[[nodiscard]] int PathHash(std::string_view text);

// The text with a ... z raised to A ... Z; other bytes stay as they are.
[[nodiscard]] std::string ToUpperAscii(std::string_view text);
void MakeUpperAscii(std::string* text);

// The form in which two path texts (or list records that start with one)
// name the same item: a leading drive letter in upper case, the rest as it
// is. Host names differ by case: "Foo.txt" and "foo.txt" are two files, and
// one must never be taken for the other's backed-up copy.
[[nodiscard]] std::string ToPathKey(std::string_view text);
void MakePathKey(std::string* text);

class PathSet {
 public:
  // Adds a member; the caller passes it already as a key.
  void Insert(std::string text);
  // Whether the text (already a key) is a member.
  [[nodiscard]] bool Contains(const std::string& text) const;
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  // One bucket per hash value, -1023 ... 1023, found by index.
  std::array<std::unordered_set<std::string>, 2047> buckets_;
  size_t size_ = 0;
};

}  // namespace nimbal
