// Turning the outcome of a log-in into the user's message and the command's
// result code.
#pragma once

#include <cstdint>
#include <string>

#include "engine/protocol/protocol_client.h"
#include "engine/session/session_manager.h"

namespace nimbal {

// Traces the outcome, writes it to the connection log when one is open and,
// for a failure, into result_file when that is not empty. Every success
// code (0, 402, 1000) becomes 402; every other code is returned unchanged.
[[nodiscard]] int32_t ReportSessionResult(CSessionManager& session,
                                          protocol::CProtocolClient& client,
                                          const std::string& user_name,
                                          const std::string& password,
                                          const std::string& result_file, int32_t code);

}  // namespace nimbal
