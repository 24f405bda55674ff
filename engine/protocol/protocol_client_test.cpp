/*
 * Checks the client's byte layouts, its repetition rule and its bounds on announced lengths, first
 * against an in-memory connection and then over real TLS on loopback. The in-memory tests script
 * which write calls fail or what input is left, then compare the exact output, the call counts and
 * the recorded stream error. The TLS tests share a fixture that makes certificates and points the
 * client at their folder, and each runs scripted peers or proxies on local ports. LastStreamError
 * and the trace text outlive a single client, so tests clear the error before relying on it and
 * search the trace for a line.
 */
#include "engine/protocol/protocol_client.h"

#include "engine/protocol/coding.h"
#include "engine/transport/socket_stream.h"
#include "engine/transport/testing/fake_connection.h"
#include "engine/transport/testing/proxy_process.h"
#include "engine/transport/testing/scripted_peer.h"
#include "engine/transport/testing/test_pki.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "engine/transport/transport_codes.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::protocol {
namespace {

namespace tt = nimbal::transport::testing;
using tt::FakeConnection;
using tt::PeerConnection;
using tt::ScriptedPeer;
using transport::LastStreamError;

// Initialising this variable registers the sandbox before main runs the tests. GoogleTest takes
// ownership of the environment, so nothing deletes it here.
[[maybe_unused]] auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new tt::TraceSandbox);

// Takes ints so that bytes above 127, such as 0xBC, can be listed without a cast at each use.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Builds expected output and scripted input in the integer layout of the protocol: Int(600) is 58
// 02 00 00.
std::string Int(int32_t v) {
  std::string out;
  PutInteger(&out, v);
  return out;
}

// --- Shapes and repetition against an in-memory connection. ---

TEST(ClientWire, IntegersTextsAndRecords) {
  FakeConnection conn;
  CProtocolClient client(&conn);
  EXPECT_EQ(client.SendInteger(600), kOk);
  EXPECT_EQ(client.SendCommand(444), kOk);
  EXPECT_EQ(client.SendCountedText("abc"), kOk);
  EXPECT_EQ(client.SendLengthAndBuffer("xy", 2), kOk);
  std::string record(48, 'r');
  EXPECT_EQ(client.SendRecord(record.data(), 48), kOk);
  // The text has 19 characters and the literal's own zero byte makes 20. SendBuffer adds no
  // length, so the expected output holds just those bytes.
  EXPECT_EQ(client.SendBuffer("02-03-2008 09:05:07", 20), 20);
  EXPECT_EQ(conn.output, Bytes({0x58, 0x02, 0, 0}) + Bytes({0xBC, 0x01, 0, 0}) +
                             Bytes({4, 0, 0, 0, 'a', 'b', 'c', 0}) + Bytes({2, 0, 0, 0}) + "xy" +
                             record + std::string("02-03-2008 09:05:07\0", 20));
}

