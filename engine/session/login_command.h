// Command 12: checks an account and learns which server address and port
// serve it.
#pragma once

#include <cstdint>
#include <string>

namespace nimbal {

// Reads DLLInput.txt of the exchange folder, logs in with the address query
// and writes DLLOutput.txt (402 or the failure code) and, on success,
// DLLOutput1.txt (port and address). Returns 1 on success, else the code.
int32_t API_GET_PORTNUMBER(std::string exchange_folder);

}  // namespace nimbal
