#include "engine/selection/folder_walk.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <unordered_set>

#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "engine/selection/auto_selection.h"
#include "engine/selection/list_files.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace nimbal {

void ExclusionMarker::Mark() {
  if (marked_) return;
  marked_ = true;
  (void)WriteRegistryValue("Excluded", "1");
}

namespace {

bool IsAutomatic(int mode) { return mode != kSelectUser; }

// The folders a walk has entered, by identity. A link may lead back to a
// folder above it; entering every folder once keeps such a walk finite.
class VisitedFolders {
 public:
  // False when the folder was entered before.
  bool Enter(const platform::FileInfo& info) {
    if (info.file_id == 0) return true;  // identity unknown: cannot repeat-check
    return seen_.insert(Key{info.volume_id, info.file_id}).second;
  }
  [[nodiscard]] bool Entered(const platform::FileInfo& info) const {
    return info.file_id != 0 && seen_.count(Key{info.volume_id, info.file_id}) != 0;
  }

 private:
  struct Key {
    uint64_t volume;
    uint64_t file;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(k.file * 0x9E3779B97F4A7C15ULL ^ k.volume);
    }
  };
  std::unordered_set<Key, KeyHash> seen_;
};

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
      rules.known_paths->Contains(ToPathKey(logical_child)))
    return;
  output->push_back(FormatFileEntryLine(logical_child, info));
}

}  // namespace

void WalkFolder(const std::string& logical_path, const std::string& physical_path,
                std::vector<std::string>* output, const WalkRules& rules) {
  std::vector<std::string> logical_queue{logical_path};
  std::vector<std::string> physical_queue{physical_path.empty() ? logical_path : physical_path};
  if (platform::IsPseudoFileSystemFolder(physical_queue[0])) {
    Trace("Not walked (a pseudo file system): %s", logical_path.c_str());
    return;
  }
  try {
    VisitedFolders visited;
    if (std::optional<platform::FileInfo> root = platform::GetFileInfo(physical_queue[0])) {
      (void)visited.Enter(*root);
    }
    // Folders reached through a link wait until the folders below the
    // selected one are all walked: a link may lead to a folder of the
    // selection found later, which must be listed under its own path.
    struct Linked {
      std::string logical;
      std::string physical;
      platform::FileInfo info;
    };
    std::vector<Linked> linked;
    std::string logical_child;
    for (size_t index = 0;; ++index) {
      if (index == logical_queue.size()) {
        for (Linked& l : linked) {
          if (visited.Enter(l.info)) {
            logical_queue.push_back(std::move(l.logical));
            physical_queue.push_back(std::move(l.physical));
          }
        }
        linked.clear();
        if (index == logical_queue.size()) break;
      }
      platform::FindHandle find;
      platform::FileInfo info;
      int error = 0;
      if (!find.First(physical_queue[index] + "\\*.*", &info, &error)) {
        // A folder that is gone was deleted meanwhile; one that is there
        // but cannot be listed keeps its files from the backup.
        if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound &&
            rules.unlisted != nullptr) {
          rules.unlisted->AddUnreadable(logical_queue[index], error, true);
        }
        continue;
      }
      do {
        if (info.name == "." || info.name == "..") continue;
        if (NameFault fault = CheckListableName(info.name); fault != NameFault::kListable) {
          if (rules.unlisted != nullptr) {
            rules.unlisted->Add(logical_queue[index], info.name, fault, info.is_directory());
          }
          continue;
        }
        logical_child.assign(logical_queue[index]);
        // A selected drive root (C:\ and the like) already ends with the separator;
        // a second one would give every file below it a path with an empty
        // component, which no restore may write.
        if (logical_child.empty() || logical_child.back() != '\\') logical_child.push_back('\\');
        logical_child.append(info.name);
        if (info.error != 0) {
          // A link that leads nowhere or in a circle holds no data; anything
          // else that cannot be read may.
          if (info.through_link) {
            Trace("Not listed (a link that leads to nothing readable, error %d): %s", info.error,
                  logical_child.c_str());
          } else if (rules.unlisted != nullptr) {
            rules.unlisted->AddUnreadable(logical_child, info.error, false);
          }
          continue;
        }
        if (info.is_directory()) {
          std::string physical_child = physical_queue[index];
          if (physical_child.empty() || physical_child.back() != '\\') physical_child.push_back('\\');
          physical_child.append(info.name);
          if (IsExcluded(logical_child, info.name, *rules.exclusions, ItemKind::kFolder, true)) {
            rules.excluded->Mark();
          } else if (platform::IsPseudoFileSystemFolder(physical_child)) {
            Trace("Not walked (a pseudo file system): %s", logical_child.c_str());
          } else if (info.through_link) {
            if (!visited.Entered(info)) {
              linked.push_back({logical_child, std::move(physical_child), info});
            }
          } else if (visited.Enter(info)) {
            logical_queue.push_back(logical_child);
            physical_queue.push_back(std::move(physical_child));
          }
        } else if (info.special) {
          // FIFOs, sockets and devices hold no data of their own; a FIFO's
          // reader would wait for a writer for ever.
          Trace("Not listed (not a regular file): %s", logical_child.c_str());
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