// The lengths 3 and 100 differ so that a swapped pair shows up in the output. Two connections per
// method keep the empty list apart from the list of two.
TEST(ClientWire, PackedListsInOrdersAAndB) {
  // SendTotalFilePaths takes (bytes, U, Z, count), the others (bytes, Z, U, count).
  FakeConnection a0, a2, b0, b2, l0, l2;
  EXPECT_EQ(CProtocolClient(&a0).SendTotalFilePaths("ZZZ", 100, 3, 0), kOk);
  EXPECT_EQ(a0.output, Bytes({0, 0, 0, 0}));
  EXPECT_EQ(CProtocolClient(&a2).SendTotalFilePaths("ZZZ", 100, 3, 2), kOk);
  EXPECT_EQ(a2.output, Int(2) + Int(3) + Int(100) + "ZZZ");

  // An empty list in this form still carries both lengths, so three integers are expected where
  // the other two methods send one.
  EXPECT_EQ(CProtocolClient(&b0).SendPackedList("", 0, 0, 0), kOk);
  EXPECT_EQ(b0.output, Int(0) + Int(0) + Int(0));
  EXPECT_EQ(CProtocolClient(&b2).SendPackedList("ZZZ", 3, 100, 2), kOk);
  EXPECT_EQ(b2.output, Int(2) + Int(100) + Int(3) + "ZZZ");

  EXPECT_EQ(CProtocolClient(&l0).SendCentralizedLogList("ZZZ", 3, 100, 0), kOk);
  EXPECT_EQ(l0.output, Int(0));
  EXPECT_EQ(CProtocolClient(&l2).SendCentralizedLogList("ZZZ", 3, 100, 2), kOk);
  EXPECT_EQ(l2.output, Int(2) + Int(100) + Int(3) + "ZZZ");

  std::string trace = tt::TraceSandbox::TraceText();
  EXPECT_NE(trace.find("  (Backup) CompressLen : = 3 \r\n"), std::string::npos);
  EXPECT_NE(trace.find("  (Backup) CompressLen : = 100 \r\n"), std::string::npos);
}

TEST(ClientRepetition, AValueIsWrittenAgainWholeUntilThe21stFailure) {
  // Calls are numbered from 0. With 20, calls 0 to 19 fail and call 20 delivers the value; with
  // 21, call 20 fails as well and uses up the budget, so nothing is written.
  for (int failing : {20, 21}) {
    FakeConnection conn;
    conn.fail_write_call = [failing](int call) { return call < failing; };
    CProtocolClient client(&conn);
    EXPECT_EQ(client.SendInteger(600), failing < 21 ? kOk : kFailed) << failing;
    EXPECT_EQ(conn.failed_writes, failing);
    EXPECT_EQ(conn.output, failing < 21 ? Bytes({0x58, 2, 0, 0}) : "");
  }
  // A value cut half-way is sent again whole, after the bytes already sent.
  FakeConnection cut;
  cut.fail_write_call = [](int call) { return call == 1; };
  // The four bytes leave in pieces of two: call 0 sends 58 02, call 1 fails, and calls 2 and 3
  // send the whole value again.
  cut.max_piece = 2;
  CProtocolClient client(&cut);
  EXPECT_EQ(client.SendInteger(600), kOk);
  EXPECT_EQ(cut.output, Bytes({0x58, 2, 0x58, 2, 0, 0}));
}

TEST(ClientRepetition, OneBudgetPerOperationAcrossItsValues) {
  // Ten failures on the count and eleven on Z make 21 in one operation.
  FakeConnection conn;
  // Calls 0 to 9 fail, call 10 writes the count, and calls 11 to 21 fail on the compressed length.
  // That is 10 + 11 = 21 failures, and 22 writes with the one that succeeded.
  conn.fail_write_call = [](int call) { return call < 10 || (call >= 11 && call < 22); };
  CProtocolClient client(&conn);
  EXPECT_EQ(client.SendTotalFilePaths("ZZZ", 100, 3, 2), kFailed);
  EXPECT_EQ(conn.writes, 22);
  EXPECT_NE(tt::TraceSandbox::TraceText().find("  (Backup) Send error CompressLen = 3 \r\n"),
            std::string::npos);

  // Counted bytes: the length and the bytes each have 21 attempts...
  auto twenty_each = [](int call) { return call < 20 || (call >= 21 && call < 41); };
  FakeConnection separate;
  separate.fail_write_call = twenty_each;
  EXPECT_EQ(CProtocolClient(&separate).SendLengthAndBuffer("key", 3), kOk);
  // ...unless they share one budget, as the key-choice message does.
  FakeConnection shared;
  shared.fail_write_call = twenty_each;
  RetryBudget budget;
  EXPECT_EQ(CProtocolClient(&shared).SendLengthAndBuffer("key", 3, budget), kFailed);
}

