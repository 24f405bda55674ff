/*
 * Works out path bounds and checks or tidies blob keys from the arguments alone, without a query.
 */
#include "server/store/version_steps.h"

#include <algorithm>
#include <cstring>

namespace nimbal::server {

FolderRange FolderRangeOf(const std::string& path) {
  FolderRange r;
  r.first = path;
  // "C:\" keeps its single backslash; a second would miss the paths below it.
  if (r.first.empty() || r.first.back() != '\\') r.first += '\\';
  r.past = r.first;
  r.past.back() = static_cast<char>('\\' + 1);
  return r;
}

bool ReadBlobKey(const std::string& bytes, BlobHash* key) {
  // On false, `key` is left untouched.
  if (bytes.size() != key->size()) return false;
  std::memcpy(key->data(), bytes.data(), key->size());
  return true;
}

void SortReleased(std::vector<BlobHash>* released) {
  if (!released) return;
  // std::unique drops only adjacent repeats, so the sort comes first.
  std::sort(released->begin(), released->end());
  released->erase(std::unique(released->begin(), released->end()), released->end());
}

}  // namespace nimbal::server
