/*
 * Turns the byte counts a transfer reports into bar positions, texts and time estimates for a
 * window, and into a progress file in the exchange folder. StartJob and then StartFile set the
 * sizes, UpdateProgress counts against them, and FinishFile credits what was not reported. The
 * window reads a copy through Snapshot. One mutex guards the counts and display texts, while pause
 * and bandwidth are atomics that the user's side sets and the job asks for. A second, smaller
 * model holds the percentage of the preparation and looks for the cancel file.
 */
#include "engine/progress/job_progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "engine/logging/trace.h"

namespace nimbal {
namespace {

// A steady clock, so a change of the system time does not disturb the elapsed time.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string PercentText(int32_t percent) { return std::to_string(percent) + "%"; }

// Rounds down: on a scale of 1,000,000, position 999,999 is still 99, and 100 appears only at the
// very end.
int32_t PercentOf(int64_t position) {
  return static_cast<int32_t>(position / (kProgressScale / 100));
}

}  // namespace

// Each limit belongs to the smaller unit: 1024 gives "1024 byte" and 1048576 gives "1024.00 KB".
// FormatSizeText in the trace code changes unit at the limit itself, so the two are not
// interchangeable.
std::string FormatProgressSize(int64_t bytes) {
  char text[64];
  if (bytes <= 1024) {
    std::snprintf(text, sizeof text, "%lld byte", static_cast<long long>(bytes));
  } else if (bytes <= 1048576) {
    std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes <= 1073741824) {
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  }
  return text;
}

// The result stays between 0 and kProgressScale, rounded down: 1 of 3 gives 333,333 on a scale of
// 1,000,000.
int64_t ProgressPosition(int64_t done, int64_t total) {
  // Nothing to do is all done; without this a file or job of size 0 would
  // divide by zero.
  if (total <= 0) return kProgressScale;
  if (done <= 0) return 0;
  if (done >= total) return kProgressScale;
  // In long double so that done × 1,000,000 cannot overflow for any size.
  return static_cast<int64_t>(static_cast<long double>(done) * kProgressScale /
                              static_cast<long double>(total));
}

// An empty clock selects SteadyMs; tests can pass their own. The rhythm is kept as a pointer and
// used without a null check, so it must be valid for as long as UpdateProgress is called. No lock
// is needed for the refresh here, since no other thread knows the object yet.
JobProgressModel::JobProgressModel(std::string exchange_folder, ProgressFileRhythm* rhythm,
                                   Clock clock)
    : clock_(clock ? std::move(clock) : Clock(SteadyMs)),
      rhythm_(rhythm),
      folder_(std::move(exchange_folder)) {
  display_.elapsed = FormatProgressTime(0);
  display_.time_left = FormatProgressTime(0);
  display_.rate = "0.00 Kb/sec";
  display_.bandwidth = PercentText(100);
  display_.file_size = FormatProgressSize(0);
  start_ms_ = clock_();
  RefreshJobLocked();
}

void JobProgressModel::SetExchangeFolder(const std::string& folder) {
  std::lock_guard lock(mu_);
  folder_ = folder;
  // Zero means "look now": the new folder is checked at the next question instead of after the old
  // folder's waiting time.
  next_cancel_look_ms_ = 0;
}

void JobProgressModel::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  display_.mode = mode;
  display_.bandwidth = mode == kBackup ? PercentText(bandwidth_.load()) : std::string();
  if (mode == kRestore) display_.backup_type.clear();
  RefreshJobLocked();
}

