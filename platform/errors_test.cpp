/*
 * Checks selected entries of the error tables against fixed numbers, plus the fallback for an
 * unlisted file error. Each table is walked in a loop, and the errno is printed on a mismatch.
 */
#include "platform/errors.h"

#include <netdb.h>

#include <cerrno>

#include "gtest/gtest.h"

namespace nimbal::platform {
namespace {

// The expected values are literals rather than the header's constants, so a changed constant makes
// the test fail too.
TEST(ErrorTables, FileErrorsMapToTheWindowsNumbersTheClientBranchesOn) {
  struct Case {
    int err;
    int expected;
  } cases[] = {{0, 0},         {ENOENT, 2},     {ENOTDIR, 3},  {EACCES, 5},  {EPERM, 5},
               {EROFS, 5},     {EEXIST, 183},   {ENAMETOOLONG, 206},         {ENOSPC, 112},
               {EWOULDBLOCK, 32},               {ENOTEMPTY, 145},            {EIO, 31},
               {EMFILE, 4},    {ENXIO, 21}};
  for (const Case& c : cases) EXPECT_EQ(WinErrorFromErrno(c.err), c.expected) << "errno " << c.err;
}

TEST(ErrorTables, UnknownFileErrorIsNeverSuccess) {
  // EDOM has no case in the file table and therefore reaches its default branch.
  EXPECT_EQ(WinErrorFromErrno(EDOM), kErrorGenFailure);
}

TEST(ErrorTables, SocketErrorsMapToWinsockNumbers) {
  struct Case {
    int err;
    int expected;
  } cases[] = {{0, 0},
               {ECONNRESET, 10054},
               {EPIPE, 10054},
               {ECONNABORTED, 10053},
               {ECONNREFUSED, 10061},
               {ETIMEDOUT, 10060},
               {ENOTCONN, 10057},
               {EHOSTUNREACH, 10065},
               {ENETUNREACH, 10051},
               {EWOULDBLOCK, 10035},
               {EINTR, 10004}};
  for (const Case& c : cases) {
    EXPECT_EQ(WinsockErrorFromErrno(c.err), c.expected) << "errno " << c.err;
  }
  // Resolver codes go through their own function, since EAI_* values are not errno values.
  EXPECT_EQ(WinsockErrorFromResolver(EAI_NONAME), 11001);
  EXPECT_EQ(WinsockErrorFromResolver(EAI_AGAIN), 11002);
}

}  // namespace
}  // namespace nimbal::platform
