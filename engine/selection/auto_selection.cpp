/*
 * Turns the automatic selection's settings files into path prefixes and name endings, and tests
 * paths against them. The flag line yields 1-based positions, each position picks a settings key,
 * and that key's folder becomes a prefix; extra folders follow in the same list. Matching depends
 * on its arguments alone, so one loaded selection can serve many paths.
 */
#include "engine/selection/auto_selection.h"

#include <cctype>

#include "engine/selection/list_files.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace nimbal {
namespace {

constexpr size_t kAutoPathBufferSize = 255;
// Must not exceed the size of AutoPathKeys(), which is indexed by position without a bounds check.
constexpr size_t kFlagCount = 15;
constexpr char kAutoPathSection[] = "AUTOFILEPATHS";

}  // namespace

// A key's index is its flag position minus one, so the order and the repeats must stay: positions
// 9 and 12 both read MSNPath.
const std::vector<std::string>& AutoPathKeys() {
  static const std::vector<std::string> keys = {
      "MSOutlkPath",      "MSOutlkPath",     "OutlookExpPath",   "OutlkExpAddrBookPath",
      "DesktopPath",      "MyDocumentsPath", "MyMusicPath",      "MyPicturesPath",
      "MSNPath",          "MyVideosPath",    "MyFavouritesPath", "MSNPath",
      "MyFavouritesPath", "YahooPath",       "MozillaPath"};
  return keys;
}

std::vector<int> SelectedFlagPositions(std::string_view flag_line) {
  while (!flag_line.empty() && std::isspace(static_cast<unsigned char>(flag_line.back()))) {
    flag_line.remove_suffix(1);
  }
  std::vector<int> positions;
  size_t start = 0;
  for (size_t position = 1; position <= kFlagCount; ++position) {
    size_t end = flag_line.find(';', start);
    if (end == std::string_view::npos) break;  // no ";": not a flag
    if (flag_line.substr(start, end - start) == "1")
      positions.push_back(static_cast<int>(position));
    start = end + 1;
  }
  return positions;
}

AutoSelection LoadAutoSelection(const std::string& auto_file_path,
                                const std::string& extra_file_path, const std::string& ini_path) {
  AutoSelection selection;
  if (!platform::File::Open(ini_path, platform::Access::kRead, platform::Share::kReadWrite,
                            platform::Disposition::kOpenExisting)
           .is_open())
    return selection;

  LineReader reader;
  if (reader.Open(auto_file_path)) {
    std::string flags;
    if (reader.Next(&flags) == LineReader::Status::kLine) {
      std::string line;
      // The first blank line ends the endings; later lines are not read.
      while (reader.Next(&line) == LineReader::Status::kLine && !line.empty()) {
        selection.endings.push_back(line);
      }
      for (int position : SelectedFlagPositions(flags)) {
        std::string value = platform::GetProfileText(
            ini_path, kAutoPathSection, AutoPathKeys()[static_cast<size_t>(position - 1)], "",
            kAutoPathBufferSize);
        // The closing "\" ends the prefix at a folder boundary: C:\Mail becomes C:\Mail\, which
        // does not match C:\Mailbox\a.txt.
        if (value.empty() || value.back() != '\\') value.push_back('\\');
        selection.prefixes.push_back(value);
      }
    }
  }

  LineReader extra;
  if (extra.Open(extra_file_path)) {
    std::string line;
    // Unlike the keyed folders, these lines are kept as written, with no "\" added.
    while (extra.Next(&line) == LineReader::Status::kLine && !line.empty()) {
      selection.prefixes.push_back(line);
    }
  }
  return selection;
}

bool MatchAutoSelection(const std::vector<std::string>& prefixes,
                        const std::vector<std::string>& endings, std::string_view path, int mode) {
  if (mode == kSelectByPrefix || mode == kSelectByEither) {
    for (const std::string& prefix : prefixes) {
      // An empty prefix would match every path. A path shorter than the prefix is safe here, since
      // substr clamps the length and the comparison fails.
      if (!prefix.empty() && path.substr(0, prefix.size()) == prefix) return true;
    }
  }
  if (mode == kSelectByEnding || mode == kSelectByEither) {
    for (const std::string& ending : endings) {
      // The size test must come first: for a shorter path the subtraction would wrap and substr
      // would throw.
      if (!ending.empty() && path.size() >= ending.size() &&
          path.substr(path.size() - ending.size()) == ending)
        return true;
    }
  }
  return false;
}

}  // namespace nimbal
