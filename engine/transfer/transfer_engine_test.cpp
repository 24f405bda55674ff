// The catalogue exchanges, byte for byte, against an in-memory connection
// for the odd answers and against a scripted server on loopback TLS for a
// whole conversation.
#include "engine/transfer/transfer_engine.h"

#include "engine/protocol/coding.h"
#include "engine/protocol/framing.h"
#include "engine/transport/testing/fake_connection.h"
#include "engine/transport/testing/scripted_peer.h"
#include "engine/transport/testing/test_pki.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

namespace tt = nimbal::transport::testing;
using protocol::CProtocolClient;
using tt::FakeConnection;

// Registered while the program's globals are set up, before the tests run; googletest takes
// ownership of the environment object.
[[maybe_unused]] auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new tt::TraceSandbox);

// The four bytes of an integer as the protocol writes it, for building both the scripted replies
// and the expected requests.
std::string Int(int32_t v) {
  std::string s;
  coding::PutInt32(&s, v);
  return s;
}

// The same for the eight-byte numbers of the account space replies.
std::string Long(int64_t v) {
  std::string s;
  coding::PutInt64(&s, v);
  return s;
}

std::string Trace() { return tt::TraceSandbox::TraceText(); }

TEST(Catalogue, FullFileListSendsTheListReadsTheSetNumberAndSendsTheDate) {
  FakeConnection conn;
  conn.input = Int(17);
  CProtocolClient client(&conn);
  // The list exchanges never use the cipher, so a null one is enough.
  CTransferEngine engine(&client, nullptr);
  int32_t set = 0;
  EXPECT_EQ(engine.SendFullFileList("ZZ", 2, 10, 3, &set, "02-03-2008 09:05:07"), 0);
  EXPECT_EQ(set, 17);
  // On the wire the compressed length (2) comes before the plain length (10). The explicit size of
  // 20 keeps the zero byte after the 19 characters of the date, which a plain literal would lose.
  EXPECT_EQ(conn.output,
            Int(600) + Int(3) + Int(2) + Int(10) + "ZZ" + std::string("02-03-2008 09:05:07\0", 20));
}

TEST(Catalogue, EmptyFullFileListIsTheCountAloneAndADatabaseErrorSendsNoDate) {
  FakeConnection empty;
  empty.input = Int(5);
  CProtocolClient client(&empty);
  CTransferEngine engine(&client, nullptr);
  int32_t set = 0;
  EXPECT_EQ(engine.SendFullFileList("", 0, 0, 0, &set, "02-03-2008 09:05:07"), 0);
  // With a count of 0, neither lengths nor list bytes follow it. Only the first 8 bytes are
  // compared, since the date comes after them.
  EXPECT_EQ(empty.output.substr(0, 8), Int(600) + Int(0));
  EXPECT_EQ(set, 5);

  FakeConnection failing;
  // A reply of -1 in place of the set number is what the client turns into ERROR_DB_SERVER (-415).
  // The output checked below ends at the count, which shows that no date followed.
  failing.input = Int(-1);
  CProtocolClient client2(&failing);
  CTransferEngine engine2(&client2, nullptr);
  EXPECT_EQ(engine2.SendFullFileList("", 0, 0, 0, &set, "x"), protocol::ERROR_DB_SERVER);
  EXPECT_EQ(failing.output, Int(600) + Int(0));
  EXPECT_NE(Trace().find("(Backup) RecieveBackupSetVersion(ERROR_DB_SERVER) = -415"),
            std::string::npos);
}

TEST(Catalogue, StatusAndFilePathRecordsComeBackAs64BytesEach) {
  FakeConnection conn;
  std::string records(128, '\0');
  // The two marks sit at different offsets, byte 0 of the first record and byte 56 of the second
  // (120 overall), so swapped or shifted records would not compare equal.
  records[0] = 1;
  records[64 + 56] = 1;
  // Three records are queued: the status query takes the first 128 bytes and the path exchange the
  // remaining 64.
  conn.input = records + records.substr(0, 64);
  CProtocolClient client(&conn);
  CTransferEngine engine(&client, nullptr);
  std::string got;
  EXPECT_EQ(engine.SendBackedUpStatus("Z", 1, 9, 2, &got), 0);
  EXPECT_EQ(got, records);
  EXPECT_EQ(engine.ExchangeFilePathRecords("Y", 1, 4, {"a"}, &got), 0);
  EXPECT_EQ(got, records.substr(0, 64));
  // Neither exchange starts with a command code. Here the plain length (9) comes before the
  // compressed one (1), the reverse of the order in the 600 request.
  EXPECT_EQ(conn.output, Int(2) + Int(9) + Int(1) + "Z" + Int(1) + Int(4) + Int(1) + "Y");
}

