// Command 1: the backup of the files the caller listed in ToBackup.txt.
#pragma once

#include <cstdint>
#include <string>

namespace nimbal {

// Runs the backup job for the exchange folder and writes its result into
// DLLOutput.txt there (except for an account without encryption, which gets
// no result file). Always returns 402.
int32_t API_ENTRY(std::string exchange_folder);

}  // namespace nimbal
