// Backups whose connection breaks, judged by what the server holds: the
// fault relay between engine and server cuts, and the server is killed.
#include <atomic>
#include <memory>
#include <sstream>

#include "engine/transport/testing/fault_relay.h"
#include "tests/backup/backup_fixture.h"

namespace nimbal::testing {
namespace {

using transport::testing::FaultRelay;

class Resume : public BackupProcessTest {
 protected:
  void SetUp() override {
    BackupProcessTest::SetUp();
    if (IsSkipped()) return;
    relay_ = std::make_unique<FaultRelay>("127.0.0.1", std::atoi(port_.c_str()));
    connect_port_ = relay_->port_text();
  }
  void TearDown() override {
    StopWatcher();
    relay_.reset();
    BackupProcessTest::TearDown();
  }

  // A file of 2 MiB that does not compress, listed first, and two small ones.
  void MakeJob() {
    big_ = Noise(4 * 1024 * 1024 + 123, 77);
    MakeFile("Data/big.bin", big_);
    MakeFile("Data/a.txt", "first small file");
    MakeFile("Data/c.txt", Text(5000, "second small file"));
    BuildLists({"C:\\Data\\big.bin", "0", "C:\\Data\\a.txt", "0", "C:\\Data\\c.txt", "0"});
  }
  void ExpectStored(const std::vector<std::pair<std::string, std::string>>& files, int version) {
    std::vector<std::pair<std::string, int>> items;
    for (const auto& f : files) items.emplace_back(f.first, version);
    std::vector<std::optional<std::string>> stored = StoredFiles(items);
    ASSERT_EQ(stored.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(stored[i]) << files[i].first;
      EXPECT_TRUE(*stored[i] == files[i].second) << files[i].first;
    }
  }
  std::vector<std::pair<std::string, std::string>> AllFiles() const {
    return {{"C:\\Data\\big.bin", big_},
            {"C:\\Data\\a.txt", "first small file"},
            {"C:\\Data\\c.txt", Text(5000, "second small file")}};
  }

  // Runs `action` once the engine has sent `bytes` to the server.
  void WhenSent(int64_t bytes, std::function<void()> action) {
    watcher_ = std::thread([this, bytes, action] {
      while (!stop_ && relay_->forwarded(FaultRelay::kToServer) < bytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!stop_) action();
    });
  }
  void StopWatcher() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  std::unique_ptr<FaultRelay> relay_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::string big_;
};

constexpr int64_t kMidFile = 1000000;

TEST_F(Resume, AFullTransferCutInTheMiddleIsFinishedByTheRestartAndCountedOnce) {
  MakeJob();
  relay_->CutNextConnection({FaultRelay::kToServer, kMidFile, FaultRelay::kReset});
  Backup();
  EXPECT_EQ(Output(), "0\r\n");
  const std::string log = SessionLog();
  EXPECT_EQ(Count(log, "[Full Backup]Backed up file  C:\\Data\\big.bin, 4.00 MB \r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "[Full Backup]Backed up file  "), 3u) << log;
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 3/3] \r\n")) << log;
  EXPECT_TRUE(Traced("Finished restart.. Again making file list"));
  EXPECT_TRUE(Traced("Got the file status..."));
  EXPECT_GE(relay_->connections(), 2);
  ExpectStored(AllFiles(), 1);
}

TEST_F(Resume, ADeltaCutInTheMiddleIsSentAgain) {
  MakeJob();
  Backup();
  ASSERT_EQ(Output(), "0\r\n");
  // Half of the file new: the delta carries about a MiB of new data.
  big_.replace(512 * 1024, 1024 * 1024, Noise(1024 * 1024, 78));
  MakeFile("Data/big.bin", big_);
  struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (drive_c_ / "Data/big.bin").c_str(), later, 0), 0);
  BuildLists({"C:\\Data\\big.bin", "0", "C:\\Data\\a.txt", "0", "C:\\Data\\c.txt", "0"});
  const int64_t before = relay_->forwarded(FaultRelay::kToServer);
  relay_->CutNextConnection({FaultRelay::kToServer, 500000, FaultRelay::kReset});
  Backup();
  // The last code of the resuming stays the job's result: 402 after a
  // delta that was sent again.
  EXPECT_EQ(Output(), "402\r\n");
  const std::string log = SessionLog();
  EXPECT_EQ(Count(log, "[Incremental Backup]Backed up file  C:\\Data\\big.bin"), 1u) << log;
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 1/1] \r\n")) << log;
  EXPECT_TRUE(Traced("Incremental backup start from main"));
  EXPECT_GT(relay_->forwarded(FaultRelay::kToServer) - before, 1024 * 1024);
  ExpectStored({{"C:\\Data\\big.bin", big_}}, 2);
}

