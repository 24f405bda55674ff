// Command 10: which backed-up items no longer exist on the local disks.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "engine/entry/run_context.h"
#include "engine/logging/folders.h"
#include "engine/logging/trace.h"
#include "engine/selection/list_files.h"
#include "engine/selection/selection_commands.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// The item path of a server entry: the text before its first "/", empty
// when the entry has none.
std::string_view ItemPath(std::string_view entry) {
  size_t slash = entry.find('/');
  return slash == std::string_view::npos ? std::string_view() : entry.substr(0, slash);
}

// The item itself, looked up literally: the entries are backed-up files and
// folders, and "*" and "?" are characters of their names, so a deleted "a?c"
// is missing even while "abc" exists. A folder is found; the same folder
// with a trailing "\" and a bare drive root are not.
bool ItemExists(std::string_view path) { return platform::FindOne(path).has_value(); }

}  // namespace

void API_COMPARE_SYNC() {
  const std::string account = GetAccountFolder(ReadUserNameFile());
  Trace("Entered API_COMPARE_SYNC");
  bool missing = false;
  try {
    std::vector<std::string> entries;
    ReadServerFileList(account + "Backupfile.txt", &entries);
    Trace("API_COMPARE_SYNC - Started checking file exists");
    ListWriter to_sync;
    // Without ToSync.txt the missing items go unlisted, but the answer stands.
    const bool opened = to_sync.Create(account + "ToSync.txt");
    for (const std::string& entry : entries) {
      std::string_view path = ItemPath(entry);
      if (ItemExists(path)) continue;
      to_sync.WriteLine(path);
      missing = true;
    }
    if (!to_sync.Finish() && opened) Trace("Writing ToSync.txt failed");
  } catch (const std::exception& e) {
    Trace("API_COMPARE_SYNC failed: %s", e.what());
  }
  if (missing) {
    Trace("API_COMPARE_SYNC - Finished checking SYNC - 1");
  } else {
    Trace("API_COMPARE_SYNC - Finished checking SYNC - 0");
  }
  WriteResultFile(account + "DLLOutput.txt", "", missing ? 1 : 0);
}

}  // namespace nimbal
