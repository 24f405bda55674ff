// The command codes the engine sends, the server values it tests for, and
// the result codes of the client object that callers branch on.
#pragma once

#include <cstdint>

namespace nimbal::protocol {


inline constexpr int32_t COMMAND_FILE_HEADER = 400;
inline constexpr int32_t COMMAND_END_SESSION = 444;
inline constexpr int32_t COMMAND_FULL_DATA = 500;
inline constexpr int32_t COMMAND_RESTART_FILE = 570;
inline constexpr int32_t COMMAND_BACKUPSET_NUMBER = 571;
inline constexpr int32_t COMMAND_FILEPATHS_BACKUP = 600;
inline constexpr int32_t COMMAND_RESTORE_FILE = 601;
inline constexpr int32_t COMMAND_GET_BACKUPSET_LIST = 604;       // list mode 1
inline constexpr int32_t COMMAND_GET_BACKUPSET_LIST_OTHER = 605;  // any other list mode
inline constexpr int32_t COMMAND_GET_VERSIONS = 606;
inline constexpr int32_t COMMAND_REREGISTER_MACHINE = 607;
inline constexpr int32_t COMMAND_DELETE_FILE = 608;
inline constexpr int32_t COMMAND_GET_USED_SPACE = 609;
inline constexpr int32_t COMMAND_GET_TOTAL_SPACE = 610;
inline constexpr int32_t COMMAND_GET_PORT_IP = 612;
inline constexpr int32_t COMMAND_AUTHENTICATE = 614;
inline constexpr int32_t COMMAND_CENTRALIZED_LOG_INFO = 616;
inline constexpr int32_t COMMAND_GET_REMOTE_CONTENT = 800;

// The protocol version the log-in announces first.
inline constexpr int32_t kProtocolVersion = 1;

// Server values the engine tests for.
inline constexpr int32_t kServerSuccess = 402;
inline constexpr int32_t kServerDeleted = 403;
inline constexpr int32_t kServerReregistered = 404;
inline constexpr int32_t kServerNoServerOrPort = -40;


inline constexpr int32_t kOk = 0;
// A value could not be sent or received (after the repetitions).
inline constexpr int32_t kFailed = -1;
// The server answered -1 where a value was expected: its database failed.
inline constexpr int32_t ERROR_DB_SERVER = -415;
// CProtocolClient::Connect: no TLS context, or no connection object / no
// proxy greeting; the session treats it as "cannot connect".
inline constexpr int32_t kConnectNotPossible = 1;
// The value the server sends for a database failure.
inline constexpr int32_t kServerDatabaseError = -1;

}  // namespace nimbal::protocol