// Resets counts, clock and estimates but leaves pause and bandwidth as they are. job_started has
// to be set before the refresh, which otherwise shows position 0 whatever the counts.
void JobProgressModel::StartJob(int64_t total_size) {
  std::lock_guard lock(mu_);
  job_total_ = std::max<int64_t>(total_size, 0);
  job_done_ = 0;
  file_done_ = 0;
  file_size_ = 0;
  start_ms_ = clock_();
  have_snapshot_ = false;
  rate_ = 0.0;
  rate_text_ = "0 Kb/sec";
  remaining_ms_ = 0;
  display_.job_started = true;
  display_.file_position = 0;
  display_.file_percent = 0;
  display_.elapsed = FormatProgressTime(0);
  display_.time_left = FormatProgressTime(0);
  display_.rate = "0.00 Kb/sec";
  RefreshJobLocked();
  // The bar starts empty even for an empty job; the first report fills it.
  display_.job_position = 0;
  display_.job_percent = 0;
}

void JobProgressModel::StartFile(int64_t file_size) {
  std::lock_guard lock(mu_);
  file_size_ = std::max<int64_t>(file_size, 0);
  file_done_ = 0;
  display_.file_position = 0;
  display_.file_percent = 0;
  display_.file_size = FormatProgressSize(file_size_);
}

// Sets both paths, so a different second path has to be set after this call. Only the progress
// file gets the second one.
void JobProgressModel::SetFilePath(const std::string& path) {
  std::lock_guard lock(mu_);
  display_.path = path;
  second_path_ = path;
}

void JobProgressModel::SetSecondFilePath(const std::string& path) {
  std::lock_guard lock(mu_);
  second_path_ = path;
}

void JobProgressModel::SetBackupType(bool full) {
  std::lock_guard lock(mu_);
  display_.backup_type = full ? "Backup Type: Full Backup" : "Backup Type: Incremental";
}

// The caller holds mu_. Time spent paused counts as well, so it lowers the rate and lengthens the
// estimates.
int64_t JobProgressModel::ElapsedMsLocked() const {
  return std::max<int64_t>(clock_() - start_ms_, 0);
}

// The caller holds mu_. With 512 of 2048 bytes done, a backup's line reads "Backed up 512 byte
// out of 2.00 KB".
void JobProgressModel::RefreshJobLocked() {
  // Before the job starts there is no size to measure against: the bar is
  // empty, not full.
  display_.job_position = display_.job_started ? ProgressPosition(job_done_, job_total_) : 0;
  display_.job_percent = PercentOf(display_.job_position);
  display_.bytes_line = std::string(display_.mode == kRestore ? "Restored" : "Backed up") + " " +
                        FormatProgressSize(job_done_) + "  out of" + " " +
                        FormatProgressSize(job_total_);
}