TEST_F(Resume, AStatusExchangeCutShortIsAskedAgainOnANewConnection) {
  // The bytes a log-in brings back, measured with the connection check.
  WriteInput();
  Engine("9<" + exchange_.path() + ">");
  ASSERT_EQ(Output(), "0\r\n");
  const int64_t login_bytes = relay_->forwarded(FaultRelay::kToClient);
  // 300 files: their status records come back as 19,200 bytes.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    MakeFile("Many/" + name, "file " + std::to_string(i));
    files.emplace_back("C:\\Many\\" + name, "file " + std::to_string(i));
  }
  BuildLists({"C:\\Many", "1"});
  const int64_t before = relay_->forwarded(FaultRelay::kToClient);
  relay_->CutNextConnection({FaultRelay::kToClient, login_bytes + 6000, FaultRelay::kReset});
  Backup();
  EXPECT_EQ(Output(), "0\r\n");
  EXPECT_TRUE(Traced("Failure while sending backedUpStatus"));
  EXPECT_TRUE(Traced("Sending File Path Command"));
  EXPECT_GT(relay_->forwarded(FaultRelay::kToClient) - before, login_bytes + 6000);
  EXPECT_TRUE(Has(SessionLog(), "Backup Completed     [Backed up Files : 300/300] \r\n"));
  ExpectStored(files, 1);
}

TEST_F(Resume, AServerKilledAndStartedAgainWithinTheRetriesLosesNothing) {
  MakeJob();
  relay_->CutNextConnection({FaultRelay::kToServer, kMidFile, FaultRelay::kReset});
  wait_percent_ = "30";  // 21 waits of 0.9 s: the server is back well before
  const std::string listen = "127.0.0.1:" + port_;
  WhenSent(kMidFile, [&] {
    KillServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    StartServer(listen);
  });
  Backup();
  StopWatcher();
  EXPECT_EQ(Output(), "0\r\n");
  EXPECT_TRUE(Has(SessionLog(), "Backup Completed     [Backed up Files : 3/3] \r\n"))
      << SessionLog();
  EXPECT_EQ(Count(SessionLog(), "[Full Backup]Backed up file  C:\\Data\\big.bin"), 1u);
  ExpectStored(AllFiles(), 1);
}

TEST_F(Resume, AServerThatStaysDownEndsTheJobAsABreakdown) {
  MakeJob();
  relay_->CutNextConnection({FaultRelay::kToServer, kMidFile, FaultRelay::kReset});
  WhenSent(kMidFile, [&] { KillServer(); });
  Backup();
  StopWatcher();
  EXPECT_EQ(Output(), "-416\r\n");
  EXPECT_TRUE(Traced("Retry failed: Reached count 20"));
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Break down in Network connectivity... \r\n")) << log;
  EXPECT_FALSE(Has(log, "[Full Backup]Backed up file  C:\\Data\\big.bin")) << log;
}

TEST_F(Resume, AnAccountRefusedOnReconnectingStopsTheJobWithTheReason) {
  MakeJob();
  wait_percent_ = "100";  // the account changes while the engine waits
  relay_->CutNextConnection({FaultRelay::kToServer, kMidFile, FaultRelay::kReset});
  WhenSent(kMidFile, [&] {
    EXPECT_EQ(Admin({"account", "state", server_dir_.path(), "ann", "maintenance"}), 0);
  });
  Backup();
  StopWatcher();
  EXPECT_EQ(Output(), "-509\r\n");
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "[Information    ]  Account is in Maintanance. \r\n")) << log;
  EXPECT_TRUE(Has(log, "Backup Stopped     [Backed up Files : 0/3] \r\n")) << log;
  EXPECT_TRUE(Traced("Not able to backup, Stopping the backup process"));
}

