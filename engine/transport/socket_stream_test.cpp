/*
 * Checks the exact transfers against an in-memory connection and the error classification against
 * captured console output and a real trace file. The transfer tests script short pieces, early
 * ends and error codes, then compare the result, the call counts and the process-wide record. The
 * classification tests run in a fixture that points the trace at temporary folders through
 * environment variables and puts the old values back afterwards.
 */
#include "engine/transport/socket_stream.h"

#include <cstdlib>
#include <optional>

#include "engine/logging/trace.h"
#include "engine/transport/testing/fake_connection.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::transport {
namespace {

using testing::FakeConnection;

TEST(ExactStream, ZeroCountTouchesNeitherBufferNorConnection) {
  FakeConnection conn;
  conn.input = "abcd";
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(ReadExact(conn, buf, 0), 0);
  EXPECT_EQ(WriteExact(conn, buf, 0), 0);
  EXPECT_EQ(ReadExact(conn, buf, -5), 0);
  // Both counters start at 0 and only go up, so a sum of 0 proves that neither kind of call was
  // made.
  EXPECT_EQ(conn.reads + conn.writes, 0);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
}

TEST(ExactStream, ReadAndWriteArrivingInPiecesComplete) {
  FakeConnection conn;
  conn.input = "0123456789";
  conn.max_piece = 3;
  char buf[10];
  EXPECT_EQ(ReadExact(conn, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // Ten bytes in pieces of at most three arrive as 3 + 3 + 3 + 1, hence four reads.
  EXPECT_EQ(conn.reads, 4);
  EXPECT_EQ(WriteExact(conn, buf, 10), 10);
  EXPECT_EQ(conn.output, "0123456789");
}

TEST(ExactStream, FailureStoresKind30AndAnswersTheCode) {
  struct Case {
    int error_code;
    int32_t expected;
  };
  // With n = 4 none of these codes equals the count, so each comes back unchanged. The case with
  // code 0 is the clean close, which must still differ from 4.
  for (Case c : {Case{10054, 10054}, Case{0, 0}, Case{10060, 10060}}) {
    FakeConnection conn;
    conn.input = "ab";  // half of a value, then the failure
    conn.error_code = c.error_code;
    // The record is never cleared by the code under test, so it is reset here; otherwise a value
    // left by an earlier transfer could satisfy the checks.
    LastStreamError() = StreamError{};
    char buf[4];
    EXPECT_EQ(ReadExact(conn, buf, 4), c.expected);
    EXPECT_EQ(LastStreamError().kind, kStreamErrorConnection);
    EXPECT_EQ(LastStreamError().code, c.error_code);

    FakeConnection out;
    // The first WriteSome takes one byte and the second finds no room, so the failure comes in the
    // middle of the value.
    out.write_limit = 1;
    out.error_code = c.error_code;
    LastStreamError() = StreamError{};
    EXPECT_EQ(WriteExact(out, buf, 4), c.expected);
    EXPECT_EQ(LastStreamError().kind, kStreamErrorConnection);
  }
}

TEST(ExactStream, CodeEqualToTheCountAnswersMinusOne) {
  // A failure must never look like success to a caller comparing with n.
  FakeConnection conn;
  // No input is scripted, so the first read already fails, and the count asked for below is the
  // same number as the code.
  conn.error_code = 10054;
  std::string buf(10054, '\0');
  EXPECT_EQ(ReadExact(conn, buf.data(), 10054), -1);
  EXPECT_EQ(LastStreamError().code, 10054);
}

// The trace of these cases goes to a program folder of their own; the
// folder the rest of the test program traces into is restored afterwards.
class ClassifyTest : public ::testing::Test {
 protected:
  // The old values are saved before they are overwritten, and the trace file is reopened last,
  // once both variables point to the temporary folders.
  void SetUp() override {
    saved_program_ = Saved("NIMBAL_PROGRAM_DIR");
    saved_runtime_ = Saved("XDG_RUNTIME_DIR");
    setenv("NIMBAL_PROGRAM_DIR", program_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ReopenTraceFile();
  }
  // Runs before the fixture's members are destroyed, so the temporary folders still exist while
  // the trace is moved back out of them.
  void TearDown() override {
    Restore("NIMBAL_PROGRAM_DIR", saved_program_);
    Restore("XDG_RUNTIME_DIR", saved_runtime_);
    ReopenTraceFile();
  }
  // Copies the value, since a later setenv may invalidate the pointer from getenv. An empty
  // optional means the variable was not set, which is different from set to an empty string.
  static std::optional<std::string> Saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> saved_program_;
  std::optional<std::string> saved_runtime_;
  std::string TraceText() { return program_.Read("NimbalE/ITraceFile.txt"); }
  nimbal::testing::TempDir program_;
  nimbal::testing::TempDir runtime_;
};

TEST_F(ClassifyTest, ConsoleTextsAndOutcomes) {
  struct Case {
    int32_t code;
    const char* console;
    SocketErrorOutcome outcome;
  };
  const auto kBroken = SocketErrorOutcome::kBrokenConnection;
  const auto kReported = SocketErrorOutcome::kReported;
  // 11003 and 12345 have no row in the table and stand for the silent default; 10053 is the one
  // case here that prints a text and is still a broken connection.
  const Case cases[] = {
      {0, "", kBroken},
      {10004, "WSAEINTR  Error\n", kReported},
      {10022, "WSAEINVAL  Error\n", kReported},
      {10050, "", kBroken},
      {10051, "WSAENETUNREACH  Error\n", kReported},
      {10052, "WSAENETRESET  Error\n", kReported},
      {10053, "WSAECONNABORTED  Error\n", kBroken},
      {10054, "", kBroken},
      {10057, "", kBroken},
      {10060, "WSAETIMEDOUT  Error\n", kReported},
      {10061, "", kBroken},
      {10093, "The Socket has not been initialized(Plz check for AfxInit()\n", kReported},
      {10101, "WSAEDISCON  Error\n", kReported},
      {11001, "WSAHOST_NOT_FOUND  Error\n", kReported},
      {11003, "", kBroken},
      {11004, "WSANO_DATA  Error\n", kReported},
      {12345, "", kBroken},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    SocketErrorOutcome outcome = ClassifySocketError(c.code);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console) << c.code;
    EXPECT_EQ(outcome, c.outcome) << c.code;
  }
  // Neither 10013 nor 10055, the two codes whose rows ask for the trace line, is among the cases
  // above.
  EXPECT_EQ(TraceText().find("Send failed here...."), std::string::npos);
}

TEST_F(ClassifyTest, AccessAndNoBuffersTraceTheSendFailureFirst) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ClassifySocketError(10013), SocketErrorOutcome::kReported);
  EXPECT_EQ(ClassifySocketError(10055), SocketErrorOutcome::kReported);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Access Error\nWSAENOBUFS  Error\n");
  std::string trace = TraceText();
  size_t first = trace.find("  Send failed here.... \r\n");
  ASSERT_NE(first, std::string::npos) << trace;
  // Searching from one past the first match finds a second, separate line, so each of the two
  // codes must have traced its own.
  EXPECT_NE(trace.find("  Send failed here.... \r\n", first + 1), std::string::npos);
}

}  // namespace
}  // namespace nimbal::transport