TEST(ClientRepetition, ConnectionBrokenInsideAPackedListStopsAfter21Failures) {
  FakeConnection conn;
  conn.write_limit = 9;  // count, U, and one byte of Z
  conn.error_code = 10054;
  CProtocolClient client(&conn);
  EXPECT_EQ(client.SendPackedList("ZZZZ", 4, 100, 1), kFailed);
  // The count and the plain length go through without a failure, so the compressed length uses up
  // the whole budget by itself.
  EXPECT_EQ(conn.failed_writes, 21);
  EXPECT_EQ(LastStreamError().kind, transport::kStreamErrorConnection);
  EXPECT_EQ(LastStreamError().code, 10054);
}

// A request's code and values leave in one write, so that they reach the
// server in one piece however the link splits or delays writes (the server
// tells list mode 2 by the numbers that come with 605). The bytes are those
// of the values written one by one.
TEST(ClientWire, ACommandAndItsValuesGoOutInOneWrite) {
  nimbal::testing::TempDir folder;
  std::string bytes;
  int32_t files = 0, status = 0, length = 0;
  FakeConnection list;
  // A status of 0 means nothing to list, which ends the exchange with -3 right after the request,
  // so the output holds the request alone.
  list.input = Int(0);
  EXPECT_EQ(CProtocolClient(&list).GetBackupSetList(folder.path() + "/", &bytes, &files, &status,
                                                    &length, 2, 11, 22),
            -3);
  // Mode 2 sends the second number before the first: 22, then 11.
  EXPECT_EQ(list.output, Int(605) + Int(22) + Int(11));
  EXPECT_EQ(list.writes, 1);

  FakeConnection versions;
  versions.input = Int(0);
  EXPECT_EQ(CProtocolClient(&versions).GetFileVersions(&bytes, &length, "C:\\a", 4), -3);
  EXPECT_EQ(versions.output, Int(606) + Int(4) + "C:\\a");
  EXPECT_EQ(versions.writes, 1);

  // The packed list's integers go with the code; its bytes follow.
  FakeConnection restore;
  EXPECT_EQ(CProtocolClient(&restore).SendRestoreRequest("QQ", 2, 30, 4), kOk);
  EXPECT_EQ(restore.output, Int(601) + Int(4) + Int(30) + Int(2) + "QQ");
  EXPECT_EQ(restore.writes, 2);
}

TEST(ClientReceive, IntegersAndTheServersDatabaseError) {
  FakeConnection conn;
  // The input is read in this order: two integers, one eight-byte integer, and two records of 64
  // bytes.
  conn.input = Int(7) + Int(-1) + Bytes({1, 2, 3, 4, 5, 6, 7, 0x80}) + std::string(128, 'r');
  CProtocolClient client(&conn);
  int32_t value = 0;
  EXPECT_EQ(client.ReceiveInteger(&value), kOk);
  EXPECT_EQ(value, 7);
  // The -1 is reported through the return code, and value still holds the 7 read before it.
  EXPECT_EQ(client.ReceiveInteger(&value), ERROR_DB_SERVER);
  EXPECT_EQ(value, 7);
  int64_t wide = 0;
  EXPECT_EQ(client.ReceiveInt64(&wide), kOk);
  // The last byte on the wire, 0x80, is the highest one, so the result is negative; this covers
  // the sign bit as well as the byte order.
  EXPECT_EQ(wide, static_cast<int64_t>(0x8007060504030201ULL));
  std::string records(128, '\0');
  EXPECT_EQ(client.ReceiveRecords64(records.data(), 2), kOk);
  EXPECT_EQ(records, std::string(128, 'r'));

  // Nothing left: integers are read 21 times, long integers once.
  int reads_before = conn.reads;
  EXPECT_EQ(client.ReceiveInteger(&value), kFailed);
  EXPECT_EQ(conn.reads - reads_before, 21);
  reads_before = conn.reads;
  EXPECT_EQ(client.ReceiveInt64(&wide), kFailed);
  EXPECT_EQ(conn.reads - reads_before, 1);
  EXPECT_EQ(client.SetClientTimeout(120), 1);
  EXPECT_EQ(client.ClientTimeout(), 120);
}