// Returns 1 when the bytes were counted, even if no progress file was written, and -1 for a
// negative count or one larger than the rest of the file.
int32_t JobProgressModel::UpdateProgress(int64_t bytes) {
  if (bytes < 0) return -1;
  std::string path, second_path, rate_text, folder;
  int64_t done = 0, total = 0, remaining = 0;
  {
    std::lock_guard lock(mu_);
    // Compared with what is left, so the sum cannot overflow. An excess count fills the file's own
    // count but adds nothing to the job.
    if (bytes > file_size_ - file_done_) {
      file_done_ = file_size_;
      return -1;
    }
    file_done_ += bytes;
    display_.file_position = ProgressPosition(file_done_, file_size_);
    display_.file_percent = PercentOf(display_.file_position);

    // A total reported twice (a resumed file credited again) stops at the
    // job's size rather than going past 100 %.
    job_done_ = std::min(job_done_ + bytes, job_total_);
    RefreshJobLocked();
    const int64_t position = display_.job_position;
    const int32_t percent = display_.job_percent;

    const int64_t elapsed = ElapsedMsLocked();
    if (percent % 5 == 0 || percent < 3) display_.elapsed = FormatProgressTime(elapsed);

    // The time left shown moves in steps: it is projected from the last
    // snapshot, taken at each tenth of the job.
    if (position > 0) {
      // Retaken on each report while the percentage is a multiple of 10, then kept until the next
      // one. A snapshot at position 300,000 after 60,000 ms gives 700,000 / 300,000 × 60,000 =
      // 140,000 ms, shown unchanged from 31 to 39 %.
      if (percent % 10 == 0 || !have_snapshot_) {
        have_snapshot_ = true;
        snapshot_position_ = position;
        snapshot_elapsed_ = elapsed;
      }
      const double left = static_cast<double>(kProgressScale - snapshot_position_) /
                          static_cast<double>(snapshot_position_) *
                          static_cast<double>(snapshot_elapsed_);
      display_.time_left = FormatProgressTime(static_cast<int64_t>(left));
    }

    // Under a millisecond no rate can be said; it stays as it was.
    if (elapsed >= 1) {
      // Bytes per millisecond, averaged since the start of the job. 128 of them make 128 / 1024 ×
      // 8 × 1000 = 1000 Kb/sec. The text for the progress file follows each report, the window's
      // only at even percentages or below 3.
      rate_ = static_cast<double>(job_done_) / static_cast<double>(elapsed);
      const double kbits = rate_ * (1.0 / 1024.0) * 8.0 * 1000.0;
      char text[64];
      std::snprintf(text, sizeof text, "%.0f Kb/sec", kbits);
      rate_text_ = text;
      if (percent % 2 == 0 || percent < 3) {
        std::snprintf(text, sizeof text, "%.2f Kb/sec", kbits);
        display_.rate = text;
      }
    }
    remaining_ms_ =
        position > 0
            ? static_cast<int64_t>(static_cast<double>(kProgressScale - position) /
                                   static_cast<double>(position) * static_cast<double>(elapsed))
            : 0;

    // When a write is due, the values are copied so that it happens without the lock and a slow
    // disk cannot hold up Snapshot.
    if (!rhythm_->Tick()) return 1;
    path = display_.path;
    second_path = second_path_;
    rate_text = rate_text_;
    folder = folder_;
    done = job_done_;
    total = job_total_;
    remaining = remaining_ms_;
  }
  // A progress file that cannot be written is passed over: the transfer
  // goes on.
  if (!folder.empty()) {
    // progress_file_ is used outside the lock, so only one thread at a time may call
    // UpdateProgress.
    if (progress_file_.folder() != folder) progress_file_ = CProgressFile(folder);
    (void)progress_file_.WriteMainProgress(path, second_path, done, remaining, rate_text, total);
  }
  return 1;
}

// Credits the unreported rest: with 400 of 1000 bytes reported, 600 are added. Call it once per
// file, because the file's count is then 0 and a second call would credit the full size.
void JobProgressModel::FinishFile(int64_t file_size) {
  std::lock_guard lock(mu_);
  const int64_t rest = file_size - file_done_;
  if (rest > 0) job_done_ = std::min(job_done_ + rest, job_total_);
  file_done_ = 0;
  RefreshJobLocked();
}

// Takes bytes back from the job only, never below 0; the file's own count stays.
void JobProgressModel::UndoBytes(int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lock(mu_);
  job_done_ = bytes > job_done_ ? 0 : job_done_ - bytes;
  RefreshJobLocked();
}

void JobProgressModel::SetStatusText(const std::string& text) {
  std::lock_guard lock(mu_);
  display_.status = text;
}

// Unlike SetBandwidthByUser, this neither limits the value nor marks it as changed, so
// GetBandwidth does not report it as the user's choice.
void JobProgressModel::SetBandwidth(int32_t percent) {
  bandwidth_.store(percent);
  std::lock_guard lock(mu_);
  if (display_.mode == kBackup) display_.bandwidth = PercentText(percent);
}

bool JobProgressModel::IsPaused() {
  const bool paused = paused_.load();
  if (!paused) {
    // Rearms the message below, which is traced once per pause however often the job asks.
    pause_noticed_.store(false);
  } else if (!pause_noticed_.exchange(true)) {
    // The moment the job stopped, which may be well after the button was
    // pressed: a block being sent is finished first.
    Trace("The job waits until the user resumes it");
  }
  return paused;
}

