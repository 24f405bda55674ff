/*
 * Moves a value of known size over a Connection in as many partial reads or writes as it takes,
 * and sorts socket error codes into broken connections and reported faults. Both directions share
 * one loop, which asks the connection for its error code after a failed step and leaves that code
 * in the process-wide record. Classification is a separate call that works from the code it is
 * given and neither reads nor changes the record.
 */
#include "engine/transport/socket_stream.h"

#include <cstdio>

#include "engine/logging/trace.h"

namespace nimbal::transport {
namespace {

// One row of the classification table.
struct SocketErrorRow {
  int32_t code;
  const char* console_text;  // nullptr: nothing is printed
  bool trace_send_failed;    // trace "Send failed here...." first
  SocketErrorOutcome outcome;
};

constexpr SocketErrorOutcome kBroken = SocketErrorOutcome::kBrokenConnection;
constexpr SocketErrorOutcome kReported = SocketErrorOutcome::kReported;

// Searched from the top by code. Text and outcome are independent: 10053 prints a line and still
// counts as a broken connection, while 10054 is broken without a word.
constexpr SocketErrorRow kSocketErrorTable[] = {
    {0, nullptr, false, kBroken},
    {10004, "WSAEINTR  Error", false, kReported},
    {10013, "Access Error", true, kReported},
    {10014, "WSAEFAULT  Error", false, kReported},
    {10022, "WSAEINVAL  Error", false, kReported},
    {10024, "WSAEMFILE  Error", false, kReported},
    {10035, "WSAEWOULDBLOCK  Error", false, kReported},
    {10036, "WSAEINPROGRESS  Error", false, kReported},
    {10037, "WSAEALREADY  Error", false, kReported},
    {10038, "WSAENOTSOCK  Error", false, kReported},
    {10039, "WSAEDESTADDRREQ  Error", false, kReported},
    {10040, "WSAEMSGSIZE  Error", false, kReported},
    {10042, "WSAENOPROTOOPT  Error", false, kReported},
    {10043, "WSAEPROTONOSUPPORT  Error", false, kReported},
    {10045, "WSAEOPNOTSUPP  Error", false, kReported},
    {10046, "WSAEPFNOSUPPORT  Error", false, kReported},
    {10047, "WSAEAFNOSUPPORT  Error", false, kReported},
    {10048, "WSAEADDRINUSE  Error", false, kReported},
    {10049, "WSAEADDRNOTAVAIL  Error", false, kReported},
    {10050, nullptr, false, kBroken},
    {10051, "WSAENETUNREACH  Error", false, kReported},
    {10052, "WSAENETRESET  Error", false, kReported},
    {10053, "WSAECONNABORTED  Error", false, kBroken},
    {10054, nullptr, false, kBroken},
    {10055, "WSAENOBUFS  Error", true, kReported},
    {10056, "WSAEISCONN  Error", false, kReported},
    {10057, nullptr, false, kBroken},
    {10058, "WSAESHUTDOWN  Error", false, kReported},
    {10060, "WSAETIMEDOUT  Error", false, kReported},
    {10061, nullptr, false, kBroken},
    {10064, "WSAEHOSTDOWN  Error", false, kReported},
    {10065, "WSAEHOSTUNREACH  Error", false, kReported},
    {10067, "WSAEPROCLIM  Error", false, kReported},
    {10091, "WSASYSNOTREADY  Error", false, kReported},
    {10092, "WSAVERNOTSUPPORTED  Error", false, kReported},
    {10093, "The Socket has not been initialized(Plz check for AfxInit()", false, kReported},
    {10101, "WSAEDISCON  Error", false, kReported},
    {11001, "WSAHOST_NOT_FOUND  Error", false, kReported},
    {11002, "WSATRY_AGAIN  Error", false, kReported},
    {11004, "WSANO_DATA  Error", false, kReported},
};

// Read and write are the same loop; `Step` is one ReadSome or WriteSome.
template <typename Step>
int32_t MoveExact(Connection& conn, int32_t n, Step step) {
  if (n <= 0) return 0;
  int32_t done = 0;
  while (done < n) {
    // The step gets the offset reached and the bytes still missing, so a short transfer resumes
    // where it stopped: with n = 10 and 3 bytes moved, the next call is step(3, 7).
    int r = step(done, n - done);
    if (r <= 0) {
      int32_t code = conn.LastSystemError();
      LastStreamError() = StreamError{kStreamErrorConnection, code};
      // Callers take a result equal to n as success, so a code with the same value has to be
      // replaced: n = 10054 failing with 10054 gives -1. A clean close gives 0, which cannot equal
      // n here because n is positive.
      return code == n ? -1 : code;
    }
    done += r;
  }
  return n;
}

}  // namespace

// Hands out a reference to a single static object, so callers both read the record and assign to
// it through this call.
StreamError& LastStreamError() {
  static StreamError record;
  return record;
}

int32_t ReadExact(Connection& conn, char* buf, int32_t n) {
  return MoveExact(conn, n, [&](int32_t offset, int32_t count) {
    return conn.ReadSome(buf + offset, count);
  });
}

int32_t WriteExact(Connection& conn, const char* buf, int32_t n) {
  return MoveExact(conn, n, [&](int32_t offset, int32_t count) {
    return conn.WriteSome(buf + offset, count);
  });
}

SocketErrorOutcome ClassifySocketError(int32_t code) {
  for (const SocketErrorRow& row : kSocketErrorTable) {
    if (row.code != code) continue;
    if (row.trace_send_failed) Trace("Send failed here....");
    if (row.console_text != nullptr) {
      std::printf("%s\n", row.console_text);
      // Standard output may be fully buffered when it is a pipe or a file; the flush makes the
      // line appear now instead of at exit.
      std::fflush(stdout);
    }
    return row.outcome;
  }
  return SocketErrorOutcome::kBrokenConnection;
}

}  // namespace nimbal::transport
