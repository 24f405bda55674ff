// The progress models of a backup or a restore: what the user's windows
// show, kept apart from any toolkit.
//
// JobProgressModel is the job's display (counters, rate, time estimates,
// pause flag, bandwidth, cancel check, MainProgress.txt); PreparationModel is
// the small display a backup shows while it prepares its lists. The engine
// talks to them through the interfaces of engine/transfer; a window, when a
// display exists, only reads them and passes the user's actions back.
//
// Threads: the command's thread calls the TransferProgress methods. A
// window's thread calls Snapshot() and the user-action methods. Counters and
// texts sit under one lock; the flags the command's thread polls between
// blocks (pause, bandwidth) are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/progress/progress_file.h"
#include "engine/transfer/transfer_progress.h"

namespace nimbal {

// Both bars count in millionths of the whole.
inline constexpr int64_t kProgressScale = 1000000;

// A byte count as the progress window shows it: "%d byte" up to 1024 bytes,
// then "%.2f KB", "%.2f MB" and "%.2f GB".
[[nodiscard]] std::string FormatProgressSize(int64_t bytes);

// Position of done in total on the 0..kProgressScale scale. An empty total
// is complete; done is clamped to the total.
[[nodiscard]] int64_t ProgressPosition(int64_t done, int64_t total);

// Everything a job window shows, read in one piece.
struct JobDisplay {
  TransferProgress::Mode mode = TransferProgress::kBackup;
  bool job_started = false;
  std::string path;
  std::string backup_type;  // "Backup Type: ..." or empty
  std::string file_size;    // in the size form
  int64_t file_position = 0;
  int32_t file_percent = 0;
  int64_t job_position = 0;
  int32_t job_percent = 0;
  std::string time_left;  // HH:MM:SS
  std::string elapsed;    // HH:MM:SS
  std::string rate;       // "%.2f Kb/sec"
  std::string bytes_line;
  std::string bandwidth;  // "N%", empty in a restore
  int32_t bandwidth_percent = 100;
  std::string status;
  bool paused = false;
  bool closed = false;

  // Inline: the windows, built apart from the engine, read it too.
  [[nodiscard]] std::string Title() const {
    return std::string(mode == TransferProgress::kRestore ? "Nimbal  E - Restoring..."
                                                          : "Nimbal  E - Backing up...") +
           std::to_string(job_percent) + "%";
  }
};

// What a job window reads from its job and passes back to it. The windows
// are built apart from the engine (window_module.h) and reach the model
// only through this interface.
class JobWindowModel {
 public:
  [[nodiscard]] virtual JobDisplay Snapshot() const = 0;
  // The Pause/Resume button.
  virtual void TogglePause() = 0;
  // Cancel, Escape and the window's close button: the job waits, the window
  // stays; the job is cancelled only through cancel.txt.
  virtual void PauseByUser() = 0;
  // The bandwidth slider, 1 to 100.
  virtual void SetBandwidthByUser(int32_t percent) = 0;

 protected:
  ~JobWindowModel() = default;
};

class JobProgressModel : public TransferProgress, public JobWindowModel {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds, monotonic

  // `rhythm` decides which updates write MainProgress.txt (the process's
  // counter unless a test gives its own); `clock` is the steady clock unless
  // a test gives its own.
  explicit JobProgressModel(std::string exchange_folder,
                            ProgressFileRhythm* rhythm = &ProgressFileRhythm::Process(),
                            Clock clock = {});
  ~JobProgressModel() override = default;
  JobProgressModel(const JobProgressModel&) = delete;
  JobProgressModel& operator=(const JobProgressModel&) = delete;

  // TransferProgress, from the command's thread.
  void SetExchangeFolder(const std::string& folder) override;
  void SetMode(Mode mode) override;
  void StartJob(int64_t total_size) override;
  void StartFile(int64_t file_size) override;
  void SetFilePath(const std::string& path) override;
  void SetSecondFilePath(const std::string& path) override;
  void SetBackupType(bool full) override;
  int32_t UpdateProgress(int64_t bytes) override;
  void FinishFile(int64_t file_size) override;
  void UndoBytes(int64_t bytes) override;
  void SetStatusText(const std::string& text) override;
  void SetBandwidth(int32_t percent) override;
  bool GetBandwidth(int32_t* percent) override;
  // Traces the first answer of each pause, when the job stops for it.
  bool IsPaused() override;
  // cancel.txt is looked up at most once every kCancelPollMs: a job asks
  // before every block and twice per file, far more often than a user can
  // ask, and each look is a system call. A cancel found is answered at once
  // and every time after; between two looks that found none, the last
  // answer stands.
  static constexpr int64_t kCancelPollMs = 50;
  bool IsCancelRequested() override;
  [[nodiscard]] int64_t JobDone() const override;
  [[nodiscard]] int64_t JobTotal() const override;
  [[nodiscard]] double GetRate() const override;
  [[nodiscard]] int64_t GetRemaining() const override;
  void GetSummary(int64_t* done, int64_t* total, int32_t* percent, std::string* time_left) override;
  void CloseWindow() override;

  // JobWindowModel, from the window's thread.
  [[nodiscard]] JobDisplay Snapshot() const override;
  void TogglePause() override;
  void PauseByUser() override;
  void SetBandwidthByUser(int32_t percent) override;

 private:
  int64_t ElapsedMsLocked() const;
  void RefreshJobLocked();

  const Clock clock_;
  ProgressFileRhythm* const rhythm_;

  std::atomic<bool> paused_{false};
  std::atomic<bool> pause_noticed_{false};
  std::atomic<int32_t> bandwidth_{100};
  std::atomic<bool> bandwidth_changed_{false};

  // The command's thread's own: the progress file held open for the job.
  CProgressFile progress_file_{""};

  mutable std::mutex mu_;
  std::string folder_;
  JobDisplay display_;
  std::string second_path_;
  int64_t file_size_ = 0;
  int64_t file_done_ = 0;
  int64_t job_total_ = 0;
  int64_t job_done_ = 0;
  int64_t start_ms_ = 0;
  bool have_snapshot_ = false;
  int64_t snapshot_position_ = 0;
  int64_t snapshot_elapsed_ = 0;
  double rate_ = 0.0;                   // bytes per millisecond
  std::string rate_text_ = "0 Kb/sec";  // "%.0f Kb/sec", for the progress file
  int64_t remaining_ms_ = 0;
  int64_t next_cancel_look_ms_ = 0;  // 0: look now
};

// What the prepare-backup window shows.
struct PreparationDisplay {
  int32_t percent = 0;
  bool closed = false;
};

// What the prepare-backup window reads (see JobWindowModel).
class PreparationWindowModel {
 public:
  [[nodiscard]] virtual PreparationDisplay Snapshot() const = 0;

 protected:
  ~PreparationWindowModel() = default;
};

class PreparationModel : public PreparationProgress, public PreparationWindowModel {
 public:
  explicit PreparationModel(std::string exchange_folder);

  void SetExchangeFolder(const std::string& folder) override;
  // Clamped to 0..100.
  void SetPrepareProgress(int32_t percent) override;
  bool IsCancelRequested() override;
  void CloseWindow() override { closed_.store(true); }

  [[nodiscard]] PreparationDisplay Snapshot() const override {
    return {percent_.load(), closed_.load()};
  }

 private:
  mutable std::mutex mu_;
  std::string folder_;
  std::atomic<int32_t> percent_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace nimbal
