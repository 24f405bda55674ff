// The ways a backup ends before (or without) sending a file, each as the
// caller sees it: DLLOutput.txt, the session log and the server's state.
#include <sys/stat.h>

#include <fstream>

#include "tests/backup/backup_fixture.h"

namespace nimbal::testing {
namespace {

using EarlyExit = BackupProcessTest;

// Completes a list line after the path and version, as in C:\a.txt/1/03-10-2008 09:05:07.
constexpr char kEntryTime[] = "/03-10-2008 09:05:07";

TEST_F(EarlyExit, AnAccountWithoutEncryptionGetsNoResultAndNoSessionLog) {
  // Backup() would write the input again with the key choice DEF, so this test writes it and
  // starts command 1 itself.
  WriteInput("NOENC");
  exchange_.Write("ToBackup.txt", std::string("C:\\a.txt/1") + kEntryTime + "\r\n");
  Engine("1<" + exchange_.path() + ">");
  EXPECT_FALSE(HasOutput());
  EXPECT_TRUE(SessionLogNames().empty());
  EXPECT_TRUE(std::filesystem::exists(program_ / "NimbalEann/NimbalELog/Connection_log.log"));
}

TEST_F(EarlyExit, ALoginThatCannotReachTheServerLeavesNoSessionLog) {
  StopServer();
  ProcessResult r = Backup();
  EXPECT_EQ(Output(), "-416\r\n");
  EXPECT_TRUE(SessionLogNames().empty());
  // Registry() gives "(missing)" for an absent key, so this requires the key to be present with an
  // empty value.
  EXPECT_EQ(Registry("SessionLogPath"), "");
}

TEST_F(EarlyExit, NothingToSendEndsWithTheReason) {
  // Both lists are empty or only notToBackup.txt has an entry, which moves the result from -409 to
  // -418. A mapped drive error changes the logged reason but not that result: error 5 with an
  // unchanged file still gives -418. Code 1326 is logged by name, 77 and 5 by number. The
  // exclusion setting has its own result, -426.
  struct Case {
    const char* to_backup;
    const char* not_to_backup;
    const char* excluded;
    const char* mapped_error;
    const char* result;
    const char* line;
  } cases[] = {
      {"", "", "1", "0", "-426\r\n",
       "[Information    ]  Please note that some of the files/folders you have chosen to backup "
       "have been excluded from backup under 'Exclude Directories' in Backup Options \r\n"},
      {"", "", "0", "1326", "-409\r\n",
       "Mapped drive connection error : ERROR_LOGON_FAILURE \r\n"},
      {"", "", "0", "77", "-409\r\n", "Mapped drive connection error number: 77 \r\n"},
      {"", "", "0", "0", "-409\r\n",
       "[Information    ]  Please select one or more files/folders for backup \r\n"},
      {"", "C:\\a.txt/1/03-10-2008 09:05:07\r\n", "0", "0", "-418\r\n",
       "[Information    ]  All items in the backup set have already been backed up and have not "
       "been changed since the last backup \r\n"},
      {"", "C:\\a.txt/1/03-10-2008 09:05:07\r\n", "0", "5", "-418\r\n",
       "Mapped drive connection error number: 5 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove_all(program_ / "NimbalEann/Session");
    // SetRegistry appends to the existing file, so without this the settings of earlier cases
    // would pile up. The session folder is cleared so that the log read below belongs to this
    // case.
    std::filesystem::remove(program_ / "UserName.ini");
    SetRegistry("Excluded", c.excluded);
    SetRegistry("MappedDriveError", c.mapped_error);
    exchange_.Write("ToBackup.txt", c.to_backup);
    exchange_.Write("notToBackup.txt", c.not_to_backup);
    Backup();
    EXPECT_EQ(Output(), c.result);
    std::string log = SessionLog();
    EXPECT_TRUE(Has(log, "BACKUP START TIME : ")) << log;
    EXPECT_TRUE(Has(log, "BACKUP END TIME : ")) << log;
    EXPECT_TRUE(Has(log, c.line)) << log;
    // Three line ends mean the start time, the end time and the one reason, with no further line.
    EXPECT_EQ(Count(log, "\r\n"), 3u) << log;
  }
}

TEST_F(EarlyExit, ABandwidthOfNothingRefusesTheJobAfterTheFileStatus) {
  MakeFile("Data/a.txt", "hello");
  BuildLists({"C:\\Data", "1"});
  for (const char* setting : {"0", "none"}) {
    std::filesystem::remove(program_ / "UserName.ini");
    SetRegistry("Bandwidth", setting);
    Backup();
    EXPECT_EQ(Output(), "-424\r\n") << setting;
    EXPECT_TRUE(Has(SessionLog(),
                    "[Information    ]  Please note that you cannot backup any items, if you "
                    "select the usage of your current available bandwidth as zero percentage "
                    "(0%). \r\n"));
    // The refusal comes late: the engine has already exchanged the file list with the server by
    // then.
    EXPECT_TRUE(Traced("Received all File Status"));
  }
  // False means that the server holds no version 1; a stored but empty file would count as true.
  EXPECT_FALSE(Stored("C:\\Data\\a.txt", 1));
}

TEST_F(EarlyExit, ACancelRightAfterTheLoginEndsWithoutAnyLogLine) {
  exchange_.Write("ToBackup.txt", std::string("C:\\a.txt/1") + kEntryTime + "\r\n");
  // The file is in place before the engine starts, and its presence alone is the request, as it
  // has no content.
  exchange_.Write("cancel.txt", "");
  Backup();
  EXPECT_EQ(Output(), "-424\r\n");
  // SessionLog() also returns "" when there is no log at all, so the count has to show first that
  // one was created.
  ASSERT_EQ(SessionLogNames().size(), 1u);
  EXPECT_EQ(SessionLog(), "");
}

TEST_F(EarlyExit, ACancelWhileTheListsAreReadIsLoggedBetweenTheTimes) {
  // notToBackup.txt is a pipe: the engine waits on it while the test places
  // cancel.txt, so the request arrives exactly while the lists are read.
  exchange_.Write("ToBackup.txt", std::string("C:\\a.txt/1") + kEntryTime + "\r\n");
  ASSERT_EQ(mkfifo((exchange_ / "notToBackup.txt").c_str(), 0600), 0);
  std::thread feeder([&] {
    // Opening a pipe for writing blocks until a reader opens it. From then on the engine cannot
    // reach the end of the list before this thread writes the line and closes the pipe, so
    // cancel.txt is there in time.
    std::ofstream pipe(exchange_ / "notToBackup.txt");  // waits for the engine
    exchange_.Write("cancel.txt", "");
    pipe << "C:\\b.txt/2" << kEntryTime << "\r\n";
  });
  Backup();
  feeder.join();
  EXPECT_EQ(Output(), "-424\r\n");
  std::string log = SessionLog();
  size_t start = log.find("BACKUP START TIME : ");
  size_t end = log.find("BACKUP END TIME : ");
  size_t cancel = log.find("Backup canceled by USER. \r\n");
  // The cancel line must follow both time lines. A missing start or end fails the comparisons,
  // since npos is the largest size_t, but a missing cancel line would pass them and needs its own
  // check.
  EXPECT_TRUE(start < end && end < cancel && cancel != std::string::npos) << log;
}

// Holds the account's backup slot on the server as a running job would.
class OtherJob {
 public:
  OtherJob(int port, const std::string& root_cert) {
    EXPECT_TRUE(client_.Connect(port, root_cert));
    auto login = client_.Login("ann", "secret", server::testing::DefaultKeyMessage(), "12345");
    EXPECT_TRUE(login && login->status == 402);
    std::string req;
    coding::PutInt32(&req, 600);
    req += server::testing::PackOrderA({});
    EXPECT_TRUE(client_.Write(req));
    // Waiting for the answer makes sure the server has handled the request before the constructor
    // returns and the test starts its own backup.
    EXPECT_TRUE(client_.ReadInt32());  // the backup set number: the job runs
  }

 private:
  // Kept as a member so that the connection, and with it the job, lasts as long as the object.
  server::testing::TestClient client_;
};

TEST_F(EarlyExit, ASecondJobOfTheAccountGivesUpAfterTenAttempts) {
  MakeFile("Data/a.txt", "hello");
  BuildLists({"C:\\Data", "1"});
  // Lives to the end of the test, so it blocks both backups below.
  OtherJob other(std::atoi(port_.c_str()), server_dir_ / "rootcert.pem");
  Backup();
  EXPECT_EQ(Output(), "-410\r\n");
  EXPECT_EQ(Count(Trace(), "Return from SendFullFileList -1"), 10u);
  EXPECT_TRUE(Has(SessionLog(),
                  "[Information    ]  Please note that the upload operation cannot commence as "
                  "the NimbalE Backup agent has detected a scheduled backup or upload job "
                  "belonging to the same account currently under progress. \r\n"));

  // This file makes the next run count as a scheduled one: the result stays -410, but the log's
  // name and the message differ.
  WriteAccount("scheduleData.txt", "1\r\n");
  Backup();
  EXPECT_EQ(Output(), "-410\r\n");
  EXPECT_TRUE(Has(SessionLogNames().back(), "Scheduled "));
  EXPECT_TRUE(Has(SessionLog(),
                  "[Information    ]  Please note that the scheduled backup job cannot commence "
                  "as the NimbalE scheduling agent has detected a scheduled/interactive backup "
                  "job belonging to the same account currently under progress \r\n"));
}

TEST_F(EarlyExit, AFileBeyondTheQuotaIsNamedAndNothingIsSent) {
  ASSERT_EQ(Admin({"account", "quota", server_dir_.path(), "ann", "1000"}), 0);
  // Noise does not compress, so the file stays above the quota of 1000 however it is sent. Its
  // 1536 bytes are the 1.50 KB expected in the log (1536 / 1024).
  MakeFile("Data/big.bin", Noise(1536, 1));
  MakeFile("Data/small.txt", "x");
  BuildLists({"C:\\Data\\big.bin", "0", "C:\\Data\\small.txt", "0"});
  Backup();
  EXPECT_EQ(Output(), "0\r\n");
  std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Backup Stopped     [Backed up Files : 0/2] \r\n")) << log;
  EXPECT_TRUE(Has(log, "[Next file size ]  1.50 KB \r\n")) << log;
  EXPECT_TRUE(Has(log, "[File Name      ]  C:\\Data\\big.bin \r\n")) << log;
  EXPECT_TRUE(Traced("Quota limit exceeded"));
  EXPECT_FALSE(Stored("C:\\Data\\big.bin", 1));
  // The one-byte file would fit the quota by itself, but the job stops at the big file listed
  // before it, hence 0/2.
  EXPECT_FALSE(Stored("C:\\Data\\small.txt", 1));
}

}  // namespace
}  // namespace nimbal::testing