TEST_F(Resume, AFileThatKeepsFailingIsSkippedAndTheJobGoesOn) {
  MakeJob();
  wait_percent_ = "10";
  // The job's own connection breaks in the file; every reconnection of the
  // 21 that the file is given fails in its handshake; the one after that
  // (the status of the other files) works.
  std::vector<FaultRelay::Fault> faults = {{FaultRelay::kToServer, kMidFile, FaultRelay::kReset}};
  faults.resize(faults.size() + 21, {FaultRelay::kToServer, 50, FaultRelay::kReset});
  relay_->CutConnectionsInTurn(faults);
  Backup();
  EXPECT_EQ(Output(), "0\r\n") << Trace();
  EXPECT_TRUE(Traced("Retry failed: Reached count 20"));
  EXPECT_TRUE(Traced("Skipped the file"));
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 2/3] \r\n")) << log;
  EXPECT_FALSE(Has(log, "Backed up file  C:\\Data\\big.bin")) << log;
  std::vector<std::optional<std::string>> stored =
      StoredFiles({{"C:\\Data\\big.bin", 1}, {"C:\\Data\\a.txt", 1}, {"C:\\Data\\c.txt", 1}});
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_FALSE(stored[0]);
  EXPECT_TRUE(stored[1] && *stored[1] == "first small file");
  EXPECT_TRUE(stored[2] && *stored[2] == Text(5000, "second small file"));
}

// Two small files sent whole, then a large one whose transfer breaks: the
// small ones got no answer of their own on the connection that broke, so
// the server may or may not hold them. The job counts only what the server
// confirmed, in its summary and in its figures, and every file it counts
// is stored bit for bit; the next run sends what it did not count.
class ResumeAfterSmallFiles : public Resume {
 protected:
  void MakeJob() {
    big_ = Noise(4 * 1024 * 1024 + 123, 77);
    MakeFile("Data/a.txt", "first small file");
    MakeFile("Data/b.txt", Text(5000, "second small file"));
    MakeFile("Data/z.bin", big_);
    BuildLists(selection_);
  }
  std::vector<std::pair<std::string, std::string>> Files() const {
    return {{"C:\\Data\\a.txt", "first small file"},
            {"C:\\Data\\b.txt", Text(5000, "second small file")},
            {"C:\\Data\\z.bin", big_}};
  }
  // Counted as backed up: its success line comes after any failure line
  // of its own (a file taken back gets one after its success line).
  static bool Counted(const std::string& log, const std::string& path) {
    const size_t ok = log.rfind("Backed up file  " + path + ",");
    const size_t failed = log.rfind("]  [Full Backup]  " + path + "  ");
    return ok != std::string::npos && (failed == std::string::npos || failed < ok);
  }
  // Checks the summary and the figures against the files counted and what
  // the server holds; returns how many files the job counted.
  int ExpectCountedFilesStored() {
    const std::string log = SessionLog();
    const std::vector<std::pair<std::string, std::string>> files = Files();
    std::vector<std::pair<std::string, int>> items;
    for (const auto& f : files) items.emplace_back(f.first, 1);
    std::vector<std::optional<std::string>> stored = StoredFiles(items);
    EXPECT_EQ(stored.size(), 3u);
    int counted = 0;
    int64_t counted_bytes = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
      const std::string& path = files[i].first;
      // A success line more than once only for a file taken back (its
      // failure line) and sent again.
      EXPECT_LE(Count(log, "Backed up file  " + path + ","),
                1u + Count(log, "]  [Full Backup]  " + path + "  "))
          << path << "\n" << log;
      if (!Counted(log, path)) continue;
      ++counted;
      counted_bytes += static_cast<int64_t>(files[i].second.size());
      EXPECT_TRUE(stored[i] && *stored[i] == files[i].second) << path << "\n" << log;
    }
    EXPECT_TRUE(Has(log, "[Backed up Files : " + std::to_string(counted) + "/3]")) << log;
    // The figures for people say the same as the summary.
    const std::string figures = exchange_.Read("BackupFigures.txt");
    EXPECT_TRUE(Has(figures, "FilesWhole=" + std::to_string(counted) +
                                 "\r\nBytesWhole=" + std::to_string(counted_bytes) + "\r\n"))
        << figures;
    EXPECT_TRUE(Traced("Backup figures: " + std::to_string(counted) + " files sent whole"));
    return counted;
  }
  // The lists built again and a second run: every file is then stored.
  void ExpectTheNextRunStoresTheRest() {
    BuildLists(selection_);
    Backup();
    const std::string output = Output();
    EXPECT_TRUE(output == "0\r\n" || output == "-418\r\n") << output << Trace();
    ExpectStored(Files(), 1);
  }
  const std::vector<std::string> selection_ = {"C:\\Data\\a.txt", "0", "C:\\Data\\b.txt", "0",
                                               "C:\\Data\\z.bin", "0"};
};