TEST(Catalogue, DeletionSucceedsOnlyOn403) {
  struct Case {
    std::string reply;
    int32_t expected;
    bool end_of_session;
  } cases[] = {{Int(403), 0, true}, {Int(402), -1, false}, {"", -1, false}};
  for (const Case& c : cases) {
    FakeConnection conn;
    conn.input = c.reply;
    CProtocolClient client(&conn);
    CTransferEngine engine(&client, nullptr);
    EXPECT_EQ(engine.DeleteRemoteFiles("PP", 2, 7, 1), c.expected);
    std::string request = Int(608) + Int(1) + Int(2) + Int(7) + "PP";
    EXPECT_EQ(conn.output, c.end_of_session ? request + Int(444) : request);
  }
}

TEST(Catalogue, RemoteContentWithCountZeroWritesRemoteTxtAndReadsNoLengths) {
  nimbal::testing::TempDir account;
  FakeConnection conn;
  conn.input = Int(0) + Int(99);  // the 99 must stay unread
  CProtocolClient client(&conn);
  std::string bytes;
  // The count starts at -1 so that the 0 expected below can only have come from the call.
  int32_t count = -1, plain = 0, packed = 0;
  EXPECT_EQ(client.GetRemoteContent(account.path() + "/", &bytes, &count, &plain, &packed), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(conn.output, Int(800));
  EXPECT_EQ(conn.unread(), 4u);
  EXPECT_EQ(account.Read("Remote.txt"), "0\r\n");
}

TEST(Catalogue, RemoteContentAnnouncesTheListAndReadsIt) {
  nimbal::testing::TempDir account;
  FakeConnection conn;
  // The reply holds the count, the plain length and the packed length, then exactly as many bytes
  // as the packed length says.
  conn.input = Int(3) + Int(50) + Int(4) + "ZZZZ";
  CProtocolClient client(&conn);
  std::string bytes;
  int32_t count = 0, plain = 0, packed = 0;
  EXPECT_EQ(client.GetRemoteContent(account.path() + "/", &bytes, &count, &plain, &packed), 0);
  EXPECT_EQ(bytes, "ZZZZ");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(plain, 50);
  EXPECT_EQ(packed, 4);
  EXPECT_EQ(account.Read("DLLOutputInfo.txt"),
            "Total number of files in your account : 3 files. Fetching file information from "
            "server.This may take some time. Please wait..\r\n");
}

TEST(Catalogue, AnnouncedLengthsBeyondTheBoundsAreFailedReads) {
  nimbal::testing::TempDir account;
  FakeConnection conn;
  // The packed length is the largest int32_t value, and no list bytes follow it.
  conn.input = Int(3) + Int(50) + Int(0x7fffffff);
  CProtocolClient client(&conn);
  std::string bytes;
  int32_t count = 0, plain = 0, packed = 0;
  EXPECT_EQ(client.GetRemoteContent(account.path() + "/", &bytes, &count, &plain, &packed), -1);
  FakeConnection versions;
  versions.input = Int(0x7fffffff);
  int32_t length = 0;
  EXPECT_EQ(CProtocolClient(&versions).GetFileVersions(&bytes, &length, "C:\\a", 4), -1);
}

TEST(Catalogue, BackupSetListsInTheirListModes) {
  nimbal::testing::TempDir folder;
  // A first integer of 12 is followed by a length and that many bytes; with 1 or 0 the result is
  // -3 and no bytes come back. Only mode 2 sends two more numbers after its command.
  struct Case {
    int32_t mode;
    std::string reply;
    int32_t expected;
    std::string request;
    std::string bytes;
  } cases[] = {
      {1, Int(12) + Int(3) + "abc", 0, Int(604), "abc"},
      {2, Int(12) + Int(7) + Int(2) + "xy", 0, Int(605) + Int(22) + Int(11), "xy"},
      {3, Int(1), -3, Int(605), ""},
      {1, Int(0), -3, Int(604), ""},
  };
  for (const Case& c : cases) {
    FakeConnection conn;
    conn.input = c.reply;
    std::string bytes;
    int32_t files = 0, status = 0, length = 0;
    // The last two arguments, 11 and 22, go out in reverse order in mode 2: 22 first, then 11.
    EXPECT_EQ(CProtocolClient(&conn).GetBackupSetList(folder.path() + "/", &bytes, &files, &status,
                                                      &length, c.mode, 11, 22),
              c.expected);
    EXPECT_EQ(conn.output, c.request);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(Catalogue, FileVersions) {
  // An announced length of 1 gives -3 even though bytes follow it. An empty path sends a length of
  // 0 and succeeds without a reply.
  struct Case {
    std::string path;
    std::string reply;
    int32_t expected;
    std::string request;
  } cases[] = {
      {"C:\\a.doc", Int(5) + "1/2/3", 0, Int(606) + Int(8) + "C:\\a.doc"},
      {"C:\\a.doc", Int(1) + "junk", -3, Int(606) + Int(8) + "C:\\a.doc"},
      {"", "", 0, Int(606) + Int(0)},
  };
  for (const Case& c : cases) {
    FakeConnection conn;
    conn.input = c.reply;
    std::string bytes;
    int32_t length = 0;
    EXPECT_EQ(CProtocolClient(&conn).GetFileVersions(&bytes, &length, c.path.data(),
                                                     static_cast<int32_t>(c.path.size())),
              c.expected);
    EXPECT_EQ(conn.output, c.request);
  }
}

TEST(Catalogue, AccountSpaceAsksTheQuotaFirstAndEndsTheSession) {
  FakeConnection conn;
  // The first number answered is the quota and the second the used space. Both have all their set
  // bits above the low 32, so a value cut to 32 bits would read as 0.
  conn.input = Long(int64_t{10} << 32) + Long(int64_t{5} << 32);
  int64_t used = 0, quota = 0;
  EXPECT_EQ(CProtocolClient(&conn).GetAccountSpace(&used, &quota), 0);
  EXPECT_EQ(quota, int64_t{10} << 32);
  EXPECT_EQ(used, int64_t{5} << 32);
  EXPECT_EQ(conn.output, Int(610) + Int(609) + Int(444));

  FakeConnection broken;
  // Only one of the two numbers arrives. Both questions have been sent by then, but the 444 is
  // not, because the second read failed.
  broken.input = Long(1);
  EXPECT_EQ(CProtocolClient(&broken).GetAccountSpace(&used, &quota), -1);
  EXPECT_EQ(broken.output, Int(610) + Int(609));
}

TEST(Catalogue, RestoreRequestAndEndOfSession) {
  FakeConnection conn;
  CProtocolClient client(&conn);
  EXPECT_EQ(client.SendRestoreRequest("QQ", 2, 30, 4), 0);
  EXPECT_EQ(client.SendEndOfSession(), 0);
  // The call takes packed length, plain length and count; the request carries them the other way
  // round, as 4, 30, 2.
  EXPECT_EQ(conn.output, Int(601) + Int(4) + Int(30) + Int(2) + "QQ" + Int(444));
}

TEST(Catalogue, AWholeConversationOverLoopbackTls) {
  nimbal::testing::TempDir dir;
  auto certs = tt::MakeTestCertificates(dir.path(), {"127.0.0.1"});
  std::string received;
  // The handler answers each question before reading the next, so the client must ask in this
  // order. A failed read adds an empty string, which shows up as a mismatch in the final
  // comparison.
  tt::ScriptedPeer server(tt::ScriptedPeer::Tls(certs), [&](tt::PeerConnection& c) {
    received = c.Read(4).value_or("");            // 610
    c.Write(Long(int64_t{6} << 30));
    received += c.Read(4).value_or("");           // 609
    c.Write(Long(12345));
    received += c.Read(4).value_or("");           // 444
  });
  CProtocolClient client;
  // The client looks for its certificates in the folder where the test ones were made, and these
  // are issued for the address it connects to.
  client.SetCertificateFolder(dir.path());
  transport::ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port_text();
  ASSERT_EQ(client.Connect(settings), 0);
  int64_t used = 0, quota = 0;
  EXPECT_EQ(client.GetAccountSpace(&used, &quota), 0);
  EXPECT_EQ(quota, int64_t{6} << 30);
  EXPECT_EQ(used, 12345);
  client.Disconnect();
  // The handler appends to the received text while the client runs, so the text is compared only
  // once the handler has finished.
  ASSERT_TRUE(server.WaitHandled(1));
  EXPECT_EQ(received, Int(610) + Int(609) + Int(444));
}

}  // namespace
}  // namespace nimbal
