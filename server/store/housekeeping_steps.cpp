#include "server/store/housekeeping_steps.h"

namespace nimbal::server {

std::string LiveBytesFault(const std::string& pack, int64_t counted, int64_t held) {
  return pack + ": counts " + std::to_string(counted) + " live bytes, its blobs hold " +
         std::to_string(held) + " (the compaction chooses packs by the count)";
}

}  // namespace nimbal::server
