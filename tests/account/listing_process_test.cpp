// Commands 11 (the account's content) and 2 (the backup set) run as the
// caller runs them, against a scripted server on loopback TLS.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/account/account_fixture.h"

namespace nimbal::testing {
namespace {

using PeerConnection = transport::testing::PeerConnection;

// Every record is closed by a zero byte, the last one too, so the plain length is the characters
// plus one per record. The byte is added as a char, because the literal "\0" would append nothing.
std::string Joined(const std::vector<std::string>& records) {
  std::string plain;
  for (const std::string& r : records) plain += r + '\0';
  return plain;
}

// The 6 is the number the server announces, not the number written: it includes the record
// "12345", which the listing then leaves out.
const std::string kFetchingText =
    "Total number of files in your account : 6 files. Fetching file information from "
    "server.This may take some time. Please wait..\r\n";

class RemoteListing : public AccountCommandTest {};

// Six records arrive unsorted and five are written. "12345" is dropped as too short, while
// "123456", one character longer, is kept.
TEST_F(RemoteListing, WritesTheRecordsSortedByUpperCaseWithoutShortOnes) {
  const std::string long_record = "C:\\" + std::string(300, 'x') + "/1/5/t/";
  const std::vector<std::string> records = {"b/1/10/t/", "_under/1/3/t/", "12345",
                                            "a/1/2/y/",  long_record,     "123456"};
  const std::string plain = Joined(records);
  std::string request;
  auto server = Server([&](PeerConnection& c) {
    request = c.Read(4).value_or("");
    std::string packed = Compressed(plain);
    // The reply to command 11 starts with the record count, followed by the plain length, the
    // packed length and the packed bytes. Command 2 uses another order.
    c.Write(Int(6) + Int(static_cast<int32_t>(plain.size())) +
            Int(static_cast<int32_t>(packed.size())) + packed);
  });
  WriteInput(server->port_text());
  RunEngine(11);

  EXPECT_EQ(server->handshake(), "");
  EXPECT_EQ(request, Int(800));
  EXPECT_EQ(server->after_exchange(), Int(444));
  EXPECT_EQ(Output(), "402\r\n");
  // Upper case puts "_" (0x5F) after every letter although it sorts before
  // the lower-case ones; a record longer than a system path stays whole.
  EXPECT_EQ(exchange_.Read("Orvanefile.txt"),
            "123456\r\na/1/2/y/\r\nb/1/10/t/\r\n" + long_record + "\r\n_under/1/3/t/\r\n");
  EXPECT_EQ(Account("DLLOutputInfo.txt"), kFetchingText);
  // Remote.txt is written for an empty account, as the next test shows, and must not appear after
  // a listing that succeeded.
  EXPECT_FALSE(program_.Exists("NimbalEann/Remote.txt"));
  EXPECT_TRUE(Traced("Client timeout is 120"));
}

// A count of 0 ends the reply, with no lengths or list after it. This is not treated as a failed
// transfer: the old listing is replaced by "0" and the session is closed with 444, though the
// result is -412.
TEST_F(RemoteListing, AnEmptyAccountIsReportedWithZero) {
  exchange_.Write("Orvanefile.txt", "old listing\r\n");
  auto server = Server([](PeerConnection& c) {
    (void)c.Read(4);
    c.Write(Int(0));
  });
  WriteInput(server->port_text());
  RunEngine(11);
  EXPECT_EQ(Output(), "-412\r\n");
  EXPECT_EQ(exchange_.Read("Orvanefile.txt"), "0\r\n");
  EXPECT_EQ(Account("Remote.txt"), "0\r\n");
  EXPECT_EQ(server->after_exchange(), Int(444));
}

TEST_F(RemoteListing, AListingThatDoesNotArriveWholeKeepsThePreviousFile) {
  const std::string plain = Joined({"C:\\one.txt/1/1/t/", "C:\\two.txt/1/1/t/"});
  const std::string packed = Compressed(plain);
  // Holds the two lengths without the record count, so that each case can put its own count in
  // front.
  const std::string head =
      Int(static_cast<int32_t>(plain.size())) + Int(static_cast<int32_t>(packed.size()));
  // Three ways to fail after a good log-in. The first sends half the packed bytes. The second
  // keeps the true plain length and announces 8 packed bytes, which "garbage!" fills exactly, so
  // that unpacking is what fails. The third is a sound list of two records announced as three.
  struct Case {
    const char* name;
    std::string reply;
    bool cut_off;  // the server breaks the connection after the reply
  } cases[] = {
      {"broken half-way", Int(2) + head + packed.substr(0, packed.size() / 2), true},
      {"not a compressed list", Int(2) + head.substr(0, 4) + Int(8) + "garbage!", false},
      {"fewer records than announced", Int(3) + head + packed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_.Write("Orvanefile.txt", "previous\r\n");
    auto server = Server([&](PeerConnection& conn) {
      (void)conn.Read(4);
      conn.Write(c.reply);
      // The other two replies are complete, so the connection is not broken. Their -405 then comes
      // from checking the content and not from a network error.
      if (c.cut_off) conn.Abort();
    });
    WriteInput(server->port_text());
    RunEngine(11);
    EXPECT_EQ(Output(), "-405\r\n");
    EXPECT_EQ(exchange_.Read("Orvanefile.txt"), "previous\r\n");
    // Shows that the run got past the log-in, so the -405 belongs to the listing.
    EXPECT_TRUE(server->exchange_ran());
  }
  EXPECT_TRUE(Traced("Network error so the remote content (filepaths) could not be transferred"));
  EXPECT_TRUE(Traced("Write failure in API_REMOTE...."));
}

// A session log is expected for -505 and -404 in a scheduled run. The same -505 in a run that is
// not scheduled leaves none, and neither does a scheduled -403.
TEST_F(RemoteListing, AScheduledRunThatCannotLogInLeavesASessionLog) {
  struct Case {
    int32_t status;
    bool scheduled;
    std::string message;  // "" when no session log is expected
  } cases[] = {
      {-505, true,
       "[Information    ]  Another machine is registered with the same username. Hence,the "
       "scheduler could not commence."},
      {-404, true, "User entered encryption password is incorrect."},
      {-505, false, ""},
      {-403, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The first line of scheduleData.txt tells the engine whether the run is a scheduled one: "1"
    // for yes, "0" for no.
    program_.Write("NimbalEann/scheduleData.txt", c.scheduled ? "1\r\n" : "0\r\n");
    // Clears the logs of the case before, so that those counted below come from this run alone.
    std::filesystem::remove_all(program_ / "NimbalEann/Session");
    LoginScript script;
    script.status = c.status;
    auto server = Server(nullptr, script);
    WriteInput(server->port_text());
    RunEngine(11);
    EXPECT_EQ(Output(), std::to_string(c.status) + "\r\n");
    EXPECT_FALSE(server->exchange_ran());
    std::vector<std::string> logs = SessionLogs();
    if (c.message.empty()) {
      EXPECT_TRUE(logs.empty());
      continue;
    }
    // Has to be an ASSERT, since logs[0] is read next and an empty list has no such element.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("Scheduled ", 0), 0u) << logs[0];
    std::string text = Account("Session/" + logs[0]);
    // "BACKUP START TIME : MM-DD-YYYY HH:MM:SS \r\n" and the same end time.
    ASSERT_GE(text.size(), 2 * 42u) << text;
    // "BACKUP START TIME : " is 20 characters long and the time stamp after it 19. The stamp is
    // taken from the text itself and then required in both lines, so the start and end must be the
    // same second.
    std::string time = text.substr(20, 19);
    EXPECT_EQ(text, "BACKUP START TIME : " + time + " \r\nBACKUP END TIME : " + time + " \r\n" +
                        c.message + " \r\n");
  }
}

class BackupSetList : public AccountCommandTest {
 protected:
  // A server that keeps the request code in *request and answers the plain
  // length, the packed length and the packed list (no file count).
  std::unique_ptr<LoginServer> ListServer(const std::string& plain, std::string* request) {
    // The list is copied into the exchange, but the request is written through the pointer. The
    // string behind it must outlive the server, so the tests declare it first.
    return Server([plain, request](PeerConnection& c) {
      *request = c.Read(4).value_or("");
      std::string packed = Compressed(plain);
      c.Write(Int(static_cast<int32_t>(plain.size())) + Int(static_cast<int32_t>(packed.size())) +
              packed);
    });
  }
  // The first number picks the list mode. In mode 2 the other two go out with the request, the
  // third ahead of the second, and a negative second number stops the run after the log-in.
  InputLines Numbers(int extra1, int extra2, int extra3) {
    InputLines in;
    in.backup_set_numbers = true;
    in.extra1 = extra1;
    in.extra2 = extra2;
    in.extra3 = extra3;
    return in;
  }
};

// The run starts with "old" in UserName.txt, and the input names "ann". The file is rewritten and
// the lists go to NimbalEann, while the trace stays in NimbalEold.
TEST_F(BackupSetList, ListModeTwoWritesTheSortedFileListForTheInputsUser) {
  program_.Write("UserName.txt", "old");
  const std::string plain = Joined({"b/2/10/t|", "A/1/5/t|", "c/1/1/t|"});
  std::string request;
  auto server = Server([&](PeerConnection& c) {
    request = c.Read(12).value_or("");
    std::string packed = Compressed(plain);
    // Here the plain length comes first and the count second, the reverse of command 11.
    c.Write(Int(static_cast<int32_t>(plain.size())) + Int(3) +
            Int(static_cast<int32_t>(packed.size())) + packed);
  });
  WriteInput(server->port_text(), Numbers(2, 7, 9));
  RunEngine(2);

  EXPECT_EQ(server->handshake(), "");
  EXPECT_EQ(request, Int(605) + Int(9) + Int(7));  // nExtra3, then nExtra2
  EXPECT_EQ(server->after_exchange(), "");         // no end-of-session code
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_EQ(program_.Read("UserName.txt"), "ann");
  EXPECT_EQ(Account("Backupfile.txt"), "A/1/5/t|\r\nb/2/10/t|\r\nc/1/1/t|\r\n");
  EXPECT_EQ(Account("DLLOutputInfo.txt"),
            "Total number of files in your account : 3 files. Fetching file information from "
            "server.This may take some time. Please wait..\r\n");
  // The trace stays with the account the run started under.
  EXPECT_NE(program_.Read("NimbalEold/ITraceFile.txt")
                .find("[SUCCESS](BACKUP_SET)Got the FileList from the Remote "),
            std::string::npos);
}

TEST_F(BackupSetList, ListModeOneStoresTheRawReplyInTextMode) {
  // Eight bytes, with the length given because of the zero bytes inside. The list is stored
  // neither split nor sorted: both zero bytes stay, and the one newline becomes "\r\n", which
  // makes the 9 bytes expected below.
  const std::string plain("x/1\0y\nz\0", 8);
  std::string request;
  auto server = ListServer(plain, &request);
  WriteInput(server->port_text(), Numbers(1, 0, 0));
  RunEngine(2);
  EXPECT_EQ(request, Int(604));
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_EQ(Account("BackupSet.txt"), std::string("x/1\0y\r\nz\0", 9));
  EXPECT_FALSE(program_.Exists("NimbalEann/Backupfile.txt"));
}

// The previous list is replaced by an empty one even though the server sends a record and the
// result is 402.
TEST_F(BackupSetList, OtherListModesGetNoCountAndWriteAnEmptyList) {
  program_.Write("NimbalEann/Backupfile.txt", "previous\r\n");
  const std::string plain = Joined({"A/1/5/t|"});
  std::string request;
  auto server = ListServer(plain, &request);
  WriteInput(server->port_text(), Numbers(0, 0, 0));
  RunEngine(2);
  EXPECT_EQ(request, Int(605));
  EXPECT_EQ(Output(), "402\r\n");
  // Checked apart from the content, so that an emptied file is told from one that was removed.
  EXPECT_TRUE(program_.Exists("NimbalEann/Backupfile.txt"));
  EXPECT_EQ(Account("Backupfile.txt"), "");
}

// A second number of -1 ends the run after the log-in with 402. Nothing is requested, and the list
// on disk is not touched.
TEST_F(BackupSetList, ANegativeSecondNumberOnlyLogsIn) {
  program_.Write("NimbalEann/Backupfile.txt", "previous\r\n");
  auto server = Server([](PeerConnection&) {});
  WriteInput(server->port_text(), Numbers(2, -1, 0));
  RunEngine(2);
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_EQ(server->after_exchange(), "");
  EXPECT_EQ(Account("Backupfile.txt"), "previous\r\n");
}

// A 0 or 1 where the plain length is expected is a status and means there is nothing to list. The
// last case sends the whole packed list but announces 4 plain bytes, while the two records unpack
// to 2 * 9 = 18.
TEST_F(BackupSetList, NothingToListAndBrokenTransfersKeepThePreviousList) {
  const std::string plain = Joined({"A/1/5/t|", "B/1/5/t|"});
  const std::string packed = Compressed(plain);
  struct Case {
    const char* name;
    std::string reply;
    const char* output;
  } cases[] = {
      {"status 0", Int(0), "-412\r\n"},
      {"status 1", Int(1), "-412\r\n"},
      {"broken half-way",
       Int(static_cast<int32_t>(plain.size())) + Int(2) + Int(static_cast<int32_t>(packed.size())) +
           packed.substr(0, 3),
       "-405\r\n"},
      {"announced plain length too short",
       Int(4) + Int(2) + Int(static_cast<int32_t>(packed.size())) + packed, "-405\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program_.Write("NimbalEann/Backupfile.txt", "previous\r\n");
    auto server = Server([&](PeerConnection& conn) {
      (void)conn.Read(12);
      conn.Write(c.reply);
      // Breaks the connection after every reply, so the results for status 0 and 1 must be reached
      // from those four bytes alone.
      conn.Abort();
    });
    WriteInput(server->port_text(), Numbers(2, 0, 0));
    RunEngine(2);
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(Account("Backupfile.txt"), "previous\r\n");
  }
  EXPECT_TRUE(Traced("[NOT SUCCESS](BACKUP_SET)Backup Set Not Available on the Remote"));
  EXPECT_TRUE(
      Traced("[NOT SUCCESS](BACKUP_SET)Not able to Get BackupSet Contents from the "
             "Remote : Network connectivity"));
}

// An account of tens of thousands of files: 70,000 records of about 1,000
// bytes make 69 MiB of plain listing, more than a fixed 64 MiB would take.
class LongListing : public AccountCommandTest {
 protected:
  static std::string Record(int i, char last) {
    char head[32];
    // The number is padded to seven digits so that sorting the records as text gives their numeric
    // order; unpadded, 10 would come before 2. The 16 characters and the closing zero fit well
    // into the buffer.
    std::snprintf(head, sizeof(head), "C:\\Data\\%07d-", i);
    return head + std::string(980, 'x') + ".txt/1/4096/01-02-2008 09:05:07" + last;
  }
  // With its zero byte a record takes 1029 bytes, so 70,000 of them make 72,030,000. Fewer than
  // 65,218 would no longer exceed 64 MiB, and the test would lose its point.
  static constexpr int kRecords = 70000;
};

TEST_F(LongListing, BothListingsAreReceivedWhole) {
  struct Case {
    int command;
    char last;  // the character that ends each record of the reply
    std::string file;
  } cases[] = {{11, '/', "Orvanefile.txt"}, {2, '|', "NimbalEann/Backupfile.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string plain;
    std::string expected;
    // The reply counts down and the expected file counts up, so the engine has to sort the whole
    // listing. The zero byte after each record becomes "\r\n" in the file.
    for (int i = kRecords; i >= 1; --i) plain += Record(i, c.last) + '\0';  // unsorted
    for (int i = 1; i <= kRecords; ++i) expected += Record(i, c.last) + "\r\n";
    auto server = Server([&](PeerConnection& conn) {
      std::string packed = Compressed(plain);
      // The two commands differ in the size of the request, 4 bytes against 12, and in whether the
      // count or the plain length leads the reply.
      if (c.command == 11) {
        (void)conn.Read(4);
        conn.Write(Int(kRecords) + Int(static_cast<int32_t>(plain.size())) +
                   Int(static_cast<int32_t>(packed.size())) + packed);
      } else {
        (void)conn.Read(12);
        conn.Write(Int(static_cast<int32_t>(plain.size())) + Int(kRecords) +
                   Int(static_cast<int32_t>(packed.size())) + packed);
      }
    });
    InputLines in;
    in.backup_set_numbers = c.command == 2;
    WriteInput(server->port_text(), in);
    RunEngine(c.command);
    EXPECT_EQ(Output(), "402\r\n");
    // Command 11 writes its listing to the exchange folder, command 2 to the account's folder
    // below the program folder.
    std::string written =
        platform::ReadWholeFile((c.command == 11 ? exchange_ : program_) / c.file).value_or("");
    EXPECT_EQ(written.size(), expected.size());
    // Compared as a bool, because EXPECT_EQ would print both texts on a mismatch, each about 72
    // MB. The sizes checked before give a first hint of what differs.
    EXPECT_TRUE(written == expected);
  }
}

// The code of the failed log-in is the whole result, and no list file is created where none was
// before.
TEST_F(BackupSetList, AFailedLogInIsWrittenAsItsCode) {
  LoginScript script;
  script.status = -403;
  auto server = Server(nullptr, script);
  WriteInput(server->port_text(), Numbers(2, 0, 0));
  RunEngine(2);
  EXPECT_EQ(Output(), "-403\r\n");
  EXPECT_FALSE(program_.Exists("NimbalEann/Backupfile.txt"));
}

}  // namespace
}  // namespace nimbal::testing
