// Exact reads and writes on the server connection, the process-wide record of
// the last failure, and the classification of socket errors.
//
// The framing layer moves every value through ReadExact/WriteExact. When one
// fails, LastStreamError() says why; after a failed transfer the session asks
// ClassifySocketError() whether to reconnect or to give up.
#pragma once

#include <cstdint>

#include "engine/transport/connection.h"

namespace nimbal::transport {

// A read or write on the server connection failed.
inline constexpr int32_t kStreamErrorConnection = 30;
// A failure of the restart transfer (written by the transfer engine).
inline constexpr int32_t kStreamErrorRestart = 32;

struct StreamError {
  int32_t kind = 0;  // kStreamErrorConnection, kStreamErrorRestart, or 0
  int32_t code = 0;  // Winsock error number, 0 for a clean close
};

// The process-wide record: {0, 0} at start, overwritten by every failure,
// never cleared. Used by the command's thread only (no lock).
[[nodiscard]] StreamError& LastStreamError();

// Moves exactly n bytes. Returns n when all bytes moved; 0 without touching
// the buffer or the connection when n <= 0; otherwise the Winsock code stored
// in LastStreamError() as {30, code}, or -1 if that code happens to equal n.
// Bytes moved before a failure are not reported. A caller compares the result
// with n; anything else is a failure.
[[nodiscard]] int32_t ReadExact(Connection& conn, char* buf, int32_t n);
[[nodiscard]] int32_t WriteExact(Connection& conn, const char* buf, int32_t n);

enum class SocketErrorOutcome {
  kBrokenConnection,  // re-establish the session
  kReported,          // the fault was shown on the console; give up
};

// Prints the console text for the code (standard output, one line), writes
// the trace lines its row names, and answers the outcome. Codes without a row
// are broken connections, silently.
[[nodiscard]] SocketErrorOutcome ClassifySocketError(int32_t code);

}  // namespace nimbal::transport
