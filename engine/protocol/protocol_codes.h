// Result codes of the client object that callers branch on.
#pragma once

#include <cstdint>

namespace nimbal::protocol {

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
