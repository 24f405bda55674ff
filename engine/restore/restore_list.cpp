/*
 * Turns the restore list of the exchange folder into four parallel text columns, packs paths and
 * versions into the request, and finds out whether the destination has room. Parsing appends to
 * the list it is given, so entries already there stay in front. A request built after RemoveFirst
 * covers just the entries still left. The free-space functions do not use the list; the caller
 * brings the two together by passing a needed size.
 */
#include "engine/restore/restore_list.h"

#include <algorithm>
#include <optional>

#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "engine/restore/restore_paths.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// Field `index` of a list line: the text after the index-th "/" up to the
// next one or the end of the line.
std::string Field(const std::string& line, int index) {
  // For "C:\x/3/1/", index 1 gives "3" and index 3 gives "", the same as a field that is missing.
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    size_t at = line.find('/', start);
    if (at == std::string::npos) return "";
    start = at + 1;
  }
  size_t end = line.find('/', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The folder part of a path: everything before its last "\" ("" when none).
std::string ParentOf(const std::string& path) {
  size_t at = path.rfind('\\');
  return at == std::string::npos ? "" : path.substr(0, at);
}

}  // namespace

void RestoreList::RemoveFirst(size_t n) {
  // Without the limit, a larger n would move the erase past the end of the lists.
  n = std::min(n, paths.size());
  for (auto* list : {&paths, &versions, &sizes, &times}) {
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n));
  }
}

int64_t RestoreList::TotalSize() const {
  int64_t total = 0;
  for (const std::string& s : sizes) total += TextToInt64(s);
  return total;
}

void ParseRestoreFileNimbalE(const std::string& exchange_folder, RestoreList* list) {
  int error = 0;
  std::optional<std::vector<std::string>> lines =
      platform::ReadTextLines(exchange_folder + "\\restore.txt", &error);
  if (!lines) {
    Trace("[ERROR]\t\tFile does not exit: %d", error);
    lines = platform::ReadTextLines(exchange_folder + "\\Orvanefile.txt", &error);
    if (!lines) return;
  }
  for (const std::string& whole : *lines) {
    const std::string line = TextOfListLine(whole);
    if (line.empty()) break;
    if (line.find('/') == std::string::npos) continue;
    // All four columns grow for each accepted line, with "" for a missing field; otherwise later
    // entries would pair with the wrong values.
    list->paths.push_back(Field(line, 0));
    list->versions.push_back(Field(line, 1));
    list->sizes.push_back(Field(line, 2));
    list->times.push_back(Field(line, 3));
  }
}

bool BuildRestoreRequest(const RestoreList& list, protocol::PackedList* request) {
  std::string plain;
  for (size_t i = 0; i < list.size(); ++i) {
    plain += list.paths[i];
    plain.push_back('\0');
    plain += list.versions[i];
    plain.push_back('\0');
  }
  return protocol::PackedList::Pack(static_cast<int32_t>(list.size()), plain, request);
}

int32_t GetRestoreFreeSpace(int64_t* free_bytes, const std::string& exchange_folder) {
  std::optional<RestoreDestination> d = ReadRestoreDestination(exchange_folder);
  if (!d || d->destination.find('\\') == std::string::npos) return -1;
  // The destination may not exist yet; the folder it will be made in says
  // which file system receives the files.
  std::string folder = d->destination;
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  while (!folder.empty() && !platform::DirectoryExists(folder)) folder = ParentOf(folder);
  // No part of the path exists, so the volume is asked for the destination as written.
  if (folder.empty()) folder = d->destination;
  int error = 0;
  // Stripping can leave a bare "C:", which gets its "\" back to name the root.
  std::optional<uint64_t> bytes = platform::FreeDiskSpace(folder.find('\\') == std::string::npos
                                                              ? folder + "\\"
                                                              : folder,
                                                          &error);
  if (!bytes) return -1;
  *free_bytes = static_cast<int64_t>(std::min<uint64_t>(*bytes, INT64_MAX));
  return 0;
}

// An exact fit is enough.
int32_t CheckFreeSpace(int64_t free_bytes, int64_t needed_bytes) {
  return free_bytes >= needed_bytes ? 0 : -1;
}

}  // namespace nimbal