TEST(ClientReceive, AnnouncedLengthsAreBoundedBeforeAllocation) {
  struct Case {
    const char* name;
    int32_t announced;
  };
  // The first two cases exceed the upper bound, one of them by a single byte. The -5 passes that
  // check in ReceiveLength and is refused by ReceiveCountedBytes.
  for (Case c : {Case{"2 GiB", 0x7FFFFFFF}, Case{"just over 1 MiB", kMaxCountedTextBytes + 1},
                 Case{"negative", -5}}) {
    FakeConnection conn;
    conn.input = Int(c.announced) + "abc";
    CProtocolClient client(&conn);
    // Cleared so that the 10040 below can come from this read alone and not from an earlier case.
    LastStreamError() = {};
    std::string text = "untouched";
    EXPECT_EQ(client.ReceiveCountedText(&text), kFailed) << c.name;
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(LastStreamError().code, 10040) << c.name;
  }
  FakeConnection ok;
  // The explicit size keeps the inner zero bytes. All six are read, but the text ends at the first
  // zero, giving "ab".
  ok.input = Int(6) + std::string("ab\0cd\0", 6);
  std::string text;
  EXPECT_EQ(CProtocolClient(&ok).ReceiveCountedText(&text), kOk);
  EXPECT_EQ(text, "ab");
}

TEST(ClientReceive, ListsAreBoundedByTheirExchangeNotByAFixedSize) {
  // More records than 64 MiB hold: the count is the one the engine sent.
  constexpr int32_t kRecords = 1'100'000;
  // 1,100,000 records of 64 bytes are 70,400,000 bytes, above the 67,108,864 of 64 MiB.
  FakeConnection records_conn;
  records_conn.input.assign(static_cast<size_t>(kRecords) * 64, 'r');
  // The last byte differs from the others, so a read that stopped early would be noticed.
  records_conn.input[records_conn.input.size() - 1] = 'z';
  std::string records(static_cast<size_t>(kRecords) * 64, '\0');
  EXPECT_EQ(CProtocolClient(&records_conn).ReceiveRecords64(records.data(), kRecords), kOk);
  EXPECT_EQ(records.back(), 'z');
  LastStreamError() = {};
  // A negative count is refused before anything is read.
  EXPECT_EQ(CProtocolClient(&records_conn).ReceiveRecords64(records.data(), -1), kFailed);
  EXPECT_EQ(LastStreamError().code, 10040);

  // The lengths of the account's listing (800) must describe one list.
  nimbal::testing::TempDir account;
  // Two entries of twelve bytes each, counting their zero bytes, make the 24 given as the plain
  // length.
  const std::string listing("C:\\a/1/1/t/\0C:\\b/1/1/t/\0", 24);
  PackedList small;
  ASSERT_TRUE(PackedList::Pack(2, listing, &small));
  const int32_t z = static_cast<int32_t>(small.compressed.size());
  // The three 10040 cases are refused by their lengths: ten bytes cannot unpack to 2 GiB, a
  // thousand are too many for a plain list of ten, and -5 is no length. In the last case both
  // lengths agree, so reading starts and fails once the three bytes are used up, which records the
  // connection's own 10054.
  struct Case {
    const char* name;
    int32_t plain;
    int32_t compressed;
    std::string bytes;  // what the server sends after the lengths, then it closes
    int32_t expected;
    int32_t error;  // the recorded stream error of a failure
  } cases[] = {
      {"a list that fits its lengths", 24, z, small.compressed, kOk, 0},
      {"more plain bytes than the compressed ones can make", 0x7FFFFFFF, 10, "0123456789",
       kFailed, 10040},
      {"compressed bytes beyond the plain list's buffer", 10, 1000, std::string(1000, 'x'),
       kFailed, 10040},
      {"a negative plain length", -5, 10, "0123456789", kFailed, 10040},
      {"2 GiB announced, three bytes sent", 0x7FFFFFFF, 0x7FFFFFFF, "abc", kFailed, 10054},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn;
    // The reply follows order B: count, plain length, compressed length, bytes.
    conn.input = Int(2) + Int(c.plain) + Int(c.compressed) + c.bytes;
    conn.error_code = 10054;
    LastStreamError() = {};
    std::string compressed;
    int32_t count = 0, plain_length = 0, compressed_length = 0;
    EXPECT_EQ(CProtocolClient(&conn).GetRemoteContent(account.path() + "/", &compressed, &count,
                                                      &plain_length, &compressed_length),
              c.expected);
    EXPECT_EQ(LastStreamError().code, c.error);
    if (c.expected == kOk) {
      // Unpacking with the values handed back shows that the count, the plain length and the bytes
      // still belong together.
      PackedList got{count, plain_length, compressed};
      std::string plain;
      ASSERT_TRUE(got.Unpack(&plain));
      EXPECT_EQ(plain, listing);
    }
  }
}

