// The automatic selection of a scheduled run: well-known data folders chosen
// by flags, extra folders, and file-name endings. A scheduled run walks every
// drive and keeps the files that lie below one of the path prefixes or end
// in one of the endings.
//
//   SimpleAutoPath.ini        section "AUTOFILEPATHS": one folder per key
//   AutoFileSelection.txt     line 1: 15 flags, each "1" or not, each ended
//                             by ";"; following lines: name endings
//   AutoExtraFileSelection.txt  extra folder paths, one per line
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbal {

struct AutoSelection {
  std::vector<std::string> prefixes;
  std::vector<std::string> endings;
};

// Selection modes of the builder and the walk.
inline constexpr int kSelectUser = 0;      // the user's own selection
inline constexpr int kSelectByPrefix = 1;  // automatic: path prefixes
inline constexpr int kSelectByEnding = 2;  // automatic: name endings
inline constexpr int kSelectByEither = 3;  // automatic: either of them

// The settings keys read for flag positions 1 to 15, in order.
[[nodiscard]] const std::vector<std::string>& AutoPathKeys();

// The positions (1-based) whose flag is exactly "1" followed by its ";";
// trailing white space of the line is removed first, and text after the last
// ";" is never a flag.
[[nodiscard]] std::vector<int> SelectedFlagPositions(std::string_view flag_line);

// Loads both lists. Without SimpleAutoPath.ini both stay empty.
[[nodiscard]] AutoSelection LoadAutoSelection(const std::string& auto_file_path,
                                              const std::string& extra_file_path,
                                              const std::string& ini_path);

// With mode 1 or 3: true when a non-empty prefix equals the start of the
// path; with mode 2 or 3: true when a non-empty ending equals its end. Both
// comparisons are exact (case matters).
[[nodiscard]] bool MatchAutoSelection(const std::vector<std::string>& prefixes,
                                      const std::vector<std::string>& endings,
                                      std::string_view path, int mode);

}  // namespace nimbal
