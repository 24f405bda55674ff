/*
 * Walks through the selection pair by pair and turns each into file entry lines: folders go to the
 * folder walk, single files are checked and added here. Both receive the same rules object, which
 * points to the mode, filters, exclusions and known paths. During a scheduled job each path may be
 * read through a share connected just for that pair, while filters and listed lines keep using the
 * path as chosen.
 */
#include "engine/selection/selection_builder.h"

#include <optional>

#include "engine/entry/run_context.h"
#include "engine/logging/folders.h"
#include "engine/logging/trace.h"
#include "engine/selection/auto_selection.h"
#include "engine/selection/exclusion_rules.h"
#include "engine/selection/folder_walk.h"
#include "engine/selection/list_files.h"
#include "engine/selection/unc.h"
#include "platform/files.h"

namespace nimbal {
namespace {

constexpr char kKindFolder[] = "1";
constexpr char kKindFile[] = "0";

// One selected file (or a folder chosen as a file): at most one line.
void AddSelectedFile(const std::string& path, const std::string& physical,
                     std::vector<std::string>* output, const WalkRules& rules) {
  // The user's own selection skips this filter and the known-path test below; both apply only to
  // the automatic modes.
  if (rules.mode != kSelectUser &&
      !MatchAutoSelection(*rules.prefixes, *rules.endings, path, rules.mode))
    return;
  // The selected item itself, never a pattern: "*" and "?" are characters
  // of Linux file names.
  std::optional<platform::FileInfo> info = platform::FindOne(physical);
  // An item that cannot be found is left out without a trace or an error.
  if (!info) return;
  if (info->special) {
    Trace("Not listed (not a regular file): %s", path.c_str());
    return;
  }
  // Exclusion is tested before the known paths, so an excluded file sets the marker even if it is
  // already listed.
  if (IsExcluded(path, path, *rules.exclusions, ItemKind::kFile, true)) {
    rules.excluded->Mark();
    return;
  }
  if (rules.mode != kSelectUser && rules.known_paths != nullptr &&
      rules.known_paths->Contains(ToPathKey(path)))
    return;
  // Takes size and time from the physical item but names it by the chosen path.
  output->push_back(FormatFileEntryLine(path, *info));
}

}  // namespace

void BuildClientOutputList(const std::string& user_name, const std::vector<std::string>& selection,
                           std::vector<std::string>* output, int mode,
                           const std::vector<std::string>& prefixes,
                           const std::vector<std::string>& endings, const PathSet* known_paths,
                           UnlistedItems* unlisted) {
  const std::vector<UncEntry> unc_entries = ReadUncEntries();
  (void)WriteRegistryValue("Excluded", "0");
  (void)WriteRegistryValue("MappedDriveError", "0");

  const ExclusionRules exclusions = LoadExclusionRules(GetAccountFolder(user_name));
  ExclusionMarker excluded;
  // Holds pointers to locals and to the caller's arguments, so it must not outlive this call.
  WalkRules rules;
  rules.exclusions = &exclusions;
  rules.mode = mode;
  rules.prefixes = &prefixes;
  rules.endings = &endings;
  rules.known_paths = known_paths;
  rules.excluded = &excluded;
  rules.unlisted = unlisted;

  // Whether shares are connected does not change during one build.
  const bool scheduled = !unc_entries.empty() && IsScheduledJobActive(user_name, 0) == 1;

  // With five lines only the pairs at 0 and 2 are handled. Adding to i, rather than subtracting
  // from the size, also keeps an empty selection from wrapping around.
  for (size_t i = 0; i + 1 < selection.size(); i += 2) {
    const std::string& path = selection[i];
    const std::string& kind = selection[i + 1];
    if (kind != kKindFolder && kind != kKindFile) continue;

    MappedDriveConnection connection;  // cancelled again after this pair
    std::string physical;
    if (scheduled) physical = connection.Connect(unc_entries, path);
    // Without a matching drive, or after a failed connection, the item is read through its own
    // path.
    if (physical.empty()) physical = path;

    if (kind == kKindFolder) {
      // The chosen folder itself is tested first; when a rule matches, nothing below it is walked.
      if (IsExcluded(path, path, exclusions, ItemKind::kFolder, true)) {
        excluded.Mark();
      } else {
        WalkFolder(path, physical, output, rules);
      }
    } else {
      AddSelectedFile(path, physical, output, rules);
    }
  }
}

}  // namespace nimbal
