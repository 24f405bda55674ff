// Turning selection pairs into file entry lines.
//
// A selection is a list of pairs of lines: a path as the user chose it, and
// its kind ("1" a folder walked with all its subfolders, "0" one file, any
// other text: the pair is skipped). An unpaired last line is ignored.
#pragma once

#include <string>
#include <vector>

#include "engine/selection/path_set.h"
#include "engine/selection/unlisted_items.h"

namespace nimbal {

// Appends the file entry lines of the selection's pairs to *output. Mode 0
// is the user's selection; modes 1 to 3 keep only what MatchAutoSelection
// accepts and leave out paths already in known_paths (as ToPathKey keys).
//
// Sets "Excluded" and "MappedDriveError" to "0" first; "Excluded" becomes
// "1" when an exclusion rule left something out, "MappedDriveError" the
// error number of a failed share connection. When the engine runs as a
// scheduled job under the scheduling service, a path on a mapped drive is
// read through its share (see unc.h).
//
// Files and folders whose names the lists cannot carry are recorded in
// *unlisted (when given) instead of being listed.
void BuildClientOutputList(const std::string& user_name, const std::vector<std::string>& selection,
                           std::vector<std::string>* output, int mode,
                           const std::vector<std::string>& prefixes,
                           const std::vector<std::string>& endings, const PathSet* known_paths,
                           UnlistedItems* unlisted = nullptr);

}  // namespace nimbal
