// The restore list the caller leaves in the exchange folder, the request
// built from it, and the free-space check of the destination.
//
// restore.txt (or, when it cannot be opened, Orvanefile.txt) holds one file
// per line: path "/" version "/" size "/" time "/". The list ends at its
// first empty line; a line without any "/" is passed over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol/framing.h"

namespace nimbal {

// The entries of a restore list, in list order; the four lists stay parallel.
struct RestoreList {
  std::vector<std::string> paths;
  std::vector<std::string> versions;
  std::vector<std::string> sizes;
  std::vector<std::string> times;  // MM-DD-YYYY HH:MM:SS, or empty

  [[nodiscard]] size_t size() const { return paths.size(); }
  // Drops the first n entries from all four lists.
  void RemoveFirst(size_t n);
  // The sum of the sizes.
  [[nodiscard]] int64_t TotalSize() const;
};

// Reads the restore list of the exchange folder. The lists stay empty when
// neither file can be opened.
void ParseRestoreFileNimbalE(const std::string& exchange_folder, RestoreList* list);

// The restore request of the remaining entries: path, NUL, version, NUL for
// each, compressed; count = the number of entries. False when it is too
// large to send.
[[nodiscard]] bool BuildRestoreRequest(const RestoreList& list, protocol::PackedList* request);

// Free bytes of the file system that will receive the files: that of the
// nearest existing folder of the destination (line 3 of restdestdir.txt).
// 0 with *free_bytes set; -1 when the destination has no "\" (the files go
// back where they came from, onto whatever volumes those are) or the
// volume cannot be read.
[[nodiscard]] int32_t GetRestoreFreeSpace(int64_t* free_bytes,
                                          const std::string& exchange_folder);

// 0 when free >= needed, else -1.
[[nodiscard]] int32_t CheckFreeSpace(int64_t free_bytes, int64_t needed_bytes);

}  // namespace nimbal
