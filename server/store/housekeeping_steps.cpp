/*
 * Bounds a compaction round by live bytes and words the finding for a pack whose count is off.
 */
#include "server/store/housekeeping_steps.h"

namespace nimbal::server {

std::vector<PackCandidate> PacksOfARound(const std::vector<PackCandidate>& candidates,
                                         int64_t bytes_per_round, bool* more) {
  std::vector<PackCandidate> chosen;
  int64_t planned = 0;
  for (const PackCandidate& c : candidates) {
    // The first pack goes in whatever its size. With 100 bytes per round, live counts 60, 40, 10
    // give the first two.
    if (!chosen.empty() && planned + c.live > bytes_per_round) break;
    chosen.push_back(c);
    planned += c.live;
  }
  *more = chosen.size() < candidates.size();
  return chosen;
}

std::string LiveBytesFault(const std::string& pack, int64_t counted, int64_t held) {
  return pack + ": counts " + std::to_string(counted) + " live bytes, its blobs hold " +
         std::to_string(held) + " (the compaction chooses packs by the count)";
}

}  // namespace nimbal::server
