#include "engine/selection/folder_walk.h"

#include <exception>

#include "engine/entry/run_context.h"
#include "engine/selection/auto_selection.h"
#include "engine/selection/list_files.h"
#include "platform/files.h"

namespace nimbal {

void ExclusionMarker::Mark() {
  if (marked_) return;
  marked_ = true;
  (void)WriteRegistryValue("Excluded", "1");
}

namespace {

bool IsAutomatic(int mode) { return mode != kSelectUser; }

// Handles one file found in a folder; true when it gets a line.
void AddFile(const std::string& logical_child, const platform::FileInfo& info,
             std::vector<std::string>* output, const WalkRules& rules) {
  if (IsAutomatic(rules.mode) &&
      !MatchAutoSelection(*rules.prefixes, *rules.endings, logical_child, rules.mode))
    return;
  if (IsExcluded(logical_child, info.name, *rules.exclusions, ItemKind::kFile, true)) {
    rules.excluded->Mark();
    return;
  }
  if (IsAutomatic(rules.mode) && rules.known_paths != nullptr &&
      rules.known_paths->Contains(ToUpperAscii(logical_child)))
    return;
  output->push_back(FormatFileEntryLine(logical_child, info));
}

}  // namespace

void WalkFolder(const std::string& logical_path, const std::string& physical_path,
                std::vector<std::string>* output, const WalkRules& rules) {
  std::vector<std::string> logical_queue{logical_path};
  std::vector<std::string> physical_queue{physical_path.empty() ? logical_path : physical_path};
  try {
    std::string logical_child;
    for (size_t index = 0; index < logical_queue.size(); ++index) {
      platform::FindHandle find;
      platform::FileInfo info;
      if (!find.First(physical_queue[index] + "\\*.*", &info)) continue;
      do {
        if (info.name == "." || info.name == "..") continue;
        logical_child.assign(logical_queue[index]);
        logical_child.push_back('\\');
        logical_child.append(info.name);
        if (info.is_directory()) {
          if (IsExcluded(logical_child, info.name, *rules.exclusions, ItemKind::kFolder, true)) {
            rules.excluded->Mark();
          } else {
            logical_queue.push_back(logical_child);
            physical_queue.push_back(physical_queue[index] + "\\" + info.name);
          }
        } else {
          AddFile(logical_child, info, output, rules);
        }
      } while (find.Next(&info));
    }
  } catch (const std::exception&) {
    // The walk of this selected folder ends here; its lines so far stay.
  }
}

}  // namespace nimbal
