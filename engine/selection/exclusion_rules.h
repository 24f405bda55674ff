// The user's exclusion settings: folders, files and path prefixes that never
// go into a backup, kept in four list files of the account folder.
//
//   atbkupExcludelist.txt      path prefixes (folders and files), every line
//   atbkupExcludeFilePath.txt  exact file paths       } "entry", one separator
//   atbkupExcludeFolder.txt    folder patterns        } character and an enable
//   atbkupExcludeFile.txt      file patterns          } flag; only "1" counts
//
// A pattern without "?" and "*" is plain and matches as a piece of the text;
// any other pattern goes through MatchWildcard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbal {

struct ExclusionRules {
  std::vector<std::string> prefixes;         // atbkupExcludelist.txt
  std::vector<std::string> file_paths;       // atbkupExcludeFilePath.txt
  std::vector<std::string> folder_patterns;  // atbkupExcludeFolder.txt
  std::vector<std::string> file_patterns;    // atbkupExcludeFile.txt

  [[nodiscard]] bool empty() const {
    return prefixes.empty() && file_paths.empty() && folder_patterns.empty() &&
           file_patterns.empty();
  }
};

enum class ItemKind { kFolder, kFile };

// Loads the four lists from the account folder (ending in "\"). Missing
// files give empty lists.
[[nodiscard]] ExclusionRules LoadExclusionRules(const std::string& account_folder);

// The kept entries of one flagged list: lines whose last character is "1",
// without their last two characters.
[[nodiscard]] std::vector<std::string> EnabledEntries(const std::vector<std::string>& lines);

// Whether any rule excludes the item. `path` is the full logical path and
// `name` its last component; `use_full_path` makes the path (set) or the name
// (unset) the subject of the prefix rules and the plain patterns. Rules are
// tested in order, and the first that excludes decides.
[[nodiscard]] bool IsExcluded(std::string_view path, std::string_view name,
                              const ExclusionRules& rules, ItemKind kind, bool use_full_path);

}  // namespace nimbal
