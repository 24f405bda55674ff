/*
 * Exercises the backup job from its small text and number functions up to the file loop. The early
 * tests feed tables or filled structs to one function and compare whole strings or counters. The
 * Resume tests build a BackupRun on a temporary exchange folder, replace its transfers with a
 * counting subclass, and check that a failure leaves the counters, facts and lists consistent. The
 * later tests write small files into temporary folders and check what is read from them or written
 * back. Environment variables and the last stream error outlive a single test, so the Resume tests
 * set them before they act.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/backup/backup_job.h"
#include "engine/backup/resume.h"
#include "engine/backup/schedule_files.h"
#include "engine/backup/summary.h"
#include "engine/logging/folders.h"
#include "engine/logging/session_logs.h"
#include "engine/transport/socket_stream.h"
#include "gtest/gtest.h"
#include "platform/errors.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using testing::TempDir;

// Numbers outside 1 to 100 are pulled to the nearer end, so 250 gives 100 and -5 gives 1, while 0
// and "abc" stay 0 so that they can be refused later. An empty text means 100, and "75%" shows
// that what follows the digits is ignored.
TEST(BandwidthSetting, KeepsZeroAndNonNumbersForTheRefusalAndClampsTheRest) {
  struct Case {
    const char* text;
    int32_t percent;
  } cases[] = {{"", 100}, {"0", 0}, {"abc", 0}, {"50", 50}, {"100", 100},
               {"250", 100}, {"-5", 1}, {"1", 1}, {"75%", 75}};
  for (const Case& c : cases) EXPECT_EQ(BandwidthSetting(c.text), c.percent) << c.text;
}

// Several results share a reason: -5 and -602 have one, and -604, -623 and -1 have another. -414
// gives an empty reason.
TEST(FailureReason, FollowsTheTransferResult) {
  struct Case {
    int32_t result;
    const char* reason;
  } cases[] = {{-5, "Error : File Not Opened"},          {-602, "Error : File Not Opened"},
               {-601, "Error : File property read"},     {-603, "Error : Reading file status from s"},
               {-608, "Error : Rertrying..."},           {-604, "Error : Retrying..."},
               {-623, "Error : Retrying..."},            {-1, "Error : Retrying..."},
               {-414, ""}};
  for (const Case& c : cases) EXPECT_EQ(FailureReason(c.result), c.reason) << c.result;
}

// The limits themselves still belong to the smaller unit: 1024 stays in bytes and 1048576 is shown
// as 1024.00 KB. Above bytes there are two decimals, so 3 MB and 262144 bytes, a quarter more,
// gives 3.25 MB.
TEST(ProgressSizeText, ChangesUnitAboveEachLimit) {
  EXPECT_EQ(ProgressSizeText(200), "200 byte");
  EXPECT_EQ(ProgressSizeText(1024), "1024 byte");
  EXPECT_EQ(ProgressSizeText(1536), "1.50 KB");
  EXPECT_EQ(ProgressSizeText(1048576), "1024.00 KB");
  EXPECT_EQ(ProgressSizeText(3 * 1048576 + 262144), "3.25 MB");
  EXPECT_EQ(ProgressSizeText(1073741824LL * 2), "2.00 GB");
}

using Lines = std::vector<std::string>;

// 10 files less 1 failed equals the 9 backed up, so both counts agree. The 2 unchanged files are
// reported on a line of their own and are not taken off the 9.
TEST(SummaryLines, CompletedCountsEveryFileThatDidNotFail) {
  SummaryInput in;
  in.total = 10;
  in.failed = 1;
  in.backed_up = 9;
  in.unchanged = 2;
  EXPECT_EQ(SummaryLines(in), (Lines{"Backup Completed     [Backed up Files : 9/10]",
                                     "                     [Files found to be same : 2]"}));
}

TEST(SummaryLines, QuotaNamesTheFileThatDidNotFit) {
  SummaryInput in;
  in.total = 5;
  in.backed_up = 2;
  in.unchanged = 1;
  in.quota_exceeded = true;
  in.quota_path = "C:\\Data\\big.bin";
  in.quota_size = 1536;
  Lines expected = {"Backup Stopped     [Backed up Files : 2/5]",
                    "                   [Files found to be same : 1]",
                    "\r\n[Information    ]  Your quota will exceed the allocated limit. Please "
                    "upgrade your account.",
                    "[Next file size ]  1.50 KB", "[File Name      ]  C:\\Data\\big.bin"};
  EXPECT_EQ(SummaryLines(in), expected);
  // The quota outranks a cancel: with both flags set the summary must stay exactly the same.
  in.cancelled = true;
  EXPECT_EQ(SummaryLines(in), expected);
}

TEST(SummaryLines, RefusedAccountNamesTheReason) {
  SummaryInput in;
  in.total = 4;
  in.backed_up = 3;
  in.failed = 1;
  in.unchanged = 7;
  in.job_result = -403;
  EXPECT_EQ(SummaryLines(in), (Lines{"[Information    ]  Incorrect password",
                                     "Backup Stopped     [Backed up Files : 3/4]",
                                     "                   [Files found to be same : 7]"}));
  // The heading stays "Backup Stopped" although the cancel flag is set too, so the refusal
  // outranks the cancel, and the line for unchanged files is gone.
  in.job_result = -508;  // a refusal without a line of its own
  in.cancelled = true;
  EXPECT_EQ(SummaryLines(in), (Lines{"Backup Stopped     [Backed up Files : 3/4]"}));
}

TEST(SummaryLines, CancelledCountsBackedUpLessFailedAndSameFilesOnlyWhenInteractive) {
  SummaryInput in;
  in.cancelled = true;
  in.total = 6;
  in.backed_up = 1;
  in.failed = 2;  // 1 - 2 = -1, shown as 0
  in.unchanged = 3;
  EXPECT_EQ(SummaryLines(in), (Lines{"Backup Cancelled     [Backed up Files : 0/6]",
                                     "                     [Files found to be same : 3]"}));
  // The same input on a scheduled run loses the line for unchanged files and keeps the clamped
  // count.
  in.scheduled = true;
  EXPECT_EQ(SummaryLines(in), (Lines{"Backup Cancelled     [Backed up Files : 0/6]"}));
}

// New data is 100000 whole bytes plus 2000 delta bytes, 102000 in all. Deltas save 50000 - 2000 =
// 48000, and compression saves 100000 - 40000 = 60000. The time is in milliseconds, so 102000
// bytes in 2000 ms give 51000 per second.
TEST(JobFigures, SavingsAreWhatDidNotGoOnTheWire) {
  JobFacts facts;
  facts.full_files = 2;
  facts.full_bytes = 100000;
  facts.full_sent_bytes = 40000;
  facts.delta_files = 1;
  facts.delta_file_bytes = 50000;
  facts.delta_new_bytes = 2000;
  JobFigures g = ComputeFigures(facts, 2000);
  EXPECT_EQ(g.bytes_new_data, 102000);
  EXPECT_EQ(g.bytes_saved_by_deltas, 48000);
  EXPECT_EQ(g.bytes_saved_by_compression, 60000);
  EXPECT_EQ(g.bytes_per_second, 51000);
  // 33 characters cover just the first two lines, 14 and 19 long with their line ends.
  EXPECT_EQ(FiguresFileText(g).substr(0, 33), "FilesWhole=2\r\nBytesWhole=100000\r\n");
  // Data that grew on the wire (encryption of incompressible blocks) saves
  // nothing, and no time taken gives the bytes themselves as the rate.
  facts.full_sent_bytes = 100400;
  g = ComputeFigures(facts, 0);
  EXPECT_EQ(g.bytes_saved_by_compression, 0);
  EXPECT_EQ(g.bytes_per_second, 102000);
}

// The used space starts at 500 and the first file brings it to 800. The used_counted flag keeps a
// second visit from adding its 300 again, which would make 1100 and wrongly stop the job.
TEST(Quota, AFileReachedAgainAfterARebuildIsCountedOnce) {
  JobState job;
  job.llQuota = 1000;
  job.llUsed = 500;
  job.send_list = {"C:\\a", "C:\\b"};
  job.send_sizes = {300, 300};
  job.used_counted = {false, false};
  EXPECT_TRUE(FitsQuota(job, 0));
  EXPECT_EQ(job.llUsed, 800);
  // The first entry failed and stays first: the loop reaches it again.
  EXPECT_TRUE(FitsQuota(job, 0));
  EXPECT_EQ(job.llUsed, 800);
  EXPECT_FALSE(job.bQuotaExceeded);
  // 800 + 300 = 1100 is above the quota of 1000, so the refusal also records the path and size
  // that the summary shows.
  EXPECT_FALSE(FitsQuota(job, 1));
  EXPECT_TRUE(job.bQuotaExceeded);
  EXPECT_EQ(job.quota_path, "C:\\b");
  EXPECT_EQ(job.quota_size, 300);
}

// Transfers that only count what the job asks of them.
class CountingTransfers : public FileTransfers {
 public:
  int32_t SendFullFile(const std::string&, const std::string&, int32_t,
                       TransferProgress*) override {
    ++calls;
    return 0;
  }
  int32_t SendIncrementalFile(const std::string&, const std::string&, int64_t*,
                              const std::string&, TransferProgress*) override {
    ++calls;
    return 0;
  }
  int32_t RestartFile(const std::string&, const std::string&, int32_t, int32_t,
                      TransferProgress*) override {
    ++calls;
    return 0;
  }
  // CancelRequested looks for 1, so 0 here means that no cancel comes from the transfers.
  int32_t CheckCancel(const std::string&, TransferProgress*, int32_t) override { return 0; }
  void SetBandwidthPercent(int32_t) override {}
  int32_t BandwidthPercent() const override { return 100; }
  void SetChannel(protocol::CProtocolClient*) override {}
  int64_t LastFileSentBytes() const override { return 0; }
  bool IsIdleOk(const std::string&) override { return true; }
  int calls = 0;
};

// A transfer that failed without a broken connection (a local failure, or a
// dead link the system reports as a time-out) is not resumed, and the
// reconnection's "nothing done" must never count the file as backed up: the
// server never completed it.
TEST(Resume, AFailureThatIsNoBrokenConnectionNeverCountsTheFile) {
  ASSERT_EQ(setenv("NIMBAL_WAIT_PERCENT", "0", 1), 0);
  const transport::StreamError cases[] = {
      {0, 0},
      {transport::kStreamErrorRestart, platform::kErrorFileNotFound},
      {transport::kStreamErrorConnection, platform::kWsaEtimedout},
  };
  // Each case gets its own folder, run and transfers, so no count carries over from the case
  // before.
  for (const transport::StreamError& error : cases) {
    SCOPED_TRACE(std::to_string(error.kind) + "/" + std::to_string(error.code));
    TempDir exchange;
    BackupRun run(exchange.path());
    run.displays = CreateBackupDisplays(exchange.path());
    CountingTransfers transfers;
    run.transfers = &transfers;
    run.job.send_list = {"C:\\a.bin"};
    run.job.send_sizes = {1000};
    // ResumeFailedFile is called directly, so the flag is set as FitsQuota would have left it in
    // the loop.
    run.job.used_counted = {true};
    run.job.nTotalFiles = 1;
    // Set by hand because the file loop, which clears this record before each transfer, is not
    // entered here.
    transport::LastStreamError() = error;
    const ResumeOutcome outcome = ResumeFailedFile(run, 0, "C:\\a.bin", false, 0);
    EXPECT_EQ(outcome, ResumeOutcome::kEndLoop);
    EXPECT_EQ(transfers.calls, 0);  // nothing was resumed
    EXPECT_EQ(run.job.nBackedUp, 0);
    EXPECT_EQ(run.job.nFailed, 1);
    EXPECT_EQ(run.facts.full_files, 0);
    EXPECT_EQ(run.facts.full_bytes, 0);
    EXPECT_TRUE(run.job.unconfirmed.empty());
    // The failed file must also leave the list, or a later pass could reach it again after it was
    // counted as failed.
    EXPECT_TRUE(run.job.send_list.empty());
  }
}

// Transfers whose second file fails without any failure on the wire (as a
// local encryption or read failure would).
class SecondFileFails : public CountingTransfers {
 public:
  int32_t SendFullFile(const std::string& path, const std::string&, int32_t,
                       TransferProgress*) override {
    ++calls;
    return path == "C:\\b.bin" ? -605 : 0;
  }
  int32_t RestartFile(const std::string&, const std::string&, int32_t, int32_t,
                      TransferProgress*) override {
    ++restarts;
    return 0;
  }
  int restarts = 0;
};

// A broken connection recorded by an earlier exchange does not decide how a
// later transfer that failed for another reason is handled: nothing is
// reconnected or restarted, and the file sent before it stays counted.
TEST(Resume, AnOlderBrokenConnectionDoesNotDecideForALaterFailure) {
  ASSERT_EQ(setenv("NIMBAL_WAIT_PERCENT", "0", 1), 0);
  TempDir program;
  ASSERT_EQ(setenv("NIMBAL_PROGRAM_DIR", program.path().c_str(), 1), 0);
  TempDir exchange;
  BackupRun run(exchange.path());
  run.displays = CreateBackupDisplays(exchange.path());
  SecondFileFails transfers;
  run.transfers = &transfers;
  run.job.send_list = {"C:\\a.bin", "C:\\b.bin"};
  run.job.send_sizes = {1000, 2000};
  run.job.used_counted = {false, false};
  // 1048576 bytes leave ample room for 1000 + 2000, so the quota does not end the loop before the
  // second file.
  run.job.llQuota = 1 << 20;
  run.job.nTotalFiles = 2;
  run.job.nBackupSetNumber = 3;
  // This is the older failure. The loop has to clear it before each transfer; otherwise the -605
  // of the second file would be handled as a reset connection.
  transport::LastStreamError() = {transport::kStreamErrorConnection, platform::kWsaEconnreset};
  EXPECT_EQ(RunFileLoop(run), LoopEnd::kSummary);
  // No status records and an empty resend map send both files down the whole-file branch, one call
  // each.
  EXPECT_EQ(transfers.calls, 2);
  EXPECT_EQ(transfers.restarts, 0);
  EXPECT_EQ(run.job.nBackedUp, 1);
  EXPECT_EQ(run.job.nFailed, 1);
  EXPECT_EQ(run.facts.full_files, 1);
  EXPECT_TRUE(run.job.resend.empty());
}

// With the same schedule data of 1, status 6 sets just scheduled_log while status 5 makes the run
// scheduled as well. Without a status file the data decides alone: 2 and 3 make the run scheduled,
// 2 also marks a database run, and 4 or an empty file changes nothing. Values are accepted with or
// without a line end.
TEST(RunKind, SchedulerStatusAndScheduleDataDecide) {
  struct Case {
    const char* status;     // nullptr: no schedulerStatus.txt
    const char* data;       // nullptr: no scheduleData.txt
    bool scheduled_log, scheduled, database;
  } cases[] = {
      {nullptr, nullptr, false, false, false}, {"6\r\n", "1\r\n", true, false, false},
      {"7", nullptr, true, false, false},       {"5\r\n", "1\r\n", true, true, false},
      {nullptr, "2\r\n", true, true, true},     {nullptr, "3", true, true, false},
      {nullptr, "4\r\n", false, false, false},  {nullptr, "", false, false, false},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that a nullptr really means an absent file.
    TempDir account;
    if (c.status != nullptr) account.Write("schedulerStatus.txt", c.status);
    if (c.data != nullptr) account.Write("scheduleData.txt", c.data);
    RunKind kind = DetectRunKind(account.path() + "/");
    EXPECT_EQ(kind.scheduled_log, c.scheduled_log) << (c.status ? c.status : "-") << (c.data ? c.data : "-");
    EXPECT_EQ(kind.scheduled, c.scheduled);
    EXPECT_EQ(kind.database, c.database);
  }
}

TEST(ScheduleInfo, OneLineWithTheFigures) {
  EXPECT_EQ(ScheduleInfoLine(3, 10, 1536, 1048576 * 2, 25, "00:01:05"),
            "3;10;1.50 KB;2.00 MB;25;00:01:05\n");
  TempDir account;
  WriteScheduleInfo(account.path() + "/", "1;2;3\n");
  // The second write must replace the first line, not follow it.
  WriteScheduleInfo(account.path() + "/", "4;5;6\n");
  EXPECT_EQ(account.Read("scheduleInfo.txt"), "4;5;6\n");
}

// With a limit of 4, the runs of one and three empty lines are skipped and copying goes on; the
// run of four ends it before the last line. Copied lines lose their outer blanks, and each logged
// line ends in a space and a line end.
TEST(DatabaseLog, CopiesTrimmedLinesUntilARunOfEmptyLines) {
  TempDir program;
  // The session log is written below the program folder, as the path read back later shows, so it
  // is pointed at a temporary one.
  setenv("NIMBAL_PROGRAM_DIR", program.path().c_str(), 1);
  TempDir account;
  account.Write("SQLTraceFile.txt",
                "  first line  \r\n\r\nsecond\r\n\r\n\r\n\r\nafter three empty\r\n\r\n\r\n\r\n"
                "\r\nnever copied\r\n");
  (void)GetAccountFolder("ann");
  CSessionLogs logs;
  logs.OpenSessionLog("Backup ", "ann");
  CopyDatabaseLog(logs, account.path() + "/", 4);
  const std::string path = logs.session_log_path();
  logs.CloseLogs();
  std::string text;
  // One session file is expected; with several, text would hold the last one visited.
  for (const auto& e : std::filesystem::directory_iterator(program / "NimbalEann/Session")) {
    text = program.Read("NimbalEann/Session/" + e.path().filename().string());
  }
  EXPECT_EQ(text,
            "SQL server local backup log starts \r\nfirst line \r\nsecond \r\nafter three empty "
            "\r\nSQL server local backup log ends \r\n");
  EXPECT_FALSE(path.empty());

  // No agent log: nothing at all.
  TempDir empty_account;
  CSessionLogs none;
  // Nothing is compared afterwards: the call just has to return without an agent log and without a
  // session log having been opened.
  CopyDatabaseLog(none, empty_account.path() + "/", 4);
}

}  // namespace
}  // namespace nimbal
