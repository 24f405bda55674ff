// Steps of the housekeeping that every backend takes alike, whatever its
// query language: the packs a round of compaction takes, and how the check
// reports a pack whose count of live bytes is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbal::server {

// A pack the compaction may take: the bytes of the blobs still filed in it
// (`live`) and the length of its file or object (`size`).
struct PackCandidate {
  int64_t pack = 0;
  int64_t live = 0;
  int64_t size = 0;
};

// The packs of one round, from candidates in the order they should go (the
// emptiest first): as many as fit in `bytes_per_round` live bytes, and at
// least one. `more` tells whether candidates were left for a later round.
[[nodiscard]] std::vector<PackCandidate> PacksOfARound(const std::vector<PackCandidate>& candidates,
                                                       int64_t bytes_per_round, bool* more);

// The check's line for a pack whose count of live bytes, by which the
// compaction chooses packs, differs from the bytes of the blobs filed in
// it: a count above the truth keeps the pack from ever being
// compacted, one below it has it compacted early.
[[nodiscard]] std::string LiveBytesFault(const std::string& pack, int64_t counted, int64_t held);

}  // namespace nimbal::server
