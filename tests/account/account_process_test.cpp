// Commands 4 (versions), 7 (space), 6 (deletion), 5 (re-registration) and
// 9 (connection check) run as the caller runs them, against a scripted
// server on loopback TLS.
#include <string>

#include "engine/protocol/framing.h"
#include "tests/account/account_fixture.h"

namespace nimbal::testing {
namespace {

using PeerConnection = transport::testing::PeerConnection;
using transport::testing::ScriptedPeer;

// A peer that accepts TCP but never speaks TLS: the log-in fails as an
// unexpected failure (-416).
std::unique_ptr<ScriptedPeer> SilentPeer() {
  return std::make_unique<ScriptedPeer>(ScriptedPeer::Plain(),
                                        [](PeerConnection& c) { c.Close(); });
}

// The deletion request: 608, then the paths as a packed list (count, Z, U,
// Z bytes). Returns the plain list; *head gets the code and the count.
std::string ReadDeleteRequest(PeerConnection& c, std::string* head) {
  *head = c.Read(8).value_or("");
  // Z and U take four bytes each. If the connection ends first, eight zero bytes stand in, so both
  // integers still decode, as 0, and the read of the list below asks for zero bytes.
  std::string sizes = c.Read(8).value_or(std::string(8, '\0'));
  std::string_view view = sizes;
  int32_t z = 0;
  protocol::PackedList list;
  // GetInteger takes its bytes off the front of the view, so Z has to be decoded before U. The
  // check for a negative z guards the cast below, which would turn -1 into a huge size. The
  // bracketed texts returned on failure cannot be mistaken for paths and show up in the test's
  // comparison.
  if (protocol::GetInteger(&view, &z) != protocol::DecodeStatus::kOk ||
      protocol::GetInteger(&view, &list.plain_length) != protocol::DecodeStatus::kOk || z < 0)
    return "<no sizes>";
  list.compressed = c.Read(static_cast<size_t>(z)).value_or("");
  std::string plain;
  if (!list.Unpack(&plain)) return "<not a packed list>";
  return plain;
}

// The value of a key in the "Registry" section of UserName.ini.
std::string RegistryValue(const std::string& ini, const std::string& key) {
  size_t at = ini.find(key + "=");
  // A key that is absent gives a text of its own, so a test that expects "" also proves that the
  // key is there with an empty value.
  if (at == std::string::npos) return "<missing>";
  size_t start = at + key.size() + 1;
  // On a last line without a newline, find returns npos. The count is then still larger than what
  // is left, and substr takes the rest of the text.
  std::string value = ini.substr(start, ini.find('\n', start) - start);
  // The file's lines end in "\r\n" and the search stopped at "\n", so the "\r" is still on the
  // value. Left there, an empty value would not equal "".
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

// ---------------------------------------------------------------- versions

class FileVersions : public AccountCommandTest {
 protected:
  // The path reaches the engine as the extra line of DLLInput.txt, and command 4 sends it on in
  // its 606 request.
  InputLines WithPath(const std::string& path) {
    InputLines in;
    in.with_extra_line = true;
    in.extra_line = path;
    return in;
  }
};

TEST_F(FileVersions, StoresTheServersReplyInTextMode) {
  const std::string path = "C:\\Data\\a.txt";
  std::string request;
  auto server = Server([&](PeerConnection& c) {
    // For this 13-character path the read takes 22 bytes: 4 for the code 606, then the 18 of the
    // counted path, which has one byte more than its length and its characters.
    request = c.Read(8 + path.size() + 1).value_or("");
    std::string versions = "1/10/03-10-2008 09:05:07\n2/12/03-11-2008 10:00:00\n";
    // The length sent counts the reply as it is on the wire, 50 bytes with bare newlines. The file
    // ends up with 52, because each of the two newlines gains a "\r" when it is written.
    c.Write(Int(static_cast<int32_t>(versions.size())) + versions);
  });
  WriteInput(server->port_text(), WithPath(path));
  RunEngine(4);
  EXPECT_EQ(server->handshake(), "");
  EXPECT_EQ(request, Int(606) + Counted(path));
  // Command 4 sends nothing after the versions, not even the end-of-session code 444 that commands
  // 7 and 6 send on success.
  EXPECT_EQ(server->after_exchange(), "");
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_EQ(exchange_.Read("BackupVersion.txt"),
            "1/10/03-10-2008 09:05:07\r\n2/12/03-11-2008 10:00:00\r\n");
  EXPECT_TRUE(Traced("FilePath = C:\\Data\\a.txt"));
  EXPECT_TRUE(Traced("Got the file versions"));
}

// Each case breaks a different step. A reply of 1 means there are no versions, a length of 40
// followed by 5 bytes leaves 35 missing, and the last reply is whole but cannot be stored.
TEST_F(FileVersions, FailuresWriteTheirCodeAndAnErrorEntry) {
  struct Case {
    const char* name;
    std::string reply;
    bool version_file_is_a_folder;
    const char* output;
    const char* reason;
  } cases[] = {
      {"no versions", Int(1), false, "-412\r\n",
       "BACKUP SET VERSION NOT AVAILABLE ON THE REMOTE: ErrorNo -610"},
      {"broken half-way", Int(40) + "1/10/", false, "-408\r\n",
       "NOT ABLE TO GET THE CONTENTS FROM THE REMOTE: ErrorNo -609"},
      {"file cannot be written", Int(5) + "1/10\n", true, "-413\r\n",
       "NOT ABLE TO OPEN THE FILE VERSION: ErrorNo -611"},
  };
  // Built up across the cases, because they share one account folder and the event log is appended
  // to. After the third case it holds three entries.
  std::string expected_log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears either a file or a folder left by the case before. A folder still standing
    // here would get in the way of writing the previous text.
    std::filesystem::remove_all(exchange_ / "BackupVersion.txt");
    if (c.version_file_is_a_folder) {
      // A folder at the output file's path makes opening that file for writing fail, whatever
      // rights the test runs with.
      std::filesystem::create_directory(exchange_ / "BackupVersion.txt");
    } else {
      exchange_.Write("BackupVersion.txt", "previous\r\n");
    }
    // The request for the path "x" is 10 bytes: the code, the count, the character and the byte
    // after it. It is read in full before the reply goes out and the connection is broken.
    auto server = Server([&](PeerConnection& conn) {
      (void)conn.Read(8 + 2);
      conn.Write(c.reply);
      conn.Abort();
    });
    WriteInput(server->port_text(), WithPath("x"));
    RunEngine(4);
    EXPECT_EQ(Output(), c.output);
    if (!c.version_file_is_a_folder) {
      // The old versions survive a failed request, so the engine must not open the file for
      // writing before the reply has arrived whole.
      EXPECT_EQ(exchange_.Read("BackupVersion.txt"), "previous\r\n");
    }
    expected_log +=
        std::string("NOT SUCCESS:[ ") + c.reason + " ]  [ NOW ]    BACKUP_SET_CONTENTS  \r\n";
    EXPECT_EQ(WithoutTimes(EventLog()), expected_log);
  }
  EXPECT_TRUE(Traced("[NOT SUCCESS](BACKUP_SET)Backup Set Version Not Available on the Remote"));
  EXPECT_TRUE(Traced("[NOT SUCCESS]Not able to Open the File Version File"));
}

// A log-in answered with -403 ends the run before any request, so the server gets no exchange to
// play. The code goes to the output as it is, and its meaning goes to the connection log.
TEST_F(FileVersions, AFailedLogInReachesTheConnectionLog) {
  LoginScript script;
  script.status = -403;
  auto server = Server(nullptr, script);
  WriteInput(server->port_text(), WithPath("x"));
  RunEngine(4);
  EXPECT_EQ(Output(), "-403\r\n");
  EXPECT_EQ(WithoutTimes(ConnectionLog()),
            "[ NOW ]  [ Password is not Valid ]  User Name : ann\r\n");
  EXPECT_FALSE(exchange_.Exists("BackupVersion.txt"));
}

// --------------------------------------------------------------- space

class TotalSize : public AccountCommandTest {};

TEST_F(TotalSize, WritesUsedSpaceAndQuotaInFull) {
  // Both values need more than 32 bits, so a cut-down integer anywhere on the way shows. The used
  // space would turn into 705032704 and the quota into 0.
  const int64_t quota = 10LL << 40;   // 10 TiB
  const int64_t used = 5000000000LL;  // above 4 GB
  std::string requests;
  // The quota (610) is asked for and answered before the used space (609). The files go the other
  // way round: DLLOutput.txt gets the used space and DLLOutput1.txt the quota.
  auto server = Server([&](PeerConnection& c) {
    requests = c.Read(4).value_or("");
    c.Write(Long(quota));
    requests += c.Read(4).value_or("");
    c.Write(Long(used));
  });
  WriteInput(server->port_text());
  RunEngine(7);
  EXPECT_EQ(requests, Int(610) + Int(609));
  EXPECT_EQ(server->after_exchange(), Int(444));
  EXPECT_EQ(Output(), "5000000000\r\n");
  EXPECT_EQ(exchange_.Read("DLLOutput1.txt"), "10995116277760\r\n");
  EXPECT_TRUE(Traced("Return number = 402 "));
  EXPECT_TRUE(Traced("Return number sucess1 = 5000000000 "));
  EXPECT_TRUE(Traced("Return number sucess2 = 0 "));
}

// The output is 0 rather than an error code when the used space is lost. The failure itself is
// seen in the trace, where "sucess2" is -1 instead of 0.
TEST_F(TotalSize, AValueThatDidNotArriveIsWrittenAsZero) {
  struct Case {
    const char* name;
    bool quota_arrives;
    const char* quota_file;
  } cases[] = {{"broken after the quota", true, "7000000000\r\n"},
               {"broken before the quota", false, "0\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server([&](PeerConnection& conn) {
      (void)conn.Read(4);
      // Reading the second request before breaking off puts the break between the two answers. The
      // quota has then arrived and must be kept, while the used space has not.
      if (c.quota_arrives) {
        conn.Write(Long(7000000000LL));
        (void)conn.Read(4);
      }
      conn.Abort();
    });
    WriteInput(server->port_text());
    RunEngine(7);
    EXPECT_EQ(Output(), "0\r\n");
    EXPECT_EQ(exchange_.Read("DLLOutput1.txt"), c.quota_file);
  }
  EXPECT_TRUE(Traced("Return number sucess2 = -1 "));
}

// With no session there is no quota either, so DLLOutput1.txt must not appear. A 0 in it would
// look like the result of a broken transfer.
TEST_F(TotalSize, AFailedLogInWritesItsCodeOnly) {
  LoginScript script;
  script.status = -506;
  auto server = Server(nullptr, script);
  WriteInput(server->port_text());
  RunEngine(7);
  EXPECT_EQ(Output(), "-506\r\n");
  EXPECT_FALSE(exchange_.Exists("DLLOutput1.txt"));
}

// ------------------------------------------------------------- deletion

class DeleteFiles : public AccountCommandTest {
 protected:
  // The base class has to go first, as it writes UserName.txt and the certificates. The extra line
  // is switched on but not filled here, since the paths to delete come from InputDelete.txt.
  void SetUp() override {
    AccountCommandTest::SetUp();
    in_.with_extra_line = true;
  }
  // Expects exactly one session log, whose name starts with "Delete ". With any other number it
  // records the failure and returns "", so that logs[0] is not read from an empty list.
  std::string SessionLog() {
    std::vector<std::string> logs = SessionLogs();
    EXPECT_EQ(logs.size(), 1u);
    if (logs.size() != 1) return "";
    EXPECT_EQ(logs[0].rfind("Delete ", 0), 0u) << logs[0];
    return Account("Session/" + logs[0]);
  }
  InputLines in_;
};

// A blank line ends the list of paths, so "C:\after.txt" is neither sent nor logged and the count
// is 3.
TEST_F(DeleteFiles, SendsThePathsPackedAndLogsEachDeletedFile) {
  exchange_.Write("InputDelete.txt", "C:\\a.txt\r\nC:\\B\\b.doc\r\nC:\\c\r\n\r\nC:\\after.txt\r\n");
  std::string head;
  std::string plain;
  auto server = Server([&](PeerConnection& c) {
    plain = ReadDeleteRequest(c, &head);
    c.Write(Int(403));
  });
  WriteInput(server->port_text(), in_);
  RunEngine(6);
  EXPECT_EQ(head, Int(608) + Int(3));
  // The length is given because the text contains zero bytes, at which a plain literal would end.
  // The three paths with their zero bytes make 9 + 11 + 5 = 25.
  EXPECT_EQ(plain, std::string("C:\\a.txt\0C:\\B\\b.doc\0C:\\c\0", 25));
  EXPECT_EQ(server->after_exchange(), Int(444));
  EXPECT_EQ(Output(), "402\r\n");
  const std::string lines =
      "\r\n--------------------  DELETED FILE(s) --------------------\r\n\r\n"
      "[ NOW ]  [DELETE] Deleted file  C:\\a.txt \r\n"
      "[ NOW ]  [DELETE] Deleted file  C:\\B\\b.doc \r\n"
      "[ NOW ]  [DELETE] Deleted file  C:\\c \r\n"
      "[DELETED FILES : 3] \r\n";
  EXPECT_EQ(WithoutTimes(EventLog()), "Backup Set name : ann \r\n" + lines);
  EXPECT_EQ(WithoutTimes(SessionLog()), "Backup Set name : ann \r\n" + lines);
  EXPECT_TRUE(Traced("Delete returns 0"));
  EXPECT_TRUE(Traced("deletion mem deallocated."));
}

// The server's 402 here means refused, whereas 403 accepts the deletion. The caller gets -408, and
// the session log tells the user why.
TEST_F(DeleteFiles, ARefusedDeletionTellsTheUserABackupIsRunning) {
  exchange_.Write("InputDelete.txt", "C:\\a.txt\r\n");
  auto server = Server([](PeerConnection& c) {
    std::string head;
    (void)ReadDeleteRequest(c, &head);
    c.Write(Int(402));
  });
  WriteInput(server->port_text(), in_);
  RunEngine(6);
  EXPECT_EQ(Output(), "-408\r\n");
  EXPECT_EQ(server->after_exchange().find(Int(444)), std::string::npos);
  EXPECT_EQ(SessionLog(),
            "Backup Set name : ann \r\n[INFORMATION]   You can not delete the selected "
            "files/folders as a backup operation is in progress for the same account. Please try "
            "again later. \r\n");
  EXPECT_TRUE(Traced("Delete returns -1"));
}

TEST_F(DeleteFiles, NothingToDeleteSendsNothing) {
  for (const char* list : {"", "\r\nC:\\a.txt\r\n"}) {
    SCOPED_TRACE(list);
    // Both lists run in the same account. Without clearing its folder the second round would find
    // two session logs, and SessionLog() expects one.
    std::filesystem::remove_all(program_ / "NimbalEann");
    exchange_.Write("InputDelete.txt", list);
    auto server = Server([](PeerConnection&) {});
    WriteInput(server->port_text(), in_);
    RunEngine(6);
    EXPECT_EQ(Output(), "402\r\n");
    EXPECT_EQ(server->after_exchange(), "");
    const std::string entry =
        "NOT SUCCESS:[ PLEASE SELECT A FILE TO DELETE ]  [ NOW ]    BACKUP_SET_CONTENTS  \r\n";
    EXPECT_EQ(WithoutTimes(EventLog()), "Backup Set name : ann \r\n" + entry);
    EXPECT_EQ(WithoutTimes(SessionLog()), "Backup Set name : ann \r\n" + entry);
  }
  EXPECT_TRUE(Traced("[NOT SUCCESS](BACKUP_SET)PLEASE SELECT A FILE TO DELETE"));
}

// With NOENC in the input the engine does not even connect: the server counts no connection and no
// result file is written. The session log has already been started by then, so its first line
// remains.
TEST_F(DeleteFiles, AnAccountWithoutEncryptionIsLeftAlone) {
  exchange_.Write("InputDelete.txt", "C:\\a.txt\r\n");
  LoginScript script;
  script.key_choice = "NOENC";
  auto server = Server([](PeerConnection&) {}, script);
  in_.key_choice = "NOENC";
  WriteInput(server->port_text(), in_);
  RunEngine(6);
  EXPECT_EQ(server->accepted(), 0);
  EXPECT_FALSE(exchange_.Exists("DLLOutput.txt"));
  EXPECT_EQ(SessionLog(), "Backup Set name : ann \r\n");
}

TEST_F(DeleteFiles, AnUnexpectedLogInFailureLeavesNoSessionLog) {
  exchange_.Write("InputDelete.txt", "C:\\a.txt\r\n");
  auto peer = SilentPeer();
  WriteInput(peer->port_text(), in_);
  RunEngine(6);
  EXPECT_EQ(Output(), "-416\r\n");
  EXPECT_TRUE(SessionLogs().empty());
  // Removing the session log also clears its path in UserName.ini. The key itself stays, as a
  // missing key would read "<missing>".
  EXPECT_EQ(RegistryValue(program_.Read("UserName.ini"), "SessionLogPath"), "");

  // Any other failed log-in keeps the session log.
  LoginScript script;
  script.status = -403;
  // Runs in the same folders as the failure above. SessionLog() accepts a single file, so this
  // also relies on the first run having left none.
  auto server = Server(nullptr, script);
  WriteInput(server->port_text(), in_);
  RunEngine(6);
  EXPECT_EQ(Output(), "-403\r\n");
  EXPECT_EQ(SessionLog(), "Backup Set name : ann \r\n");
}

// ------------------------------------------------- re-registration, check

class Reregister : public AccountCommandTest {};

// 404 and 402 both count as success and give 402, while a negative answer is passed on unchanged.
// The session is closed with 444 after -510 but not after -505. In the last case the log-in fails
// first, so -403 wins over the answer.
TEST_F(Reregister, TheServersAnswerBecomesTheResult) {
  struct Case {
    int32_t status;
    int32_t answer;
    const char* output;
    bool end_of_session;
  } cases[] = {
      {402, 404, "402\r\n", true},    {402, 402, "402\r\n", true},  {402, -510, "-510\r\n", true},
      {402, -505, "-505\r\n", false}, {-403, 0, "-403\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    LoginScript script;
    script.re_register = true;
    script.status = c.status;
    script.reregister_answer = c.answer;
    auto server = Server(nullptr, script);
    WriteInput(server->port_text());
    RunEngine(5);
    EXPECT_EQ(server->handshake(), "");
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(server->after_exchange(), c.end_of_session ? Int(444) : "");
  }
  EXPECT_TRUE(Traced("Return Number from re-register = 402"));
  EXPECT_NE(ConnectionLog().find("[ Re-Register machine code failed ]  User Name : ann\r\n"),
            std::string::npos);
}

class CheckConnection : public AccountCommandTest {};

// Both 1000 and 402 are reported as 0, and a negative status is passed on as it is. No case
// expects 444, so the check leaves without an end-of-session code.
TEST_F(CheckConnection, AnEstablishedSessionIsZero) {
  struct Case {
    int32_t status;
    const char* output;
  } cases[] = {{1000, "0\r\n"}, {402, "0\r\n"}, {-403, "-403\r\n"}, {-509, "-509\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoginScript script;
    script.status = c.status;
    auto server = Server(nullptr, script);
    WriteInput(server->port_text());
    RunEngine(9);
    EXPECT_EQ(server->handshake(), "");
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(server->after_exchange(), "");
  }
  auto peer = SilentPeer();
  WriteInput(peer->port_text());
  RunEngine(9);
  EXPECT_EQ(Output(), "-416\r\n");
  // The check reports through its result only.
  EXPECT_EQ(ConnectionLog(), "");
  // The log is created even though nothing is entered in it, so its existence is checked apart
  // from its empty content.
  EXPECT_TRUE(program_.Exists("NimbalEann/NimbalELog/Connection_log.log"));
}

}  // namespace
}  // namespace nimbal::testing

namespace nimbal::testing {
namespace {

class UnexpectedFailure : public AccountCommandTest {};

// Taking away UserName.txt makes each command listed fail the same way. Without a user name the
// trace lands in the folder "NimbalE" instead of "NimbalEann". The trace texts are compared as
// they stand, spelling included.
TEST_F(UnexpectedFailure, EveryCommandWritesMinus416AndTracesIt) {
  std::filesystem::remove(program_ / "UserName.txt");
  struct Case {
    int command;
    const char* trace;
  } cases[] = {
      {11, "Error occured while API_REMOTE"},
      {2, "Error occured in API_BACKUPSETREMOTE"},
      {4, "Error occured while API_GETVERSIONS"},
      {7, "Error occured while API_GET_TOTAL SIZE"},
      {6, "Error in deletion"},
      {5, "Error occured while API_UPDATE_RAND_NUM"},
      {9, "Error occured while API_CHECK_CONNECTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Removes the result of the command before. Every round expects the same -416, so a leftover
    // file would let a command pass that wrote nothing.
    std::filesystem::remove(exchange_ / "DLLOutput.txt");
    WriteInput("1");
    RunEngine(c.command);
    EXPECT_EQ(Output(), "-416\r\n");
    EXPECT_NE(program_.Read("NimbalE/ITraceFile.txt").find(c.trace), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbal::testing