// --- The real channel: TLS on loopback, scripted server, proxies. ---

class ClientOverTls : public ::testing::Test {
 protected:
  // The initialiser of certs_ uses trusted_, so trusted_ must stay declared before it. The client
  // is then pointed at the folder where the certificates were made.
  ClientOverTls() : certs_(tt::MakeTestCertificates(trusted_.path(), {"127.0.0.1"})) {
    client_.SetCertificateFolder(trusted_.path());
  }
  transport::ConnectionSettings Direct(uint16_t port) {
    transport::ConnectionSettings s;
    s.host = "127.0.0.1";
    s.port = std::to_string(port);
    return s;
  }
  nimbal::testing::TempDir trusted_;
  tt::TestCertificates certs_;
  CProtocolClient client_;
};

TEST_F(ClientOverTls, MissingRootCertificateAttemptsNoConnection) {
  ScriptedPeer server(ScriptedPeer::Tls(certs_), [](PeerConnection&) {});
  nimbal::testing::TempDir empty;
  // Replaces the folder set by the fixture with one that holds no root certificate. The server's
  // count of 0 then shows that the client gave up before opening a connection.
  client_.SetCertificateFolder(empty.path());
  EXPECT_EQ(client_.Connect(Direct(server.port())), kConnectNotPossible);
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(ClientOverTls, ChannelAnswersPassThroughOrBecomeOne) {
  // Nothing listens on this port, so it serves first as an unreachable server and then as an
  // unreachable proxy. Both channel codes must come back unchanged.
  uint16_t closed = tt::PickFreeLoopbackPort();
  EXPECT_EQ(client_.Connect(Direct(closed)), transport::kConnectFailed);
  transport::ConnectionSettings via = Direct(443);
  via.use_proxy = 1;
  // Type 2 is the SOCKS5 proxy, type 1 the HTTP one.
  via.proxy_type = 2;
  via.proxy_host = "127.0.0.1";
  via.proxy_port = std::to_string(closed);
  EXPECT_EQ(client_.Connect(via), transport::kConnectProxyUnreachable);
  // A SOCKS5 proxy that hangs up on the greeting: 10054 from the channel.
  ScriptedPeer hang_up(ScriptedPeer::Plain(), [](PeerConnection& c) { c.Abort(); });
  via.proxy_port = hang_up.port_text();
  EXPECT_EQ(client_.Connect(via), kConnectNotPossible);
}

// The same client connects three times, directly and through each proxy, and must send identical
// bytes every time. The server reads exactly 16 of them: 4 for the command, 8 for the text and 4
// for the empty list's count.
TEST_F(ClientOverTls, FramedExchangeDirectAndThroughBothProxies) {
  ScriptedPeer server(ScriptedPeer::Tls(certs_), [](PeerConnection& c) {
    // 600, counted "abc", an empty list in order A.
    EXPECT_EQ(c.Read(16), Bytes({0x58, 0x02, 0, 0}) + Bytes({4, 0, 0, 0, 'a', 'b', 'c', 0}) +
                              Bytes({0, 0, 0, 0}));
    c.Write(Int(42) + Int(-1));
    // Keeps the connection open until the client disconnects, so its reads are not cut short.
    c.ReadToEnd();
  });
  nimbal::testing::TempDir proxy_dir;
  tt::ProxyProcess http = tt::ProxyProcess::StartHttp(proxy_dir.path(), server.port());
  tt::ProxyProcess socks = tt::ProxyProcess::StartSocks5();
  for (auto [type, proxy_port] : {std::pair{0, std::string()}, std::pair{1, http.port_text()},
                                  std::pair{2, socks.port_text()}}) {
    transport::ConnectionSettings settings = Direct(server.port());
    settings.use_proxy = type != 0;
    settings.proxy_type = type;
    settings.proxy_host = "127.0.0.1";
    settings.proxy_port = proxy_port;
    ASSERT_EQ(client_.Connect(settings), kOk) << type;
    EXPECT_EQ(client_.SendCommand(600), kOk);
    EXPECT_EQ(client_.SendCountedText("abc"), kOk);
    // The null pointer is allowed because a count of 0 ends the message before the bytes are used.
    EXPECT_EQ(client_.SendTotalFilePaths(nullptr, 0, 0, 0), kOk);
    int32_t value = 0;
    EXPECT_EQ(client_.ReceiveInteger(&value), kOk);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(client_.ReceiveInteger(&value), ERROR_DB_SERVER);
    EXPECT_EQ(client_.Disconnect(), kOk);
  }
}

TEST_F(ClientOverTls, PeerClosingHalfWayThroughAValueIsABrokenRead) {
  struct Case {
    const char* name;
    bool reset;
    int32_t code;
  };
  // c is captured by reference below; it is declared outside the loop body, so it outlives the
  // server made inside it.
  for (Case c : {Case{"orderly close", false, 0}, Case{"reset", true, 10054}}) {
    ScriptedPeer server(ScriptedPeer::Tls(certs_), [&](PeerConnection& conn) {
      // These are the first two of the four bytes of 600.
      conn.Write(Bytes({0x58, 0x02}));
      conn.Read(1);  // wait until the client has taken the half value
      if (c.reset) {
        conn.Abort();
      } else {
        conn.Close();
      }
    });
    ASSERT_EQ(client_.Connect(Direct(server.port())), kOk);
    char half[2];
    ASSERT_EQ(client_.ReceiveBuffer(half, 2), 2);
    // This byte releases the server's Read(1). Without that order a reset could discard the half
    // value before the client had read it.
    ASSERT_EQ(client_.SendBuffer("!", 1), 1);
    LastStreamError() = {};
    // A single read reports the error of that moment...
    char value_bytes[4];
    // The raw read hands back the error code itself, 0 for an orderly close and 10054 for a reset,
    // where the repeated read below answers kFailed.
    EXPECT_EQ(client_.ReceiveBuffer(value_bytes, 4), c.code) << c.name;
    EXPECT_EQ(LastStreamError().kind, transport::kStreamErrorConnection) << c.name;
    EXPECT_EQ(LastStreamError().code, c.code) << c.name;
    // ...a repeated one fails as a whole, its last attempt recorded.
    LastStreamError() = {};
    int32_t value = 0;
    EXPECT_EQ(client_.ReceiveInteger(&value), kFailed) << c.name;
    EXPECT_EQ(LastStreamError().kind, transport::kStreamErrorConnection) << c.name;
    client_.Disconnect();
  }
}

}  // namespace
}  // namespace nimbal::protocol