void JobProgressModel::TogglePause() {
  const bool paused = !paused_.load();
  paused_.store(paused);
  Trace(paused ? "Job paused by the user" : "Job resumed by the user");
}

void JobProgressModel::PauseByUser() {
  if (!paused_.exchange(true)) Trace("Job paused by the user");
}

void JobProgressModel::SetBandwidthByUser(int32_t percent) {
  percent = std::clamp(percent, 1, 100);
  bandwidth_.store(percent);
  bandwidth_changed_.store(true);
  std::lock_guard lock(mu_);
  display_.bandwidth = PercentText(percent);
}

bool JobProgressModel::GetBandwidth(int32_t* percent) {
  *percent = bandwidth_.load();
  // Reading clears the mark, so one change by the user is reported once; the value itself is
  // filled in at each call.
  return bandwidth_changed_.exchange(false);
}

// Looks for the file at most once per kCancelPollMs and answers false in between, so a request may
// be noticed that much later. The lock is not held during the look.
bool JobProgressModel::IsCancelRequested() {
  std::string folder;
  {
    std::lock_guard lock(mu_);
    const int64_t now = clock_();
    if (next_cancel_look_ms_ != 0 && now < next_cancel_look_ms_) return false;
    next_cancel_look_ms_ = now + kCancelPollMs;
    folder = folder_;
  }
  if (!CancelFileExists(folder)) return false;
  // Once found, every question looks again: the answer is not kept.
  std::lock_guard lock(mu_);
  next_cancel_look_ms_ = 0;
  return true;
}

int64_t JobProgressModel::JobDone() const {
  std::lock_guard lock(mu_);
  return job_done_;
}

int64_t JobProgressModel::JobTotal() const {
  std::lock_guard lock(mu_);
  return job_total_;
}

double JobProgressModel::GetRate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

int64_t JobProgressModel::GetRemaining() const {
  std::lock_guard lock(mu_);
  return remaining_ms_;
}

// Worked out afresh instead of taken from the display: right after StartJob(0) it gives 100 %
// while the window still shows 0. The time left uses the present moment, so it grows while no
// bytes arrive.
void JobProgressModel::GetSummary(int64_t* done, int64_t* total, int32_t* percent,
                                  std::string* time_left) {
  std::lock_guard lock(mu_);
  *done = job_done_;
  *total = job_total_;
  *percent = PercentOf(ProgressPosition(job_done_, job_total_));
  // From the current position, not the stepped estimate the window shows.
  const int64_t position = ProgressPosition(job_done_, job_total_);
  int64_t left = 0;
  if (position > 0) {
    left = static_cast<int64_t>(static_cast<double>(kProgressScale - position) /
                                static_cast<double>(position) *
                                static_cast<double>(ElapsedMsLocked()));
  }
  *time_left = FormatProgressTime(left);
}

void JobProgressModel::CloseWindow() {
  std::lock_guard lock(mu_);
  display_.closed = true;
}

// Pause and bandwidth percentage are filled in from the atomics, which change without display_
// being touched.
JobDisplay JobProgressModel::Snapshot() const {
  std::lock_guard lock(mu_);
  JobDisplay d = display_;
  d.paused = paused_.load();
  d.bandwidth_percent = bandwidth_.load();
  return d;
}

PreparationModel::PreparationModel(std::string exchange_folder)
    : folder_(std::move(exchange_folder)) {}

void PreparationModel::SetExchangeFolder(const std::string& folder) {
  std::lock_guard lock(mu_);
  folder_ = folder;
}

void PreparationModel::SetPrepareProgress(int32_t percent) {
  percent_.store(std::clamp(percent, 0, 100));
}

// Looks at the file on every call, without the waiting time JobProgressModel keeps.
bool PreparationModel::IsCancelRequested() {
  std::string folder;
  {
    std::lock_guard lock(mu_);
    folder = folder_;
  }
  return CancelFileExists(folder);
}

}  // namespace nimbal