TEST_F(ResumeAfterSmallFiles, ACutConnectionLosesNoneOfTheFilesSentBeforeIt) {
  MakeJob();
  relay_->CutNextConnection({FaultRelay::kToServer, kMidFile, FaultRelay::kReset});
  Backup();
  EXPECT_EQ(Output(), "0\r\n");
  // The small files went on the connection that broke without an answer:
  // they are taken back and offered again on the new connection; the large
  // one is finished by the restart.
  EXPECT_EQ(ExpectCountedFilesStored(), 3);
  EXPECT_TRUE(Has(SessionLog(), "[Full Backup]Backed up file  C:\\Data\\z.bin"));
  EXPECT_TRUE(Has(exchange_.Read("BackupFigures.txt"), "FilesResumed=1\r\n"));
  ExpectTheNextRunStoresTheRest();
}

TEST_F(ResumeAfterSmallFiles, AServerThatDiedCountsOnlyTheFilesItKept) {
  MakeJob();
  wait_percent_ = "30";
  const std::string listen = "127.0.0.1:" + port_;
  WhenSent(relay_->forwarded(FaultRelay::kToServer) + kMidFile, [&] {
    KillServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    StartServer(listen);
  });
  Backup();
  StopWatcher();
  EXPECT_EQ(Output(), "0\r\n") << Trace();
  // The engine may have handed all of the large file to the system before
  // the server died, and then nothing was confirmed: any count from none
  // to all three is true, as long as what is counted is stored.
  ExpectCountedFilesStored();
  ExpectTheNextRunStoresTheRest();
}

// The connection breaks after the last file went out whole, before the
// server answered anything after the files sent since its last answer. A
// scheduled run is held by the idle wait before its first file: from then
// on the server sends nothing until that answer, which the relay holds back;
// once the engine has sent everything the connection is cut.
class UnconfirmedAtTheEnd : public ResumeAfterSmallFiles {
 protected:
  void MakeScheduledJob() {
    MakeJob();
    WriteAccount("scheduleData.txt", "1\r\n");
    program_.Write("ServiceRunning.txt", "");
    WriteAccount("NimbalE.ini", "[Orvane]\r\nBackupIdle=1\r\n");
    SetRegistry("BackupIdleState", "0");
  }
  void CutAfterTheLastFile(std::function<void()> cut) {
    watcher_ = std::thread([this, cut] {
      auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
      while (!stop_ && !Traced("System is not idle, so backup is paused")) pause();
      if (stop_) return;
      relay_->CutLive({FaultRelay::kToClient, 0, FaultRelay::kStall});
      std::string ini = program_.Read("UserName.ini");
      const size_t at = ini.find("BackupIdleState=0");
      if (at != std::string::npos) ini[at + 16] = '1';
      program_.Write("UserName.ini.new", ini);
      std::filesystem::rename(program_ / "UserName.ini.new", program_ / "UserName.ini");
      while (!stop_ && Count(Trace(), "(Backup)Backup Return number 0") < 3) pause();
      // What the engine wrote is forwarded before the cut (or the server
      // lacks some of the last file, which the restart then sends).
      for (int64_t seen = -1; !stop_ && relay_->forwarded(FaultRelay::kToServer) != seen;) {
        seen = relay_->forwarded(FaultRelay::kToServer);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (stop_) return;
      cut();
      relay_->Release();
    });
  }
  // The fields of scheduleInfo.txt.
  std::vector<std::string> ScheduleInfo() const {
    std::vector<std::string> fields;
    std::istringstream in(Account("scheduleInfo.txt"));
    for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
    return fields;
  }
};

TEST_F(UnconfirmedAtTheEnd, TheFilesAreSentAgainOnANewConnectionInTheSameRun) {
  MakeScheduledJob();
  CutAfterTheLastFile([&] { relay_->CutLive({FaultRelay::kToServer, 0, FaultRelay::kReset}); });
  Backup();
  StopWatcher();
  EXPECT_EQ(Output(), "0\r\n") << Trace();
  EXPECT_TRUE(Traced("No answer after the last files sent; sending them again"));
  EXPECT_GE(relay_->connections(), 2);
  EXPECT_EQ(ExpectCountedFilesStored(), 3);
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 3/3] \r\n")) << log;
  const std::vector<std::string> info = ScheduleInfo();
  ASSERT_EQ(info.size(), 6u) << Account("scheduleInfo.txt");
  EXPECT_EQ(info[0], "2");
  EXPECT_EQ(info[4], "100") << Account("scheduleInfo.txt");
}

