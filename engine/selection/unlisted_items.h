// Files and folders the backup lists leave out: those whose names the lists
// cannot carry, and those the selection could not read.
//
// The lists are lines of Windows-form paths: a name with a line feed or a
// carriage return would break its line in two (and an empty line ends a
// list, dropping every file after it), and a name with a backslash would
// read back as a path through folders that do not exist, naming another
// file or none. Such items are left out of the lists, traced, counted and
// kept in UnlistedItems.txt of the account folder, so that the next backup
// reports them in its session log as not backed up instead of passing over
// them in silence. Other control characters (a tab, an escape) would pass
// through the lines, but no restore writes a name that holds one, so such
// items are kept the same way rather than backed up beyond recovery. A
// folder the walk cannot list (access denied, a path
// longer than the system takes) and a name in a folder that cannot be
// examined are kept the same way: their files are not backed up either.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbal {

class CSessionLogs;

// Why an item cannot be listed, or kListable. The first four are faults of
// the name; the others of reading the item.
enum class NameFault { kListable, kLineBreak, kBackslash, kControl, kCannotRead, kPathTooLong };
[[nodiscard]] NameFault CheckListableName(std::string_view name);

// The items one selection run left out, in the order it met them.
class UnlistedItems {
 public:
  // An item `name` found in the folder `folder` (a listable Windows-form
  // path). A folder is left out with everything below it.
  void Add(const std::string& folder, std::string_view name, NameFault fault, bool is_folder);
  // An item (a listable Windows-form path) the walk found but could not
  // read; `error` is the Windows error number.
  void AddUnreadable(const std::string& path, int error, bool is_folder);
  [[nodiscard]] size_t count() const { return lines_.size(); }

  // Replaces UnlistedItems.txt of the account folder (ending in "\") with
  // this run's items, or removes it when there are none. False when the
  // file could not be written.
  [[nodiscard]] bool Store(const std::string& account_folder) const;

 private:
  std::vector<std::string> lines_;  // one stored line per item
};

// Writes one failure line per item of the last selection run into the
// session and event logs of `logs`; answers how many there were. Called by
// a backup once its session log is open.
int LogUnlistedItems(CSessionLogs& logs, const std::string& account_folder);

// The stored file's name in the account folder.
inline constexpr char kUnlistedItemsFile[] = "UnlistedItems.txt";

}  // namespace nimbal
