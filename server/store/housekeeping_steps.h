// Steps of the housekeeping that every backend takes alike, whatever its
// query language.
#pragma once

#include <cstdint>
#include <string>

namespace nimbal::server {

// The check's line for a pack whose count of live bytes, by which the
// compaction chooses packs, differs from the bytes of the blobs filed in
// it: a count above the truth keeps the pack from ever being
// compacted, one below it has it compacted early.
[[nodiscard]] std::string LiveBytesFault(const std::string& pack, int64_t counted, int64_t held);

}  // namespace nimbal::server
