// The walk of one selected folder: every file below it becomes a file entry
// line, in breadth-first order, unless an exclusion rule or the automatic
// selection leaves it out.
//
// The walk keeps two parallel queues of folders: the logical path, which is
// what the user sees and what the lists and the rules use, and the physical
// path the file system is asked for. They differ only for a mapped drive read
// through its share's remote name. The walk is iterative, so a deep tree
// costs queue entries, never stack depth.
#pragma once

#include <string>
#include <vector>

#include "engine/selection/exclusion_rules.h"
#include "engine/selection/path_set.h"
#include "engine/selection/unlisted_items.h"

namespace nimbal {

// Sets "Excluded" to "1" in the settings the first time something is left
// out during one selection build; later exclusions find it set already.
class ExclusionMarker {
 public:
  void Mark();
  [[nodiscard]] bool marked() const { return marked_; }

 private:
  bool marked_ = false;
};

// What a walk applies to the files it finds. The pointed-to objects outlive
// the walk; `known_paths` may be null in mode 0.
struct WalkRules {
  const ExclusionRules* exclusions = nullptr;
  int mode = 0;  // kSelectUser ... kSelectByEither (auto_selection.h)
  const std::vector<std::string>* prefixes = nullptr;
  const std::vector<std::string>* endings = nullptr;
  const PathSet* known_paths = nullptr;  // keys (ToPathKey) of the paths already listed
  ExclusionMarker* excluded = nullptr;
  UnlistedItems* unlisted = nullptr;  // may be null: such items are only left out
};

// Appends the file entry lines of every file below the folder to *output. An
// empty physical path means the logical path. Folders that cannot be listed
// are skipped, and so are folders of the kernel's pseudo file systems, and
// FIFOs, sockets and devices (traced, not listed: they hold no data); files
// and folders whose names the lists cannot carry are left out and recorded
// in rules.unlisted. A failure during the walk ends it, keeping what was
// appended.
void WalkFolder(const std::string& logical_path, const std::string& physical_path,
                std::vector<std::string>* output, const WalkRules& rules);

}  // namespace nimbal