// The server dies with the connection and stays down: after the resuming's
// retries the job ends as a breakdown, no file is counted, and the progress
// the scheduler reads no longer shows the files taken back as done.
TEST_F(UnconfirmedAtTheEnd, AServerThatStaysDownEndsTheJobAsABreakdownWithNothingCounted) {
  MakeScheduledJob();
  CutAfterTheLastFile([&] {
    KillServer();
    relay_->CutLive({FaultRelay::kToServer, 0, FaultRelay::kReset});
  });
  Backup();
  StopWatcher();
  EXPECT_EQ(Output(), "-416\r\n") << Trace();
  EXPECT_TRUE(Traced("Retry failed: Reached count 20"));
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Break down in Network connectivity... \r\n")) << log;
  for (const auto& f : Files()) EXPECT_FALSE(Counted(log, f.first)) << f.first << "\n" << log;
  const std::vector<std::string> info = ScheduleInfo();
  ASSERT_EQ(info.size(), 6u) << Account("scheduleInfo.txt");
  EXPECT_EQ(info[4], "0") << Account("scheduleInfo.txt");
}

// What a caller reads of the job's progress: the resumed file's bytes are
// in the done bytes once, so while the next file goes the job is not shown
// as done already.
TEST_F(Resume, AResumedFileIsCreditedOnceToTheDoneBytes) {
  big_ = Noise(4 * 1024 * 1024 + 123, 77);
  const std::string next = Noise(400 * 1024, 79);
  MakeFile("Data/big.bin", big_);
  MakeFile("Data/next.bin", next);
  BuildLists({"C:\\Data\\big.bin", "0", "C:\\Data\\next.bin", "0"});
  relay_->CutNextConnection({FaultRelay::kToServer, kMidFile, FaultRelay::kReset});
  Backup();
  ASSERT_EQ(Output(), "0\r\n");
  ASSERT_TRUE(Traced("Finished restart.. Again making file list"));
  const int64_t total = static_cast<int64_t>(big_.size() + next.size());
  // <path><second path><done><time left><rate><total>
  int lines_on_next = 0;
  int64_t first_done_on_next = -1;
  int64_t last_done = 0;
  std::vector<std::string> progress_lines;
  {
    std::istringstream in(exchange_.Read("MainProgress.txt"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) progress_lines.push_back(line);
    }
  }
  for (const std::string& line : progress_lines) {
    std::vector<std::string> fields;
    for (size_t at = 0; (at = line.find('<', at)) != std::string::npos; ++at) {
      fields.push_back(line.substr(at + 1, line.find('>', at) - at - 1));
    }
    ASSERT_EQ(fields.size(), 6u) << line;
    const int64_t done = std::atoll(fields[2].c_str());
    EXPECT_EQ(std::atoll(fields[5].c_str()), total) << line;
    EXPECT_LE(done, total) << line;
    if (fields[0] == "C:\\Data\\next.bin") {
      if (lines_on_next++ == 0) first_done_on_next = done;
    }
    last_done = done;
  }
  ASSERT_GT(lines_on_next, 0);
  // A line is written every third update: the first one on the next file
  // comes within its first three blocks.
  EXPECT_LE(first_done_on_next, static_cast<int64_t>(big_.size()) + 3 * 30720);
  EXPECT_GT(first_done_on_next, static_cast<int64_t>(big_.size()) - 1);
  EXPECT_LE(last_done, total);
}

