// Steps of storing and removing versions that every backend takes alike,
// whatever its query language: the range of paths below a folder, the
// quota check of a commit, and the list of blobs a deletion released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/store/types.h"

namespace nimbal::server {

// The paths a deletion of `path` removes besides `path` itself, when it
// names a folder: from "folder\" up to, not including, "folder]" (the byte
// after the backslash), a range of the index of paths. The bounds are
// compared byte by byte, so no character of the path acts as a pattern.
struct FolderRange {
  std::string first;  // "folder\"
  std::string past;   // "folder]"
};
[[nodiscard]] FolderRange FolderRangeOf(const std::string& path);

// The quota step of a version's commit. The quota covers every stored
// version of the account, counted by file size as the client counts it
// before it sends. The caller may know the used space already (`*used` >=
// 0, kept by its session between commits); when not, the commit's
// transaction counts it (NeedsCount, Count) before it asks Fits.
class CommitQuota {
 public:
  CommitQuota(int64_t* used, bool* over_quota, int64_t size, int64_t quota)
      : used_(used), over_quota_(over_quota), size_(size), quota_(quota),
        before_(used ? *used : -1) {}
  [[nodiscard]] bool NeedsCount() const { return before_ < 0; }
  void Count(int64_t used) { before_ = used; }
  // Whether the version fits; a version that does not is refused as over
  // the quota (Finish reports it).
  [[nodiscard]] bool Fits() {
    beyond_ = before_ + size_ > quota_;
    return !beyond_;
  }
  // Hands the outcome to the caller: the used space after the commit (or
  // as before it), and whether a refusal was the quota's.
  void Finish(bool committed) {
    if (used_) *used_ = before_ >= 0 && committed ? before_ + size_ : before_;
    if (over_quota_) *over_quota_ = !committed && beyond_;
  }

 private:
  int64_t* used_;
  bool* over_quota_;
  int64_t size_;
  int64_t quota_;
  int64_t before_;
  bool beyond_ = false;
};

// A blob key read back from a row; false for bytes of another length.
[[nodiscard]] bool ReadBlobKey(const std::string& bytes, BlobHash* key);

// Sorts the blobs a deletion released and drops repeats: a blob named by
// several removed blocks is a candidate for the collector once.
void SortReleased(std::vector<BlobHash>* released);

}  // namespace nimbal::server
