/*
 * Checks the progress models, the progress file and their text formats against real files in
 * throwaway folders under /tmp. The job tests drive one JobProgressModel from a single thread in
 * the engine's order (StartJob, StartFile, UpdateProgress, FinishFile) and then read the result
 * through Snapshot, the getters or the lines of MainProgress.txt. Time comes from a clock that
 * moves only when a test adds to it, so rates and estimates can be compared exactly. A rhythm of
 * its own gives each job test a fresh write count, which decides which updates reach the file.
 */
#include "engine/progress/job_progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nimbal {
namespace {

namespace fs = std::filesystem;

// Owns one directory for the length of a scope. Whatever writes into it should be declared after
// it, so that the writer is destroyed before the directory is removed.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/progress_test_XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Binary mode keeps the CR LF bytes that the tests compare. A file that does not exist reads as an
// empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at CR LF and drops the separators; a final CR LF adds no empty line. An unterminated tail
// is kept but marked, so "a\r\nb" gives "a" and "b<no CR LF>" and cannot pass for a complete line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// A clock the test moves by hand.
struct FakeClock {
  // Milliseconds. The start is not zero, so elapsed time that was not measured from StartJob would
  // show up as one second too much.
  int64_t now = 1000;
  JobProgressModel::Clock Get() {
    // The lambda keeps a pointer to this object and reads the time at each call, so the FakeClock
    // must stay in place and outlive the model that uses it.
    return [this] { return now; };
  }
};

TEST(ProgressFormatTest, SizesAndTimesReadAsTheWindowShowsThem) {
  // The pairs sit on both sides of each limit: a unit changes only above 1024 of the one before.
  // 1048576 is therefore still "1024.00 KB", and one byte above 1024 MB gives "1.00 GB".
  const std::pair<int64_t, const char*> sizes[] = {
      {-5, "-5 byte"},
      {0, "0 byte"},
      {1024, "1024 byte"},
      {1025, "1.00 KB"},
      {1048576, "1024.00 KB"},
      {1572864, "1.50 MB"},
      {1073741824, "1024.00 MB"},
      {1073741825, "1.00 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(FormatProgressSize(bytes), text) << bytes;

  // Hours run past 24 instead of turning into days, part seconds are cut off rather than rounded
  // (9999 ms is 9 s), and a negative time shows as zero.
  EXPECT_EQ(FormatProgressTime((61 * 3600 + 2 * 60 + 3) * 1000LL), "61:02:03");
  EXPECT_EQ(FormatProgressTime(9999), "00:00:09");
  EXPECT_EQ(FormatProgressTime(-1), "00:00:00");
}

TEST(ProgressFormatTest, PositionOfEmptyTotalIsCompleteAndLargeSizesDoNotOverflow) {
  EXPECT_EQ(ProgressPosition(0, 0), kProgressScale);
  EXPECT_EQ(ProgressPosition(5, 0), kProgressScale);
  EXPECT_EQ(ProgressPosition(0, 10), 0);
  EXPECT_EQ(ProgressPosition(15, 10), kProgressScale);
  EXPECT_EQ(ProgressPosition(45, 100), 450000);
  // done × 1,000,000 would overflow 64 bits here.
  const int64_t huge = int64_t{1} << 60;
  EXPECT_EQ(ProgressPosition(huge / 4, huge), 250000);
}

TEST(MainProgressLineTest, HasSixFieldsAndKeepsPercentSignsInPaths) {
  // 192000 ms is 192 s, which is 3 minutes 12 seconds.
  EXPECT_EQ(BuildMainProgressLine("C:\\Data\\a.doc", "C:\\Data\\a.doc", 1048576, 192000,
                                  "512 Kb/sec", 10485760),
            "<C:\\Data\\a.doc><C:\\Data\\a.doc><1048576><00:03:12><512 Kb/sec><10485760>\r\n");
  // The paths must never be used as a format string: "%s%n%d" has to come out untouched and "%%"
  // must stay two characters.
  EXPECT_EQ(BuildMainProgressLine("C:\\100%s%n%d.txt", "D:\\x%%y", 0, 0, "0 Kb/sec", 0),
            "<C:\\100%s%n%d.txt><D:\\x%%y><0><00:00:00><0 Kb/sec><0>\r\n");
}

TEST(ProgressFileTest, AppendsAfterEarlierLinesInAPrivateFile) {
  TempFolder folder;
  {
    std::ofstream earlier(folder.File("MainProgress.txt"), std::ios::binary);
    earlier << "<old><old><1><00:00:01><1 Kb/sec><2>\r\n";
  }
  CProgressFile file(folder.path());
  ASSERT_EQ(file.WriteMainProgress("a", "b", 3, 4000, "5 Kb/sec", 6), 1);
  EXPECT_EQ(ReadAll(folder.File("MainProgress.txt")),
            "<old><old><1><00:00:01><1 Kb/sec><2>\r\n<a><b><3><00:00:04><5 Kb/sec><6>\r\n");

  TempFolder fresh;
  // The temporary is destroyed at the end of this statement, so the file is already closed when
  // its mode is read below.
  ASSERT_EQ(CProgressFile(fresh.path()).WriteMainProgress("a", "a", 0, 0, "0 Kb/sec", 0), 1);
  struct stat st {};
  ASSERT_EQ(stat(fresh.File("MainProgress.txt").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file stays open from line to line; whatever the reader does to the
// name between two lines, the next line goes where an open per line would
// have put it, and the file it had before keeps only its own lines.
TEST(ProgressFileTest, LinesFollowTheNameWhenTheReaderMovesOrReplacesTheFile) {
  // Exactly what the two WriteMainProgress calls in the loop below produce, so each case can state
  // its result as a combination of them.
  const std::string first = "<a><a><1><00:00:00><0 Kb/sec><9>\r\n";
  const std::string second = "<b><b><2><00:00:00><0 Kb/sec><9>\r\n";
  struct Case {
    const char* what;
    std::function<void(const TempFolder&)> act;
    std::string expected;       // MainProgress.txt after the second line
    std::string expected_aside;  // old.txt, when the case makes one
  };
  const std::vector<Case> cases = {
      {"left alone", [](const TempFolder&) {}, first + second, ""},
      {"deleted", [](const TempFolder& f) { fs::remove(f.File("MainProgress.txt")); }, second, ""},
      {"truncated",
       [](const TempFolder& f) { fs::resize_file(f.File("MainProgress.txt"), 0); }, second, ""},
      {"renamed away",
       [](const TempFolder& f) { fs::rename(f.File("MainProgress.txt"), f.File("old.txt")); },
       second, first},
      {"replaced by another file",
       [](const TempFolder& f) {
         // After the two renames the name belongs to another file while the first one lives on as
         // old.txt. A writer that only kept its open file would add the second line to old.txt;
         // one that truncated on opening would lose "kept".
         fs::rename(f.File("MainProgress.txt"), f.File("old.txt"));
         // The temporary stream closes at the end of the statement, so its text is on disk before
         // the rename.
         std::ofstream(f.File("new.txt"), std::ios::binary) << "kept\r\n";
         fs::rename(f.File("new.txt"), f.File("MainProgress.txt"));
       },
       "kept\r\n" + second, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    CProgressFile file(folder.path());
    // This write opens the file. The case then acts on the name, and the same CProgressFile object
    // has to notice it at the next write.
    ASSERT_EQ(file.WriteMainProgress("a", "a", 1, 0, "0 Kb/sec", 9), 1);
    c.act(folder);
    ASSERT_EQ(file.WriteMainProgress("b", "b", 2, 0, "0 Kb/sec", 9), 1);
    EXPECT_EQ(ReadAll(folder.File("MainProgress.txt")), c.expected);
    // An empty value means that the case leaves no old.txt to read.
    if (!c.expected_aside.empty()) {
      EXPECT_EQ(ReadAll(folder.File("old.txt")), c.expected_aside);
    }
  }
}

TEST(ProgressFileTest, MissingFolderAnswersMinusOne) {
  TempFolder folder;
  // The folder is never made, and the write must report that rather than create it.
  CProgressFile file(folder.File("gone"));
  EXPECT_EQ(file.WriteMainProgress("a", "a", 0, 0, "0 Kb/sec", 0), -1);
}

TEST(ProgressFileTest, CancelFileIsSeenWithoutBeingCreated) {
  TempFolder folder;
  CProgressFile file(folder.path());
  EXPECT_FALSE(file.IsCancelRequested());
  // Checked after the question was asked, which shows that looking for cancel.txt does not create
  // it.
  EXPECT_FALSE(fs::exists(folder.File("cancel.txt")));
  // An empty file is enough: its presence is the request, not its contents.
  std::ofstream(folder.File("cancel.txt")) << "";
  EXPECT_TRUE(file.IsCancelRequested());
}

TEST(ProgressFileRhythmTest, FirstUpdateWritesThenEveryThird) {
  ProgressFileRhythm rhythm;
  std::vector<bool> writes;
  for (int i = 0; i < 8; ++i) writes.push_back(rhythm.Tick());
  // Calls 1, 4 and 7 of the eight write.
  EXPECT_EQ(writes, (std::vector<bool>{true, false, false, true, false, false, true, false}));
}

class JobProgressTest : public ::testing::Test {
 protected:
  // The test's own rhythm replaces the process-wide counter, which would carry ticks over from one
  // test to the next and shift the updates that write.
  JobProgressTest() : model_(folder_.path(), &rhythm_, clock_.Get()) {}

  std::vector<std::string> ProgressLines() {
    return Lines(ReadAll(folder_.File("MainProgress.txt")));
  }

  // The order of these members matters. The model is built from the three above it and keeps using
  // the rhythm and the clock, so it must come last to be built last and destroyed first.
  TempFolder folder_;
  ProgressFileRhythm rhythm_;
  FakeClock clock_;
  JobProgressModel model_;
};

TEST_F(JobProgressTest, BlockReportsMoveBarsTitleAndBytesLine) {
  model_.SetMode(TransferProgress::kBackup);
  model_.StartJob(1000);
  model_.StartFile(400);
  model_.SetFilePath("C:\\Data\\a.doc");
  model_.SetBackupType(true);
  EXPECT_EQ(model_.Snapshot().Title(), "Nimbal  E - Backing up...0%");

  clock_.now += 2000;
  ASSERT_EQ(model_.UpdateProgress(100), 1);
  const JobDisplay d = model_.Snapshot();
  // 100 of 400 bytes is a quarter, or 250000 millionths; the job stands at 100 of 1000, hence 10 %
  // below.
  EXPECT_EQ(d.file_position, 250000);
  EXPECT_EQ(d.file_percent, 25);
  EXPECT_EQ(d.job_percent, 10);
  EXPECT_EQ(d.Title(), "Nimbal  E - Backing up...10%");
  EXPECT_EQ(d.bytes_line, "Backed up 100 byte  out of 1000 byte");
  EXPECT_EQ(d.file_size, "400 byte");
  EXPECT_EQ(d.backup_type, "Backup Type: Full Backup");
  EXPECT_EQ(d.bandwidth, "100%");
  EXPECT_EQ(d.elapsed, "00:00:02");
  // 100 bytes in 2 s: 0.05 bytes/ms = 0.390625 Kb/sec; 90 % left takes 18 s.
  EXPECT_EQ(d.rate, "0.39 Kb/sec");
  EXPECT_DOUBLE_EQ(model_.GetRate(), 0.05);
  EXPECT_EQ(model_.GetRemaining(), 18000);
  EXPECT_EQ(d.time_left, "00:00:18");

  // Changing the mode in the middle of a job rewrites the texts but keeps the counters, and blanks
  // the two fields a restore does not show.
  model_.SetMode(TransferProgress::kRestore);
  const JobDisplay r = model_.Snapshot();
  EXPECT_EQ(r.Title(), "Nimbal  E - Restoring...10%");
  EXPECT_EQ(r.bytes_line, "Restored 100 byte  out of 1000 byte");
  EXPECT_EQ(r.bandwidth, "");
  EXPECT_EQ(r.backup_type, "");
}

TEST_F(JobProgressTest, ReportPastTheFileSizeStopsAtItAndChangesNothingElse) {
  model_.StartJob(1000);
  model_.StartFile(100);
  clock_.now += 10;
  ASSERT_EQ(model_.UpdateProgress(60), 1);
  const JobDisplay before = model_.Snapshot();
  // 60 + 50 would pass the file's 100 bytes, so the whole report is refused: none of the 50, not
  // even the 40 that would fit, reaches the job counter.
  EXPECT_EQ(model_.UpdateProgress(50), -1);
  EXPECT_EQ(model_.UpdateProgress(-1), -1);
  const JobDisplay after = model_.Snapshot();
  EXPECT_EQ(after.file_position, before.file_position);
  EXPECT_EQ(after.job_position, before.job_position);
  EXPECT_EQ(model_.JobDone(), 60);
  // The file's counter stands at its size: the rest of the file is credited
  // by FinishFile only as far as it was not reported.
  EXPECT_EQ(model_.UpdateProgress(1), -1);
  model_.FinishFile(100);
  EXPECT_EQ(model_.JobDone(), 60);
}

TEST_F(JobProgressTest, EmptyFilesAndJobsAreCompleteAndNoRateWithoutElapsedTime) {
  model_.StartJob(0);
  model_.StartFile(0);
  ASSERT_EQ(model_.UpdateProgress(0), 1);  // no time has passed
  const JobDisplay d = model_.Snapshot();
  EXPECT_EQ(d.file_percent, 100);
  EXPECT_EQ(d.job_percent, 100);
  // The window's rate has two decimals and the progress file's has none, so the same zero rate
  // reads differently in the line checked below.
  EXPECT_EQ(d.rate, "0.00 Kb/sec");
  EXPECT_EQ(model_.GetRate(), 0.0);
  EXPECT_EQ(model_.GetRemaining(), 0);
  const std::vector<std::string> lines = ProgressLines();
  ASSERT_EQ(lines.size(), 1u);
  // No path was set, so both path fields are empty but still present.
  EXPECT_EQ(lines[0], "<><><0><00:00:00><0 Kb/sec><0>");
  int64_t done, total;
  int32_t percent;
  std::string left;
  model_.GetSummary(&done, &total, &percent, &left);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(left, "00:00:00");
}

TEST_F(JobProgressTest, JobCountersStayWithinZeroAndTheTotal) {
  model_.StartJob(100);
  model_.StartFile(100);
  clock_.now += 100;
  ASSERT_EQ(model_.UpdateProgress(100), 1);
  model_.FinishFile(100);
  // The same file credited again after a resume.
  model_.StartFile(100);
  // Uncapped, the second credit would bring the job to 200 of 100 bytes. The report is still
  // accepted, and the job counter stays at the total.
  ASSERT_EQ(model_.UpdateProgress(100), 1);
  model_.FinishFile(100);
  EXPECT_EQ(model_.JobDone(), 100);
  EXPECT_EQ(model_.Snapshot().job_percent, 100);
  EXPECT_EQ(model_.GetRemaining(), 0);
  // Taking 250 from 100 would give -150; the counter stops at zero.
  model_.UndoBytes(250);
  EXPECT_EQ(model_.JobDone(), 0);
  EXPECT_EQ(model_.Snapshot().job_percent, 0);
}

TEST_F(JobProgressTest, FinishFileCreditsTheUnreportedRestAndUndoTakesItBack) {
  model_.StartJob(1000);
  model_.StartFile(300);
  clock_.now += 5;
  ASSERT_EQ(model_.UpdateProgress(100), 1);
  // 100 of the 300 bytes were reported, so only the other 200 are added here.
  model_.FinishFile(300);
  EXPECT_EQ(model_.JobDone(), 300);
  model_.StartFile(200);
  ASSERT_EQ(model_.UpdateProgress(50), 1);
  // The job goes from 300 to 350 with the partial block and back to 300, leaving the finished
  // file's credit alone.
  model_.UndoBytes(50);
  EXPECT_EQ(model_.JobDone(), 300);
  EXPECT_EQ(model_.Snapshot().bytes_line, "Backed up 300 byte  out of 1000 byte");
}

TEST_F(JobProgressTest, ProgressFileGetsFirstAndEveryThirdUpdateWithBothPaths) {
  model_.StartJob(10 * 1024);
  model_.SetFilePath("C:\\in\\100%d.txt");
  model_.SetSecondFilePath("D:\\out\\100%d.txt");
  model_.StartFile(10 * 1024);
  // Of the four updates the first and the fourth write. At the fourth, 4096 bytes took 4 s, so the
  // remaining 6144 take 6 s.
  for (int i = 0; i < 4; ++i) {
    clock_.now += 1000;
    ASSERT_EQ(model_.UpdateProgress(1024), 1);
  }
  const std::vector<std::string> lines = ProgressLines();
  ASSERT_EQ(lines.size(), 2u);
  // 1 KiB after 1 s is 8 Kb/sec; 10 % done in 1 s leaves 9 s.
  EXPECT_EQ(lines[0], "<C:\\in\\100%d.txt><D:\\out\\100%d.txt><1024><00:00:09><8 Kb/sec><10240>");
  EXPECT_EQ(lines[1], "<C:\\in\\100%d.txt><D:\\out\\100%d.txt><4096><00:00:06><8 Kb/sec><10240>");

  // A new path is its own second form until another is given.
  model_.SetFilePath("C:\\b.txt");
  model_.StartFile(0);
  // Updates 5 to 7 of this rhythm; the seventh writes. Three in a row are needed to be sure of a
  // new line.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(model_.UpdateProgress(0), 1);
  // Each bracketed path is 10 characters long, so 20 cover both fields.
  EXPECT_EQ(ProgressLines().back().substr(0, 20), "<C:\\b.txt><C:\\b.txt>");
}

TEST_F(JobProgressTest, UnwritableProgressFileDoesNotStopTheJob) {
  // The rhythm has not ticked yet, so the update below is one that tries to write and fails.
  JobProgressModel model(folder_.File("missing"), &rhythm_, clock_.Get());
  model.StartJob(10);
  model.StartFile(10);
  EXPECT_EQ(model.UpdateProgress(5), 1);
  EXPECT_EQ(model.JobDone(), 5);
}

// The window's estimate is worked out from the position and elapsed time stored at the last ten
// percent step, whereas GetRemaining uses the present ones.
TEST_F(JobProgressTest, TimeLeftShownMovesInStepsOfTheTenthSnapshot) {
  model_.StartJob(100);
  model_.StartFile(100);
  clock_.now += 1000;
  ASSERT_EQ(model_.UpdateProgress(10), 1);  // 10 %: snapshot after 1 s → 9 s
  EXPECT_EQ(model_.Snapshot().time_left, "00:00:09");
  clock_.now += 9000;
  ASSERT_EQ(model_.UpdateProgress(5), 1);  // 15 %: still from the snapshot
  EXPECT_EQ(model_.Snapshot().time_left, "00:00:09");
  // The file's estimate is from the current position: 85 / 15 × 10 s.
  EXPECT_EQ(model_.GetRemaining(), 56666);
  clock_.now += 1000;
  ASSERT_EQ(model_.UpdateProgress(5), 1);  // 20 %: new snapshot after 11 s → 44 s
  EXPECT_EQ(model_.Snapshot().time_left, "00:00:44");
}

TEST_F(JobProgressTest, ElapsedAndRateAreRefreshedOnlyAtTheirPercents) {
  model_.StartJob(100);
  model_.StartFile(100);
  clock_.now += 1000;
  ASSERT_EQ(model_.UpdateProgress(5), 1);  // 5 %: both shown
  EXPECT_EQ(model_.Snapshot().elapsed, "00:00:01");
  // 5 bytes in 1 s show as 0.04 Kb/sec. At 7 % the true rate would show as 0.03 and at 8 % as
  // 0.02, so a refresh at either point is visible in the text.
  const std::string rate_at_5 = model_.Snapshot().rate;
  clock_.now += 1000;
  ASSERT_EQ(model_.UpdateProgress(2), 1);  // 7 %: neither
  EXPECT_EQ(model_.Snapshot().elapsed, "00:00:01");
  EXPECT_EQ(model_.Snapshot().rate, rate_at_5);
  clock_.now += 1000;
  ASSERT_EQ(model_.UpdateProgress(1), 1);  // 8 %: the rate only
  EXPECT_EQ(model_.Snapshot().elapsed, "00:00:01");
  EXPECT_NE(model_.Snapshot().rate, rate_at_5);
}

TEST_F(JobProgressTest, PauseCancelAndBandwidthAnswerTheEngine) {
  EXPECT_FALSE(model_.IsPaused());
  model_.PauseByUser();
  EXPECT_TRUE(model_.IsPaused());
  model_.PauseByUser();  // Cancel while paused keeps it paused
  EXPECT_TRUE(model_.IsPaused());
  model_.TogglePause();
  EXPECT_FALSE(model_.IsPaused());

  int32_t percent = 0;
  model_.SetBandwidth(60);
  // A value set by the engine is handed back but not reported as a change; only the user's slider
  // raises that flag.
  EXPECT_FALSE(model_.GetBandwidth(&percent));
  EXPECT_EQ(percent, 60);
  EXPECT_EQ(model_.Snapshot().bandwidth, "60%");
  model_.SetBandwidthByUser(0);  // the slider cannot go under 1
  EXPECT_TRUE(model_.GetBandwidth(&percent));
  EXPECT_EQ(percent, 1);
  EXPECT_FALSE(model_.GetBandwidth(&percent));  // once per change

  // This first look finds nothing and starts the 50 ms interval, so the file created next is not
  // seen until the interval ends: not at 49 ms, but at exactly 50.
  EXPECT_FALSE(model_.IsCancelRequested());
  std::ofstream(folder_.File("cancel.txt")) << "";
  // Looked up again once the interval since the last look has passed.
  clock_.now += JobProgressModel::kCancelPollMs - 1;
  EXPECT_FALSE(model_.IsCancelRequested());
  clock_.now += 1;
  EXPECT_TRUE(model_.IsCancelRequested());
  EXPECT_TRUE(model_.IsCancelRequested());
  // A cancel that is taken back is seen gone at the next look.
  fs::remove(folder_.File("cancel.txt"));
  // The clock has not moved since the last answer: a cancel that was found does not start an
  // interval, so the next question looks at the folder again.
  EXPECT_FALSE(model_.IsCancelRequested());
}

TEST_F(JobProgressTest, SummaryUsesTheCurrentPosition) {
  model_.StartJob(400);
  model_.StartFile(400);
  clock_.now += 3000;
  ASSERT_EQ(model_.UpdateProgress(100), 1);
  int64_t done = 0, total = 0;
  int32_t percent = 0;
  std::string left;
  model_.GetSummary(&done, &total, &percent, &left);
  EXPECT_EQ(done, 100);
  EXPECT_EQ(total, 400);
  EXPECT_EQ(percent, 25);
  // 100 bytes took 3 s, so the 300 left take 9 s.
  EXPECT_EQ(left, "00:00:09");
}

TEST(PreparationModelTest, PercentIsClampedAndCancelComesFromTheFile) {
  TempFolder folder;
  PreparationModel model(folder.path());
  model.SetPrepareProgress(40);
  EXPECT_EQ(model.Snapshot().percent, 40);
  model.SetPrepareProgress(140);
  EXPECT_EQ(model.Snapshot().percent, 100);
  model.SetPrepareProgress(-3);
  EXPECT_EQ(model.Snapshot().percent, 0);
  EXPECT_FALSE(model.IsCancelRequested());
  std::ofstream(folder.File("cancel.txt")) << "";
  // Asked straight after the "no" above, without any wait: the preparation model is expected to
  // see the file at the very next question, unlike the job model with its interval.
  EXPECT_TRUE(model.IsCancelRequested());
  model.CloseWindow();
  EXPECT_TRUE(model.Snapshot().closed);
}

}  // namespace
}  // namespace nimbal