// The user cancels while the files left are asked about again after a
// resumed transfer, and the server cannot be reached: the job ends with its
// own code.
TEST_F(Resume, ACancelWhileTheStatusIsAskedAgainEndsWith401) {
  // The bytes a log-in brings back, measured with the connection check.
  WriteInput();
  Engine("9<" + exchange_.path() + ">");
  ASSERT_EQ(Output(), "0\r\n");
  const int64_t login_bytes = relay_->forwarded(FaultRelay::kToClient);
  // A large file first, then 300 small ones: their status records come
  // back as 19,200 bytes, so a hold 2,000 bytes after the log-in falls
  // after the restart's few answers (its status and held length) and long
  // before the records are whole, whatever the log-ins differ by.
  big_ = Noise(4 * 1024 * 1024 + 123, 77);
  MakeFile("Data/big.bin", big_);
  std::vector<std::string> selection = {"C:\\Data\\big.bin", "0"};
  for (int i = 0; i < 300; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    MakeFile("Data/Many/" + name, "file " + std::to_string(i));
  }
  selection.insert(selection.end(), {"C:\\Data\\Many", "1"});
  BuildLists(selection);
  const int restart = relay_->connections() + 2;
  // The backup's connection breaks in the file; the connection of the
  // restart is held while the records come back; every later one fails in
  // its handshake.
  std::vector<FaultRelay::Fault> faults = {
      {FaultRelay::kToServer, kMidFile, FaultRelay::kReset},
      {FaultRelay::kToClient, login_bytes + 2000, FaultRelay::kStall}};
  faults.resize(faults.size() + 50, {FaultRelay::kToServer, 50, FaultRelay::kReset});
  relay_->CutConnectionsInTurn(faults);
  std::atomic<bool> cancelled{false};
  watcher_ = std::thread([&] {
    while (!stop_) {
      const int n = relay_->connections();
      if (!cancelled && n == restart && Traced("Getting the file status in restartability")) {
        // The engine waits for records that cannot come: the user cancels,
        // then the connection breaks.
        exchange_.Write("cancel.txt", "");
        relay_->CutLive({FaultRelay::kToClient, 0, FaultRelay::kReset});
        relay_->Release();
        cancelled = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Backup();
  StopWatcher();
  ASSERT_TRUE(cancelled) << Trace();
  EXPECT_EQ(Output(), "401\r\n") << Trace();
  EXPECT_TRUE(Traced("Backup stopped please try once again."));
  EXPECT_TRUE(Traced("Canceled by User"));
  EXPECT_FALSE(Traced("Got the file status..."));
  // The session log ends with the summary of a cancelled job. No answer
  // came after the restarted file: it is not counted.
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "BACKUP END TIME   : ")) << log;
  EXPECT_TRUE(Has(log, "Backup Cancelled     [Backed up Files : 0/301] \r\n")) << log;
  EXPECT_TRUE(Has(log, "                     [Files found to be same : 0] \r\n")) << log;
  EXPECT_TRUE(Has(exchange_.Read("BackupFigures.txt"), "FilesWhole=0\r\n"));
  // The restarted file was finished before the cancel.
  ExpectStored({{"C:\\Data\\big.bin", big_}}, 1);
}

// The server dies near the end of the last file, when the engine may have
// handed all its bytes to the system already: whatever the engine noticed,
// every file it still counts as backed up is held by the server.
TEST_F(Resume, AServerLostAtTheEndKeepsOnlyWhatItConfirmedCounted) {
  MakeFile("Data/a.txt", "first small file");
  MakeFile("Data/b.txt", Text(5000, "second small file"));
  big_ = Noise(4 * 1024 * 1024 + 123, 77);
  MakeFile("Data/z.bin", big_);
  BuildLists({"C:\\Data\\a.txt", "0", "C:\\Data\\b.txt", "0", "C:\\Data\\z.bin", "0"});
  WhenSent(relay_->forwarded(FaultRelay::kToServer) + 4 * 1024 * 1024 - 20000,
           [&] { KillServer(); });
  Backup();
  StopWatcher();
  const std::string log = SessionLog();
  StartServer("127.0.0.1:0");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"C:\\Data\\a.txt", "first small file"},
      {"C:\\Data\\b.txt", Text(5000, "second small file")},
      {"C:\\Data\\z.bin", big_}};
  std::vector<std::pair<std::string, int>> items;
  for (const auto& f : files) items.emplace_back(f.first, 1);
  std::vector<std::optional<std::string>> stored = StoredFiles(items);
  ASSERT_EQ(stored.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].first;
    const bool counted = Has(log, "Backed up file  " + path + ",") &&
                         !Has(log, "]  [Full Backup]  " + path + "  ");
    if (counted) {
      EXPECT_TRUE(stored[i] && *stored[i] == files[i].second) << path << "\n" << log;
    }
  }
  EXPECT_FALSE(Has(log, "Backup Completed     [Backed up Files : 3/3]")) << log;
}

}  // namespace
}  // namespace nimbal::testing
